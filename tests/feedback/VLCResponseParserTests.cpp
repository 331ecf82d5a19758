// VideoLANHTTPParser against VLC's HTTP interface: replies recorded by
// tests/fixtures/vlc/record-replies.sh, the same script run against the installed VLC, and
// hand-written replies for the forms the installed version does not send (older playlist
// numbering, nested nodes) and for bad input.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "feedback/VLCResponseParser.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;

// Parses a reply, checks whether the parser accepted it, and returns the results in either case,
// so that a test of a refused reply can also see what was kept.
Value parsed(const std::string& reply, std::int64_t mode, bool expectOK = true) {
    auto parser = VideoLANHTTPParser::initWithStatusResponse(reply, mode);
    EXPECT_EQ(parser->parse(), expectOK) << reply;
    return parser->parseResults();
}

// Checks for an empty text first, so that a recording without content is reported with its path
// and not just as a failed parse.
Value parsedFile(const fs::path& path, std::int64_t mode) {
    const std::string reply = readText(path);
    EXPECT_FALSE(reply.empty()) << path;
    return parsed(reply, mode);
}

// A value that is not text gives false. The sizes are compared before the subtraction, which would
// otherwise wrap around for a suffix longer than the text. Only endings are compared because the
// media directory differs from one recording to the next.
bool endsWith(const Value& text, std::string_view suffix) {
    const auto string = text.asString();
    return string && string->size() >= suffix.size() && string->compare(string->size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What every recording of the script's sequence must give, whatever the run's timing and paths.
void checkRecordedReplies(const fs::path& directory) {
    // The same expectations run over the stored recordings and over live ones; the trace tells in
    // a failure message which set was read.
    SCOPED_TRACE(directory.string());
    const Value stopped = parsedFile(directory / "status-stopped.xml", VideoLANHTTPParser::modeStatus);
    // The state words are turned into numbers: 1 for playing, 2 for paused and 3 for stopped, as
    // the three recordings show.
    EXPECT_EQ(stopped.objectForKey("state"), Value(3));
    EXPECT_EQ(stopped.objectForKey("time"), Value(0));
    EXPECT_EQ(stopped.objectForKey("length"), Value(0));
    EXPECT_EQ(stopped.objectForKey("rate"), Value(1.0));
    for (const char* flag : {"random", "loop", "repeat", "fullscreen"}) {
        // The type is checked apart from the value, so a flag that came through as text or as a
        // number would be noticed.
        EXPECT_TRUE(stopped.objectForKey(flag).isBoolean()) << flag;
        EXPECT_EQ(stopped.objectForKey(flag), Value(false)) << flag;
    }
    for (const char* number : {"volume", "audiodelay", "subtitledelay"}) EXPECT_TRUE(stopped.objectForKey(number).isInteger()) << number;
    // The metadata category is there but empty while nothing plays.
    EXPECT_EQ(stopped.objectForKey("info_meta"), Value(Dictionary::make()));
    // Elements the parser does not read stay out.
    EXPECT_FALSE(stopped.objectForKey("version"));
    EXPECT_FALSE(stopped.objectForKey("position"));

    const Value playing = parsedFile(directory / "status-playing.xml", VideoLANHTTPParser::modeStatus);
    EXPECT_EQ(playing.objectForKey("state"), Value(1));
    EXPECT_EQ(playing.objectForKey("length"), Value(90));
    // How far playback had come depends on the run, so the position is only held between 0 and the
    // length of 90.
    const auto time = playing.objectForKey("time").asInteger();
    ASSERT_TRUE(time);
    EXPECT_GE(*time, 0);
    EXPECT_LE(*time, 90);
    // VLC escapes the file name twice; the parser undoes the XML layer only.
    EXPECT_EQ(playing.objectForKey("info_meta"), Value(Dictionary::make({{"filename", "Tom &amp; Jerry.wav"}})));

    const Value paused = parsedFile(directory / "status-paused.xml", VideoLANHTTPParser::modeStatus);
    EXPECT_EQ(paused.objectForKey("state"), Value(2));

    const Value playlist = parsedFile(directory / "playlist.xml", VideoLANHTTPParser::modePlaylist);
    const Value nodes = playlist.objectForKey("nodes");
    // Must stop here when the count is wrong, as the first node is taken next.
    ASSERT_EQ(nodes.count(), 1u) << playlist;
    const Value queue = nodes.objectAtIndex(0);
    EXPECT_EQ(queue.objectForKey("type"), Value(1));
    EXPECT_EQ(queue.objectForKey("name"), Value("Playlist"));
    // A node's id is a number, while the id of a leaf below stays the text of its attribute.
    EXPECT_TRUE(queue.objectForKey("id").isInteger());
    std::vector<std::string> names;
    for (const Value& leaf : *queue.objectForKey("leaves").asArray()) {
        EXPECT_EQ(leaf.objectForKey("type"), Value(2));
        for (const char* key : {"name", "id", "duration", "uri"}) EXPECT_TRUE(leaf.objectForKey(key).isString()) << key;
        // Entries with this address are placeholders of the playlist, not media, and must have
        // been left out.
        EXPECT_NE(leaf.objectForKey("uri"), Value("vlc://nop"));
        names.push_back(leaf.objectForKey("name").asString().value_or(""));
        if (names.back() == "Tom & Jerry.wav") {
            EXPECT_EQ(leaf.objectForKey("duration"), Value("90"));
            EXPECT_TRUE(endsWith(leaf.objectForKey("uri"), "/media/Tom & Jerry.wav")) << leaf;
        }
    }
    // The order in the playlist is not part of the expectation. Sorting goes by byte value, which
    // puts the capital T before the lower-case names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Tom & Jerry.wav", "three.wav", "two.wav"}));

    const Value browse = parsedFile(directory / "browse.xml", VideoLANHTTPParser::modeBrowse);
    const Value elements = browse.objectForKey("elements");
    ASSERT_EQ(elements.count(), 3u) << browse;
    // The expectations inside the loop run only for entries that are found. The two flags make a
    // missing file or folder fail as well.
    bool sawFile = false, sawFolder = false;
    for (const Value& element : *elements.asArray()) {
        EXPECT_EQ(element.count(), 5u) << element;  // exactly the five attributes read
        if (element.objectForKey("name") == Value("Tom & Jerry.wav")) {
            sawFile = true;
            EXPECT_EQ(element.objectForKey("type"), Value("file"));
            EXPECT_EQ(element.objectForKey("size"), Value("720044"));
            // In a browse reply the uri keeps its percent escapes while the path is plain text.
            // The playlist's uri above, by contrast, is expected with a plain space and ampersand.
            EXPECT_TRUE(endsWith(element.objectForKey("uri"), "/media/Tom%20%26%20Jerry.wav")) << element;
            EXPECT_TRUE(endsWith(element.objectForKey("path"), "/media/Tom & Jerry.wav")) << element;
        }
        if (element.objectForKey("name") == Value("sub")) {
            sawFolder = true;
            EXPECT_EQ(element.objectForKey("type"), Value("dir"));
        }
    }
    EXPECT_TRUE(sawFile);
    EXPECT_TRUE(sawFolder);

    // What is stored for the refused request is just the status code and a line end, not a reply
    // for the parser.
    EXPECT_EQ(readText(directory / "unauthorized.txt"), "401\n");
}

TEST(VLCResponseParser, RecordedReplies) { checkRecordedReplies(fixturesDirectory() / "vlc"); }

TEST(VLCResponseParser, InstalledVLC) {
    std::string whyNot;
    // A machine without these programs skips the live check and names the reason; the stored
    // recordings are still tested.
    if (!LocalServers::havePrograms({"cvlc", "curl", "python3"}, &whyNot)) GTEST_SKIP() << "VLC replies not checked live: " << whyNot;
    const fs::path out = LocalServers::makeDirectory("vlc-replies");
    const std::string script = (fixturesDirectory() / "vlc" / "record-replies.sh").string();
    // The single quotes keep paths with spaces together in the shell. Both output streams go to
    // script.log beside the replies, which the messages below read back.
    const int status = runCommand("'" + script + "' '" + out.string() + "' > '" + out.string() + "/script.log' 2>&1");
    // Status 77 is taken as the script's way of asking for a skip, with its log as the reason.
    // Another nonzero status is a failure.
    if (status == 77) GTEST_SKIP() << readText(out / "script.log");
    ASSERT_EQ(status, 0) << readText(out / "script.log");
    checkRecordedReplies(out);
}

// Nearly every element here tries one conversion: a negative number, text around a number, a
// number too large, no number, a word in the wrong case. The "Stream 0" category has a "filename"
// of its own, so taking the entry from the wrong category would show. %STATE% is filled in by
// statusWithState().
const char* const statusReply = R"(<?xml version="1.0" encoding="utf-8" standalone="yes" ?>
<root>
<fullscreen>true</fullscreen>
<aspectratio>16:9</aspectratio>
<audiodelay>-250</audiodelay>
<time> 42 s</time>
<volume>99999999999</volume>
<length>x</length>
<random>True</random>
<loop>true</loop>
<rate>0.5</rate>
<state>%STATE%</state>
<information>
  <category name="Stream 0"><info name="filename">not this</info></category>
  <category name="meta"><info name="title">Title</info><info name="filename">movie &amp; more.mkv</info></category>
</information>
</root>)";

std::string statusWithState(const std::string& state) {
    std::string reply = statusReply;
    // 7 is the length of "%STATE%". The mark must be present in the text, as replace() throws when
    // find() reports no position. The replacement works on a copy, so the template can be used
    // again.
    reply.replace(reply.find("%STATE%"), 7, state);
    return reply;
}

TEST(VLCResponseParser, StatusValueConversions) {
    const Value status = parsed(statusWithState("playing"), VideoLANHTTPParser::modeStatus);
    EXPECT_EQ(status.objectForKey("fullscreen"), Value(true));
    EXPECT_EQ(status.objectForKey("aspectratio"), Value("16:9"));
    EXPECT_EQ(status.objectForKey("audiodelay"), Value(-250));
    EXPECT_EQ(status.objectForKey("time"), Value(42));
    EXPECT_EQ(status.objectForKey("volume"), Value(INT32_MAX));  // clamped to 32 bits
    EXPECT_EQ(status.objectForKey("length"), Value(0));          // no number
    EXPECT_EQ(status.objectForKey("random"), Value(false));      // only exactly "true"
    EXPECT_EQ(status.objectForKey("loop"), Value(true));
    EXPECT_EQ(status.objectForKey("rate"), Value(0.5));
    // Only the file name is kept from the metadata: the title is dropped, and so is the entry from
    // "Stream 0".
    EXPECT_EQ(status.objectForKey("info_meta"), Value(Dictionary::make({{"filename", "movie & more.mkv"}})));
}

TEST(VLCResponseParser, StateWords) {
    // The words are matched exactly, so "Stopped" with a capital is as unknown as "buffering", and
    // an unknown or empty word gives 0.
    const std::pair<const char*, int> cases[] = {{"playing", 1}, {"paused", 2}, {"stopped", 3}, {"Stopped", 0}, {"", 0}, {"buffering", 0}};
    for (const auto& [word, state] : cases)
        EXPECT_EQ(parsed(statusWithState(word), VideoLANHTTPParser::modeStatus).objectForKey("state"), Value(state)) << word;
}

TEST(VLCResponseParser, StatusWithoutMetadataHasNoInfoMeta) {
    const Value status = parsed("<root><state>paused</state><information></information></root>", VideoLANHTTPParser::modeStatus);
    // Without a metadata category the key is absent altogether. That differs from the stopped
    // recording, where the category exists but is empty and gives an empty dictionary.
    EXPECT_EQ(status, Value(Dictionary::make({{"state", 2}})));
}

TEST(VLCResponseParser, Conversions) {
    EXPECT_TRUE(VideoLANHTTPParser::boolFromString("true"));
    EXPECT_FALSE(VideoLANHTTPParser::boolFromString("TRUE"));
    EXPECT_FALSE(VideoLANHTTPParser::boolFromString("1"));
    // Leading spaces are skipped and reading ends at the first character that does not belong to
    // the number, so "  -17abc" is -17. A text without digits gives 0, and a number outside 32
    // bits is clamped to the nearest limit.
    EXPECT_EQ(VideoLANHTTPParser::intFromString("  -17abc"), -17);
    EXPECT_EQ(VideoLANHTTPParser::intFromString("-99999999999"), INT32_MIN);
    EXPECT_EQ(VideoLANHTTPParser::intFromString("abc"), 0);
    EXPECT_EQ(VideoLANHTTPParser::intFromString("-"), 0);
    EXPECT_EQ(VideoLANHTTPParser::doubleFromString(" 1.25x"), 1.25);
    EXPECT_EQ(VideoLANHTTPParser::doubleFromString("+2e1"), 20.0);
    // Neither this nor the overflowing "1e999" may leave a value that is not finite in the
    // results; both become 0.
    EXPECT_EQ(VideoLANHTTPParser::doubleFromString("nan"), 0.0);
    EXPECT_EQ(VideoLANHTTPParser::doubleFromString("1e999"), 0.0);
    EXPECT_EQ(VideoLANHTTPParser::shuffleFromString("true"), 1);
    EXPECT_EQ(VideoLANHTTPParser::shuffleFromString("false"), 0);
}

// The numbering of older players: root node 1, playlist 2, media library 3, and nested nodes.
const char* const olderPlaylist = R"(<?xml version="1.0" encoding="utf-8" standalone="yes" ?>
<node ro="rw" name="Undefined" id="1">
  <node ro="ro" name="Playlist" id="2">
    <leaf ro="rw" name="a.mp3" id="5" duration="61" uri="file:///m/a.mp3"/>
    <node ro="rw" name="Folder" id="4">
      <leaf ro="rw" name="b.mp3" id="6" duration="3700" uri="file:///m/f/b.mp3"/>
      <leaf ro="rw" name="nop" id="7" duration="-1" uri="vlc://nop"/>
    </node>
    <leaf ro="rw" name="c.mp3" id="8" uri="file:///m/c.mp3"/>
  </node>
  <node ro="ro" name="Media Library" id="3"/>
</node>)";

