// Backing store: blob files made by python/openssl/gzip are read, ours are read back by the same
// tools, the documented sizes and error codes hold, and damaged or foreign files are refused
// without being replaced.
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CodeSetsTestSupport.h"
#include "codesets/BackingStore.h"
#include "foundation/DataHelpers.h"
#include "platform/JSONSerialization.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Each test works in a directory named after itself and emptied first. The keys belong to the
// fixture and stores point to them, so a test can change a key while a store is alive, and the
// keys outlive the stores made in the test body.
class BackingStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory = testPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
    }

    // Gives null when the store refuses the directory or type. A second call on the same directory
    // makes a store that knows nothing yet and has to load the file, which the tests use to check
    // what really reached the disk.
    std::unique_ptr<BackingStore> makeStore(std::uint32_t type = BackingStore::typeBlob) {
        auto store = BackingStore::initWithCacheDirectory(directory.string(), type);
        if (store) store->setDelegate(&keys);
        return store;
    }

    fs::path blobPath() const { return directory / "store.dat"; }

    // Reads with the keys set at this moment, so both must be present and must be the ones the
    // file was written with.
    Value readBack() {
        return toolJSON("read-blob " + quoted(blobPath()) + " '" + *keys.blobKey + "' '" + *keys.entryKey + "'");
    }

    // No store exists yet, so the directory has to be made here. A failed ASSERT_TRUE leaves only
    // this helper; the calling test goes on.
    void writeWithPython(const std::string& specJSON) {
        fs::create_directories(directory);
        writeText(testPath("spec.json"), specJSON);
        ASSERT_TRUE(runTool("blob " + quoted(blobPath()) + " '" + *keys.blobKey + "' '" + *keys.entryKey + "' " + quoted(testPath("spec.json"))));
    }

    fs::path directory;
    TestStoreKeys keys;
};

// Code and description are both compared because neither implies the other: ErrorNoBlobKey comes
// with "compression failure" on a write and "decompression failure" on a read.
void expectStoreError(const Error& error, std::int64_t code, const char* description) {
    EXPECT_EQ(error.domain, BackingStore::errorDomain);
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.description, description);
}

// A missing file is reported in Cocoa's form, with the path and the underlying POSIX error in
// userInfo. The default 2 is ENOENT; a directory in place of the file gives 21, EISDIR.
void expectNotFound(const Error& error, const std::string& path, std::int64_t posixCode = 2) {
    EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
    EXPECT_EQ(error.code, 260);
    EXPECT_EQ(error.userInfo.stringForKey("NSFilePathErrorKey"), path);
    EXPECT_EQ(error.userInfo.objectForKey("NSUnderlyingErrorKey").objectForKey("code"), Value(posixCode));
}

}  // namespace

TEST_F(BackingStoreTest, FirstWriteCreatesABlobThatPythonReadsWithTheDocumentedSize) {
    auto store = makeStore();
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->fileExistsAtPath("TovrinCodeSetsIndex.plist"));
    Error error;
    EXPECT_FALSE(store->contentsOfFileAtPath("TovrinCodeSetsIndex.plist", &error));
    expectNotFound(error, "TovrinCodeSetsIndex.plist");
    // Neither the existence check nor the failed read may create the file; that is left to the
    // first write.
    EXPECT_FALSE(fs::exists(blobPath()));

    const std::string text(3000, 'x');
    const Date before = Date::now();
    ASSERT_TRUE(store->writeData(bytesFromString(text), "A.plist", &error)) << error.text();
    EXPECT_TRUE(store->fileExistsAtPath("A.plist"));
    // Only the owner may read or write the blob, and only the owner may enter its directory.
    EXPECT_EQ(fs::status(blobPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(directory).permissions() & fs::perms::all, fs::perms::owner_all);

    const Value back = readBack();
    ASSERT_TRUE(back.isDictionary());
    EXPECT_EQ(back.count(), 1u);
    EXPECT_EQ(back.objectForKey("A.plist").objectForKey("text"), Value(text));
    const double modified = *back.objectForKey("A.plist").objectForKey("modified").asDouble();
    EXPECT_NEAR(modified, before.timeIntervalSinceReferenceDate(), 5);
    const std::size_t g = compressGZip(bytesFromString(text))->size();
    // The stored size is 36 bytes plus the compressed length g padded to whole 16-byte blocks.
    // Padding is added even when g already fits: g = 40 gives 48 + 36 = 84, and g = 48 gives 64 +
    // 36 = 100.
    EXPECT_EQ(back.objectForKey("A.plist").objectForKey("size"), Value(36 + 16 * (g / 16 + 1)));
    // Stored contents are compressed at gzip's best level, as the gzip header says.
    EXPECT_EQ(back.objectForKey("A.plist").objectForKey("xfl"), Value(2));
}

