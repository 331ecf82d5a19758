/*
 * Feeds text replies of Denon receivers to a command parser and compares the feedback that its
 * delegate collects, written as code=value@zone. DenonRig builds the parser around one device
 * record, a fake activity and a code set. Tests that use feed go through routing and line framing
 * as received data does, while those that call DenonFeedback::parseLines skip both and check how
 * the replies are read. Now-playing data also builds up in the activity's tuner array, which tests
 * read back or fill beforehand. Where a rig is used for several replies, its feedback is cleared
 * in between so that a check covers only the latest.
 */
#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "protocols/DenonFeedback.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/RecordingParserDelegate.h"
#include "support/FakeFeedbackActivityState.h"
#include "support/FeedbackTranscript.h"
#include "support/LogCapture.h"

namespace {

const char* kDenonReceiverUUID = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// The method, brand and category are parameters because routing depends on them; the transcript
// and Marantz tests vary them.
Dictionary denonReceiver(const char* method = "lineio", const char* brand = "Denon", const char* cat = "AVR") {
    return Dictionary::make({{"uuid", kDenonReceiverUUID}, {"brand", brand}, {"cat", cat}, {"type", 16}, {"method", method},
                             {"address", "127.0.0.1"}, {"port", 23}, {"codesetuuid", "DENON-TEST-CS"}});
}

// A parser of an activity whose main device and receiver is the given record; the receiver's code
// set knows "Z3DVD" as a zone-3 input.
struct DenonRig {
    explicit DenonRig(Dictionary record) : device(std::move(record)) {
        // The code set is installed once for the whole run, when the first rig is made, and the
        // outcome is kept so that later rigs check it too. It has to happen before codeSetLookup
        // below, which finds the set through the record's codesetuuid.
        static const bool installed = [] {
            const auto set = Dictionary::make({{"uuid", "DENON-TEST-CS"}, {"brand", "Denon"}, {"cat", "AVR"}, {"type", 16},
                                               {"method", "lineio"},
                                               {"codes", Dictionary::make({{"Z3 INPUT DVD", "Z3DVD"}, {"POWER ON", "PWON"}})},
                                               {"codeSetMetadata", Dictionary::make()}});
            return TovrinApplication::shared().syncUserCodes(Value(Array::make({set})));
        }();
        EXPECT_TRUE(installed);
        // The same record serves as main device and as receiver. Now-playing replies are ignored
        // for a device that is not the main one, so most tests need both roles filled.
        ac->setDevice(device);
        ac->setDevices(Array::make({device}));
        ac->setReceiverDevice(device);
        ac->setReceiverCodeSet(TovrinApplication::shared().codeSetLookup(device));
        parser->setActivityController(ac);
    }

    void feed(const Bytes& bytes) { parser->parseReceived(Value(bytes), *controller, device, Value(), Value()); }
    void feed(const std::string& text) { feed(bytesFromString(text)); }

    // The order of these members matters. The controller is initialised from device and the parser
    // holds a pointer to delegate, so both must be declared first; they are then also destroyed
    // last.
    Dictionary device;
    RecordingParserDelegate delegate;
    std::shared_ptr<FakeFeedbackActivityState> ac = std::make_shared<FakeFeedbackActivityState>();
    std::shared_ptr<CommandParser> parser = CommandParser::commandParserWithDelegate(&delegate, {}, feedbackRoutingTable());
    std::shared_ptr<CommandController> controller = CommandController::initWithDevice(device);
};

// Code 3112 announces a changed tuner record and carries no value. Artist, title and station also
// go out as 3003, 3000 and 3002, each just before its 3112, while display lines give 3112 alone.
const std::vector<std::string> kTranscriptFeedback = {
    "5=1@1",          "4=-29.5@1",   "3=0@1",       "25=SAT/CBL@1", "26=DOLBY DIGITAL", "5=1@2",   "3=0@2",
    "4=-30@2",        "25=DVD@3",    "3112=(null)", "3112=(null)",  "3112=(null)",      "3003=The Band@0",
    "3112=(null)",    "3112=(null)", "3000=Song@0", "3112=(null)",  "3002=WXYZ@0",      "3112=(null)",
    "3=1@1",          "4=-80.5@1",   "4=-40.5@1",   "5=0@1",
};

}  // namespace

