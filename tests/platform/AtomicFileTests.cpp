#include "platform/AtomicFile.h"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/Error.h"
#include "platform/PropertyListSerialization.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::path(std::getenv("TOVRIN_HOME")) /
                  ("atomic-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(folder_);
    }
    std::size_t entries() { return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), {})); }
    fs::path folder_;
};

TEST_F(AtomicFileTest, WritesTheContentWithTheGivenMode) {
    for (const unsigned mode : {0600u, 0644u}) {
        const fs::path path = folder_ / ("file-" + std::to_string(mode));
        ASSERT_TRUE(AtomicFile::write(path.string(), std::string_view("hello\0world", 11), mode));
        EXPECT_EQ(readText(path), std::string("hello\0world", 11));
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
    }
}

TEST_F(AtomicFileTest, ReplacesAnExistingFileAndLeavesNoTemporaryFiles) {
    const fs::path path = folder_ / "settings.plist";
    ASSERT_TRUE(AtomicFile::write(path.string(), std::string_view("old"), 0600));
    ASSERT_TRUE(AtomicFile::write(path.string(), Bytes{'n', 'e', 'w'}, 0600));
    EXPECT_EQ(readText(path), "new");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, ReportsAMissingDirectory) {
    Error error;
    EXPECT_FALSE(AtomicFile::write((folder_ / "missing" / "file").string(), std::string_view("x"), 0600, &error));
    EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(error.code, ENOENT);
}

TEST_F(AtomicFileTest, ReadGivesTheBytesOrTheReason) {
    const fs::path path = folder_ / "data";
    ASSERT_TRUE(AtomicFile::write(path.string(), std::string_view("abc"), 0600));
    EXPECT_EQ(AtomicFile::read(path.string()), (Bytes{'a', 'b', 'c'}));
    Error error;
    EXPECT_FALSE(AtomicFile::read((folder_ / "nothing").string(), &error));
    EXPECT_EQ(error.code, ENOENT);
}

TEST_F(AtomicFileTest, PropertyListDictionaryRoundTrip) {
    const fs::path path = folder_ / "store.plist";
    const Dictionary stored = Dictionary::make({{"flag", true}, {"count", 3}, {"name", "hub"}});
    ASSERT_TRUE(AtomicFile::writePropertyList(path.string(), stored, 0600));
    std::string problem;
    const Dictionary read = AtomicFile::readPropertyListDictionary(path.string(), &problem);
    EXPECT_TRUE(problem.empty()) << problem;
    EXPECT_TRUE(read.isEqual(stored));
    EXPECT_TRUE(read.objectForKey("flag").isBoolean());
}

TEST_F(AtomicFileTest, MissingPropertyListIsEmptyWithoutAProblem) {
    std::string problem;
    EXPECT_TRUE(AtomicFile::readPropertyListDictionary((folder_ / "none.plist").string(), &problem).empty());
    EXPECT_TRUE(problem.empty());
}

TEST_F(AtomicFileTest, DamagedPropertyListsAreKeptAside) {
    const std::optional<Bytes> array = PropertyListSerialization::dataWithPropertyList(Value(Array::make({1})),
                                                                                      PropertyListFormat::Binary);
    ASSERT_TRUE(array);
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"garbage", "this is not a property list"},
        {"empty", ""},
        {"array", std::string(array->begin(), array->end())},
        {"truncated", "bplist00\xd1\x01\x02"},
    };
    for (const auto& damaged : cases) {
        const fs::path path = folder_ / (std::string(damaged.name) + ".plist");
        ASSERT_TRUE(AtomicFile::write(path.string(), damaged.content, 0600));
        std::string problem;
        EXPECT_TRUE(AtomicFile::readPropertyListDictionary(path.string(), &problem).empty()) << damaged.name;
        EXPECT_NE(problem.find("kept as"), std::string::npos) << damaged.name << ": " << problem;
        EXPECT_FALSE(fs::exists(path)) << damaged.name;
        EXPECT_EQ(readText(path.string() + ".corrupt"), damaged.content) << damaged.name;
    }
}

}  // namespace