TEST(VLCResponseParser, OlderPlaylistNumberingWithNestedNodes) {
    const Value expected = Dictionary::make({{"nodes", Array::make({
        Dictionary::make({{"type", 1}, {"id", 2}, {"name", "Playlist"}, {"leaves", Array::make({
            Dictionary::make({{"type", 2}, {"name", "a.mp3"}, {"id", "5"}, {"duration", "61"}, {"uri", "file:///m/a.mp3"}}),
            Dictionary::make({{"type", 1}, {"id", 4}, {"name", "Folder"}, {"leaves", Array::make({
                Dictionary::make({{"type", 2}, {"name", "b.mp3"}, {"id", "6"}, {"duration", "3700"}, {"uri", "file:///m/f/b.mp3"}}),
            })}}),
            // A leaf lacking an attribute keeps the ones it has.
            Dictionary::make({{"type", 2}, {"name", "c.mp3"}, {"id", "8"}, {"uri", "file:///m/c.mp3"}}),
        })}}),
        Dictionary::make({{"type", 1}, {"id", 3}, {"name", "Media Library"}}),
    })}});
    EXPECT_EQ(parsed(olderPlaylist, VideoLANHTTPParser::modePlaylist), expected);
}

// The id "x" is not a number. The leaf inside that node goes to the nearest node that was kept,
// the playlist, so "in" and "after" become its two leaves. Were the playlist closed along with the
// skipped node, "after" would no longer be found there.
TEST(VLCResponseParser, NodeWithoutANumberKeepsTheNestingStraight) {
    // The unnumbered node is skipped; closing it must not close the playlist node.
    const Value result = parsed(R"(<node id="0"><node id="1" name="Playlist"><node id="x"><leaf name="in" id="3" uri="u1"/></node>
        <leaf name="after" id="4" uri="u2"/></node></node>)",
                                VideoLANHTTPParser::modePlaylist);
    const Value leaves = result.objectForKey("nodes").objectAtIndex(0).objectForKey("leaves");
    ASSERT_EQ(leaves.count(), 2u) << result;
    EXPECT_EQ(leaves.objectAtIndex(0).objectForKey("name"), Value("in"));
    EXPECT_EQ(leaves.objectAtIndex(1).objectForKey("name"), Value("after"));
}

