// Records that do not come from a device's own description: the media-remote migration, the
// placeholder of a device not seen yet, other hubs, and the DACP pairing check (against the fake
// DACP library of the media-library tests).
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "discovery/ServiceBrowser.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"

namespace {

// Installs a configuration with a single hub record, "R-1", whose "devices" is the given array. An
// empty array still leaves that record in place, so a test can start from a configured hub without
// devices.
void configureDevices(const MutableArray& devices) {
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", devices}})}));
}

// Looks the device up again in the shared configuration, so the migration test judges the stored
// record and not the dictionary it handed in.
Value configuredDevice(const char* uuid) { return TovrinConfiguration::shared().deviceByUUID(uuid); }

// A stored device in the form the migration looks for: the DACP code set together with a login.
// Its port 3689 and "Old name" differ from the values the service brings, which lets the
// expectations tell where each migrated field came from.
MutableDictionary olderAppleTV(const char* uuid, const char* address) {
    return MutableDictionary::make({{"uuid", uuid}, {"address", address}, {"codesetuuid", kCodeSetAppleTVDACP}, {"method", "dacp"},
                                    {"port", 3689}, {"login", "secret-login"}, {"name", "Old name"}});
}

// Counts the services that have something other than nil under the key. The value itself is not
// looked at.
std::size_t countWithKey(const Array& services, const char* key) {
    std::size_t count = 0;
    for (const Value& service : services) count += service.objectForKey(key).isNil() ? 0 : 1;
    return count;
}

}  // namespace

TEST(ServiceBrowserMigration, MovesTheOlderAppleTVAtTheAddressToTheMediaRemotePlugin) {
    struct Case {
        // A Value and not a dictionary, because a net service may also be given as a plain name;
        // the last row does that.
        Value netService;
        std::int64_t port;
        const char* name;
    } cases[] = {
        {MutableDictionary::make({{"name", "Den"}, {"port", 49153}}), 49153, "Den"},  // the service's own port and name win
        {MutableDictionary::make({{"name", ""}, {"port", 0}}), 7000, "Old name"},     // port 0 and an empty name keep the record's
        {Value("Den"), 7000, "Den"},                                                  // a service given by name only
    };
    // Each row installs the devices again, because the migration rewrites the stored record:
    // without that, "ATV" would carry the media-remote code set from the second row on and there
    // would be nothing left to migrate.
    for (const Case& row : cases) {
        // Only "ATV" matches on both address and code set. "ELSEWHERE" shares the code set and
        // "OTHER-SET" the address, so a migration that looked at just one of the two would change
        // one of them and fail the last two expectations.
        configureDevices(MutableArray::make({olderAppleTV("ATV", "10.0.0.7"), olderAppleTV("ELSEWHERE", "10.0.0.8"),
                                             MutableDictionary::make({{"uuid", "OTHER-SET"}, {"address", "10.0.0.7"}, {"codesetuuid", "OTHER"}})}));
        ServiceBrowser browser(RunLoop::current());
        // The 7000 here is the fallback for the port: 49153 from the net service wins over it,
        // while port 0 or a bare name leaves it in force. The stored 3689 is not expected in any
        // row. This dictionary has no name, so the name falls back to the stored "Old name".
        browser.migrateDevicesMatchingService(MutableDictionary::make(
            {{"address", "10.0.0.7"}, {"persistent", "AA:BB"}, {"port", 7000}, {"type", 14}, {"netservice", row.netService}}));
        const Value migrated = configuredDevice("ATV");
        EXPECT_EQ(migrated.objectForKey("codesetuuid"), Value(kCodeSetAppleTVMediaRemote));
        EXPECT_EQ(migrated.objectForKey("method"), Value("plugin"));
        EXPECT_EQ(migrated.objectForKey("persistent"), Value("AA:BB"));
        EXPECT_EQ(migrated.objectForKey("port"), Value(row.port));
        EXPECT_EQ(migrated.objectForKey("name"), Value(row.name));
        // The login must be removed, not carried over beside the new method.
        EXPECT_TRUE(migrated.objectForKey("login").isNil());
        EXPECT_EQ(configuredDevice("ELSEWHERE").objectForKey("codesetuuid"), Value(kCodeSetAppleTVDACP));
        EXPECT_EQ(configuredDevice("OTHER-SET").objectForKey("codesetuuid"), Value("OTHER"));
    }
}