TEST(DenonFeedback, RecordedTranscriptGivesTheSameFeedbackHoweverItIsCut) {
    const Bytes transcript = readTranscriptFixture("denon/receiver-transcript.txt");
    // A direct line connection gets the text itself; a gateway line ("lineio-crlf") goes through
    // the receiver line table: both must frame the same way.
    for (const char* method : {"lineio", "lineio-crlf"}) {
        Value lastTuner;
        // Each way of cutting the transcript gets a new rig, so half a line left waiting in one
        // run cannot leak into the next. After the call, lastTuner holds the record of the last
        // run.
        const auto feedback = expectSameFeedbackAtEverySplit(transcript, [&](const std::vector<Bytes>& deliveries) {
            DenonRig rig(denonReceiver(method));
            for (const Bytes& delivery : deliveries) rig.feed(delivery);
            lastTuner = rig.ac->tunerArray();
            return rig.delegate.summaries();
        });
        EXPECT_EQ(feedback, kTranscriptFeedback) << method;
        const Value record = lastTuner.objectAtIndex(0);
        EXPECT_EQ(record.objectForKey("trackName"), Value("Song")) << method;
        EXPECT_EQ(record.objectForKey("artist"), Value("The Band"));
        EXPECT_EQ(record.objectForKey("channel"), Value("WXYZ"));
        EXPECT_EQ(record.objectForKey("lineselect"), Value(3));
        // The list has its full ten entries even though only some lines were received; the fatal
        // check guards the indexing below.
        ASSERT_EQ(record.objectForKey("lines").count(), 10u);
        EXPECT_EQ(record.objectForKey("lines").objectAtIndex(3), Value("Now Playing"));
        EXPECT_EQ(record.objectForKey("lines").objectAtIndex(1), Value("Artist Name"));
    }
}

TEST(DenonFeedback, SeveralRepliesInOneText) {
    DenonRig rig(denonReceiver());
    // A volume is the number less 80, so "Z250" is zone 2 at 50 - 80 = -30.
    DenonFeedback::parseLines(*rig.parser, "Z2ON\rZ2MUOFF\rZ250\r", rig.device);
    EXPECT_EQ(rig.delegate.summaries(), (std::vector<std::string>{"5=1@2", "3=0@2", "4=-30@2"}));
    // Replies separated by runs of returns and spaces; a lone trailing character is ignored.
    rig.delegate.feedback.clear();
    DenonFeedback::parseLines(*rig.parser, "MUON\r \r\rMV50\rX", rig.device);
    EXPECT_EQ(rig.delegate.summaries(), (std::vector<std::string>{"3=1@1", "4=-30@1"}));
}

TEST(DenonFeedback, SingleReplies) {
    struct Case {
        const char* reply;
        std::vector<std::string> feedback;
    };
    // A third volume digit is a half step: "MV505" is 50.5 - 80 = -29.5. "MVMAX 98" starts like a
    // volume but is not one. A zone input counts only if the code set lists the whole reply, which
    // is why "Z3DVD" reports and "Z4DVD" does not, while "Z4OFF" needs no such entry. A frequency
    // needs six digits, so "TFHD1530" is dropped.
    const Case cases[] = {
        {"MUOFF", {"3=0@1"}},
        {"MUON", {"3=1@1"}},
        {"MVMAX 98", {}},
        {"MV505", {"4=-29.5@1"}},
        {"MV", {}},
        {"SISAT/CBL", {"25=SAT/CBL@1"}},
        {"MSDOLBY DIGITAL", {"26=DOLBY DIGITAL"}},
        {"Z3DVD", {"25=DVD@3"}},
        {"Z4DVD", {}},  // the code set knows Z3DVD only
        {"Z4OFF", {"5=0@4"}},
        {"ZMMUON", {"3=1@1"}},  // "ZM" alone names zone 1 and goes on
        {"PWON", {}},
        {"PWSTANDBY", {}},
        {"TFHD1530", {}},
        {"TFHD153000", {"3112=(null)"}},
        {"NSEX text", {}},
        {"", {}},
        {"Z", {}},
    };
    for (const auto& c : cases) {
        DenonRig rig(denonReceiver());
        DenonFeedback::parseLines(*rig.parser, c.reply, rig.device);
        EXPECT_EQ(rig.delegate.summaries(), c.feedback) << c.reply;
    }
}

TEST(DenonFeedback, TunerFrequencyAndBand) {
    struct Case {
        const char* reply;
        const char* text;
    };
    // The six digits are hundredths: 010570 is 105.7 and 153000 is 1530.0. The band is not in the
    // reply but follows from the size of the number.
    const Case cases[] = {{"TFHD010570", "105.7 FM"}, {"TFHD153000", "1530.0 AM"}, {"TFHD008810", "88.1 FM"}};
    for (const auto& c : cases) {
        DenonRig rig(denonReceiver());
        DenonFeedback::parseLines(*rig.parser, c.reply, rig.device);
        EXPECT_EQ(rig.ac->tunerArray().objectAtIndex(0).objectForKey("trackName"), Value(c.text)) << c.reply;
    }
}

