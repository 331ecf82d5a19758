/*
 * Checks saving, reading and clean-up of files against a real file system, with a separate folder
 * for each test. The tests follow a save from its temporary file to the final name, then cover
 * what reading does with missing or damaged property lists, which are moved aside and not
 * overwritten. The last ones fork child processes to get temporary files whose owner has really
 * ended, because the sweep decides by the process id in the file name. Those children must be
 * waited for before the sweep runs.
 */
#include "platform/AtomicFile.h"

#include <cerrno>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Error.h"
#include "platform/PropertyListSerialization.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    // TOVRIN_HOME must be set before the tests start, as getenv gives null otherwise and a path
    // cannot be built from that. The test's own name is part of the folder, so tests do not see
    // each other's files. Nothing here empties the folder afterwards, so the counts below expect a
    // fresh home.
    void SetUp() override {
        folder_ = fs::path(std::getenv("TOVRIN_HOME")) /
                  ("atomic-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(folder_);
    }
    // A default-made directory_iterator marks the end, so the distance is the number of entries
    // directly in the folder. Files inside subfolders are not counted, but hidden ones are, which
    // is what reveals a forgotten temporary file.
    std::size_t entries() { return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), {})); }
    fs::path folder_;
};

TEST_F(AtomicFileTest, WritesTheContentWithTheGivenMode) {
    for (const unsigned mode : {0600u, 0644u}) {
        // The mode is printed in decimal, so 0600 gives file-384 and 0644 gives file-420.
        const fs::path path = folder_ / ("file-" + std::to_string(mode));
        // The length is given because the text holds a zero byte: 5 + 1 + 5 = 11. Without it the
        // view would stop after "hello" and the test would miss content cut at the zero.
        ASSERT_TRUE(AtomicFile::write(path.string(), std::string_view("hello\0world", 11), mode));
        EXPECT_EQ(readText(path), std::string("hello\0world", 11));
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // st_mode also carries the file type, so the mask keeps just the permission and special
        // bits before comparing.
        EXPECT_EQ(info.st_mode & 07777, mode);
    }
}

TEST_F(AtomicFileTest, ReplacesAnExistingFileAndLeavesNoTemporaryFiles) {
    const fs::path path = folder_ / "settings.plist";
    ASSERT_TRUE(AtomicFile::write(path.string(), std::string_view("old"), 0600));
    // The second save goes through the Bytes overload, so both forms of content are covered. Being
    // shorter or equal in length would not hide leftovers of the old text, as the whole file is
    // compared.
    ASSERT_TRUE(AtomicFile::write(path.string(), Bytes{'n', 'e', 'w'}, 0600));
    EXPECT_EQ(readText(path), "new");
    // One entry means the temporary file became the final one or was removed; a stray one would
    // make this 2.
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, ReportsAMissingDirectory) {
    Error error;
    EXPECT_FALSE(AtomicFile::write((folder_ / "missing" / "file").string(), std::string_view("x"), 0600, &error));
    // The code is the plain errno value, and the domain tells callers to read it as such.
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
    // A flag must come back as a boolean and not as the number 1, so its type is checked apart
    // from the equality above.
    EXPECT_TRUE(read.objectForKey("flag").isBoolean());
}

TEST_F(AtomicFileTest, MissingPropertyListIsEmptyWithoutAProblem) {
    std::string problem;
    // A file that does not exist gives an empty dictionary and leaves the problem text empty. That
    // text is how a caller tells a missing store from a damaged one, since the dictionary is empty
    // in both cases.
    EXPECT_TRUE(AtomicFile::readPropertyListDictionary((folder_ / "none.plist").string(), &problem).empty());
    EXPECT_TRUE(problem.empty());
}

TEST_F(AtomicFileTest, DamagedPropertyListsAreKeptAside) {
    // This is a well-formed property list whose root is an array. It shows that parsing without an
    // error is not enough: the root has to be a dictionary.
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
        // The message has to name the copy, so that someone reading it can find the data again.
        // The checks below match that name against the folder and compare the bytes, so the copy
        // must be the untouched original.
        EXPECT_NE(problem.find("kept as"), std::string::npos) << damaged.name << ": " << problem;
        EXPECT_FALSE(fs::exists(path)) << damaged.name;
        // The copy keeps the full file name in front, for example "garbage.plist.corrupt-"
        // followed by a part that varies, so it is looked up by its beginning.
        const std::vector<std::string> kept = entriesStartingWith(folder_, path.filename().string() + ".corrupt-");
        ASSERT_EQ(kept.size(), 1u) << damaged.name;
        EXPECT_NE(problem.find(kept[0]), std::string::npos) << problem;
        EXPECT_EQ(readText(folder_ / kept[0]), damaged.content) << damaged.name;
    }
}

