// The settings lock, the master-mode switch with its hub certificate, and the DACP identity.

#include <sys/stat.h>

#include <atomic>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/HubServicesSwitch.h"
#include "configsync/TovrinGranule.h"
#include "platform/AtomicFile.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"
#include "webservice/TovrinWebServiceIdentity.h"

namespace {

// Every test starts with no stored pin, no stored mode and the agent flag off, and with service
// handlers that only count their calls, so a start or stop can be checked as a number. The
// configuration, defaults and switch are shared by the whole process, so state left by one test
// would reach the next.
class SettingsLock : public ::testing::Test {
protected:
    void SetUp() override {
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}})}));
        TovrinGranule::setPairStateForTesting(0);
        defaults.removeObjectForKey("lockPin");
        defaults.removeObjectForKey("mastermode");
        defaults.removeObjectForKey("softagent");
        defaults.synchronize();
        // The agent flag is kept apart from the two mode defaults, so clearing those does not
        // reset it.
        TovrinApplication::shared().setTovrinAgent(false);
        // Both handlers capture this fixture, so they must not stay registered after it is
        // destroyed; TearDown replaces them with null.
        HubServicesSwitch::shared().setServiceHandlers([this] { ++starts; }, [this] { ++stops; });
        // Handset sync off: the UDP sync listener would bind the product's fixed port.
        TovrinConfiguration::setTovrinSync(false);
    }
    // The final rmdir matters only when the failed-certificate test stops before its own rmdir. On
    // a missing path or an ordinary key file it fails and changes nothing, which is why its result
    // is ignored.
    void TearDown() override {
        TovrinConfiguration::removeSettingForKey(TovrinSettingSync);
        TovrinConfiguration::resetCachedFlagsForTesting();
        HubServicesSwitch::shared().setServiceHandlers(nullptr, nullptr);
        TovrinApplication::shared().setTovrinAgent(false);
        defaults.removeObjectForKey("mastermode");
        defaults.removeObjectForKey("softagent");
        defaults.synchronize();
        TovrinGranule::setPairStateForTesting(std::nullopt);
        configuration.setCurrentTovrinData(Value());
        ::rmdir(TovrinWebServiceIdentity::privateKeyFile().c_str());
    }
    // Waits for the switch into the hub role to finish on the main loop.
    bool runUntilLogged(const LogCapture& log, const std::string& line) {
        // The 60 seconds are an upper limit and not a fixed wait, since the loop ends as soon as
        // the line is logged.
        return RunLoop::main().runUntil([&] { return log.logged(line); }, 60.0);
    }

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    // The counters are atomic, so they stay correct whichever thread runs a handler.
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

TEST_F(SettingsLock, ThePinIsStoredOnlyAsASaltedDigest) {
    LogCapture log;
    EXPECT_TRUE(configuration.lockConfigurationWithPIN(std::string("4711")));
    EXPECT_TRUE(defaults.boolForKey("lockSettings"));
    EXPECT_TRUE(defaults.boolForKey("hardLock"));
    const auto stored = defaults.stringForKey("lockPin");
    // An assertion and not an expectation, because the next lines dereference the optional.
    ASSERT_TRUE(stored);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test on
    // the scheme name and the field after it.
    EXPECT_EQ(stored->rfind("pbkdf2-sha256$100000$", 0), 0u) << *stored;
    EXPECT_FALSE(containsWord(*stored, "4711")) << *stored;
    EXPECT_TRUE(configuration.lockPinMatches("4711"));
    EXPECT_FALSE(configuration.lockPinMatches("4712"));
    EXPECT_FALSE(configuration.lockPinMatches(""));
    EXPECT_FALSE(containsWord(readText(defaults.path()), "4711"));  // nor in the stored file
    EXPECT_FALSE(log.containsWord("4711"));

    configuration.lockConfigurationWithPIN(std::string("4711"));
    EXPECT_NE(defaults.stringForKey("lockPin"), stored);  // a new salt every time
    // Only the pin is passed in, so the match has to take the salt from the stored text; a salt
    // kept from the first call would fail here.
    EXPECT_TRUE(configuration.lockPinMatches("4711"));
}

TEST_F(SettingsLock, ADamagedStoredPinMatchesNothing) {
    // Each value breaks the format in another way: no fields at all, a zero in the second field,
    // one field too few, an unknown scheme, and nothing. The first equals the pin being tried, so
    // falling back to a plain text comparison would be caught.
    for (const char* damaged : {"4711", "pbkdf2-sha256$0$AAAA$AAAA", "pbkdf2-sha256$100000$AAAA", "md5$1$AAAA$AAAA", ""}) {
        defaults.setObject(Value(damaged), "lockPin");
        EXPECT_FALSE(configuration.lockPinMatches("4711")) << damaged;
    }
}

