/*
 * Drives the log through its message and failure calls and reads back what reached the file, the
 * export and standard error. Most tests hold a LogCapture and read the file through it; those on
 * error lines start with diagnostics at 0 and make a LogCapture only where they want them on.
 * Expectations on whole lines rest on one pattern for the prefix and on a splitter that keeps line
 * feeds, so that a missing or doubled one shows. The gate, the host and the log belong to the
 * whole process, so what one test changes has to be set again or put back before the next relies
 * on it.
 */
#include "foundation/TovrinLog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/DataHelpers.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Directories.h"
#include "platform/Keychain.h"
#include "support/FakeTovrinLogHost.h"
#include "support/LogCapture.h"
#include "support/SmallDisk.h"
#include "support/StandardErrorCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// The running test program's file name without extension, as the log writes it.
std::string programName() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    // readlink writes no terminating null, so its count has to set the string's length. A
    // failure's -1 is raised to 0 and gives an empty name rather than a huge size.
    std::string name = fs::path(std::string(path, static_cast<std::size_t>(std::max<ssize_t>(length, 0)))).stem().string();
    std::string escaped;
    for (const char c : name) {
        // The name is pasted into regular expressions, so a character with a meaning there gets a
        // backslash: "a+b" becomes "a\+b". Unescaped, the plus would repeat the a and the pattern
        // would miss the real name.
        if (std::string_view(".[]{}()*+?^$|\\").find(c) != std::string_view::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// "2024-05-06 07:08:09.045 info foundation_tests[812:4711] " before the message.
const std::string kStamp = R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}))";
// The group captures nothing, which keeps the numbers of the others: 1 to 7 are the stamp's parts,
// and in kLinePrefix 8 is the process and 9 the thread.
const std::string kLevel = "(?:critical|error|warning|info|verbose|debug)";
// Built before main. It has to stand below kStamp and kLevel, because the globals of one file are
// constructed in the order they are written.
const std::regex kLinePrefix("^" + kStamp + " " + kLevel + " " + programName() + R"(\[(\d+):(\d+)\] )");

// Cuts the text after each line feed and leaves the line feed on the line, so that tests can
// compare endings. "a\nb" gives "a\n" and "b", "\n" gives one line, and an empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            result.push_back(text.substr(start));  // an unterminated last line, which must not occur
            break;
        }
        result.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return result;
}

// Decompresses with the system's gzip, so the export is checked against a real reader.
std::string gunzip(const Bytes& compressed) {
    const std::string path = Directories::temporaryDirectory() + "/export.gz";
    writeFile(path, compressed);
    FILE* pipe = popen(("gzip -dc '" + path + "'").c_str(), "r");
    std::string output;
    char chunk[1 << 16];
    // If popen fails, pipe is null: the loop ends before its first read and the check below sees
    // -1.
    for (std::size_t got; pipe && (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, got);
    // pclose hands over gzip's exit status, so a cut or damaged export fails here even when some
    // text came out. An EXPECT goes on after a failure, so the file is still removed.
    EXPECT_EQ(pipe ? pclose(pipe) : -1, 0);
    fs::remove(path);
    return output;
}

// Members are built in the order they stand and destroyed in reverse, so the host is there before
// the capture begins and outlives it.
class TovrinLogTest : public ::testing::Test {
protected:
    FakeTovrinLogHost host_;  // the hub agent: neither a widget nor hosting one
    LogCapture log_;
};

TEST_F(TovrinLogTest, LineHasTimeStampProgramProcessAndThread) {
    const std::time_t before = std::time(nullptr);
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%@ has %d devices", std::string("Den"), 3);
    const std::string text = log_.text();

    std::smatch match;
    // The groups read below exist only after a match, so the test has to stop here without one.
    ASSERT_TRUE(std::regex_search(text, match, kLinePrefix)) << text;
    // The pattern is anchored at the start, so the length of the match is also the place where the
    // message begins.
    EXPECT_EQ(text.substr(static_cast<std::size_t>(match.length(0))), "Den has 3 devices\n");
    EXPECT_EQ(std::stol(match[8]), getpid());
    EXPECT_EQ(std::stoul(match[9]), static_cast<unsigned long>(gettid()));

    std::tm stamp{};
    // tm counts years from 1900 and months from 0: 2024-05 is stored as 124 and 4.
    stamp.tm_year = std::stoi(match[1]) - 1900;
    stamp.tm_mon = std::stoi(match[2]) - 1;
    stamp.tm_mday = std::stoi(match[3]);
    stamp.tm_hour = std::stoi(match[4]);
    stamp.tm_min = std::stoi(match[5]);
    stamp.tm_sec = std::stoi(match[6]);
    // With -1 mktime works out itself whether daylight saving time applies. A fixed 0 would put a
    // summer stamp an hour off in many zones.
    stamp.tm_isdst = -1;
    const std::time_t logged = std::mktime(&stamp);  // the stamp is local time
    // The stamp is cut to whole seconds here, so a second of slack is left at both ends.
    EXPECT_GE(logged, before - 1);
    EXPECT_LE(logged, std::time(nullptr) + 1);
}

// A line feed is added only where the message does not end with one, and an empty message still
// makes a line. A second line feed after "ends with a line feed" would come out of lines() as a
// fourth entry and fail the count.
TEST_F(TovrinLogTest, MessageEndsWithExactlyOneLineFeed) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "abc");
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "ends with a line feed\n");
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "");
    const std::vector<std::string> written = lines(log_.text());
    ASSERT_EQ(written.size(), 3u);
    const char* expected[] = {"abc\n", "ends with a line feed\n", "\n"};
    for (std::size_t i = 0; i < 3; ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(written[i], match, kLinePrefix)) << written[i];
        EXPECT_EQ(written[i].substr(static_cast<std::size_t>(match.length(0))), expected[i]);
    }
}

