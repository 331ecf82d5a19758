/*
 * Checks a file-backed secret store through its public calls: add, copyMatching, update,
 * deleteItems and flush. Test items start from one base query, and a test reaches the file by
 * opening another store on the same path, so memory and disk can be told apart. By default a
 * change is on disk when the call returns, while Persist::Later leaves it in memory until flush, a
 * later immediate write or the destructor puts it there. Log and standard error captures must
 * exist before the store calls they watch. The damage and failure tests also check what is logged,
 * and that the secret itself is not.
 */
#include "platform/Keychain.h"

#include <algorithm>
#include <filesystem>
#include <vector>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/Directories.h"
#include "support/PlatformLogCapture.h"
#include "support/StandardErrorCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// The same base dictionary serves as the item to add and as the query that finds it again, so an
// item added through here is matched by a plain macQuery(). Anything in extra is set after the
// class and service.
Dictionary macQuery(std::initializer_list<std::pair<std::string_view, Value>> extra = {}) {
    MutableDictionary query = MutableDictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                       {Keychain::attrService, "com.tovrin.localMAC"}});
    for (const auto& [key, value] : extra) query.setObject(value, key);
    return query.copy();
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Each test gets a folder named after itself under TOVRIN_HOME, so stores of different tests do
// not meet. The variable must be set, because its value goes straight into a path. The tests
// expect no store at the start and nothing here empties the folder, so a run needs a fresh home.
class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::path(std::getenv("TOVRIN_HOME")) /
                  ("keychain-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(folder_);
        path_ = (folder_ / Keychain::fileName).string();
    }
    fs::path folder_;
    std::string path_;
};

TEST_F(KeychainTest, SharedStoreLivesInTheSettingsDirectory) {
    Value ignored;
    // Holds only while nothing else in the process has put this item into the shared store, which
    // is why the test deletes what it adds.
    EXPECT_EQ(Keychain::shared().copyMatching(macQuery(), &ignored), errSecItemNotFound);
    EXPECT_EQ(&Keychain::shared(), &Keychain::shared());
    EXPECT_EQ(Keychain::shared().add(macQuery({{Keychain::valueData, Value(bytes("x"))}})), errSecSuccess);
    // No flush comes before this check: an add without Persist::Later has written the file by the
    // time it returns.
    EXPECT_TRUE(fs::exists(Directories::settingsDirectory() + "/Keychain.plist"));
    EXPECT_EQ(Keychain::shared().deleteItems(macQuery()), errSecSuccess);
}

TEST_F(KeychainTest, AddThenReadDataAndAttributes) {
    Keychain keychain(path_);
    Value added;
    // Asking for attributes but not data returns a dictionary that has the access group filled in
    // by the store and leaves the secret out.
    ASSERT_EQ(keychain.add(macQuery({{Keychain::valueData, Value(bytes("00:11:22"))},
                                     {Keychain::returnAttributes, true}}),
                           &added),
              errSecSuccess);
    EXPECT_EQ(added.objectForKey(Keychain::attrAccessGroup).asString(), Keychain::defaultAccessGroup);
    EXPECT_TRUE(added.objectForKey(Keychain::valueData).isNil());

    Value data;
    // With returnData alone the result is the bare bytes, not a dictionary. Asking for attributes
    // as well, as below, moves the bytes under the valueData key.
    ASSERT_EQ(keychain.copyMatching(macQuery({{Keychain::returnData, true}}), &data), errSecSuccess);
    ASSERT_TRUE(data.asData());
    EXPECT_EQ(*data.asData(), bytes("00:11:22"));

    Value both;
    ASSERT_EQ(keychain.copyMatching(macQuery({{Keychain::returnData, true}, {Keychain::returnAttributes, true}}), &both),
              errSecSuccess);
    EXPECT_EQ(both.objectForKey(Keychain::attrService).asString(), "com.tovrin.localMAC");
    EXPECT_EQ(*both.objectForKey(Keychain::valueData).asData(), bytes("00:11:22"));

    // Starts as a non-nil value to show that a match with no return flag still overwrites the
    // caller's result, here with nil.
    Value nothingAsked = Value("unchanged");
    EXPECT_EQ(keychain.copyMatching(macQuery(), &nothingAsked), errSecSuccess);
    EXPECT_TRUE(nothingAsked.isNil());
}