TEST(DenonFeedback, DisplayLinesPadAndSelect) {
    DenonRig rig(denonReceiver());
    // Starts with two lines, an album and a second element, to show that an update pads the lines
    // to ten and leaves the other data alone.
    rig.ac->setTunerArray(Array::make({Dictionary::make({{"lines", Array::make({Value("a"), Value("b")})}, {"album", "X"}}),
                                       Dictionary::make({{"second", 1}})}));
    // The character after the digit 3 is an attribute and not part of the text. The space after it
    // and the closing slash are missing from the stored "Playing", and the line becomes the
    // selected one.
    DenonFeedback::parseLines(*rig.parser, "NSE3\x08 Playing/", rig.device);
    const Value tuner = rig.ac->tunerArray();
    ASSERT_EQ(tuner.count(), 2u);  // only element 0 is replaced
    const Value record = tuner.objectAtIndex(0);
    EXPECT_EQ(record.objectForKey("lines").count(), 10u);
    EXPECT_EQ(record.objectForKey("lines").objectAtIndex(0), Value("a"));
    EXPECT_EQ(record.objectForKey("lines").objectAtIndex(3), Value("Playing"));
    EXPECT_EQ(record.objectForKey("lineselect"), Value(3));
    EXPECT_EQ(record.objectForKey("album"), Value("X"));
    // Line 0 has no attribute character; a reply that ends at the start of the text changes nothing.
    DenonFeedback::parseLines(*rig.parser, "NSE0Title", rig.device);
    EXPECT_EQ(rig.ac->tunerArray().objectAtIndex(0).objectForKey("lines").objectAtIndex(0), Value("Title"));
    rig.delegate.feedback.clear();
    DenonFeedback::parseLines(*rig.parser, "NSE5", rig.device);
    EXPECT_TRUE(rig.delegate.feedback.empty());
}

TEST(DenonFeedback, NowPlayingOnlyForTheMainDevice) {
    DenonRig rig(denonReceiver());
    // With another uuid as main device, the receiver's title and display line are neither reported
    // nor stored.
    rig.ac->setDevice(Dictionary::make({{"uuid", "SOMETHING-ELSE"}}));
    DenonFeedback::parseLines(*rig.parser, "HDTITLE Song", rig.device);
    // A hex escape takes in as many hex digits as follow it. "L" ends this one, but text starting
    // with a letter from A to F would need a split literal.
    DenonFeedback::parseLines(*rig.parser, "NSE1\x01Line", rig.device);
    EXPECT_TRUE(rig.delegate.feedback.empty());
    EXPECT_TRUE(rig.ac->tunerArray().isNil());
}

TEST(DenonFeedback, EmptyHDFieldRemovesItsKey) {
    DenonRig rig(denonReceiver());
    rig.ac->setTunerArray(Array::make({Dictionary::make({{"album", "Old"}, {"artist", "A"}})}));
    DenonFeedback::parseLines(*rig.parser, "HDALBUM", rig.device);
    // An empty field deletes the key and does not store an empty string, so only the artist is
    // left.
    EXPECT_EQ(rig.ac->tunerArray().objectAtIndex(0), Value(Dictionary::make({{"artist", "A"}})));
    EXPECT_EQ(rig.delegate.summaries(), (std::vector<std::string>{"3112=(null)"}));
    rig.delegate.feedback.clear();
    DenonFeedback::parseLines(*rig.parser, "HDARTIST", rig.device);  // reported even when empty; record now empty
    EXPECT_EQ(rig.delegate.summaries(), (std::vector<std::string>{"3003=@0"}));
}

TEST(DenonFeedback, MarantzRoutes) {
    // Newer Marantz models speak the Denon protocol; "Older Models" go to their own family.
    DenonRig newer(denonReceiver("lineio-crlf", "Marantz", "2016 Models"));
    // Sent through feed and not parseLines, because the choice of protocol family is what is being
    // tested.
    newer.feed(std::string("MV505\r"));
    EXPECT_EQ(newer.delegate.summaries(), (std::vector<std::string>{"4=-29.5@1"}));
    LogCapture log;
    DenonRig older(denonReceiver("lineio-crlf", "Marantz", "Older Models SR"));
    older.feed(std::string("MV505\r"));
    EXPECT_TRUE(older.delegate.feedback.empty());
    // The logged name shows that the older model reached its own family, so the empty feedback is
    // not simply a reply that went nowhere.
    EXPECT_NE(log.text().find("marantzOlderLineFeedback"), std::string::npos);
}

TEST(DenonFeedback, NotUtf8FallsBackToLatin1) {
    DenonRig rig(denonReceiver());
    // 0xC9 opens a two-byte UTF-8 sequence, but a return follows, so the line is not valid UTF-8.
    // Read as Latin-1 it is É, which comes out as the UTF-8 bytes C3 89.
    rig.feed(Bytes{'S', 'I', 'C', 'A', 'F', 0xC9, '\r'});  // "CAFÉ" in Latin-1
    EXPECT_EQ(rig.delegate.summaries(), (std::vector<std::string>{"25=CAF\xC3\x89@1"}));
}