TEST_F(TovrinLogTest, EveryLevelAndContextIsWrittenWhileTheGateIsOpen) {
    TovrinLogMessage(TovrinLogLevelCritical, TovrinLogContextCloud, "critical");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "trace");
    const std::string text = log_.text();
    // The bracket that closes the prefix is part of the search, so this finds the message and not
    // the level name, which is the same word.
    EXPECT_NE(text.find("] critical\n"), std::string::npos);
    EXPECT_NE(text.find("] trace\n"), std::string::npos);
}

TEST_F(TovrinLogTest, EachLineNamesItsLevel) {
    // Numbers outside 0 to 5 take the name at the nearer end: -1 is critical and 9 is debug.
    const std::pair<int, const char*> levels[] = {{-1, "critical"}, {0, "critical"}, {1, "error"}, {2, "warning"},
                                                  {3, "info"},      {4, "verbose"},  {5, "debug"}, {9, "debug"}};
    for (const auto& [level, name] : levels) TovrinLogMessage(level, TovrinLogContextDefault, "level %d", level);
    const std::vector<std::string> written = lines(log_.text());
    ASSERT_EQ(written.size(), std::size(levels));
    for (std::size_t i = 0; i < std::size(levels); ++i) {
        const std::string expected = std::string(" ") + levels[i].second + " " ;
        // The stamp takes 23 characters, 10 for the date, 1 for the space and 12 for the time with
        // milliseconds. The level starts right after it, and the spaces on both sides make sure
        // that the whole name is compared.
        EXPECT_EQ(written[i].substr(23, expected.size()), expected) << written[i];
        EXPECT_NE(written[i].find("] level " + std::to_string(levels[i].first) + "\n"), std::string::npos) << written[i];
    }
}

TEST_F(TovrinLogTest, ClosedGateLeavesNoFile) {
    // At 0 a warning and anything less severe is dropped. Critical and error lines are left out of
    // this half because they are written even then, as the error line tests show.
    TovrinLogGate::diagnostics = 0;
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "not written");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "not written");
    EXPECT_FALSE(fs::exists(TovrinLog::shared().logFilePath()));

    TovrinLogGate::diagnostics = 1;
    // This is the stronger switch: with diagnostics at 1 it still stops every level tried here,
    // critical included.
    TovrinLog::disable();
    EXPECT_FALSE(TovrinLog::isEnabled());
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "not written either");
    TovrinLogMessage(TovrinLogLevelCritical, TovrinLogContextDefault, "nor this");
    EXPECT_FALSE(fs::exists(TovrinLog::shared().logFilePath()));

    TovrinLog::enable();
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "written");
    // Exactly one line shows that the refused ones were dropped, not kept back until the log was
    // enabled again.
    EXPECT_EQ(lines(log_.text()).size(), 1u);
    EXPECT_EQ(TovrinLog::shared().logFilePath(), Directories::temporaryDirectory() + "/TovrinLog.txt");
}