TEST_F(KeychainTest, StatusCodesFollowThePlatform) {
    Keychain keychain(path_);
    const Dictionary item = macQuery({{Keychain::valueData, Value(bytes("a"))}});
    Value result;
    // The store is still empty, so reading, updating and deleting all have to answer "not found"
    // rather than succeed with nothing to do.
    EXPECT_EQ(keychain.copyMatching(macQuery({{Keychain::returnData, true}}), &result), errSecItemNotFound);
    EXPECT_EQ(keychain.update(macQuery(), bytes("b")), errSecItemNotFound);
    EXPECT_EQ(keychain.deleteItems(macQuery()), errSecItemNotFound);
    EXPECT_EQ(keychain.add(item), errSecSuccess);
    EXPECT_EQ(keychain.add(item), errSecDuplicateItem);
    // An item without a class is refused, although a search may leave the class out.
    EXPECT_EQ(keychain.add(Dictionary::make({{Keychain::attrService, "s"}})), errSecParam);
    // The base item is already stored here, yet the answer is errSecParam and not
    // errSecDuplicateItem, so the type of the value is checked before duplicates are looked for.
    EXPECT_EQ(keychain.add(macQuery({{Keychain::valueData, "text, not bytes"}})), errSecParam);
    // Another account or group is another item.
    EXPECT_EQ(keychain.add(macQuery({{Keychain::attrAccount, "other"}})), errSecSuccess);
    EXPECT_EQ(keychain.add(macQuery({{Keychain::attrAccessGroup, "X.com.tovrin"}})), errSecSuccess);
    EXPECT_EQ(Keychain::messageForStatus(errSecItemNotFound), "The specified item could not be found in the keychain.");
}

TEST_F(KeychainTest, UpdateAndDeleteActOnEveryMatchingItem) {
    Keychain keychain(path_);
    // These items carry no valueData, which add accepts. The update below then gives them their
    // first value.
    ASSERT_EQ(keychain.add(macQuery({{Keychain::attrAccount, "one"}})), errSecSuccess);
    ASSERT_EQ(keychain.add(macQuery({{Keychain::attrAccount, "two"}})), errSecSuccess);
    ASSERT_EQ(keychain.add(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                             {Keychain::attrService, "unrelated"}})),
              errSecSuccess);

    // The query names no account, so it matches both "one" and "two". The item of the other
    // service must come through the update and the delete.
    ASSERT_EQ(keychain.update(macQuery(), bytes("new")), errSecSuccess);
    for (const char* account : {"one", "two"}) {
        Value data;
        ASSERT_EQ(keychain.copyMatching(macQuery({{Keychain::attrAccount, account}, {Keychain::returnData, true}}), &data),
                  errSecSuccess);
        EXPECT_EQ(*data.asData(), bytes("new"));
    }
    ASSERT_EQ(keychain.deleteItems(macQuery()), errSecSuccess);
    Value ignored;
    EXPECT_EQ(keychain.copyMatching(macQuery(), &ignored), errSecItemNotFound);
    // This search goes by service alone and still finds the item that was not to be touched.
    EXPECT_EQ(keychain.copyMatching(Dictionary::make({{Keychain::attrService, "unrelated"}}), &ignored), errSecSuccess);
}

TEST_F(KeychainTest, ItemsPersistInAFileOnlyTheOwnerCanRead) {
    {
        Keychain keychain(path_);
        ASSERT_EQ(keychain.add(macQuery({{Keychain::valueData, Value(bytes("secret"))}})), errSecSuccess);
    }
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    // The mask 07777 takes in the set-id and sticky bits, so the mode must be exactly 0600 and not
    // merely include it.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // One entry means the write left no helper file beside the store.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), {}), 1);

    // A second object on the same path has no memory of the first, so whatever it finds came from
    // the file.
    Keychain reloaded(path_);
    Value data;
    ASSERT_EQ(reloaded.copyMatching(macQuery({{Keychain::returnData, true}}), &data), errSecSuccess);
    EXPECT_EQ(*data.asData(), bytes("secret"));
}

TEST_F(KeychainTest, AnItemNoPropertyListCanHoldIsRefusedAndLaterItemsStillSave) {
    PlatformLogCapture capture;
    Keychain keychain(path_);
    // Null and, below, a set cannot be stored in a property list, so the item is refused at add
    // time instead of spoiling the next save.
    EXPECT_EQ(keychain.add(macQuery({{"label", Value::null()}, {Keychain::valueData, Value(bytes("a"))}})), errSecParam);
    EXPECT_EQ(keychain.add(macQuery({{"tags", Set::make({"x"})}})), errSecParam);
    EXPECT_NE(capture.text().find("Keychain: item for com.tovrin.localMAC not added, not a property list"), std::string::npos)
        << capture.text();
    // Has the same class and service as the two refused items. Success instead of
    // errSecDuplicateItem shows that neither was kept in memory.
    ASSERT_EQ(keychain.add(macQuery({{Keychain::valueData, Value(bytes("kept"))}})), errSecSuccess);

    Keychain reloaded(path_);
    Value data;
    ASSERT_EQ(reloaded.copyMatching(macQuery({{Keychain::returnData, true}}), &data), errSecSuccess);
    EXPECT_EQ(*data.asData(), bytes("kept"));
}