TEST(VLCResponseParser, BrowseKeepsOnlyTheListedAttributes) {
    const Value result = parsed(R"(<root><element type="dir" name="Music" path="/m" uri="file:///m" mode="16877"/>
        <element type="file" name="x"/></root>)",
                                VideoLANHTTPParser::modeBrowse);
    // The "mode" attribute is not passed on. An attribute the element lacks leaves no key, so the
    // second entry has just two and a reader must expect the others to be nil.
    const Value expected = Dictionary::make({{"elements", Array::make({
        Dictionary::make({{"type", "dir"}, {"path", "/m"}, {"name", "Music"}, {"uri", "file:///m"}}),
        Dictionary::make({{"type", "file"}, {"name", "x"}}),
    })}});
    EXPECT_EQ(result, expected);
}

TEST(VLCResponseParser, OtherModesParseNothing) {
    // The parse itself still succeeds, as parsed() expects by default. An unknown mode is thus not
    // reported as an error; it shows only in the absent results.
    for (std::int64_t mode : {0, 4, -1}) EXPECT_FALSE(parsed(statusWithState("playing"), mode)) << mode;
}

TEST(VLCResponseParser, RefusedRepliesKeepOnlyWhatWasComplete) {
    LogCapture log;
    // The state element is complete here but the root around it is not closed, so nothing is
    // handed over: a reply cut off in transit does not pass for a partial status.
    EXPECT_FALSE(parsed("<root><state>playing</state>", VideoLANHTTPParser::modeStatus, false));
    EXPECT_FALSE(parsed("<html><body>401 Unauthorized</body>", VideoLANHTTPParser::modeStatus, false));
    EXPECT_FALSE(parsed("", VideoLANHTTPParser::modeBrowse, false));
    // The root completed before the junk after it.
    EXPECT_EQ(parsed("<root><state>paused</state></root><junk>", VideoLANHTTPParser::modeStatus, false),
              Value(Dictionary::make({{"state", 2}})));
    // The complete document "<root><state>paused</state></root>" is 34 characters long. Columns
    // count from 0, so the first character after it is at column 34.
    EXPECT_TRUE(log.logged("vlc: reply not read: line 1, column 34: junk after document element")) << log.text();
}

}  // namespace