TEST_F(TovrinLogTest, LogFileIsPrivateAndRecreatedAfterDeletion) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "first");
    struct stat info {};
    ASSERT_EQ(stat(TovrinLog::shared().logFilePath().c_str(), &info), 0);
    // The mask drops the file type and keeps the permission and special bits, so 0600 means read
    // and write for the owner and nothing else set.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    TovrinLog::shared().deleteLogFile();
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "second");
    const std::vector<std::string> written = lines(log_.text());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0].find("] second\n"), std::string::npos);
}

// The descriptors of this process that lead to the file.
int descriptorsOpenOn(const std::string& path) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // Each descriptor is a link here, including the one the iterator itself has open on the
        // directory. A link that cannot be read gives an empty path through the error overload,
        // where the other overload would throw and end the test.
        if (fs::read_symlink(entry.path(), error) == fs::path(path)) ++count;
    }
    return count;
}

// One descriptor after each line and the same inode both times show that the second line went to
// the same file and left no further descriptor behind. Deletion has to let go of the descriptor as
// well as the name.
TEST_F(TovrinLogTest, FileStaysOpenBetweenLines) {
    const std::string path = TovrinLog::shared().logFilePath();
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "first");
    EXPECT_EQ(descriptorsOpenOn(path), 1);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "second");
    EXPECT_EQ(descriptorsOpenOn(path), 1);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(lines(log_.text()).size(), 2u);
    TovrinLog::shared().deleteLogFile();
    EXPECT_EQ(descriptorsOpenOn(path), 0);
}

TEST_F(TovrinLogTest, LinesFollowTheNameAfterDeletionExportAndRotation) {
    const std::string path = TovrinLog::shared().logFilePath();
    const std::string moved = path + ".1";
    // Deletion and rotation by another program are noticed within the check interval (250 ms).
    const auto afterTheCheckInterval = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "before deletion");
    // The file goes without the log being told. An open descriptor still leads to the nameless
    // file, so a line written before the next check would go there and never be seen under the
    // path.
    ASSERT_EQ(unlink(path.c_str()), 0);
    afterTheCheckInterval();
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "after deletion");
    // "before deletion" went with the old file, so the new one holds a single line.
    EXPECT_EQ(lines(log_.text()).size(), 1u);
    EXPECT_NE(log_.text().find("] after deletion\n"), std::string::npos);

    // An uploader moves the file away right after the export.
    ASSERT_TRUE(TovrinLog::shared().logFileDataEncrypted(false));
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    // There is no wait here, unlike in the other two cases: the first line after an export must
    // already go to a new file, however soon the old one was moved.
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "after export");
    EXPECT_EQ(lines(log_.text()).size(), 1u);
    EXPECT_NE(log_.text().find("] after export\n"), std::string::npos);
    EXPECT_EQ(readText(moved).find("after export"), std::string::npos);

    // rename replaces the target, so the file moved after the export is gone and moved now holds
    // the one with "after export" in it.
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    afterTheCheckInterval();
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "after rotation");
    EXPECT_EQ(lines(log_.text()).size(), 1u);
    EXPECT_NE(log_.text().find("] after rotation\n"), std::string::npos);
    EXPECT_EQ(readText(moved).find("after rotation"), std::string::npos);
    fs::remove(moved);
}

// Eight threads write 1500 lines each, 12000 in all. A torn or mixed line would change the count
// or fail the pattern, and a lost or swapped one would break its thread's numbering.
TEST_F(TovrinLogTest, LinesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 1500;
    // Long enough lines that a torn write would show.
    const std::string padding(200, 'x');
    std::vector<std::thread> threads;
    // Holds the threads back until all of them exist; otherwise the first could be done before the
    // last one starts, and few lines would compete.
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "thread %d line %d %@", t, i, padding);
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();

    const std::vector<std::string> written = lines(log_.text());
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kLines));
    // The process and thread ids are not captured here, so groups 8 and 9 are the thread and line
    // numbers from the message.
    const std::regex whole("^" + kStamp + " debug " + programName() + R"(\[\d+:\d+\] thread (\d) line (\d+) x{200}\n$)");
    // The line number expected next from each thread. Lines of different threads may come in any
    // order, those of one thread may not.
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : written) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        const int thread = std::stoi(match[8]);
        EXPECT_EQ(std::stoi(match[9]), next[static_cast<std::size_t>(thread)]++);  // each thread's lines in order
    }
}

