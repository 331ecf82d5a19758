/*
 * Runs the folder lookups under made-up environments and checks the paths they return, the modes
 * of the folders they make and what is said when a folder cannot be used. Each test works in a
 * root of its own below TOVRIN_HOME, points the variables at it and has them put back when its
 * fixture is destroyed. A lookup also creates the folder it names, so calling one changes the
 * disk. Reported problems and the private temporary fallback are remembered between calls, so a
 * test that provokes a failure should leave the folders mended.
 */
#include "platform/Directories.h"

#include "platform/AtomicFile.h"
#include "platform/Error.h"
#include "support/StandardErrorCapture.h"
#include "support/TestFiles.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Sets or clears environment variables for one test and puts the old values back afterwards.
class EnvironmentOverride {
public:
    // Only the first call for a name saves the old value. With HOME at /a, setting /b and then /c
    // still keeps /a for the destructor; saving each time would bring back /b.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            // Copied into a string before setenv runs, as changing the environment may overwrite
            // or move the text this points to.
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    // Runs when the fixture is destroyed, so the variables come back even after an ASSERT has left
    // the test early.
    ~EnvironmentOverride() {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    // An empty optional means the variable was not set at all. It is then unset again, which is
    // not the same as setting it to an empty string.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Gives the permission bits along with setuid, setgid and sticky. It uses lstat so that a symbolic
// link is judged as itself and cannot pass for the folder behind it. When lstat fails the
// expectation reports it and the zeroed struct gives mode 0.
unsigned modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class DirectoriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TOVRIN_HOME must already be set when a test starts. It is read here, before the test
        // body overrides it, and the test's name keeps the roots of different tests apart.
        root_ = fs::path(std::getenv("TOVRIN_HOME")) / ("dirs-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(root_);
    }
    fs::path root_;
    // GoogleTest builds a new fixture for each test, so overrides never reach the next one.
    EnvironmentOverride environment_;
};

TEST_F(DirectoriesTest, TovrinHomeRootsAllThreeFolders) {
    environment_.set("TOVRIN_HOME", root_.string());
    // These point to places that do not exist, so a lookup that preferred them over TOVRIN_HOME
    // would return a different path and fail below.
    environment_.set("XDG_DATA_HOME", "/nonexistent/data");
    environment_.set("TMPDIR", "/nonexistent/tmp");

    EXPECT_EQ(Directories::settingsDirectory(), (root_ / "data" / "Tovrin Agent").string());
    EXPECT_EQ(Directories::cachesDirectory(), (root_ / "cache" / "com.tovrin.agent").string());
    EXPECT_EQ(Directories::temporaryDirectory(), (root_ / "tmp").string());
    for (const std::string& path : {Directories::settingsDirectory(), Directories::cachesDirectory(),
                                    Directories::temporaryDirectory()}) {
        EXPECT_TRUE(fs::is_directory(path)) << path;
        EXPECT_EQ(modeOf(path), 0700u) << path;
    }
}

TEST_F(DirectoriesTest, FollowsXdgFoldersAndTmpdirWithoutTovrinHome) {
    environment_.set("TOVRIN_HOME", std::nullopt);
    environment_.set("XDG_DATA_HOME", (root_ / "xdg-data").string());
    // The trailing slash is deliberate input: the path expected below has a single separator
    // before the folder name.
    environment_.set("XDG_CACHE_HOME", (root_ / "xdg-cache/").string());
    environment_.set("TMPDIR", (root_ / "shared-tmp").string());
    fs::create_directories(root_ / "shared-tmp");

    EXPECT_EQ(Directories::settingsDirectory(), (root_ / "xdg-data" / "Tovrin Agent").string());
    EXPECT_EQ(Directories::cachesDirectory(), (root_ / "xdg-cache" / "com.tovrin.agent").string());
    // The folder under TMPDIR carries the effective user id, for example tovrin-1000 for user
    // 1000, so users who share one TMPDIR get separate folders.
    const std::string temporary = (root_ / "shared-tmp" / ("tovrin-" + std::to_string(geteuid()))).string();
    EXPECT_EQ(Directories::temporaryDirectory(), temporary);
    EXPECT_EQ(modeOf(temporary), 0700u);
    EXPECT_EQ(modeOf(Directories::settingsDirectory()), 0700u);
}

TEST_F(DirectoriesTest, FallsBackToHomeWhenXdgIsUnsetOrRelative) {
    environment_.set("TOVRIN_HOME", std::nullopt);
    environment_.set("HOME", root_.string());
    environment_.set("XDG_DATA_HOME", std::nullopt);
    // A relative value counts as unset, so the caches are expected under HOME and not under the
    // current folder.
    environment_.set("XDG_CACHE_HOME", "relative/cache");

    EXPECT_EQ(Directories::settingsDirectory(), (root_ / ".local/share/Tovrin Agent").string());
    EXPECT_EQ(Directories::cachesDirectory(), (root_ / ".cache/com.tovrin.agent").string());
}

TEST_F(DirectoriesTest, NarrowsAWiderTemporaryFolderOfOurs) {
    environment_.set("TOVRIN_HOME", std::nullopt);
    environment_.set("TMPDIR", root_.string());
    const std::string usual = (root_ / ("tovrin-" + std::to_string(geteuid()))).string();
    ASSERT_EQ(mkdir(usual.c_str(), 0700), 0);
    // The wide mode needs its own chmod, because the umask trims what mkdir is given: 0777 under a
    // umask of 022 would become 0755.
    ASSERT_EQ(chmod(usual.c_str(), 0777), 0);

    // The folder belongs to this user, so it is kept under its usual name and only its mode is
    // changed.
    EXPECT_EQ(Directories::temporaryDirectory(), usual);
    EXPECT_EQ(modeOf(usual), 0700u);
}

TEST_F(DirectoriesTest, NeverUsesALinkPlantedUnderItsName) {
    environment_.set("TOVRIN_HOME", std::nullopt);
    environment_.set("TMPDIR", root_.string());
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path usual = root_ / ("tovrin-" + std::to_string(geteuid()));
    // The link's target is a real folder of this same user, so it is the link itself that has to
    // be refused.
    fs::create_directory_symlink(elsewhere, usual);

    ::testing::internal::CaptureStderr();
    // This first call has to fall inside the capture, since it picks the fallback and reports it.
    // The "<3>" expected in front is the prefix by which the systemd journal reads a line's
    // priority, here an error.
    const std::string temporary = Directories::temporaryDirectory();
    // The operator hears of it as one journal record.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "<3>" + usual.string() + " is not a private folder of this user; using " + temporary + "\n");
    EXPECT_NE(temporary, usual.string());
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix: the fallback is the usual name, a dash and some ending.
    EXPECT_EQ(temporary.rfind(usual.string() + "-", 0), 0u) << temporary;
    EXPECT_EQ(modeOf(temporary), 0700u);
    // Nothing was created through the link before it was turned down.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // The same private fallback serves the rest of the process.
    EXPECT_EQ(Directories::temporaryDirectory(), temporary);
}

TEST_F(DirectoriesTest, NeverUsesAFolderOwnedBySomeoneElse) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    environment_.set("TOVRIN_HOME", std::nullopt);
    environment_.set("TMPDIR", root_.string());
    const std::string usual = (root_ / ("tovrin-" + std::to_string(geteuid()))).string();
    ASSERT_EQ(mkdir(usual.c_str(), 0700), 0);
    // The mode stays 0700, so the owner is the only thing wrong with the folder. Any user other
    // than root would do.
    ASSERT_EQ(chown(usual.c_str(), 65534, 65534), 0);