// A second damaged file, even within the same second, never replaces the copy kept the first time
// (for the secret store that copy may hold the only master key).
TEST_F(AtomicFileTest, ASecondDamagedFileKeepsTheFirstRescuedCopy) {
    const fs::path path = folder_ / "Keychain.plist";
    std::string problem;
    ASSERT_TRUE(AtomicFile::write(path.string(), std::string_view("first damage"), 0600));
    // Reading is what moves the damaged file away, so it must happen before the next save;
    // otherwise that save would simply replace the first damage.
    AtomicFile::readPropertyListDictionary(path.string(), &problem);
    ASSERT_TRUE(AtomicFile::write(path.string(), std::string_view("second damage"), 0600));
    AtomicFile::readPropertyListDictionary(path.string(), &problem);

    const std::vector<std::string> kept = entriesStartingWith(folder_, "Keychain.plist.corrupt-");
    ASSERT_EQ(kept.size(), 2u);
    std::vector<std::string> contents{readText(folder_ / kept[0]), readText(folder_ / kept[1])};
    // The names of the copies need not sort in the order they were made, so the contents are
    // sorted before comparing.
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"first damage", "second damage"}));
}

// Saves cut short leave their temporary file; the sweep at start removes those of processes that
// have gone, in the folder and below, and nothing else.
TEST_F(AtomicFileTest, SweepRemovesTemporaryFilesOfSavesCutShort) {
    // A process that has ended: its saves can no longer be under way.
    const pid_t child = fork();
    // _exit skips the exit handlers and the flushing of buffers copied from the parent, which
    // would otherwise print test output twice.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    // Until it is waited for, an ended child still holds its process id and would look alive to a
    // check by id.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string gone = std::to_string(child);
    const std::string mine = std::to_string(getpid());

    fs::create_directories(folder_ / "images");
    // A temporary name is a dot, the target name, ".saving-", the process id, a dash and six
    // characters. The second file lies in a subfolder to show that the sweep goes down into it.
    const std::vector<fs::path> leftOvers = {folder_ / (".Tovrin.plist.saving-" + gone + "-Ab3xYz"),
                                             folder_ / "images" / (".room.png.saving-" + gone + "-000000")};
    // Each of these misses one condition for removal. The third has an ended process but only five
    // characters at the end, and the last is an ordinary saved file.
    const std::vector<fs::path> kept = {folder_ / (".Tovrin.plist.saving-" + mine + "-Ab3xYz"),  // this process: under way
                                        folder_ / ("Tovrin.plist.saving-" + gone + "-Ab3xYz"),   // not one of ours
                                        folder_ / (".notes.saving-" + gone + "-short"),
                                        folder_ / "Tovrin.plist"};
    for (const fs::path& path : leftOvers) writeText(path, "partial");
    for (const fs::path& path : kept) writeText(path, "keep");

    std::vector<std::string> removed = AtomicFile::sweepTemporaryFiles(folder_.string());
    // Directories are listed in no fixed order, so both lists are sorted before they are compared.
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected{leftOvers[0].string(), leftOvers[1].string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    for (const fs::path& path : leftOvers) EXPECT_FALSE(fs::exists(path)) << path;
    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// A save that really was cut short: the process is killed by the kernel in the middle of writing
// (it went past its file-size limit), so its temporary file stays; the sweep then removes it.
TEST_F(AtomicFileTest, ASaveKilledMidwayLeavesAFileTheSweepRemoves) {
    const fs::path path = folder_ / "Tovrin.plist";
    // 262144 bytes are far more than the 4096 the child may write, so the limit is certain to be
    // hit partway through.
    const std::string content(256 * 1024, 'x');
    const pid_t child = fork();
    if (child == 0) {
        // The signal for passing the file-size limit would normally dump core, so the core size is
        // set to zero first. Both limits are set after the fork and therefore bind the child
        // alone.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        const rlimit small{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &small);
        AtomicFile::write(path.string(), content, 0600);
        // Reached only if the write was not killed. The child then ends normally and the signal
        // check below fails, so the test cannot pass without a real interruption.
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    ASSERT_EQ(entriesStartingWith(folder_, ".Tovrin.plist.saving-").size(), 1u);

    EXPECT_EQ(AtomicFile::sweepTemporaryFiles(folder_.string()).size(), 1u);
    EXPECT_TRUE(entriesStartingWith(folder_, ".Tovrin.plist.saving-").empty());
    // The interrupted save never shows up under the real name, so a reader finds either a complete
    // file or none.
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