// The host is asked again as lines are written, not once at the start: changing the flag between
// two lines sends them to different files.
TEST_F(TovrinLogTest, AWidgetWritesItsOwnFile) {
    host_.widget = true;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "widget line");
    EXPECT_FALSE(fs::exists(TovrinLog::shared().logFilePath()));
    EXPECT_NE(readText(TovrinLog::shared().widgetLogFilePath()).find("] widget line\n"), std::string::npos);

    host_.widget = false;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "generator line");
    EXPECT_NE(log_.text().find("] generator line\n"), std::string::npos);
}

TEST_F(TovrinLogTest, TextWithoutAUtf8FormIsNotWritten) {
    // The byte ff occurs nowhere in UTF-8. The line is dropped whole, not shortened, and the file
    // is not even created. The space after the escape matters: a b directly behind it would be
    // read as a third hex digit.
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%s", "bad \xff byte");
    EXPECT_FALSE(fs::exists(TovrinLog::shared().logFilePath()));
}

TEST_F(TovrinLogTest, ExportOfAMissingLogIsNothing) {
    EXPECT_EQ(TovrinLog::shared().logFileSize(), 0u);
    // A missing log gives no value at all, which a caller can tell from the gzip of an empty text.
    EXPECT_FALSE(TovrinLog::shared().logFileDataEncrypted(false));
}

TEST_F(TovrinLogTest, ExportIsTheGzipOfTheLogTail) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "one line");
    const std::string text = log_.text();
    // The size is that of the text before compression, not of the export.
    EXPECT_EQ(TovrinLog::shared().logFileSize(), text.size());
    const std::optional<Bytes> exported = TovrinLog::shared().logFileDataEncrypted(false);
    ASSERT_TRUE(exported);
    EXPECT_EQ(gunzip(*exported), text);
}

TEST_F(TovrinLogTest, ExportOfALargeLogKeepsTheLast48MiB) {
    // A sparse 60 MiB file with markers where the export must start and end.
    const std::string path = TovrinLog::shared().logFilePath();
    constexpr off_t kSize = 60 * 1024 * 1024;
    // With the 48 MiB of the test's name, the cut lies 12 MiB into the file.
    const off_t cut = kSize - static_cast<off_t>(TovrinLog::logFileExportLength);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Extending the file this way leaves a hole that reads as zeros, so 60 MiB need not be
    // written.
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    // The marker ends on the last byte before the cut, so an export that began a single byte early
    // would start with its closing bracket.
    ASSERT_EQ(pwrite(fd, "<before>", 8, cut - 8), 8);
    ASSERT_EQ(pwrite(fd, "<start>", 7, cut), 7);
    ASSERT_EQ(pwrite(fd, "<end>\n", 6, kSize - 6), 6);
    close(fd);

    EXPECT_EQ(TovrinLog::shared().logFileSize(), static_cast<std::uint64_t>(kSize));
    const std::optional<Bytes> exported = TovrinLog::shared().logFileDataEncrypted(false);
    ASSERT_TRUE(exported);
    // gzip decompresses the export; cmp compares it with the log from the cut to the end.
    const std::string gz = Directories::temporaryDirectory() + "/export.gz";
    writeFile(gz, *exported);
    // The skip applies to the second input alone: the export is read from its first byte, the log
    // from the cut. The pipeline's status is that of cmp, which is nonzero for a differing byte
    // and also when one side ends early, so a lost tail shows too.
    const std::string compare = "gzip -dc '" + gz + "' | cmp -s -i 0:" + std::to_string(cut) + " - '" + path + "'";
    EXPECT_EQ(std::system(compare.c_str()), 0) << compare;
    fs::remove(gz);
}

