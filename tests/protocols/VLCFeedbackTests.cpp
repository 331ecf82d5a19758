// VLC's HTTP interface replies through the dispatcher: replies recorded from VLC itself
// (tests/fixtures/vlc, made by record-replies.sh there), the same script run against the installed
// VLC, and hand-written replies for the older numbering and bad input.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "support/FeedbackTranscript.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

Dictionary vlcHTTP() {
    return Dictionary::make({{"uuid", "VLC-1"}, {"type", 13}, {"method", "http"}, {"brand", "VideoLAN"}, {"port", 8080},
                             {"codesetuuid", kCodeSetVLC}});
}

std::string recorded(const std::string& name) {
    const Bytes bytes = readTranscriptFixture("vlc/" + name);
    return std::string(bytes.begin(), bytes.end());
}

// Checks that exactly one report came and that it names the playlist command, then returns its
// lists. The expectations do not stop the test, so an empty result returns nil before feedback[0]
// is touched, and the caller's own comparison then fails.
Value playlistsOf(const ReceiverFamilyHarness& h) {
    EXPECT_EQ(h.delegate.feedback.size(), 1u);
    if (h.delegate.feedback.empty()) return Value();
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackBrowserPlaylists);
    EXPECT_EQ(h.delegate.feedback[0].params.objectForKey("command"), Value(".HTTP PLAYLIST STATUS"));
    return h.delegate.feedback[0].value;
}

Value entry(std::initializer_list<std::pair<std::string_view, Value>> fields) { return Value(Dictionary::make(fields)); }

// What every recording of record-replies.sh must give through the family, whatever the run's
// timing and paths.
void checkRecordedReplies(const fs::path& directory) {
    // The same checks run on the stored recordings and on a fresh run of VLC, so a failure has to
    // say which directory it came from.
    SCOPED_TRACE(directory.string());
    ReceiverFamilyHarness h(vlcHTTP());
    h.deliver(readText(directory / "status-playing.xml"), ".HTTP STATUS", Dictionary::make());
    Lines playing = h.delegate.summaries();
    // An assertion rather than an expectation, because erasing the first element of an empty list
    // is undefined. It leaves just this function; the calling test goes on.
    ASSERT_EQ(playing.size(), 8u) << testing::PrintToString(playing);
    playing.erase(playing.begin());  // the elapsed time depends on the run
    // Code 51 follows the playback state through this function: 1 playing, 2 paused, 3 stopped.
    // Code 38 is the length, 90 seconds.
    EXPECT_EQ(playing, (Lines{"4=0@0", "38=90", "42=0", "51=1", "41=0", "40=1", "3112=(null)"}));
    // VLC escapes the name twice; the handset shows it once unescaped.
    EXPECT_EQ(h.activity->tunerArray(), Value(Array::make({entry({{"trackName", "Tom & Jerry.wav"}})})));

    // The same file paused: no new now-playing record.
    h.delegate.feedback.clear();
    // Delivered to the same harness on purpose: its tuner record already holds this track name,
    // and that is why 3112 must not appear again. Single lines are searched for because the
    // elapsed time varies between runs.
    h.deliver(readText(directory / "status-paused.xml"), ".HTTP STATUS", Dictionary::make());
    const Lines paused = h.delegate.summaries();
    EXPECT_NE(std::find(paused.begin(), paused.end(), "51=2"), paused.end());
    EXPECT_EQ(std::find(paused.begin(), paused.end(), "3112=(null)"), paused.end());

    // Stopped: nothing playing, an empty name.
    h.delegate.feedback.clear();
    h.deliver(readText(directory / "status-stopped.xml"), ".HTTP STATUS", Dictionary::make());
    // The elapsed time is 0 once stopped, so here the whole list can be compared. 3112 returns
    // because the name changed from "Tom & Jerry.wav" to an empty one.
    EXPECT_EQ(h.delegate.summaries(), (Lines{"13=0", "4=0@0", "38=0", "42=0", "51=3", "41=0", "40=1", "3112=(null)"}));
    EXPECT_EQ(h.activity->tunerArray(), Value(Array::make({entry({{"trackName", ""}})})));

    // A new harness, since playlistsOf expects a single report and h already holds those of the
    // stopped reply.
    ReceiverFamilyHarness list(vlcHTTP());
    list.deliver(readText(directory / "playlist.xml"), ".HTTP PLAYLIST STATUS", Dictionary::make());
    const Value lists = playlistsOf(list);
    ASSERT_EQ(lists.count(), 1u) << lists;
    const Value queue = lists.objectAtIndex(0);
    EXPECT_EQ(queue.objectForKey("name"), Value("Playlist"));
    EXPECT_EQ(queue.objectForKey("type"), Value(1));
    std::vector<std::string> names;
    for (const Value& item : *queue.objectForKey("items").asArray()) {
        // An item without a name shows up as "?" in the comparison below instead of ending the
        // loop.
        names.push_back(item.objectForKey("name").asString().value_or("?"));
        // Just the kind is checked, as the fixed values below are the ones that hold for whichever
        // run made the recording.
        EXPECT_TRUE(item.objectForKey("index").isInteger()) << item;
        EXPECT_EQ(item.objectForKey("extension"), Value("wav")) << item;
        // The 90 seconds of each file are split into 1 minute and 30 seconds.
        EXPECT_EQ(item.objectForKey("minutes"), Value(1)) << item;
        EXPECT_EQ(item.objectForKey("seconds"), Value(30)) << item;
    }
    // Sorting makes the check independent of the playlist's order. The capital T sorts before the
    // lower-case names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Lines{"Tom & Jerry", "three", "two"}));
}

}  // namespace