// The steps share one browser and build on each other: a refused request, a request for a second
// device, a good-bye and finally the device's own record. Moving a step changes what the counts
// after it mean.
TEST(ServiceBrowserPlaceholder, AtMostOneStandsForADeviceUntilTheDeviceItselfAnswers) {
    configureDevices(MutableArray::make());
    ServiceBrowser browser(RunLoop::current());
    const auto tv = MutableDictionary::make({{"type", 23}, {"address", "10.0.0.20"}, {"method", "http"}, {"brand", "Sony"}, {"persistent", "TV-1"}});
    const std::optional<Dictionary> placeholder = browser.createPlaceholder(tv);
    ASSERT_TRUE(placeholder);
    // The request's "type" comes back as "dtype". A field the request lacks, such as the model,
    // stays absent and is not filled with an empty value.
    EXPECT_EQ(placeholder->objectForKey("dtype"), Value(23));
    EXPECT_EQ(placeholder->objectForKey("brand"), Value("Sony"));
    EXPECT_TRUE(placeholder->objectForKey("model").isNil());

    // No connection type, no address or no type: nothing, and the earlier placeholder is gone all the same.
    for (const char* missing : {"method", "address", "type"}) {
        // Makes a fresh placeholder in every round, so that the count of 0 below shows the refused
        // request removed it. Without this the second and third rounds would begin with none and
        // pass whatever the refusal did.
        ASSERT_TRUE(browser.createPlaceholder(tv));
        // Works on a copy, since tv must stay complete for the following rounds and for the step
        // after the loop.
        MutableDictionary without = tv.mutableCopy();
        without.removeObjectForKey(missing);
        EXPECT_FALSE(browser.createPlaceholder(without)) << missing;
        EXPECT_EQ(countWithKey(browser.servicesSnapshot(), "placeholder"), 0u) << missing;
    }

    ASSERT_TRUE(browser.createPlaceholder(tv));
    // The second device has another address and another type, and still the count stays at 1: the
    // limit holds for the whole browser, not for each address.
    ASSERT_TRUE(browser.createPlaceholder(MutableDictionary::make({{"type", 16}, {"address", "10.0.0.21"}, {"method", "lineio"}})));
    EXPECT_EQ(countWithKey(browser.servicesSnapshot(), "placeholder"), 1u);

    // A good-bye from its address leaves it; the device's own record at that address replaces it.
    const std::string byebye = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:byebye\r\nUSN: uuid:x\r\n\r\n";
    // The message names no device address. The sender's address, passed beside it, is what ties
    // the good-bye to the placeholder.
    browser.sbMessage(Bytes(byebye.begin(), byebye.end()), "10.0.0.21", 1900);
    EXPECT_EQ(countWithKey(browser.servicesSnapshot(), "placeholder"), 1u);
    browser.reconcileRecognizedService(MutableDictionary::make({{"address", "10.0.0.21"}, {"brand", "Denon"}, {"dtype", 16}, {"type", 1}}));
    EXPECT_EQ(countWithKey(browser.servicesSnapshot(), "placeholder"), 0u);
    // The total tells replacement from mere removal: one service is left, and by the count above
    // it is not a placeholder.
    EXPECT_EQ(browser.servicesSnapshot().count(), 1u);
}