TEST_F(BackingStoreTest, ReadsABlobMadeWithPythonAndOpenSSL) {
    writeWithPython(R"({"TovrinCodeSetsIndex.plist": {"text": "index bytes", "modified": 700000000.5},
                        "9A1C.plist": {"text": "<plist>code set \u2603</plist>", "modified": 12.25}})");
    auto store = makeStore();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->fileExistsAtPath("9A1C.plist"));
    EXPECT_EQ(store->contentsOfFileAtPath("TovrinCodeSetsIndex.plist"), bytesFromString("index bytes"));
    EXPECT_EQ(store->contentsOfFileAtPath("9A1C.plist"), bytesFromString("<plist>code set \u2603</plist>"));
    EXPECT_EQ(store->modificationDateOfFileAtPath("TovrinCodeSetsIndex.plist"), Date::dateWithTimeIntervalSinceReferenceDate(700000000.5));

    // A write keeps every other entry, which python still reads.
    ASSERT_TRUE(store->writeData(bytesFromString("new"), "B.plist"));
    const Value back = readBack();
    // The two entries made by python and the new B.plist.
    EXPECT_EQ(back.count(), 3u);
    EXPECT_EQ(back.objectForKey("9A1C.plist").objectForKey("text"), Value("<plist>code set \u2603</plist>"));
    EXPECT_EQ(back.objectForKey("9A1C.plist").objectForKey("modified"), Value(12.25));
}

// Empty contents fail at the compression step, so the store cannot hold an empty file. The failure
// must come before the table or the blob file is touched, which the byte comparison at the end
// confirms.
TEST_F(BackingStoreTest, EmptyBytesAreRefusedAndChangeNothing) {
    auto store = makeStore();
    ASSERT_TRUE(store->writeData(bytesFromString("one"), "A.plist"));
    const Bytes before = readFile(blobPath());
    Error error;
    EXPECT_FALSE(store->writeData(Bytes(), "B.plist", &error));
    expectStoreError(error, BackingStore::ErrorCompressContents, "compression failure");
    EXPECT_FALSE(store->fileExistsAtPath("B.plist"));
    EXPECT_EQ(readFile(blobPath()), before);
}

TEST_F(BackingStoreTest, ModificationDatesFollowWritesAndAssignments) {
    auto store = makeStore();
    ASSERT_TRUE(store->writeData(bytesFromString("one"), "A.plist"));
    EXPECT_NEAR(store->modificationDateOfFileAtPath("A.plist")->timeIntervalSinceNow(), 0, 5);
    const Date stamp = Date::dateWithTimeIntervalSinceReferenceDate(600000000);
    ASSERT_TRUE(store->assignModificationDate(stamp, "A.plist"));
    EXPECT_EQ(store->modificationDateOfFileAtPath("A.plist"), stamp);
    // A changed date reaches the file at once, without the contents being written again.
    EXPECT_EQ(readBack().objectForKey("A.plist").objectForKey("modified"), Value(600000000.0));
    // Passing no date means the current time.
    ASSERT_TRUE(store->assignModificationDate(std::nullopt, "A.plist"));
    EXPECT_NEAR(store->modificationDateOfFileAtPath("A.plist")->timeIntervalSinceNow(), 0, 5);
    Error error;
    EXPECT_FALSE(store->assignModificationDate(stamp, "missing.plist", &error));
    expectNotFound(error, "missing.plist");
    EXPECT_EQ(store->contentsOfFileAtPath("A.plist"), bytesFromString("one"));
}