TEST_F(TovrinLogTest, HostingApplicationExportsBothFilesWithADelimiter) {
    host_.hosting = true;
    EXPECT_FALSE(TovrinLog::shared().logFileDataEncrypted(false)) << "only the delimiter: nothing to send";

    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before its size is asked.
    std::ofstream(TovrinLog::shared().logFilePath()) << "agent\n";
    EXPECT_EQ(TovrinLog::shared().logFileSize(), 6u) << "no widget file: no delimiter counted";
    std::ofstream(TovrinLog::shared().widgetLogFilePath()) << "widget\n";
    // "agent\n" is 6 bytes, "widget\n" 7, and the delimiter 20: 5 dashes, 9 letters, 5 dashes and
    // its line feed.
    EXPECT_EQ(TovrinLog::shared().logFileSize(), 6u + 7u + 20u);

    const std::optional<Bytes> exported = TovrinLog::shared().logFileDataEncrypted(false);
    ASSERT_TRUE(exported);
    EXPECT_EQ(gunzip(*exported), "agent\n-----delimiter-----\nwidget\n");

    host_.hosting = false;
    // The widget's file still exists; it is left out because the host no longer says that it hosts
    // one.
    EXPECT_EQ(gunzip(*TovrinLog::shared().logFileDataEncrypted(false)), "agent\n");
}

TEST_F(TovrinLogTest, EncipheredExportNeedsTheServiceKeyAndDeciphersBack) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "line");
    // The refusal itself is logged, which is how the next check can look for its reason in the
    // file.
    EXPECT_FALSE(TovrinLog::shared().logFileDataEncrypted(true)) << "no service key yet";
    EXPECT_NE(log_.text().find("no service key to encipher with"), std::string::npos);

    const std::string key = "installation secret";
    ASSERT_EQ(Keychain::shared().add(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                       {Keychain::attrService, TovrinLog::logExportKeyService},
                                                       {Keychain::valueData, bytesFromString(key)}})),
              errSecSuccess);
    // Read after the refused export, so it holds both the line and the refusal, and the export
    // below must match the two together.
    const std::string text = log_.text();
    std::optional<Bytes> blob = TovrinLog::shared().logFileDataEncrypted(true);
    ASSERT_TRUE(blob);
    EXPECT_EQ(text.find(key), std::string::npos) << "the key never reaches the log";
    // Deciphering changes the blob in place, so what gunzip gets below is the plain gzip: the log
    // is compressed first and enciphered afterwards.
    ASSERT_TRUE(decryptWithKey(*blob, key));
    EXPECT_EQ(gunzip(*blob), text);
}

TEST_F(TovrinLogTest, ReadingATailAppendsAtMostTheMaximum) {
    const std::string path = Directories::temporaryDirectory() + "/tail.txt";
    std::ofstream(path) << "0123456789";
    // The byte already there shows that reading appends and does not replace.
    Bytes buffer{'>'};
    TovrinLog::shared().readLogFileDataForLogFilePath(path, 4, &buffer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), ">6789");
    // A maximum above the file's 10 bytes takes them all, so the buffer grows from 5 bytes to 15.
    TovrinLog::shared().readLogFileDataForLogFilePath(path, 100, &buffer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), ">67890123456789");
    // A missing file and a null buffer are both passed over quietly, and the size checked below
    // stays at 15.
    TovrinLog::shared().readLogFileDataForLogFilePath(path + ".missing", 100, &buffer);
    TovrinLog::shared().readLogFileDataForLogFilePath(path, 100, nullptr);
    EXPECT_EQ(buffer.size(), 15u);
}

TEST_F(TovrinLogTest, DeleteRemovesBothFilesAndIgnoresMissingOnes) {
    std::ofstream(TovrinLog::shared().logFilePath()) << "a";
    std::ofstream(TovrinLog::shared().widgetLogFilePath()) << "b";
    TovrinLog::shared().deleteLogFile();
    // The second call finds neither file and has to return as if nothing were wrong.
    TovrinLog::shared().deleteLogFile();
    EXPECT_FALSE(fs::exists(TovrinLog::shared().logFilePath()));
    EXPECT_FALSE(fs::exists(TovrinLog::shared().widgetLogFilePath()));
}

TEST_F(TovrinLogTest, SharedAndCurrentMilliseconds) {
    // Addresses are compared, so both names must lead to one object and not to two equal ones.
    EXPECT_EQ(&TovrinLog::shared(), &TovrinLog::sharedLog());
    for (int i = 0; i < 100; ++i) {
        const int ms = currentMilliseconds();
        EXPECT_GE(ms, 0);
        EXPECT_LE(ms, 999);
    }
}