// Sender and address stay the same through the whole test, so a count of 1 after several
// announcements means the entry was updated in place, and a count of 0 means that very entry was
// removed.
TEST(ServiceBrowserAgents, AnnouncesAddUpdateAndRemoveAnotherHub) {
    configureDevices(MutableArray::make());
    ServiceBrowser browser(RunLoop::current());
    LogCapture log;
    auto announce = [](const char* command, const char* model, const char* name) {
        return MutableDictionary::make({{"sender", "HUB-2"}, {"command", command}, {"model", model}, {"address", "10.0.0.30"}, {"name", name}});
    };
    // Apart from the model this is the same announcement as the accepted one below, so the model
    // alone decides the refusal.
    browser.agentUpdate(announce("announce", "Linux PC", "Den"));
    EXPECT_EQ(browser.servicesSnapshot().count(), 0u);
    EXPECT_TRUE(log.contains("agentUpdate:skipping non-OSX agent"));

    browser.agentUpdate(announce("announce", "Macmini9,1", "Den"));
    ASSERT_EQ(browser.servicesSnapshot().count(), 1u);
    const Value hub = browser.servicesSnapshot().objectAtIndex(0);
    // The announcement carries neither a type nor a port; both are supplied by the browser. The
    // sender becomes the "persistent" value.
    EXPECT_EQ(hub.objectForKey("type"), Value(13));
    EXPECT_EQ(hub.objectForKey("port"), Value(47147));
    EXPECT_EQ(hub.objectForKey("persistent"), Value("HUB-2"));
    EXPECT_TRUE(log.contains("agentUpdate:added service: 10.0.0.30"));

    // A reply to an announcement updates the stored one: the name under "RS-agent" turns from
    // "Den" to "Study". The status command after it brings a different name, which must not get
    // in.
    browser.agentUpdate(announce("announcereply", "Macmini9,1", "Study"));
    browser.agentUpdate(announce("status", "Macmini9,1", "Ignored"));
    ASSERT_EQ(browser.servicesSnapshot().count(), 1u);
    EXPECT_EQ(browser.servicesSnapshot().objectAtIndex(0).objectForKey("RS-agent").objectForKey("name"), Value("Study"));

    browser.agentUpdate(announce("bye", "Macmini9,1", "Study"));
    EXPECT_EQ(browser.servicesSnapshot().count(), 0u);
    browser.agentUpdate(announce("bye", "Macmini9,1", "Study"));  // nothing left to remove
    EXPECT_EQ(browser.servicesSnapshot().count(), 0u);
}

// Fixture for checks that ask a library over the network whether it knows this hub's pairing. A
// test that wants an answer calls startLibrary() before libraryRecord(), because the record takes
// its port from port_; until then the port is 0, which does for addresses that are refused anyway.
class ServiceBrowserPairingCheck : public ::testing::Test {
protected:
    void SetUp() override {
        configureDevices(MutableArray::make());
        // Read only after the configuration is installed, since the ID comes from it. The tests
        // hand it to the library and look for it in the library's request lines.
        pairingID_ = TovrinConfiguration::shared().dacpPairID();
    }
    // A library that knows `pairing` (its sessions are 4711); nothing when python3 is missing.
    std::unique_ptr<LocalServer> startLibrary(const std::string& pairing) {
        std::string whyNot;
        auto library = LocalServers::startFakeDACPLibrary(&whyNot, pairing);
        // The library's port is known only once it runs. On failure port_ keeps its value and the
        // caller gets null, on which the tests skip.
        if (library) port_ = library->port();
        return library;
    }
    MutableDictionary libraryRecord(const char* address = "127.0.0.1") const {
        return MutableDictionary::make({{"type", 11}, {"address", address}, {"port", port_}, {"brand", "Apple"}, {"dtype", 19}});
    }
    // Looks at the first service only, which is enough as the tests here add at most one. No
    // service and a service without a status both give nil, so a wait on this value treats them
    // alike as not decided yet.
    Value pairingStatus(const ServiceBrowser& browser) const {
        const Array services = browser.servicesSnapshot();
        return services.empty() ? Value() : services.objectAtIndex(0).objectForKey("pairingStatus");
    }

    std::string pairingID_;
    std::int64_t port_ = 0;
};

