/*
 * Exercises the settings functions of TovrinConfiguration against the real shared defaults store
 * and the file behind it. Writes go through the setters and are checked twice, through the getters
 * and through a second store opened on the same file. The sync and diagnostics flags are also
 * cached in memory, so tests that need a fresh read call resetCachedFlagsForTesting() first. The
 * store and the cached flags outlive a test, so some tests put a flag back at the end, and the
 * fixture resets the agent flag.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"

namespace {

// The agent flag overrides the stored sync setting, so it is cleared before and after each test,
// even one that stops halfway through an ASSERT.
class GroupSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { TovrinApplication::shared().setTovrinAgent(false); }
    void TearDown() override { TovrinApplication::shared().setTovrinAgent(false); }
    // What another process would read from the settings file.
    static Value storedOnDisk(std::string_view key) {
        // Opens a separate store on the same path, so a value found here has reached the file and
        // is not just held in the memory of the shared store.
        return UserDefaults(TovrinConfiguration::tovrinUserDefaults().path()).objectForKey(key);
    }
    LogCapture log_;
};

TEST_F(GroupSettingsTest, SettingsAreStoredAndSynchronisedAtOnce) {
    EXPECT_EQ(&TovrinConfiguration::tovrinUserDefaults(), &UserDefaults::standardUserDefaults());
    TovrinConfiguration::setGroupSetting(Value("room-1"), "lastRoom");
    TovrinConfiguration::setGroupSettingBool(true, "extcontrol");
    EXPECT_EQ(TovrinConfiguration::settingForKey("lastRoom").asString(), "room-1");
    EXPECT_TRUE(TovrinConfiguration::boolSettingForKey("extcontrol"));
    EXPECT_FALSE(TovrinConfiguration::boolSettingForKey("never-set"));
    EXPECT_EQ(storedOnDisk("lastRoom").asString(), "room-1");
    // Checks the type as well as the presence: the flag comes back from the file as a boolean, not
    // as a number or text.
    EXPECT_TRUE(storedOnDisk("extcontrol").isBoolean());

    // Storing nil removes the key, in memory and on disk alike.
    TovrinConfiguration::setGroupSetting(Value(), "lastRoom");
    EXPECT_TRUE(TovrinConfiguration::settingForKey("lastRoom").isNil());
    EXPECT_TRUE(storedOnDisk("lastRoom").isNil());
    TovrinConfiguration::removeSettingForKey("extcontrol");
    EXPECT_TRUE(storedOnDisk("extcontrol").isNil());
}

TEST_F(GroupSettingsTest, EmptyKeysAreLoggedAndChangeNothing) {
    // Snapshot of the whole store, compared after the calls to show that none of them added,
    // changed or removed a key.
    const Dictionary before = TovrinConfiguration::tovrinUserDefaults().dictionaryRepresentation();
    EXPECT_TRUE(TovrinConfiguration::settingForKey("").isNil());
    EXPECT_FALSE(TovrinConfiguration::boolSettingForKey(""));
    TovrinConfiguration::setGroupSetting(Value("x"), "");
    TovrinConfiguration::setGroupSetting(Value(), "");
    TovrinConfiguration::setGroupSettingBool(true, "");
    TovrinConfiguration::removeSettingForKey("");
    EXPECT_TRUE(TovrinConfiguration::tovrinUserDefaults().dictionaryRepresentation().isEqual(before));

    const std::string text = log_.text();
    // Each function reports under its own name. The leading bracket and the line break tie the
    // match to a complete message, so "setGroupSetting:" cannot be satisfied by the line from
    // setGroupSettingBool.
    for (const char* line : {"] settingForKey: error: missing settingKey\n", "] boolSettingForKey: error: missing settingKey\n",
                             "] setGroupSetting: error: missing settingKey\n", "] setGroupSettingBool: error: missing settingKey\n",
                             "] removeSettingForKey: error: missing settingKey\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // setGroupSetting with nil and an empty key reports itself, not the removal it would become.
    EXPECT_EQ(text.find("removeSettingForKey"), text.rfind("removeSettingForKey"));
}

TEST_F(GroupSettingsTest, SyncIsActiveInAFreshStoreAndRemembered) {
    // Both steps are needed to imitate a first start: without the key removal an old value would
    // be read, and without the reset the cached flag would answer.
    TovrinConfiguration::tovrinUserDefaults().removeObjectForKey("sync");
    TovrinConfiguration::resetCachedFlagsForTesting();
    EXPECT_TRUE(TovrinConfiguration::tovrinSyncActive());
    // Asking for the flag also writes the default, so the file now holds true although no setter
    // was called.
    EXPECT_TRUE(storedOnDisk("sync").isBoolean());
    EXPECT_TRUE(storedOnDisk("sync").asBool().value_or(false));

    TovrinConfiguration::setTovrinSync(false);
    EXPECT_FALSE(TovrinConfiguration::tovrinSyncActive());
    // The stored value is still false here; being the agent overrides it. The role is dropped
    // again before the next check, or the override would hide the value that is read back.
    TovrinApplication::shared().setTovrinAgent(true);
    EXPECT_TRUE(TovrinConfiguration::tovrinSyncActive()) << "the hub always syncs";
    TovrinApplication::shared().setTovrinAgent(false);

    TovrinConfiguration::resetCachedFlagsForTesting();
    EXPECT_FALSE(TovrinConfiguration::tovrinSyncActive()) << "a stored false is read back";
    // Leaves sync switched on for the tests that run later in the same process.
    TovrinConfiguration::setTovrinSync(true);
}

TEST_F(GroupSettingsTest, CachedFlagsIgnoreChangesThatBypassTheSetters) {
    TovrinConfiguration::setCollectDiagnostics(true);
    TovrinConfiguration::setTovrinSync(true);
    // Writes to the store directly, behind the cached flags. The getters keep answering true until
    // the cache is reset, and then return the false stored here.
    TovrinConfiguration::tovrinUserDefaults().setBool(false, "diagnostics");
    TovrinConfiguration::tovrinUserDefaults().setBool(false, "sync");
    EXPECT_TRUE(TovrinConfiguration::collectingDiagnostics());
    EXPECT_TRUE(TovrinConfiguration::tovrinSyncActive());

    TovrinConfiguration::resetCachedFlagsForTesting();  // as after a restart
    EXPECT_FALSE(TovrinConfiguration::collectingDiagnostics());
    EXPECT_FALSE(TovrinConfiguration::tovrinSyncActive());
    TovrinConfiguration::setTovrinSync(true);
}

TEST_F(GroupSettingsTest, DiagnosticsAreOffWhileLoggingIsDisabled) {
    TovrinConfiguration::setCollectDiagnostics(true);
    // Disabling the log masks the setting without changing it: once the log is enabled again the
    // answer is true with no further call to the setter.
    TovrinLog::disable();
    EXPECT_FALSE(TovrinConfiguration::collectingDiagnostics());
    TovrinLog::enable();
    EXPECT_TRUE(TovrinConfiguration::collectingDiagnostics());

    TovrinConfiguration::setCollectDiagnostics(false);
    EXPECT_FALSE(TovrinConfiguration::collectingDiagnostics());
    // value_or(true) makes a missing value fail, so the file must hold an explicit false.
    EXPECT_FALSE(storedOnDisk("diagnostics").asBool().value_or(true));
}

TEST_F(GroupSettingsTest, TimeZoneIsTheSystemsAndCannotBeSet) {
    const char* saved = std::getenv("TZ");
    // The text is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::string savedValue = saved ? saved : "";
    setenv("TZ", "Europe/Berlin", 1);
    EXPECT_EQ(TovrinConfiguration::timeZone(), "Europe/Berlin");
    // The setter only leaves a log line; the zone reported afterwards is still the one from TZ.
    TovrinConfiguration::setTimeZone("America/New_York");
    EXPECT_EQ(TovrinConfiguration::timeZone(), "Europe/Berlin");
    EXPECT_NE(log_.text().find("] setTimeZone: America/New_York\n"), std::string::npos);
    // TZ may also name a file after a colon. The colon and the zoneinfo directory are dropped,
    // leaving "Asia/Tokyo".
    setenv("TZ", ":/usr/share/zoneinfo/Asia/Tokyo", 1);
    EXPECT_EQ(TovrinConfiguration::timeZone(), "Asia/Tokyo");
    // A variable that was not set before is removed, since an empty TZ is not the same as none.
    // The check that follows then runs with the machine's own zone.
    if (saved) setenv("TZ", savedValue.c_str(), 1);
    else unsetenv("TZ");
    EXPECT_FALSE(TovrinConfiguration::timeZone().empty());
    EXPECT_FALSE(TovrinConfiguration::isDebugBuild());
}

}  // namespace