// Sets the gate to 0 before each test, whatever an earlier one left. The file is deleted
// afterwards because error lines are written even at 0, and several tests count lines or expect no
// file.
class TovrinLogErrorLines : public ::testing::Test {
protected:
    void SetUp() override { TovrinLogGate::diagnostics = 0; }
    void TearDown() override { TovrinLog::shared().deleteLogFile(); }
};

// Errors stay in the file, diagnostics or not; the journal hears none of them.
TEST_F(TovrinLogErrorLines, ErrorsGoToTheFileAloneWhileDiagnosticsAreOff) {
    StandardErrorCapture errors;
    TovrinLogMessage(TovrinLogLevelCritical, TovrinLogContextDefault, "critical %@", std::string("thing"));
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "a client sent %d bytes of nonsense", 12);
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextWeb, "a warning");
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextWeb, "some information");
    // Nothing here came through a failure call, so standard error stays empty even for the
    // critical line.
    EXPECT_EQ(errors.text(), "");
    const std::vector<std::string> written = lines(readText(TovrinLog::shared().logFilePath()));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(written[0].find(" critical "), std::string::npos);
    EXPECT_NE(written[0].find("] critical thing\n"), std::string::npos);
    EXPECT_NE(written[1].find(" error "), std::string::npos);
    EXPECT_NE(written[1].find("] a client sent 12 bytes of nonsense\n"), std::string::npos);
}

TEST_F(TovrinLogErrorLines, FailuresReachStandardErrorAsOneJournalRecordEach) {
    StandardErrorCapture errors;
    TovrinLogFailure(TovrinLogLevelCritical, TovrinLogContextDefault, "critical %@", std::string("thing"));
    TovrinLogFailure(TovrinLogLevelError, TovrinLogContextWeb, "Cannot listen on TCP port %d", 47147);
    TovrinLogFailure(TovrinLogLevelError, TovrinLogContextWeb, "three lines:\n\tthe second\r\n  the third\n");
    TovrinLogFailure(TovrinLogLevelWarning, TovrinLogContextWeb, "said again, as a warning");
    // The number in angle brackets is the syslog priority that the journal reads at the start of a
    // line, 2 for critical and 3 for error. A line feed would begin a new record, so each run of
    // white space around a break becomes one space and the one at the end is dropped. The warning
    // is missing: only the two severest levels go out here.
    EXPECT_EQ(errors.text(), "<2>critical thing\n<3>Cannot listen on TCP port 47147\n<3>three lines: the second the third\n");
    // The file has them all, the warning too once diagnostics are on; the lines as they were.
    const std::string file = readText(TovrinLog::shared().logFilePath());
    EXPECT_NE(file.find("] three lines:\n\tthe second\r\n  the third\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("as a warning"), std::string::npos);
    // Made only now, since it turns diagnostics on: the same warning that was dropped above must
    // reach the file from here on.
    LogCapture log;
    TovrinLogFailure(TovrinLogLevelWarning, TovrinLogContextWeb, "said again, as a warning");
    EXPECT_TRUE(log.logged("said again, as a warning"));
}

// Once the log's disk is full every line is lost: the journal hears it with the first one, and
// again only after a line has been written in between.
TEST_F(TovrinLogErrorLines, AFullDiskIsHeardOnceUntilTheLogIsWrittenAgain) {
    RUN_WITH_OWN_MOUNTS();
    std::string whyNot;
    const auto disk = SmallDisk::mount(Directories::temporaryDirectory(), 64 * 1024, &whyNot);
    ASSERT_TRUE(disk) << whyNot;
    // On the small disk the capture could not be written either once it is full, and the record
    // awaited would be lost along with the lines.
    StandardErrorCapture errors(std::string(std::getenv("TOVRIN_HOME")) + "/stderr-full-disk.txt");  // beside the small disk
    const std::string path = TovrinLog::shared().logFilePath();
    const std::string heard = "<3>TovrinLog: cannot write " + path + ": No space left on device; log lines are lost until it can be written\n";
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "written before the disk fills");
    disk->fill();
    // More than the file's last page can still take.
    for (int i = 0; i < 200; ++i) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "lost line %d of a full disk, with some length to it", i);
    EXPECT_EQ(errors.text(), heard);

    disk->makeRoom();
    // This line is written, which is what lets the next loss be reported. Without it the second
    // burst would stay silent and the record would be there once, not twice.
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "written once there is room");
    disk->fill();
    for (int i = 0; i < 200; ++i) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "lost again %d, with some length to it too", i);
    EXPECT_EQ(errors.text(), heard + heard);
    const std::string file = readText(path);
    EXPECT_NE(file.find("written before the disk fills"), std::string::npos);
    EXPECT_NE(file.find("written once there is room"), std::string::npos);
    // Looks for the last line of the burst, because the first ones may still fit into the file's
    // last page.
    EXPECT_EQ(file.find("lost again 199,"), std::string::npos);
}