TEST_F(SettingsLock, AnEmptyPinLocksWithoutPinAndUnlockClearsBoth) {
    configuration.lockConfigurationWithPIN(std::string("1234"));
    // The pin stored just before gives this call something to remove: an empty pin keeps both lock
    // flags set but deletes the old digest.
    configuration.lockConfigurationWithPIN(std::string());
    EXPECT_TRUE(defaults.boolForKey("lockSettings"));
    EXPECT_TRUE(defaults.boolForKey("hardLock"));
    EXPECT_FALSE(defaults.objectForKey("lockPin"));
    // Locks with a pin again, since the previous step already removed lockPin and the unlock would
    // otherwise have nothing to clear.
    configuration.lockConfigurationWithPIN(std::string("1234"));
    configuration.unlockConfiguration();
    EXPECT_FALSE(defaults.boolForKey("lockSettings"));
    EXPECT_FALSE(defaults.boolForKey("hardLock"));
    EXPECT_FALSE(defaults.objectForKey("lockPin"));
}

TEST_F(SettingsLock, SwitchingToTheStoredModeDoesNothing) {
    LogCapture log;
    defaults.setBool(true, "mastermode");
    configuration.enableMasterMode(true, true);
    configuration.enableMasterMode(true, false);
    // Writes the stored mode directly, so the next call again asks for the mode already in force,
    // this time the client role.
    defaults.setBool(false, "mastermode");
    configuration.enableMasterMode(false, true);
    // Gives work queued on the main loop a chance to run, so that a late switch would show up in
    // the checks below.
    RunLoop::main().runForInterval(0.05);
    EXPECT_FALSE(log.logged("enableMasterMode:1 removing remote access credentials"));
    EXPECT_FALSE(log.logged("enableMasterMode:2 removing remote access credentials"));
    // A real switch to master mode writes this default, so its absence shows that the calls
    // stopped before changing anything.
    EXPECT_FALSE(defaults.objectForKey("softagent"));
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(stops, 0);
}

TEST_F(SettingsLock, WithoutServicesOnlyTheTwoDefaultsChange) {
    // The paired device is there to survive: without services the switch must leave the remote
    // access records alone.
    setDocumentValue(Dictionary::make({{"pairedDevices", Array::make({Dictionary::make({{"deviceId", "P-1"}})})}}), "remoteAccess");
    configuration.enableMasterMode(true, false);
    EXPECT_TRUE(defaults.boolForKey("mastermode"));
    EXPECT_TRUE(defaults.boolForKey("softagent"));
    EXPECT_TRUE(configuration.isSoftAgent());
    // The soft agent default is now true while the application's agent flag stays false, so the
    // two must not be read as one.
    EXPECT_FALSE(TovrinApplication::shared().isTovrinAgent());
    EXPECT_TRUE(configuration.haveRemoteAccessPairedDeviceWithID(std::string("P-1")));
    configuration.enableMasterMode(false, false);
    EXPECT_FALSE(defaults.boolForKey("mastermode"));
    EXPECT_FALSE(defaults.boolForKey("softagent"));
    // Neither counter can go below zero, so a sum of 0 means that both are 0.
    EXPECT_EQ(starts + stops, 0);
}

TEST_F(SettingsLock, BecomingTheHubMakesTheCertificateThenStartsTheServices) {
    LogCapture log;
    setDocumentValue(Dictionary::make({{"pairedDevices", Array::make({Dictionary::make({{"deviceId", "P-1"}})})}}), "remoteAccess");
    configuration.enableMasterMode(true, true);
    // Waits on the start handler because it comes last; once it has run, the mode, certificate and
    // log can be checked without further waiting.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return starts.load() == 1; }, 60.0));
    EXPECT_TRUE(TovrinApplication::shared().isTovrinAgent());
    EXPECT_TRUE(defaults.boolForKey("mastermode"));
    EXPECT_TRUE(defaults.boolForKey("softagent"));
    // The client's records are gone; the hub's own agent entry and certificate are in their place.
    EXPECT_FALSE(configuration.haveRemoteAccessPairedDeviceWithID(std::string("P-1")));
    EXPECT_EQ(configuration.remoteAccessCertificate(), TovrinWebServiceIdentity::certificatePEM());
    EXPECT_TRUE(log.logged("enableMasterMode:1 removing remote access credentials"));
    EXPECT_TRUE(log.logged("generateSSLCertificate: SSL certificate generated successfully, updating config"));
    struct stat info {};
    ASSERT_EQ(::stat(TovrinWebServiceIdentity::privateKeyFile().c_str(), &info), 0);
    // The mask drops the file type bits, leaving 0600: read and write for the owner and nothing
    // for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    configuration.enableMasterMode(false, true);
    // The way back is checked without running the loop, so the stop handler must have been called
    // before enableMasterMode returns.
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(TovrinApplication::shared().isTovrinAgent());
    EXPECT_FALSE(defaults.boolForKey("mastermode"));
    EXPECT_FALSE(configuration.tovrinData().objectForKey("remoteAccess"));
    EXPECT_FALSE(AtomicFile::read(TovrinWebServiceIdentity::certificateFile()));
    EXPECT_TRUE(log.logged("enableMasterMode:2 removing remote access credentials"));
}