// Both store types must give back the same whole-second date exactly, and a write without a date
// must take the current time instead of keeping the earlier stamp.
TEST_F(BackingStoreTest, AWriteCanCarryItsModificationDate) {
    const Date stamp = Date::dateWithTimeIntervalSince1970(1700000000);
    for (std::uint32_t type : {BackingStore::typePlainFiles, BackingStore::typeBlob}) {
        SCOPED_TRACE(type);
        // Each round starts from an empty directory, so the second store type does not meet files
        // left by the first.
        fs::remove_all(directory);
        auto store = makeStore(type);
        ASSERT_TRUE(store->writeDataWithModificationDate(bytesFromString("dated"), "D.plist", stamp));
        EXPECT_EQ(store->modificationDateOfFileAtPath("D.plist"), stamp);
        EXPECT_EQ(store->contentsOfFileAtPath("D.plist"), bytesFromString("dated"));
        ASSERT_TRUE(store->writeDataWithModificationDate(bytesFromString("now"), "D.plist", std::nullopt));
        EXPECT_NEAR(store->modificationDateOfFileAtPath("D.plist")->timeIntervalSinceNow(), 0, 5);
    }
}

// Writing must fail along with reading: a store that took an unreadable blob for an empty one
// would replace it with a table holding just the new entry, and everything else would be lost.
TEST_F(BackingStoreTest, DamagedOrForeignBlobFilesFailEveryCallAndStayUntouched) {
    // `damage` gets the bytes of a good blob and returns the altered ones; `code` and
    // `description` are what both a read and a write must then report.
    struct Case {
        const char* why;
        std::function<Bytes(const Bytes&)> damage;
        std::int64_t code;
        const char* description;
    };
    // How far loading gets decides the error. A wrong or incomplete start is corrupt data, while a
    // file that begins correctly but is cut short fails when the table is deciphered. Dropping the
    // last byte leaves a ciphertext that is no multiple of the block size.
    const std::vector<Case> cases = {
        {"wrong magic", [](Bytes b) { b[0] = 'x'; return b; }, BackingStore::ErrorCorruptData, "corrupt data"},
        {"three bytes", [](const Bytes&) { return Bytes{'b', 'l', 'b'}; }, BackingStore::ErrorCorruptData, "corrupt data"},
        {"truncated prefix", [](const Bytes& b) { return Bytes(b.begin(), b.begin() + 30); }, BackingStore::ErrorDecipherTable,
         "decompression failure"},
        {"ciphertext not whole blocks", [](Bytes b) { b.pop_back(); return b; }, BackingStore::ErrorDecipherTable,
         "decompression failure"},
    };
    for (const Case& c : cases) {
        fs::remove_all(directory);
        {
            // The writer lives in its own scope and a new store does the reading, because a store
            // that has already loaded its table answers from memory and would not notice the
            // damage.
            auto writer = makeStore();
            ASSERT_TRUE(writer->writeData(bytesFromString("one"), "A.plist"));
        }
        const Bytes damaged = c.damage(readFile(blobPath()));
        writeFile(blobPath(), damaged);
        LogCapture log;
        auto store = makeStore();
        Error error;
        EXPECT_FALSE(store->fileExistsAtPath("A.plist")) << c.why;
        EXPECT_FALSE(store->contentsOfFileAtPath("A.plist", &error)) << c.why;
        expectStoreError(error, c.code, c.description);
        EXPECT_FALSE(store->writeData(bytesFromString("two"), "B.plist", &error)) << c.why;
        expectStoreError(error, c.code, c.description);
        EXPECT_FALSE(store->modificationDateOfFileAtPath("A.plist")) << c.why;
        EXPECT_EQ(readFile(blobPath()), damaged) << c.why;
        // The message is required only for the decipher failures; the corrupt data cases pass
        // through the second half of the condition.
        EXPECT_TRUE(log.logged("BackingStore: cannot load the blob file of " + std::to_string(damaged.size()) + " bytes") ||
                    c.code == BackingStore::ErrorCorruptData)
            << log.text();
    }
}