// A path of bytes that are no UTF-8 is still a failure to hear of; the file takes text only.
TEST_F(TovrinLogErrorLines, AFailureWithoutAUtf8FormStillReachesStandardError) {
    StandardErrorCapture errors;
    TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "cannot write %s", "/srv/bad \xff name");
    // Standard error takes the bytes as they are, while the file refuses the whole line.
    EXPECT_EQ(errors.text(), "<3>cannot write /srv/bad \xff name\n");
    EXPECT_FALSE(fs::exists(TovrinLog::shared().logFilePath()));
}

TEST_F(TovrinLogErrorLines, FailuresAlsoGoToTheFileWhileDiagnosticsAreOn) {
    StandardErrorCapture errors;
    LogCapture log;
    TovrinLogFailure(TovrinLogLevelError, TovrinLogContextWeb, "a failure");
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextWeb, "information");
    // Compared as a whole, so this also shows that the information line went to the file alone.
    EXPECT_EQ(errors.text(), "<3>a failure\n");
    EXPECT_TRUE(log.logged("a failure"));
    EXPECT_TRUE(log.logged("information"));
}

TEST_F(TovrinLogErrorLines, OneCallSiteGetsAFewRecordsAMinute) {
    StandardErrorCapture errors;
    // The limit counts by place in the source, not by text: each message differs in its number,
    // yet they share one allowance. Were the burst 5, 15 calls would give 5 records, the first
    // ones, and the call after the loop would still get its own.
    for (int i = 0; i < 3 * PlatformLog::standardErrorBurst; ++i) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextSocket, "disk %d is full", i);
    }
    TovrinLogFailure(TovrinLogLevelError, TovrinLogContextSocket, "another call site");
    std::string expected;
    for (int i = 0; i < PlatformLog::standardErrorBurst; ++i) expected += "<3>disk " + std::to_string(i) + " is full\n";
    EXPECT_EQ(errors.text(), expected + "<3>another call site\n");
    // Every one of them is in the file.
    EXPECT_EQ(lines(readText(TovrinLog::shared().logFilePath())).size(), 3u * PlatformLog::standardErrorBurst + 1);
}

// The level and the gate are tested before the arguments are worked out, so a dropped line costs
// no formatting. A call whose side effect is needed must therefore not stand among them. The error
// passes the closed gate and counts 1; the debug line counts 2 once the capture has opened it.
TEST_F(TovrinLogErrorLines, ArgumentsAreEvaluatedOnlyWhenTheLineIsWritten) {
    int evaluated = 0;
    const auto counted = [&evaluated] { return ++evaluated; };
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "trace %d", counted());
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "information %d", counted());
    EXPECT_EQ(evaluated, 0);
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "error %d", counted());
    EXPECT_EQ(evaluated, 1);
    LogCapture log;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "trace %d", counted());
    EXPECT_EQ(evaluated, 2);
    EXPECT_TRUE(log.logged("trace 2"));
}

// The platform's failures take the same way out, through the sink foundation installs.
TEST_F(TovrinLogErrorLines, PlatformFailuresReachStandardErrorAndTheFile) {
    StandardErrorCapture errors;
    // The two calls differ as the log's own do: a message goes to the file alone, a failure to
    // standard error as well.
    PlatformLogMessage(TovrinLogLevelError, "UserDefaults: %@ not stored", std::string("key"));
    PlatformLogFailure(TovrinLogLevelError, "UserDefaults: cannot save settings: %@", std::string("No space left on device"));
    EXPECT_EQ(errors.text(), "<3>UserDefaults: cannot save settings: No space left on device\n");
    const std::string file = readText(TovrinLog::shared().logFilePath());
    EXPECT_NE(file.find("] UserDefaults: key not stored\n"), std::string::npos) << file;
    EXPECT_NE(file.find("] UserDefaults: cannot save settings: No space left on device\n"), std::string::npos) << file;
}