TEST(VLCFeedback, RecordedReplies) {
    checkRecordedReplies(fixturesDirectory() / "vlc");
    // The stored recording's elapsed time.
    ReceiverFamilyHarness h(vlcHTTP());
    // Only the stored file has a known elapsed time, so this value is checked here and not in
    // checkRecordedReplies.
    h.deliver(recorded("status-playing.xml"), ".HTTP STATUS", Dictionary::make());
    EXPECT_EQ(h.delegate.summaries().front(), "13=1");
}

TEST(VLCFeedback, InstalledVLC) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"cvlc", "curl", "python3"}, &whyNot)) GTEST_SKIP() << "VLC not run: " << whyNot;
    const fs::path out = LocalServers::makeDirectory("vlc-family-replies");
    const std::string script = (fixturesDirectory() / "vlc" / "record-replies.sh").string();
    // Single quotes keep paths with spaces in one piece. The script's output and errors go to a
    // log in the output directory, which the skip and failure messages below print.
    const int status = runCommand("'" + script + "' '" + out.string() + "' > '" + out.string() + "/script.log' 2>&1");
    // Exit status 77 is taken as "cannot run here" and skips the test; another non-zero status is
    // a failure.
    if (status == 77) GTEST_SKIP() << readText(out / "script.log");
    ASSERT_EQ(status, 0) << readText(out / "script.log");
    checkRecordedReplies(out);
}

TEST(VLCFeedback, RepeatModes) {
    // Loop is reported as 1 and takes precedence when repeat is set too; repeat alone gives 2, and
    // neither gives 0.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"<root><loop>true</loop><repeat>true</repeat></root>", "41=1"},
        {"<root><loop>false</loop><repeat>true</repeat></root>", "41=2"},
        {"<root><loop>false</loop><repeat>false</repeat></root>", "41=0"},
    };
    for (const auto& [reply, expected] : cases) {
        ReceiverFamilyHarness h(vlcHTTP());
        h.deliver(reply, ".HTTP STATUS", Dictionary::make());
        EXPECT_EQ(withoutTunerUpdates(h.delegate.summaries()), (Lines{expected})) << reply;
    }
}