// The keys guard different layers. A wrong blob key already stops the table from loading; with the
// right blob key and a wrong entry key the table loads, but the contents cannot be read.
TEST_F(BackingStoreTest, AnotherKeyCannotReadTheBlobAndNothingSecretIsLogged) {
    {
        auto writer = makeStore();
        ASSERT_TRUE(writer->writeData(bytesFromString("secret code text"), "A.plist"));
    }
    LogCapture log;
    keys.blobKey = "another blob key";
    auto store = makeStore();
    Error error;
    EXPECT_FALSE(store->contentsOfFileAtPath("A.plist", &error));
    // Two codes are allowed because a wrong key can, by chance, still yield valid padding; the
    // garbage then fails one step later, when it is unarchived. The same holds for the contents
    // below, where that step is decompression.
    EXPECT_TRUE(error.code == BackingStore::ErrorDecipherTable || error.code == BackingStore::ErrorUnarchiveTable) << error.text();
    keys.blobKey = "test-blob-key";
    keys.entryKey = "another entry key";
    // With the blob key restored, a new store can load the table, so this failure comes from the
    // entry key.
    auto other = makeStore();
    EXPECT_FALSE(other->contentsOfFileAtPath("A.plist", &error));
    EXPECT_TRUE(error.code == BackingStore::ErrorDecipherContents || error.code == BackingStore::ErrorDecompressContents) << error.text();
    for (const char* secret : {"secret code text", "another blob key", "test-blob-key", "another entry key"})
        EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
}

// A write needs both keys and reports the entry key first: with both missing the error is
// ErrorNoEntryKey, and ErrorNoBlobKey shows up once the entry key is there.
TEST_F(BackingStoreTest, WithoutKeysNothingIsWrittenOrRead) {
    keys.blobKey.reset();
    keys.entryKey.reset();
    auto store = makeStore();
    Error error;
    EXPECT_FALSE(store->writeData(bytesFromString("one"), "A.plist", &error));
    expectStoreError(error, BackingStore::ErrorNoEntryKey, "compression failure");
    // The store is not made again, so it must ask its delegate for the keys on each call and not
    // just at creation.
    keys.entryKey = "test-entry-key";
    EXPECT_FALSE(store->writeData(bytesFromString("one"), "A.plist", &error));
    expectStoreError(error, BackingStore::ErrorNoBlobKey, "compression failure");
    EXPECT_FALSE(fs::exists(blobPath()));

    keys.blobKey = "test-blob-key";
    ASSERT_TRUE(makeStore()->writeData(bytesFromString("one"), "A.plist"));
    keys.blobKey = "";
    auto keyless = makeStore();
    EXPECT_FALSE(keyless->fileExistsAtPath("A.plist"));
    EXPECT_FALSE(keyless->contentsOfFileAtPath("A.plist", &error));
    expectStoreError(error, BackingStore::ErrorNoBlobKey, "decompression failure");
}

// Contents are deciphered on each read, not kept in plain form: the same store reads A.plist, then
// fails on it as soon as the entry key changes.
TEST_F(BackingStoreTest, DamagedEntryContentsAreRefused) {
    writeWithPython(R"({"A.plist": {"text": "fine", "modified": 1}})");
    auto store = makeStore();
    ASSERT_TRUE(store->contentsOfFileAtPath("A.plist"));
    keys.entryKey = "wrong";
    Error error;
    EXPECT_FALSE(store->contentsOfFileAtPath("A.plist", &error));
    EXPECT_TRUE(error.code == BackingStore::ErrorDecipherContents || error.code == BackingStore::ErrorDecompressContents);
}

// Once loaded, the table in memory is what counts. After the file is deleted, reads go on working
// and the next write puts out the whole table, so python finds all three entries and not just
// C.plist.
TEST_F(BackingStoreTest, ALoadedStoreSurvivesItsFileBeingDeleted) {
    auto store = makeStore();
    ASSERT_TRUE(store->writeData(bytesFromString("one"), "A.plist"));
    ASSERT_TRUE(store->writeData(bytesFromString("two"), "B.plist"));
    fs::remove(blobPath());
    EXPECT_EQ(store->contentsOfFileAtPath("A.plist"), bytesFromString("one"));
    ASSERT_TRUE(store->writeData(bytesFromString("three"), "C.plist"));
    EXPECT_EQ(readBack().count(), 3u);
}