    const std::string temporary = Directories::temporaryDirectory();
    EXPECT_NE(temporary, usual);
    struct stat info {};
    ASSERT_EQ(lstat(temporary.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(DirectoriesTest, RecreatesADeletedFolderOnTheNextCall) {
    environment_.set("TOVRIN_HOME", root_.string());
    const std::string settings = Directories::settingsDirectory();
    // The path was handed out a moment ago and is now gone, so a lookup that remembered it as made
    // would return a folder that does not exist.
    fs::remove_all(settings);
    EXPECT_EQ(Directories::settingsDirectory(), settings);
    EXPECT_TRUE(fs::is_directory(settings));
}

// A hub folder that cannot be made is said once on standard error, naming the folder at fault,
// however often it is asked for (and for however many folders it stops); a file written into it
// meanwhile fails for that cause. Once mended, a new failure is said again.
TEST_F(DirectoriesTest, AFolderThatCannotBeMadeIsSaidOnceWithItsCauseUntilMended) {
    environment_.set("TOVRIN_HOME", root_.string());
    // A plain file in the folder's place blocks root as well, whom permission bits would not stop,
    // so the test works for any user.
    writeText(root_ / "data", "a file where the settings folder goes");
    writeText(root_ / "cache", "and one where the caches go");
    const std::string settings = (root_ / "data" / Directories::settingsFolderName).string();
    {
        StandardErrorCapture errors((root_ / "stderr.txt").string());
        // The path is returned even though the folder could not be made; the caller meets the
        // failure when it uses the path.
        EXPECT_EQ(Directories::settingsDirectory(), settings);
        Directories::settingsDirectory();
        // This folder is a different one but is stopped by the same file, so it adds no line. Five
        // calls in this block leave two lines, one for each file in the way.
        EXPECT_FALSE(Directories::ensureDirectory(settings + "/images", 0700));
        Directories::cachesDirectory();
        Directories::cachesDirectory();
        EXPECT_EQ(errors.text(), "<3>\"" + (root_ / "data").string() + "\" is not a folder\n<3>\"" + (root_ / "cache").string() +
                                     "\" is not a folder\n");
    }
    const std::optional<Directories::Problem> problem = Directories::problemMaking(settings + "/images");
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->code, ENOTDIR);
    Error error;
    // The write fails with the cause found for its folder: the same code, and the same text after
    // the name of the file.
    EXPECT_FALSE(AtomicFile::write(settings + "/settings.plist", std::string_view("x"), 0600, &error));
    EXPECT_EQ(error.code, ENOTDIR);
    EXPECT_EQ(error.description, "cannot write " + settings + "/settings.plist: " + problem->text);

    fs::remove(root_ / "data");
    // This successful lookup comes before the check that no problem is left, and it is what allows
    // the next failure to be reported as new.
    EXPECT_TRUE(fs::is_directory(Directories::settingsDirectory()));
    EXPECT_FALSE(Directories::problemMaking(settings));
    fs::remove_all(root_ / "data");
    writeText(root_ / "data", "in the way again");
    StandardErrorCapture again((root_ / "stderr-again.txt").string());
    Directories::settingsDirectory();
    EXPECT_EQ(again.text(), "<3>\"" + (root_ / "data").string() + "\" is not a folder\n");
    // From here on both folders are mended and looked up once more, so that no remembered failure
    // carries over to later tests in the process.
    fs::remove(root_ / "data");
    Directories::settingsDirectory();
    fs::remove(root_ / "cache");
    Directories::cachesDirectory();
}

// The folder the cause lies in is named, with the system's reason.
TEST_F(DirectoriesTest, CreatingAFolderSaysWhichFolderIsAtFault) {
    std::string problem;
    writeText(root_ / "file", "x");
    EXPECT_FALSE(Directories::createDirectory((root_ / "file" / "a" / "b").string(), 0700, &problem));
    // Checked right after the call, before other library calls can overwrite errno.
    EXPECT_EQ(errno, ENOTDIR);
    // Names the existing file that blocks the way, not the folder a/b that was asked for.
    EXPECT_EQ(problem, "\"" + (root_ / "file").string() + "\" is not a folder");
    // Only root can give a folder away, and root is not held back by permission bits, so each kind
    // of user gets the case that can fail for it.
    if (geteuid() == 0) {
        fs::create_directories(root_ / "theirs");
        ASSERT_EQ(chown((root_ / "theirs").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(Directories::createDirectory((root_ / "theirs").string(), 0700, &problem));
        EXPECT_EQ(problem, "\"" + (root_ / "theirs").string() + "\" is not a folder of this user");
    } else {
        fs::create_directories(root_ / "closed");
        // Without the write bit the folder can be entered and listed but nothing can be created in
        // it. The bit is given back below so that the folder can be cleared away later.
        fs::permissions(root_ / "closed", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(Directories::createDirectory((root_ / "closed" / "a" / "b").string(), 0700, &problem));
        EXPECT_EQ(problem, "cannot create folders in \"" + (root_ / "closed").string() + "\": Permission denied");
        fs::permissions(root_ / "closed", fs::perms::owner_all);
    }
    EXPECT_TRUE(Directories::createDirectory((root_ / "made" / "a" / "b").string(), 0700, &problem));
    // The folders made on the way get the requested mode too, not just the last one.
    EXPECT_EQ(modeOf((root_ / "made" / "a").string()), 0700u);
}

}  // namespace