TEST(VLCFeedback, OlderNumberingWithTheMediaLibraryAndNestedNodes) {
    ReceiverFamilyHarness h(vlcHTTP());
    // A duration of 7322 seconds is 2 x 3600 + 2 x 60 + 2, so 2 hours, 2 minutes and 2 seconds.
    // Durations of -1 and 0 give no time fields. The leaf called "stream" has no extension in its
    // name, so "aac" comes from its address.
    h.deliver(R"(<node name="" id="1">)"
              R"(<node name="Playlist" id="2"><leaf name="Long Film.mkv" id="7" duration="7322" uri="file:///a/Long%20Film.mkv"/>)"
              R"(<leaf name="stream" id="8" duration="-1" uri="http://radio.local/live.aac"/>)"
              R"(<node name="Folder" id="9"><leaf name="x.flac" id="10" duration="0" uri="file:///a/x.flac"/></node></node>)"
              R"(<node name="Media Library" id="3"></node><node name="Other" id="4"></node></node>)",
              ".HTTP PLAYLIST STATUS", Dictionary::make());
    // The unnamed root and the node "Other" do not appear in the result. A folder inside the
    // playlist becomes a nested list of type 1 with its own items, while the media library is a
    // type 2 entry without items.
    EXPECT_EQ(playlistsOf(h), Value(Array::make({
                                  entry({{"name", "Playlist"}, {"index", 2}, {"type", 1}, {"items", Value(Array::make({
                                      entry({{"index", 7}, {"type", 2}, {"name", "Long Film"}, {"extension", "mkv"}, {"hours", 2}, {"minutes", 2}, {"seconds", 2}}),
                                      entry({{"index", 8}, {"type", 2}, {"name", "stream"}, {"extension", "aac"}}),
                                      entry({{"name", "Folder"}, {"index", 9}, {"type", 1}, {"items", Value(Array::make({
                                          entry({{"index", 10}, {"type", 2}, {"name", "x"}, {"extension", "flac"}})}))}}),
                                  }))}}),
                                  entry({{"name", "Media Library"}, {"index", 3}, {"type", 2}}),
                              })));
}

TEST(VLCFeedback, PasswordNotSetFailsTheCommand) {
    LogCapture log;
    ReceiverFamilyHarness h(vlcHTTP());
    // The text arrives as an ordinary page, so the parser has to recognise it before treating the
    // reply as status XML. The command is then reported as failed with 403, along with its name,
    // and no playback feedback is given.
    h.deliver("<html><body>VLC_PASSWORD_NOT_SET</body></html>", ".HTTP STATUS", Dictionary::make({{"param", "x"}}));
    EXPECT_TRUE(h.delegate.feedback.empty());
    ASSERT_EQ(h.delegate.statuses.size(), 1u);
    EXPECT_EQ(h.delegate.statuses[0].status, 2);
    EXPECT_EQ(h.delegate.statuses[0].value, Value(403));
    EXPECT_EQ(h.delegate.statuses[0].lastCommand.objectForKey("name"), Value(".HTTP STATUS"));
    EXPECT_NE(log.text().find("VLC: password not set"), std::string::npos);
}

TEST(VLCFeedback, RepliesThatReportNothing) {
    // The cut-off reply already contains a complete time element, yet 5 must not be reported: a
    // document that does not parse as a whole is ignored.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {".HTTP STATUS", "<root><time>5</time>"},                    // cut off
        {".HTTP STATUS", "not xml at all"},
        {".HTTP BROWSE STATUS", recorded("playlist.xml")},           // the listing is not read here
        {".PLAY STATUS", "VLC_PASSWORD_NOT_SET"},                    // only HTTP commands fail
    };
    for (const auto& [command, reply] : cases) {
        ReceiverFamilyHarness h(vlcHTTP());
        h.deliver(reply, command, Dictionary::make());
        EXPECT_TRUE(h.delegate.feedback.empty()) << command << " " << reply;
        // Checked as well as the feedback, since a failed command is reported through statuses and
        // would otherwise go unnoticed.
        EXPECT_TRUE(h.delegate.statuses.empty()) << command << " " << reply;
    }
}