// The cache location must be a real directory: a plain file there is refused, and so is a link,
// even one that leads to a usable directory. An unknown type is refused as well.
TEST_F(BackingStoreTest, CreationRefusesOtherTypesFilesLinksAndDirectoriesAtTheBlobPath) {
    EXPECT_FALSE(BackingStore::initWithCacheDirectory(directory.string(), 2));
    fs::create_directories(directory.parent_path());
    writeText(directory, "a plain file");
    EXPECT_FALSE(BackingStore::initWithCacheDirectory(directory.string(), 1));
    fs::remove(directory);
    const fs::path target = testPath("elsewhere");
    fs::create_directories(target);
    fs::create_directory_symlink(target, directory);
    EXPECT_FALSE(BackingStore::initWithCacheDirectory(directory.string(), 1));
    // This removes the link itself, not the directory it points to.
    fs::remove(directory);

    auto store = makeStore();
    // The parent directory exists by now because creating the store made it.
    fs::create_directory(blobPath());
    Error error;
    EXPECT_FALSE(store->contentsOfFileAtPath("A.plist", &error));
    // The path in the error is that of the blob, not the entry name, since it is the blob file
    // that cannot be read.
    expectNotFound(error, blobPath().string(), 21);
    EXPECT_FALSE(store->writeData(bytesFromString("x"), "A.plist"));
}

// Following the link would let a write replace a file outside the store's directory, so reads and
// writes both refuse it and the target keeps its text.
TEST_F(BackingStoreTest, ABlobFileThatIsALinkIsNotFollowed) {
    fs::create_directories(directory);
    const fs::path outside = testPath("outside.dat");
    writeText(outside, "not ours");
    fs::create_symlink(outside, blobPath());
    auto store = makeStore();
    EXPECT_FALSE(store->fileExistsAtPath("A.plist"));
    EXPECT_FALSE(store->writeData(bytesFromString("x"), "A.plist"));
    EXPECT_EQ(readText(outside), "not ours");
}

// In this type each entry is a file of its own with the contents unchanged, so the name given by
// the caller becomes part of a real path and has to be checked.
TEST_F(BackingStoreTest, PlainFileStoreKeepsFilesInItsDirectoryOnly) {
    auto store = makeStore(BackingStore::typePlainFiles);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->type(), BackingStore::typePlainFiles);
    EXPECT_FALSE(store->fileExistsAtPath("A.plist"));
    ASSERT_TRUE(store->writeData(bytesFromString("plain"), "A.plist"));
    EXPECT_EQ(readText(directory / "A.plist"), "plain");
    EXPECT_EQ(store->contentsOfFileAtPath("A.plist"), bytesFromString("plain"));
    const Date stamp = Date::dateWithTimeIntervalSinceReferenceDate(500000000.25);
    ASSERT_TRUE(store->assignModificationDate(stamp, "A.plist"));
    // The slack of a millisecond allows for conversion to and from the file system's time format.
    EXPECT_NEAR(store->modificationDateOfFileAtPath("A.plist")->timeIntervalSinceReferenceDate(), 500000000.25, 0.001);
    Error error;
    // Even "sub/A.plist", which would stay below the directory, is refused: a name may not contain
    // a path step. Each of the three calls has to make this check.
    for (const char* name : {"../escape.plist", "sub/A.plist", "..", ""}) {
        EXPECT_FALSE(store->writeData(bytesFromString("x"), name, &error)) << name;
        EXPECT_FALSE(store->contentsOfFileAtPath(name)) << name;
        EXPECT_FALSE(store->fileExistsAtPath(name)) << name;
    }
    // Looks at the disk itself, so a write that reported failure after creating the file would
    // still be caught.
    EXPECT_FALSE(fs::exists(directory.parent_path() / "escape.plist"));
    EXPECT_FALSE(store->contentsOfFileAtPath("missing.plist", &error));
    EXPECT_EQ(error.code, 260);
}

// Four threads share one store. Each reads the common entry and writes only its own, so the reads
// must stay whole while the table is being changed and saved around them.
TEST_F(BackingStoreTest, ThreadsReadAndWriteThroughTheNamedLock) {
    auto store = makeStore();
    ASSERT_TRUE(store->writeData(bytesFromString("shared"), "S.plist"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 10; ++i) {
                EXPECT_EQ(store->contentsOfFileAtPath("S.plist"), bytesFromString("shared"));
                EXPECT_TRUE(store->writeData(bytesFromString(std::to_string(i)), "T" + std::to_string(t) + ".plist"));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // S.plist and T0 to T3 make five, as each thread overwrites its own entry ten times. If two
    // writes could overlap and one table replaced the other, an entry could be missing here.
    EXPECT_EQ(readBack().count(), 5u);
}
