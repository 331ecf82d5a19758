// Oppo control replies (line and byte-stream connections) and Oppo HTTP JSON.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "protocols/OppoFeedback.h"
#include "support/LogCapture.h"

namespace {

// The three players share their type. The connection method and the code set decide whether
// replies are read as lines, as a byte stream or as JSON.
Dictionary oppoLinePlayer() {
    return Dictionary::make({{"type", 2}, {"method", "lineio"}, {"codesetuuid", kCodeSetOppoLines}});
}
Dictionary oppoBinaryPlayer() {
    return Dictionary::make({{"type", 2}, {"method", "binary"}, {"codesetuuid", kCodeSetOppoBinary}});
}
Dictionary oppoHTTPPlayer() {
    return Dictionary::make({{"type", 2}, {"method", "http"}, {"codesetuuid", kCodeSetOppoJSON}});
}

// Elapsed and total seconds as the activity's progress device has them.
struct ProgressStatus {
    explicit ProgressStatus(const Dictionary& device) : uuid(device.stringForKey("uuid").value_or("")) {}
    // DeviceStatus is shared by the whole process, so the times have to be removed at the end of
    // the test. Otherwise a later test with the same device would find them and compute other
    // totals.
    ~ProgressStatus() { DeviceStatus::shared().removeAllStatusObjectsForDeviceWithUUID(uuid); }
    void set(std::int64_t elapsed, std::int64_t total) {
        DeviceStatus::shared().setStatusObject(Value(elapsed), uuid, "elapsedSeconds");
        DeviceStatus::shared().setStatusObject(Value(total), uuid, "totalSeconds");
    }
    std::string uuid;
};

}  // namespace

TEST(OppoFeedback, LineTranscriptGivesTheSameFeedbackHoweverItIsCut) {
    ReceiverFamilyHarness h(oppoLinePlayer());
    EXPECT_EQ(h.transcript("oppo/player.txt"),
              (std::vector<std::string>{"13=3723", "13=0", "5=1@0", "5=0@0", "51=4", "40=3", "51=5", "40=-2", "51=5", "40=-1", "51=1", "40=0",
                                        "40=0", "10=5", "13=600"}));
}

// The player tells the time that remains, but the feedback is the total: 10 minutes left plus 600
// seconds elapsed make 1200. A minute value of 99 is out of range and reports nothing.
TEST(OppoFeedback, RemainingTimeAddsTheElapsedSeconds) {
    ReceiverFamilyHarness h(oppoLinePlayer());
    ProgressStatus status(h.device);
    status.set(600, 0);
    h.deliver(std::string("@QRE OK 00:10:00\r"));
    h.deliver(std::string("@QRE OK 00:99:00\r"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"38=1200"}));
}

// The line holds title, chapter, a type and a time. The chapter is reported for each line here,
// but the time only for the types E and T: TC and X give no 13. At chapter 0, times that are known
// are first set back to 0, and then the line's own time follows, which is why 13=0 comes twice.
TEST(OppoFeedback, TimeCodeUpdatesResetKnownTimesAtChapterZero) {
    ReceiverFamilyHarness h(oppoLinePlayer());
    ProgressStatus status(h.device);
    status.set(125, 3600);
    h.deliver(std::string("@UTC 001 000 T 00:00:00\r"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"10=0", "13=0", "38=0", "13=0"}));

    // With both times at 0 there is nothing to set back, so chapter 0 gives only the chapter.
    status.set(0, 0);
    h.resetParser();
    h.deliver(std::string("@UTC 001 000 X 00:00:05\r"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"10=0"}));

    h.resetParser();
    h.deliver(std::string("@UTC 002 003 E 01:00:00\r@UTC 002 003 TC 01:00:00\r@UTC 002 003 T --:--:--\r"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"10=3", "13=3600", "10=3", "10=3", "13=0"}));
}

// With nothing playing the player sends "--:--:--": a time of 0, so that the handset does not keep
// the last title's time.
TEST(OppoFeedback, TimesWithNothingPlayingCountAsZero) {
    ReceiverFamilyHarness h(oppoLinePlayer());
    ProgressStatus status(h.device);
    status.set(600, 3600);
    h.deliver(std::string("@QRE OK --:--:--\r@QEL OK --:--:--\r@QEL OK 01:--:--\r"));
    // Remaining time 0 plus 600 elapsed gives a total of 600. In 01:--:-- the hour is still read
    // and only the other parts count as 0, hence 3600.
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"38=600", "13=0", "13=3600"}));
}

