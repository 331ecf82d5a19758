/*
 * Runs the settings store against real files. The fixture gives a test a folder named after it and
 * a store path inside; the usual path is to set keys through one store, write them with
 * synchronize() or by destroying the store, and open a second store on the same path to see what
 * reached the disk. The later tests make the write fail, through a missing folder, a full disk or
 * a read-only one, and follow the pending changes through a retry or the end of the store. Log
 * text is part of what is checked, so the wording of the store's messages matters here.
 */
#include "platform/UserDefaults.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/Directories.h"
#include "platform/PropertyListSerialization.h"
#include "support/PlatformLogCapture.h"
#include "support/SmallDisk.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TOVRIN_HOME has to be set before the tests start, since getenv returns null otherwise
        // and a path cannot be built from null. The test's name in the folder keeps two tests from
        // loading each other's settings.
        folder_ = fs::path(std::getenv("TOVRIN_HOME")) /
                  ("defaults-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(folder_);
        path_ = (folder_ / UserDefaults::fileName).string();
    }
    fs::path folder_;
    std::string path_;
};

TEST_F(UserDefaultsTest, StandardStoreLivesInTheSettingsDirectory) {
    EXPECT_EQ(UserDefaults::standardUserDefaults().path(), Directories::settingsDirectory() + "/com.tovrin.agent.plist");
    // Compares addresses, so two equal copies would not do: both calls must hand out the same
    // object.
    EXPECT_EQ(&UserDefaults::standardUserDefaults(), &UserDefaults::standardUserDefaults());
}

TEST_F(UserDefaultsTest, ValuesSurviveAReloadFromDiskWithTheirKinds) {
    {
        UserDefaults defaults(path_);
        defaults.setBool(true, "mastermode");
        defaults.setInteger(47147, "port");
        defaults.setObject(Value("Living Room"), "lastRoom");
        defaults.setObject(Value(Dictionary::make({{"user", "a"}, {"ids", Array::make({1, 2})}})), "sl");
        // Written by an explicit call while the store is still alive, so a failure shows up here
        // and is not hidden by the write that happens when the store goes away.
        ASSERT_TRUE(defaults.synchronize());
    }
    UserDefaults reloaded(path_);
    // The kind is checked apart from the value, because a boolean that came back as the integer 1
    // would still satisfy boolForKey().
    EXPECT_TRUE(reloaded.objectForKey("mastermode").isBoolean());
    EXPECT_TRUE(reloaded.boolForKey("mastermode"));
    EXPECT_EQ(reloaded.integerForKey("port"), 47147);
    EXPECT_EQ(reloaded.stringForKey("lastRoom"), "Living Room");
    ASSERT_TRUE(reloaded.dictionaryForKey("sl"));
    EXPECT_EQ(reloaded.dictionaryForKey("sl")->stringForKey("user"), "a");
    EXPECT_EQ(reloaded.dictionaryRepresentation().count(), 4u);

    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky. The result must be read and write for the owner and nothing for anyone else.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The atomic write leaves only the store itself behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), {}), 1);
    // These eight characters open a binary property list; an XML one would start differently.
    EXPECT_EQ(readText(path_).substr(0, 8), "bplist00");
}

// The unnamed store is destroyed at the end of its statement without a call to synchronize(), so
// the value can reach the second store only if destruction writes pending changes.
TEST_F(UserDefaultsTest, UnsynchronisedChangesAreWrittenWhenTheStoreGoesAway) {
    { UserDefaults(path_).setObject(Value("kept"), "pending"); }
    EXPECT_EQ(UserDefaults(path_).stringForKey("pending"), "kept");
}

TEST_F(UserDefaultsTest, StoresACopyTheCallerCannotChangeLater) {
    UserDefaults defaults(path_);
    // The record and the array inside it are both mutable and both changed after being stored. The
    // copy therefore has to go all the way down: a shallow one would keep the name TV but share
    // the array and report two elements.
    MutableDictionary record = MutableDictionary::make({{"name", "TV"}});
    MutableArray inner = MutableArray::make({1});
    record.setObject(Value(inner), "list");
    defaults.setObject(Value(record), "record");

    record.setObject(Value("Radio"), "name");
    inner.addObject(Value(2));

    const std::optional<Dictionary> stored = defaults.dictionaryForKey("record");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->stringForKey("name"), "TV");
    EXPECT_EQ(stored->arrayForKey("list")->count(), 1u);
    EXPECT_FALSE(stored->isMutable());
}

TEST_F(UserDefaultsTest, NilAndRemoveDeleteTheKey) {
    UserDefaults defaults(path_);
    defaults.setObject(Value("x"), "a");
    defaults.setObject(Value("y"), "b");
    // Setting nil acts as a removal and does not store an empty value under the key.
    defaults.setObject(Value(), "a");
    defaults.removeObjectForKey("b");
    EXPECT_TRUE(defaults.objectForKey("a").isNil());
    EXPECT_TRUE(defaults.objectForKey("b").isNil());
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_TRUE(UserDefaults(path_).dictionaryRepresentation().empty());
}