TEST_F(ServiceBrowserPairingCheck, ALibraryThatKnowsThePairingIsPairedAndOneThatDoesNotIsUnpaired) {
    for (const bool known : {true, false}) {
        // In the second round the library is started with a different pairing, so the login with
        // the hub's own ID is the one it does not know.
        auto library = startLibrary(known ? pairingID_ : "0000000000000001");
        if (!library) GTEST_SKIP() << "python3 did not start the fake library";
        // Declared after the library and therefore destroyed before it: the browser is gone by the
        // time the library goes away.
        ServiceBrowser browser(RunLoop::current());
        LogCapture log;
        // The record has to be in the browser first, because the verdict is stored on it as
        // "pairingStatus". Without a record the check would stay registered, as the reset test
        // below shows.
        browser.addService(libraryRecord());
        browser.verifyRecognizedService(libraryRecord());
        browser.verifyRecognizedService(libraryRecord());  // one check per address
        ASSERT_TRUE(RunLoop::current()->runUntil([&] { return !pairingStatus(browser).isNil(); }, 15));
        EXPECT_EQ(pairingStatus(browser), Value(known ? "paired" : "unpaired"));
        // Once the verdict is stored the address is released, so a later check of it is possible.
        EXPECT_FALSE(browser.verifyingAddress("127.0.0.1"));
        // The library prints each request before answering it, but its output is read on another
        // thread: wait for the line rather than race the reader.
        const std::string login = "REQUEST /login?pairing-guid=0x" + pairingID_;
        const std::string status = "REQUEST /ctrl-int/1/playstatusupdate?prompt-id=1&session-id=4711";
        // A known pairing leads to a login followed by a status request, an unknown one ends at
        // the login. Waiting for the last line of the round means the earlier one has been read
        // too.
        const std::string& lastLine = known ? status : login;
        EXPECT_TRUE(RunLoop::current()->runUntil([&] { return library->output().find(lastLine) != std::string::npos; }, 5));
        // Taken once after the wait, so that the checks below and their failure messages refer to
        // the same text.
        const std::string requests = library->output();
        EXPECT_EQ(requests.find(login) != std::string::npos, true) << requests;
        if (known) {
            EXPECT_NE(requests.find(status), std::string::npos) << requests;
            EXPECT_TRUE(log.contains("is paired"));
        } else {
            EXPECT_EQ(requests.find("playstatusupdate"), std::string::npos) << requests;
            EXPECT_TRUE(log.contains("is unpaired"));
        }
        // The pairing ID appears in the request itself but must stay out of the log, in both
        // outcomes.
        EXPECT_FALSE(log.contains(pairingID_)) << log.text();
    }
}

// Needs no library: a refused record must not even be registered, which verifyingAddress() shows
// right after the call.
TEST_F(ServiceBrowserPairingCheck, OnlyLibrariesOnTheHomeNetworkAreAsked) {
    ServiceBrowser browser(RunLoop::current());
    LogCapture log;
    for (const char* address : {"8.8.8.8", "203.0.113.9"}) {
        browser.verifyRecognizedService(libraryRecord(address));
        EXPECT_FALSE(browser.verifyingAddress(address));
    }
    // This address is a private one, so here it is the type that rules the record out; the records
    // that do get checked have type 11.
    browser.verifyRecognizedService(MutableDictionary::make({{"type", 7}, {"address", "10.0.0.5"}, {"port", 3689}}));
    EXPECT_FALSE(browser.verifyingAddress("10.0.0.5"));
    EXPECT_TRUE(log.contains("is not on the home network, not checked"));
}

TEST_F(ServiceBrowserPairingCheck, AResetCancelsChecksAndAllowsANewOne) {
    auto library = startLibrary(pairingID_);
    if (!library) GTEST_SKIP() << "python3 did not start the fake library";
    ServiceBrowser browser(RunLoop::current());
    // No record answers to the check: it stays registered until the reset.
    browser.verifyRecognizedService(libraryRecord());
    // The status request is the last one of a successful check, so from here on only its answer is
    // outstanding.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return library->output().find("playstatusupdate") != std::string::npos; }, 15));
    // The condition is never true, so the loop runs for the full time. That lets the answer
    // arrive, and the next expectation then shows that the check is still registered after it.
    RunLoop::current()->runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(browser.verifyingAddress("127.0.0.1"));
    browser.resetServiceVerifiers();
    EXPECT_FALSE(browser.verifyingAddress("127.0.0.1"));
    // This time the record is added before the check, so the verdict has somewhere to go. The
    // check can start only because the reset released the address; a second call for a registered
    // address starts nothing.
    browser.addService(libraryRecord());
    browser.verifyRecognizedService(libraryRecord());
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return !pairingStatus(browser).isNil(); }, 15));
    EXPECT_EQ(pairingStatus(browser), Value("paired"));
}