// Both replies are unrecognised, but the request goes out once: verbose3Sent in the parser's state
// remembers it and prevents one request for each such reply.
TEST(OppoFeedback, UnrecognisedRepliesAskForVerboseModeOnce) {
    LogCapture log;
    ReceiverFamilyHarness h(oppoLinePlayer());
    h.deliver(std::string("@OK\r@SVM OK 2\r"));
    EXPECT_TRUE(h.delegate.feedback.empty());
    EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{"FEEDBACK VERBOSE 3"}));
    EXPECT_TRUE(h.parser->familyState<OppoFeedback::State>().verbose3Sent);
    EXPECT_TRUE(log.logged("Oppo: unrecognised reply: @SVM OK 2"));
}

TEST(OppoFeedback, ByteStreamRepliesAreDecodedOnceCompleteWhereverTheyAreCut) {
    ReceiverFamilyHarness h(oppoBinaryPlayer());
    // A reply is complete only at its carriage return. This half waits, and with the next piece it
    // becomes 00:01:05, which is 65 seconds. The "@QP" at the end stays unfinished and gives
    // nothing.
    h.deliver(std::string("@QEL OK 00:0"));
    EXPECT_TRUE(h.delegate.feedback.empty());
    h.deliver(std::string("1:05\r"));
    h.deliver(Bytes{0xFF, 0xFE, 0x00, '\r'});  // not UTF-8: no scanner, only the verbose request
    h.deliver(std::string("@QPW OK ON\r@QP"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"13=65", "5=1@0"}));
    EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{"FEEDBACK VERBOSE 3"}));
}

// Play times count only when they come from the activity's progress device, so the time of another
// player must not move its display.
TEST(OppoFeedback, OnlyTheProgressDeviceIsReadOnLines) {
    ReceiverFamilyHarness h(oppoLinePlayer());
    h.activity->setProgressDevice(Value(Dictionary::make({{"uuid", "ANOTHER"}})));
    h.deliver(std::string("@QEL OK 01:02:03\r"));
    EXPECT_TRUE(h.delegate.feedback.empty());
}

TEST(OppoHTTPFeedback, PlayTimesAndNowPlayingRecord) {
    ReceiverFamilyHarness h(oppoHTTPPlayer());
    // The record begins with an old image, an old title and a field the parser does not know, to
    // show what a reply replaces, removes and keeps.
    h.activity->setTunerArray(Value(Array::make({Value(Dictionary::make({{"jacketimage", Bytes{1, 2}}, {"show", "Old"}, {"x", 1}}))})));
    h.deliver(std::string(R"({"cur_time":61,"total_time":7200,"userdata":{"title":"A Film","releaseDate":"1999"}})"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"13=61", "38=7200", "3112=(null)"}));
    EXPECT_TRUE(h.delegate.feedback.back().value.isNil());
    // The parser writes this record into the activity itself, and 3112 with its nil value only
    // announces it. The release date is followed by a dash even though no actors came, and the
    // image is removed because the reply has no coverflag.
    const Value record = h.activity->tunerArray().objectAtIndex(0);
    EXPECT_EQ(h.activity->tunerArray().count(), 1u);
    EXPECT_EQ(record.objectForKey("show"), Value("A Film"));
    EXPECT_EQ(record.objectForKey("episode"), Value("1999 \u2013 "));
    EXPECT_TRUE(record.objectForKey("jacketimage").isNil());
    EXPECT_EQ(record.objectForKey("x"), Value(1));

    h.resetParser();
    h.activity->setTunerArray(Value(Array::make({Value(Dictionary::make({{"jacketimage", Bytes{1, 2}}, {"episode", "e"}}))})));
    // Here coverflag keeps the old image, and actors alone are stored without a dash. The play
    // time of 5 is not reported, because the reply has no total_time.
    h.deliver(std::string(R"({"userdata":{"actors":"Someone","coverflag":true},"cur_time":5})"));
    const Value second = h.activity->tunerArray().objectAtIndex(0);
    EXPECT_EQ(second.objectForKey("episode"), Value("Someone"));
    EXPECT_TRUE(second.objectForKey("show").isNil());
    EXPECT_EQ(second.objectForKey("jacketimage"), Value(Bytes{1, 2}));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"3112=(null)"}));

    h.resetParser();
    // Even empty userdata replaces the record's texts, so the episode of the previous reply
    // disappears.
    h.deliver(std::string(R"({"userdata":{}})"));
    EXPECT_TRUE(h.activity->tunerArray().objectAtIndex(0).objectForKey("episode").isNil());
}

TEST(OppoHTTPFeedback, RepliesThatAreNotObjectsAreIgnored) {
    LogCapture log;
    ReceiverFamilyHarness h(oppoHTTPPlayer());
    // The last reply is a valid object, but cur_time is a string. The good total_time beside it is
    // then not reported either.
    for (const char* reply : {"{}", "[1,2]", "{\"cur_time\":", "<html>", "{\"cur_time\":\"x\",\"total_time\":3}"}) h.deliver(std::string(reply));
    EXPECT_TRUE(h.delegate.feedback.empty());
    EXPECT_NE(log.text().find("Oppo HTTP: not a reply object"), std::string::npos);
}