TEST_F(UserDefaultsTest, TypedReadsFollowThePlatform) {
    UserDefaults defaults(path_);
    // Expected reads by stored value. A real is cut to its whole part, 2.9 giving 2. Text gives
    // the number it starts with after leading spaces, so "  42abc" reads as 42, while "YES" has no
    // digits and reads as 0 although it is true as a boolean. Containers read as false and 0.
    const struct {
        Value value;
        bool asBool;
        std::int64_t asInteger;
    } cases[] = {
        {Value(true), true, 1},        {Value(0), false, 0},          {Value(2.9), true, 2},
        {Value("YES"), true, 0},       {Value("true"), true, 0},      {Value("no"), false, 0},
        {Value("  42abc"), true, 42},  {Value("-7"), true, -7},       {Value("0"), false, 0},
        {Value(Array::make({1})), false, 0}, {Value(), false, 0},
    };
    for (const auto& item : cases) {
        // One key is reused, so each case replaces the one before it. The last case stores nil,
        // which removes the key and so covers reads of a missing key.
        defaults.setObject(item.value, "key");
        EXPECT_EQ(defaults.boolForKey("key"), item.asBool) << item.value.description();
        EXPECT_EQ(defaults.integerForKey("key"), item.asInteger) << item.value.description();
    }
    defaults.setObject(Value(7), "number");
    // Text and container reads do not convert: a stored 7 gives no string, not "7".
    EXPECT_FALSE(defaults.stringForKey("number"));
    EXPECT_FALSE(defaults.dictionaryForKey("number"));
    EXPECT_FALSE(defaults.arrayForKey("number"));
}

