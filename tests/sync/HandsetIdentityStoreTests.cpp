// The handset's identity store: its file in the settings directory, written only on a change.

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "platform/AtomicFile.h"
#include "platform/PropertyListSerialization.h"
#include "support/LogCapture.h"
#include "sync/TovrinHandset.h"

namespace {

// Drives the shared TovrinHandset store through its setter and load, comparing what it holds in
// memory with the file on disk. The store outlives each test, so setup and teardown delete the
// file and then load, in that order, to drop the previous identifier. Whether a write happened is
// judged from the file's existence, modification time or parsed content.
class HandsetIdentityStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove(TovrinHandset::tovrinHandsetPathAndFile());
        TovrinHandset::shared().load();
    }
    void TearDown() override {
        std::filesystem::remove(TovrinHandset::tovrinHandsetPathAndFile());
        TovrinHandset::shared().load();
    }
    static Value storedFile() {
        const auto data = AtomicFile::read(TovrinHandset::tovrinHandsetPathAndFile());
        // No file gives an empty Value, which matches none of the contents the tests expect.
        if (!data) return Value();
        // Starts as XML so that the check for Binary passes only when the parser has reported that
        // format.
        PropertyListFormat format = PropertyListFormat::XML;
        Value plist = PropertyListSerialization::propertyListWithData(*data, PropertyListMutability::Immutable, &format);
        EXPECT_EQ(format, PropertyListFormat::Binary);
        return plist;
    }
    static timespec modified() {
        struct stat info {};
        ::stat(TovrinHandset::tovrinHandsetPathAndFile().c_str(), &info);
        return info.st_mtim;
    }
};

TEST_F(HandsetIdentityStore, ANewIdentifierIsWrittenOnceAndReadBack) {
    TovrinHandset& store = TovrinHandset::shared();
    EXPECT_EQ(store.identifierForVendor(), std::nullopt);
    store.setIdentifierForVendor("V-1");
    EXPECT_EQ(store.identifierForVendor(), "V-1");
    EXPECT_EQ(storedFile(), Value(Dictionary::make({{"idfv", "V-1"}})));

    // The same identifier again writes nothing: the file is replaced by nothing newer.
    std::filesystem::remove(TovrinHandset::tovrinHandsetPathAndFile());
    // Memory still holds V-1 because nothing was loaded after the file was deleted. A setter that
    // wrote regardless would bring the file back.
    store.setIdentifierForVendor("V-1");
    EXPECT_FALSE(std::filesystem::exists(TovrinHandset::tovrinHandsetPathAndFile()));

    store.setIdentifierForVendor("V-2");
    // Reloading makes the next check read V-2 from disk, not from the value just set in memory.
    store.load();
    EXPECT_EQ(store.identifierForVendor(), "V-2");
}

TEST_F(HandsetIdentityStore, AnEmptyIdentifierIsRefusedAndTouchesNothing) {
    LogCapture log;
    TovrinHandset::shared().setIdentifierForVendor("V-1");
    const timespec before = modified();
    TovrinHandset::shared().setIdentifierForVendor("");
    TovrinHandset::shared().setIdentifierForVendor(std::nullopt);
    EXPECT_TRUE(log.logged("setIdentifierForVendor: invalid idfv "));
    EXPECT_EQ(TovrinHandset::shared().identifierForVendor(), "V-1");
    const timespec after = modified();
    EXPECT_EQ(before.tv_sec, after.tv_sec);
    // Nanoseconds are compared too, since a rewrite within the same second would leave tv_sec
    // equal.
    EXPECT_EQ(before.tv_nsec, after.tv_nsec);
}

TEST_F(HandsetIdentityStore, AFileThatIsNoDictionaryLeavesTheStoreWithoutOne) {
    // An array is a valid property list, so parsing succeeds and it is the type check that turns
    // it down.
    const auto array = PropertyListSerialization::dataWithPropertyList(Array::make({Value("idfv")}), PropertyListFormat::Binary);
    ASSERT_TRUE(array);
    ASSERT_TRUE(AtomicFile::write(TovrinHandset::tovrinHandsetPathAndFile(), *array, 0600));
    LogCapture log;
    TovrinHandset& store = TovrinHandset::shared();
    store.load();
    EXPECT_TRUE(log.logged("load: tovrin handset object class mismatch NSMutableArray != NSMutableDictionary")) << log.text();
    EXPECT_FALSE(store.tovrinHandset());
    // With no dictionary to hold it, the identifier is dropped: the getter stays empty and the
    // array on disk is not overwritten.
    store.setIdentifierForVendor("V-1");
    EXPECT_EQ(store.identifierForVendor(), std::nullopt);
    EXPECT_EQ(storedFile(), Value(Array::make({Value("idfv")})));  // left as it was
}

}  // namespace