// The first damaged store is kept with its key; a second one, made from the fresh store and
// damaged again, must not replace that copy. Each is reported as a reset of the secrets.
TEST_F(KeychainTest, ASecondDamagedStoreKeepsTheFirstRescuedCopy) {
    // Opens with the marker of a binary property list but has no valid body, so a look at the
    // first bytes alone would not reveal the damage.
    const std::string firstDamage = "bplist00 truncated master key";
    std::ofstream(path_) << firstDamage;
    {
        PlatformLogCapture log;
        Keychain keychain(path_);
        // Writes a good store to path_ again. Without it the second round would not be damaging a
        // fresh store.
        ASSERT_EQ(keychain.add(macQuery({{Keychain::valueData, Value(bytes("new"))}})), errSecSuccess);
        EXPECT_NE(log.text().find("could not be read"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("the stored secrets are reset (handsets must pair again)"), std::string::npos) << log.text();
    }
    // Truncation drops the good store just written, so the file holds only the new damage.
    std::ofstream(path_, std::ios::trunc) << "damaged again";
    {
        PlatformLogCapture log;
        Keychain keychain(path_);
        Value ignored;
        EXPECT_EQ(keychain.copyMatching(macQuery(), &ignored), errSecItemNotFound);
        EXPECT_NE(log.text().find("the stored secrets are reset"), std::string::npos) << log.text();
    }
    std::vector<std::string> contents;
    for (const std::string& name : entriesStartingWith(folder_, std::string(Keychain::fileName) + ".corrupt-")) {
        contents.push_back(readText(folder_ / name));
    }
    // Directory order is not fixed, so the texts are sorted before comparing: "bplist00..." comes
    // before "damaged again".
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{firstDamage, "damaged again"}));
}

TEST_F(KeychainTest, LaterChangesAreSeenAtOnceAndWrittenInOrderByTheWriter) {
    Keychain keychain(path_);
    // Opens a new store on each call, so it reports what the file holds and not what `keychain`
    // has in memory. "(none)" stands for no match.
    const auto storedValue = [&] {
        Keychain stored(path_);
        Value found;
        if (stored.copyMatching(macQuery({{Keychain::returnData, true}}), &found) != errSecSuccess) return std::string("(none)");
        return std::string(found.asData()->begin(), found.asData()->end());
    };
    // A burst of changes, as a login makes: each one replaces the last.
    for (const char* value : {"first", "second", "third"}) {
        // The status is left unchecked because the first round has nothing to delete. In later
        // rounds the delete is needed, or the add would meet the item from the round before.
        keychain.deleteItems(macQuery(), Keychain::Persist::Later);
        ASSERT_EQ(keychain.add(macQuery({{Keychain::valueData, Value(bytes(value))}}), nullptr, Keychain::Persist::Later),
                  errSecSuccess);
        Value now;
        ASSERT_EQ(keychain.copyMatching(macQuery({{Keychain::returnData, true}}), &now), errSecSuccess);
        EXPECT_EQ(*now.asData(), bytes(value));
    }
    // flush returns once the pending state is written, so the file can be read straight after it.
    ASSERT_EQ(keychain.flush(), errSecSuccess);
    EXPECT_EQ(storedValue(), "third");
    struct stat status {};
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A change written now carries the later one made before it; the writer then has nothing to add.
    ASSERT_EQ(keychain.update(macQuery(), bytes("fourth"), Keychain::Persist::Later), errSecSuccess);
    const Dictionary other = Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                               {Keychain::attrService, "com.tovrin.other"},
                                               {Keychain::valueData, Value(bytes("o"))}});
    // This add is immediate and writes the whole store, so the pending "fourth" reaches the file
    // with it, before any flush.
    ASSERT_EQ(keychain.add(other), errSecSuccess);
    EXPECT_EQ(storedValue(), "fourth");
    ASSERT_EQ(keychain.flush(), errSecSuccess);
    EXPECT_EQ(storedValue(), "fourth");

    // Destroying the store writes what is still pending.
    {
        // Loads "fourth" from the file. The outer store has nothing pending after its flush, so it
        // does not write over "fifth".
        Keychain closing(path_);
        ASSERT_EQ(closing.update(macQuery(), bytes("fifth"), Keychain::Persist::Later), errSecSuccess);
    }
    EXPECT_EQ(storedValue(), "fifth");
}