TEST_F(UserDefaultsTest, DamagedFileIsKeptAsideLoggedAndNotOverwritten) {
    // The capture starts before the store is opened, so that a message logged during loading is
    // caught.
    PlatformLogCapture capture;
    const std::string damaged = "not a property list at all";
    // The stream is a temporary and closes at the end of the statement, so the whole text is on
    // disk before the store looks at it.
    std::ofstream(path_) << damaged;

    UserDefaults defaults(path_);
    // A file that cannot be parsed leaves an empty but usable store, which then accepts and saves
    // new values.
    EXPECT_TRUE(defaults.objectForKey("anything").isNil());
    defaults.setObject(Value("fresh"), "key");
    ASSERT_TRUE(defaults.synchronize());

    const std::vector<std::string> kept = entriesStartingWith(folder_, std::string(UserDefaults::fileName) + ".corrupt-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readText(folder_ / kept[0]), damaged);
    EXPECT_EQ(UserDefaults(path_).stringForKey("key"), "fresh");
    const std::string log = capture.text();
    EXPECT_NE(log.find("UserDefaults: " + path_ + " could not be read"), std::string::npos) << log;
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
    UserDefaults defaults(path_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&defaults, t] {
            for (int i = 0; i < 50; ++i) {
                // The thread number and the counter make up the key, so no two writes share one
                // and the final count must be 8 x 50 = 400. A smaller count means a change was
                // lost between threads.
                defaults.setInteger(i, "t" + std::to_string(t) + "-" + std::to_string(i));
                // Each thread also writes to disk at i = 0, 10, 20, 30 and 40, so changes arrive
                // while another thread is saving.
                if (i % 10 == 0) defaults.synchronize();
                defaults.objectForKey("t0-0");
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(path_).dictionaryRepresentation().count(), 400u);
}

TEST_F(UserDefaultsTest, FailedWriteKeepsChangesPendingForTheNextSynchronize) {
    // The folder "later" does not exist yet, and the store is expected to report failure instead
    // of creating it.
    const std::string inMissingFolder = (folder_ / "later" / UserDefaults::fileName).string();
    UserDefaults defaults(inMissingFolder);
    defaults.setObject(Value("v"), "k");
    EXPECT_FALSE(defaults.synchronize());
    fs::create_directories(folder_ / "later");
    // Nothing was set since the failed call, so the change is saved only if that failure left it
    // marked as unwritten.
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(inMissingFolder).stringForKey("k"), "v");
}

// A full disk: the change the caller was told is set is written by the store itself once there is
// room again, without anyone calling synchronize() again.
TEST_F(UserDefaultsTest, AWriteThatFailedIsTriedAgainUntilTheDiskHasRoom) {
    RUN_WITH_OWN_MOUNTS();
    std::string whyNot;
    const auto disk = SmallDisk::mount(folder_ / "small", 64 * 1024, &whyNot);
    ASSERT_TRUE(disk) << whyNot;
    const std::string path = (disk->folder() / UserDefaults::fileName).string();
    PlatformLogCapture log;
    UserDefaults defaults(path);
    defaults.setBool(true, "extcontrol");
    // The disk is filled after the store is opened and the value set, so that the write itself is
    // what runs out of room.
    disk->fill();
    std::string problem;
    EXPECT_FALSE(defaults.synchronize(&problem));
    EXPECT_NE(problem.find(path), std::string::npos) << problem;
    EXPECT_NE(problem.find(std::strerror(ENOSPC)), std::string::npos) << problem;
    EXPECT_TRUE(defaults.hasUnwrittenChanges());
    // A failed write must not leave a partial file under the real name.
    EXPECT_FALSE(fs::exists(path));

    disk->makeRoom();
    // The retry logs its success after the file is in place, so wait for both.
    bool written = false;
    // Waits at most 400 x 25 ms = 10 seconds and stops as soon as the file, its value and the log
    // line are all there.
    for (int n = 0; n < 400 && !written; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        written = fs::exists(path) && UserDefaults(path).boolForKey("extcontrol") &&
                  log.text().find("written after") != std::string::npos;
    }
    EXPECT_TRUE(written);
    EXPECT_FALSE(defaults.hasUnwrittenChanges());
    EXPECT_NE(log.text().find("UserDefaults: cannot save settings: "), std::string::npos) << log.text();
    // Expects a single failed attempt, so makeRoom() has to take effect before the first retry
    // runs.
    EXPECT_NE(log.text().find("written after 1 failed attempt(s)"), std::string::npos) << log.text();
}

// A read-only folder, and a store that goes away while its retry waits: the retry finds nothing to
// do and the changes are reported lost by the store's last synchronize.
TEST_F(UserDefaultsTest, AStoreGoneBeforeItsRetryIsNotTouchedByIt) {
    RUN_WITH_OWN_MOUNTS();
    std::string whyNot;
    const auto disk = SmallDisk::mount(folder_ / "small", 64 * 1024, &whyNot);
    ASSERT_TRUE(disk) << whyNot;
    const std::string path = (disk->folder() / UserDefaults::fileName).string();
    ASSERT_TRUE(disk->setReadOnly(true));
    {
        UserDefaults defaults(path);
        defaults.setObject(Value("v"), "k");
        std::string problem;
        EXPECT_FALSE(defaults.synchronize(&problem));
        EXPECT_NE(problem.find(std::strerror(EROFS)), std::string::npos) << problem;
    }
    // Writing is possible again from here on, so a retry that still acted for the destroyed store
    // would succeed and leave a file behind.
    ASSERT_TRUE(disk->setReadOnly(false));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the first retry
    EXPECT_FALSE(fs::exists(path));
}

// A value no property list can hold is refused when set, with a log line; the store keeps its
// earlier value and every other setting still saves.
TEST_F(UserDefaultsTest, ValuesThatAreNoPropertyListAreRefusedAndTheRestStillSaves) {
    MutableArray cyclic = MutableArray::make();
    // The array now contains itself, so a check that walks the value must notice the loop or it
    // would not end.
    cyclic.addObject(cyclic);
    // Texts with a NUL are built with an explicit length, because a plain literal would end at the
    // NUL and become an ordinary valid string. The bad part sits at the top, inside a record, in a
    // key inside a record and in the setting's own key.
    const struct {
        const char* name;
        std::string key;
        Value value;
    } cases[] = {
        {"null", "n", Value::null()},
        {"set", "s", Set::make({"a"})},
        {"string with NUL", "z", Value(std::string("a\0b", 3))},
        {"null inside a record", "r", Dictionary::make({{"list", Array::make({1, Value::null()})}})},
        {"key with NUL inside a record", "k", Dictionary::make({{std::string_view("a\0", 2), 1}})},
        {"key with NUL", std::string("q\0", 2), Value(1)},
        {"container holding itself", "c", cyclic},
    };
    UserDefaults defaults(path_);
    // Gives "r" a good value first; the case that stores a record with a null inside uses the same
    // key and must leave this value in place.
    defaults.setObject(Value("before"), "r");
    for (const auto& c : cases) {
        // A new capture for each case, so that a line logged for an earlier value cannot satisfy
        // this one.
        PlatformLogCapture log;
        defaults.setObject(c.value, c.key);
        EXPECT_NE(log.text().find("UserDefaults: "), std::string::npos) << c.name;
        EXPECT_NE(log.text().find("not stored, not a property list"), std::string::npos) << c.name << ": " << log.text();
        defaults.setObject(Value(std::string("after ") + c.name), "other");
        ASSERT_TRUE(defaults.synchronize()) << c.name;
    }
    // Ends the self-reference, which would otherwise keep the array held by itself after this test
    // lets go of it.
    cyclic.removeAllObjects();

    UserDefaults reloaded(path_);
    EXPECT_EQ(reloaded.stringForKey("r"), "before");
    EXPECT_EQ(reloaded.stringForKey("other"), "after container holding itself");
    EXPECT_EQ(reloaded.dictionaryRepresentation().count(), 2u);
}

}  // namespace