TEST_F(SettingsLock, AFailedCertificateLeavesAWorkingClient) {
    LogCapture log;
    setDocumentValue(Dictionary::make({{"pairedDevices", Array::make({Dictionary::make({{"deviceId", "P-1"}})})}}), "remoteAccess");
    // A directory where the private key must go: the key cannot be written.
    ASSERT_EQ(::mkdir(TovrinWebServiceIdentity::privateKeyFile().c_str(), 0700), 0);
    configuration.enableMasterMode(true, true);
    // A failed switch calls no handler, so the log line is the only signal to wait for.
    ASSERT_TRUE(runUntilLogged(log, "enableMasterMode:1 no hub certificate, staying in the client role"));
    EXPECT_FALSE(TovrinApplication::shared().isTovrinAgent());
    EXPECT_FALSE(defaults.boolForKey("mastermode"));
    EXPECT_FALSE(defaults.boolForKey("softagent"));
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(stops, 0);
    // The client's records may be removed only once a certificate exists; removing them first
    // would leave a failed switch with neither role.
    EXPECT_TRUE(configuration.haveRemoteAccessPairedDeviceWithID(std::string("P-1")));      // still paired

    // Once the certificate can be made, the same switch succeeds.
    ASSERT_EQ(::rmdir(TovrinWebServiceIdentity::privateKeyFile().c_str()), 0);
    // The retry works only because the failure left the mastermode default false. Had it been
    // stored as true, this call would be a switch to the stored mode and do nothing.
    configuration.enableMasterMode(true, true);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return starts.load() == 1; }, 60.0));
    EXPECT_TRUE(TovrinApplication::shared().isTovrinAgent());
    // Returns to the client role so that the hub's certificate and remote access records are not
    // left for later tests.
    configuration.enableMasterMode(false, true);
}

TEST_F(SettingsLock, CertificateGenerationStoresThePemBeforeTheCallback) {
    std::atomic<bool> called{false};
    std::optional<std::string> seen;
    configuration.generateSSLCertificateWithCompletionBlock([&] {
        // Reads the certificate inside the callback to capture what is stored at that moment, and
        // sets the flag afterwards, so the wait cannot end before the value is in place.
        seen = configuration.remoteAccessCertificate();
        called = true;
    });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return called.load(); }, 60.0));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_EQ(seen, TovrinWebServiceIdentity::certificatePEM());
}

TEST_F(SettingsLock, DacpIdentityIsMadeOnceAndKept) {
    const std::string pairID = configuration.dacpPairID();
    ASSERT_EQ(pairID.size(), 16u);
    // Finding no character outside the set means that all 16 are upper-case hex digits, which is 8
    // bytes' worth; the GUID below has 40 lower-case digits, or 20 bytes.
    EXPECT_EQ(pairID.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // Taken after the first read, which may store the new identity, so that any change from here
    // on would come from the second read.
    const Value counter = configuration.tovrinData().objectForKey("sync");
    EXPECT_EQ(configuration.dacpPairID(), pairID);
    EXPECT_EQ(configuration.tovrinData().objectForKey("sync"), counter);  // the second read stores nothing

    const std::string guid = configuration.dacpDNSGUID();
    ASSERT_EQ(guid.size(), 40u);
    EXPECT_EQ(guid.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(configuration.dacpDNSGUID(), guid);
    EXPECT_EQ(TovrinConfiguration::dacpDNSName(), "Tovrin-Device-Driver");

    setDocumentValue(Value(""), "dacpPairID");  // an empty stored value is replaced
    EXPECT_EQ(configuration.dacpPairID().size(), 16u);
}

}  // namespace