TEST_F(KeychainTest, ALaterWriteThatFailsIsReportedByFlushAndTriedAgain) {
    PlatformLogCapture capture;
    const std::string secret = "later-s3cr3t";
    const fs::path missing = folder_ / "notyet";
    const std::string path = (missing / Keychain::fileName).string();
    Keychain keychain(path);
    // A later add succeeds although its folder does not exist. The failure only shows when flush
    // tries to write.
    ASSERT_EQ(keychain.add(macQuery({{Keychain::valueData, Value(bytes(secret))}}), nullptr, Keychain::Persist::Later),
              errSecSuccess);
    EXPECT_EQ(keychain.flush(), errSecIO);
    Value found;
    EXPECT_EQ(keychain.copyMatching(macQuery(), &found), errSecSuccess);  // kept in memory, not dropped
    // Once the folder exists the pending value gets written.
    fs::create_directories(missing);
    // The failed flush left the change pending, so this one writes it without another add.
    EXPECT_EQ(keychain.flush(), errSecSuccess);
    Keychain stored(path);
    EXPECT_EQ(stored.copyMatching(macQuery(), &found), errSecSuccess);
    const std::string log = capture.text();
    EXPECT_NE(log.find("Keychain: cannot write " + path), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// A store that cannot be written is the journal's once, however many changes fail, and again
// after a write has worked in between; the log file hears every failure.
TEST_F(KeychainTest, AStoreThatCannotBeWrittenIsHeardOnceUntilAWriteWorks) {
    const fs::path missing = folder_ / "later";
    const std::string path = (missing / Keychain::fileName).string();
    // "<3>" is the priority prefix that the systemd journal reads as an error. The text is
    // compared whole, so a change of wording in the store has to be made here too.
    const std::string heard =
        "<3>Keychain: cannot write " + path + ": No such file or directory (nothing changed): the secrets that should be kept there are not\n";
    Keychain keychain(path);
    StandardErrorCapture errors((folder_ / "stderr.txt").string());
    PlatformLogCapture log;
    // All three adds are for the same item, yet each gives errSecIO and not errSecDuplicateItem: a
    // failed immediate write takes its change back.
    for (const char* secret : {"one", "two", "three"}) {
        EXPECT_EQ(keychain.add(macQuery({{Keychain::valueData, Value(bytes(secret))}})), errSecIO) << secret;
    }
    EXPECT_EQ(errors.text(), heard);

    fs::create_directories(missing);
    // The successful write ends the silence, so the next failure is heard again.
    ASSERT_EQ(keychain.add(macQuery({{Keychain::valueData, Value(bytes("four"))}})), errSecSuccess);
    fs::remove_all(missing);
    EXPECT_EQ(keychain.update(macQuery(), bytes("five")), errSecIO);
    EXPECT_EQ(keychain.update(macQuery(), bytes("six")), errSecIO);
    // Three failures before the good write give one line, and the two after it give one more.
    EXPECT_EQ(errors.text(), heard + heard);
    const std::string logged = log.text();
    std::size_t failures = 0;
    // Starting again at `at + 1` steps past the hit just counted. The log holds 3 + 2 = 5
    // failures, while standard error got two lines.
    for (std::size_t at = logged.find("Keychain: cannot write"); at != std::string::npos; at = logged.find("Keychain: cannot write", at + 1)) ++failures;
    EXPECT_EQ(failures, 5u) << logged;
}

TEST_F(KeychainTest, SecretsNeverReachTheLog) {
    PlatformLogCapture capture;
    const std::string secret = "s3cr3t-never-logged";
    std::ofstream(path_) << "damaged keychain";
    const std::string unwritable = (folder_ / "gone" / Keychain::fileName).string();

    Keychain keychain(path_);
    ASSERT_EQ(keychain.add(macQuery({{Keychain::valueData, Value(bytes(secret))}})), errSecSuccess);
    // The new value contains the old one, so the single search for `secret` at the end covers
    // both.
    ASSERT_EQ(keychain.update(macQuery(), bytes(secret + "2")), errSecSuccess);
    Keychain failing(unwritable);
    EXPECT_EQ(failing.add(macQuery({{Keychain::valueData, Value(bytes(secret))}})), errSecIO);

    const std::string log = capture.text();
    EXPECT_NE(log.find("Keychain: " + path_ + " could not be read"), std::string::npos) << log;
    EXPECT_NE(log.find("Keychain: cannot write " + unwritable), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    // A write that failed changed nothing.
    Value ignored;
    EXPECT_EQ(failing.copyMatching(macQuery(), &ignored), errSecItemNotFound);
}

}  // namespace