// The standard error line is the journal's, readable by more than the hub's user: a record handed
// to the log call shows no secret there or in the file, whatever the call site remembered to do.
TEST_F(TovrinLogErrorLines, RecordsAndGranulesShowNoSecretOnStandardErrorOrInTheFile) {
    StandardErrorCapture errors;
    LogCapture log;
    const MutableDictionary device = MutableDictionary::make({{"uuid", "D-1"}, {"auth1", "owner-x1"}, {"auth2", "pw-x2"}, {"name", "Receiver"}});
    // The key dataValue says nothing of a secret; it is the path ending in {auth2} that tells what
    // the value is. The path itself must still be shown.
    const Dictionary granule = Dictionary::make({{"path", "rooms[0]{devices}[0]{auth2}"}, {"operation", 1}, {"dataValue", "pw-x3"}});
    // The typed text stands under the plain key param, next to a command that must stay readable.
    const Array press = Array::make({Dictionary::make({{"command", ".KEY STRING"}, {"param", "typed-x4"}})});
    // The token lies several dictionaries down, so looking at the outer keys alone would let it
    // through.
    const Value tokens(Dictionary::make({{"state", Dictionary::make({{"token", Dictionary::make({{"D-1", Dictionary::make({{"atoken", "at-x5"}})}})}})}}));
    TovrinLogFailure(TovrinLogLevelError, TovrinLogContextGranules, "refused %@ %@ %@ %@", device, granule, press, tokens);
    // The same record wrapped in a Value, and sent as a message, must be masked just as it is when
    // passed directly.
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules, "trace %@", Value(device));
    for (const std::string& text : {errors.text(), log.text()}) {
        for (const char* secret : {"owner-x1", "pw-x2", "pw-x3", "typed-x4", "at-x5"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
        }
        // What is not secret still shows.
        EXPECT_NE(text.find("Receiver"), std::string::npos) << text;
        EXPECT_NE(text.find("rooms[0]{devices}[0]{auth2}"), std::string::npos) << text;
        EXPECT_NE(text.find(".KEY STRING"), std::string::npos) << text;
    }
}

// A run loop thread of a service may still be logging while the program's statics are torn down.
TEST_F(TovrinLogErrorLines, ThreadsStillLoggingAsTheProgramExitsReadNothingFreed) {
    // In this style the child starts the test program afresh and runs only this test, so it takes
    // over no lock that some thread of the parent held at a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(60);  // a sanitizer's report can deadlock with its leak check at exit: fail, never hang
            std::atomic<int> started{0};
            for (int t = 0; t < 4; ++t) {
                // The threads are detached and loop until the process ends. The counter they hold
                // by reference stays valid because std::exit does not unwind the stack it lies on.
                std::thread([&started, t] {
                    started.fetch_add(1);
                    for (int i = 0;; ++i) {
                        // Both calls are made, so that the way to the file and the one to standard
                        // error are in use while statics are destroyed.
                        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "thread %d line %d", t, i);
                        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "thread %d failure %d", t, i);
                    }
                }).detach();
            }
            while (started.load() < 4) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TovrinLogHostTest, TheGateAsksTheHostForDiagnosticsOnceItIsThere) {
    const int saved = TovrinLogGate::diagnostics;
    TovrinLogHost* const before = TovrinLog::host();
    TovrinLog::setHost(nullptr);
    // Here -1 stands for not asked yet. isOpen() then turns to the host; with none set it answers
    // no but leaves the -1, so that a host set later is still asked.
    TovrinLogGate::diagnostics = -1;
    EXPECT_FALSE(TovrinLogGate::isOpen()) << "no host yet: off";
    EXPECT_EQ(TovrinLogGate::diagnostics, -1) << "and asked again later";
    {
        FakeTovrinLogHost host;
        host.diagnostics = true;
        EXPECT_TRUE(TovrinLogGate::isOpen());
    }
    // Put back after the block, because the fake host takes its place as the log's host just by
    // being built. Later tests get the host and the gate as they were.
    TovrinLog::setHost(before);
    TovrinLogGate::diagnostics = saved;
}

}  // namespace
