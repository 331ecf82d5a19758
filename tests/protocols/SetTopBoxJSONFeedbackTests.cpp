// Satellite set-top box JSON replies through the dispatcher: the tuned program and the recordings.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "platform/Date.h"
#include "support/LogCapture.h"

namespace {

Dictionary setTopBox(const char* codeSet = kCodeSetDirecTV) {
    return Dictionary::make({{"type", 18}, {"method", "http"}, {"brand", "DirecTV"}, {"codesetuuid", codeSet}});
}

// Switches the media display on, because replies are reported only while the activity shows media.
// Tests that use the base harness directly have to do this themselves.
struct SetTopBox : ReceiverFamilyHarness {
    SetTopBox() : ReceiverFamilyHarness(setTopBox()) { activity->setShowMediaDisplay(true); }

    // The titles ("uniqueId:title[:viewed]") of the DVR list the last playlist reply reported.
    std::vector<std::string> recordings() const {
        std::vector<std::string> out;
        for (const RecordedFeedback& f : delegate.feedback) {
            if (f.code != FeedbackDVRItems) continue;
            // Each DVR list replaces the one before it. Without the clear, entries from several
            // replies would pile up in the result.
            out.clear();
            for (const Value& item : f.value.asArray().value()) {
                std::string text = textOf(item.objectForKey("uniqueId")) + ":" + textOf(item.objectForKey("title"));
                if (item.objectForKey("isViewed") == Value(true)) text += ":viewed";
                out.push_back(text);
            }
        }
        return out;
    }
    // Strings are taken as they are and other kinds through their description. A numeric id and a
    // string id can therefore look alike here, and the title has to tell them apart.
    static std::string textOf(const Value& value) { return value.isString() ? *value.asString() : value.description(); }
};

}  // namespace

TEST(SetTopBoxJSONFeedback, TunedProgramReportsChannelProgramProgressAndTheTunerRecord) {
    SetTopBox h;
    h.deliver(R"({"callsign":"HBOHD","major":501,"minor":65535,"title":"The Film","episodeTitle":"Part One","rating":"TV-MA",
                  "startTime":1700000000,"duration":3600,"offset":1200,"programId":"4405732","status":{"code":200}})",
              ".CHANNEL STATUS", Dictionary::make());
    // In 501=501@0 the first number is the feedback code and the second the major channel; the
    // minor of 65535 adds nothing to it. Progress is sent last, with the offset of 1200 under 13
    // and the duration of 3600 under 38.
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"500=HBOHD@0", "501=501@0", "503=Part One@0", "504=TV-MA@0",
                                                                "502=The Film@0", "3112=(null)", "13=1200", "38=3600"}));
    EXPECT_TRUE(h.delegate.feedback[0].params.objectForKey("param").isNil());
    const Value tuners = h.activity->tunerArray();
    ASSERT_EQ(tuners.count(), 1u);
    // The tuner record changes some kinds: major 501 becomes the text "501" and the start time
    // becomes a Date, while the duration stays a number. The rating and programId are not part of
    // it.
    EXPECT_EQ(tuners.objectAtIndex(0),
              Value(Dictionary::make({{"show", "The Film"}, {"chnum", "501"}, {"start", Date::dateWithTimeIntervalSince1970(1700000000)},
                                      {"duration", 3600}, {"episode", "Part One"}, {"channel", "HBOHD"}})));
}

TEST(SetTopBoxJSONFeedback, TunedProgramEdgeCases) {
    // Put into the tuner array before each reply, so that an array left alone can be told from one
    // that was emptied or rewritten.
    const Value before = Value(Array::make({Dictionary::make({{"show", "Earlier"}})}));
    struct Case {
        const char* name;
        const char* reply;
        std::vector<std::string> feedback;
        Value tuner;  // element 0 of the tuner array afterwards
    };
    // Numbers may come as JSON numbers or as decimal text, even with blanks around it: " 1800 " is
    // read as 1800 and also stored as a number. Progress needs a usable duration. With "long" as
    // the duration, the valid offset of 10 is dropped too, whereas an offset of 4000 in a program
    // of 3600 is reported as 0 next to the full duration. A tuner record is written only when
    // there is a title.
    const Case cases[] = {
        {"offset past the end counts as 0", R"({"major":"7","title":"News","duration":3600,"offset":4000})",
         {"501=7@0", "502=News@0", "3112=(null)", "13=0", "38=3600"}, Value(Dictionary::make({{"show", "News"}, {"chnum", "7"}, {"duration", 3600}}))},
        {"no major: no 501 and no chnum", R"({"callsign":"KQED","title":"News"})", {"500=KQED@0", "502=News@0", "3112=(null)"},
         Value(Dictionary::make({{"show", "News"}, {"channel", "KQED"}}))},
        {"no title: tuner array untouched", R"({"callsign":"KQED","major":9,"duration":60,"offset":10})", {"500=KQED@0", "501=9@0", "13=10", "38=60"},
         before.objectAtIndex(0)},
        {"wrong kinds count as absent", R"({"callsign":5,"major":true,"title":["x"],"rating":null,"duration":"long","offset":10})", {},
         before.objectAtIndex(0)},
        {"duration as decimal text", R"({"title":"News","duration":" 1800 ","offset":"30"})", {"502=News@0", "3112=(null)", "13=30", "38=1800"},
         Value(Dictionary::make({{"show", "News"}, {"duration", 1800}}))},
        {"not an object", R"(["title","News"])", {}, before.objectAtIndex(0)},
        {"not JSON", "<html>busy</html>", {}, before.objectAtIndex(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, so no feedback or tuner data carries over from the case
        // before.
        SetTopBox h;
        h.activity->setTunerArray(before);
        h.deliver(c.reply, ".CHANNEL STATUS", Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), c.feedback);
        EXPECT_EQ(h.activity->tunerArray().objectAtIndex(0), c.tuner);
    }
}

TEST(SetTopBoxJSONFeedback, WrongKindsAreLogged) {
    LogCapture log;
    SetTopBox h;
    h.deliver(R"({"title":"News","duration":false})", ".CHANNEL STATUS", Dictionary::make());
    // A JSON boolean is named NSNumber in the log, yet it is not accepted as a number. Only that
    // field is lost, and the title is still reported.
    EXPECT_TRUE(log.contains("set-top box reply: ignoring \"duration\" of the wrong kind (NSNumber)"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"502=News@0", "3112=(null)"}));
}

// Updates are applied in list order and matched by uniqueId. The result is then sorted by start
// time, newest first.
TEST(SetTopBoxJSONFeedback, RecordingListMergesUpdatesAndSortsLatestFirst) {
    struct Case {
        const char* name;
        const char* updates;
        std::vector<std::string> recordings;
    };
    // In the first case the title stays "A", so a later update passes on its viewed mark but not
    // its title. Action 2 removes an entry only if its id is already listed; as the first mention
    // of an id it is added like any other. In the sorting case the text "30" counts as 30 and puts
    // B first, A and C share 10 and keep their order, and D without a start comes last. The number
    // 1 and the text "1" are separate ids.
    const Case cases[] = {
        {"a later viewed update marks the entry viewed",
         R"([{"uniqueId":"1","title":"A","isViewed":false,"startTime":10},{"uniqueId":"1","title":"A again","isViewed":true}])", {"1:A:viewed"}},
        {"a later deletion removes the entry",
         R"([{"uniqueId":"1","title":"A","startTime":10},{"uniqueId":"2","title":"B","startTime":20},{"uniqueId":"1","action":2}])", {"2:B"}},
        {"a first deletion with a title stays", R"([{"uniqueId":"1","title":"A","action":2}])", {"1:A"}},
        {"items without a title are dropped", R"([{"uniqueId":"1"},{"uniqueId":"2","title":"B"}])", {"2:B"}},
        {"a deletion of an already viewed entry removes it", R"([{"uniqueId":"1","title":"A","isViewed":true},{"uniqueId":"1","isViewed":true,"action":2}])",
         {}},
        {"latest first, equal starts keep their order",
         R"([{"uniqueId":"1","title":"A","startTime":10},{"uniqueId":"2","title":"B","startTime":"30"},{"uniqueId":"3","title":"C","startTime":10},
            {"uniqueId":"4","title":"D"}])",
         {"2:B", "1:A", "3:C", "4:D"}},
        {"a removed id may come back", R"([{"uniqueId":"1","title":"A"},{"uniqueId":"1","action":2},{"uniqueId":"1","title":"A2"}])", {"1:A2"}},
        {"ids of different kinds differ", R"([{"uniqueId":1,"title":"A"},{"uniqueId":"1","title":"B"},{"uniqueId":1,"action":2}])", {"1:B"}},
        {"items of the wrong kind are skipped", R"([5,"x",{"uniqueId":"1","title":"A"}])", {"1:A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetTopBox h;
        h.deliver(std::string(R"({"updates":)") + c.updates + "}", ".PLAYLIST STATUS", Dictionary::make());
        // Needed besides the comparison below: recordings() is also empty when nothing was
        // reported, so the case that expects an empty list would pass without any reply being
        // handled.
        ASSERT_FALSE(h.delegate.feedback.empty());
        EXPECT_EQ(h.delegate.feedback[0].code, FeedbackDVRItems);
        EXPECT_EQ(h.recordings(), c.recordings);
    }
}

// Unlike a channel reply, a playlist reply that cannot be used still reports a list, an empty one.
// This holds for text that is not JSON, a top-level array, updates that are not an array and
// updates that are absent.
TEST(SetTopBoxJSONFeedback, UnreadablePlaylistReportsAnEmptyList) {
    for (const char* reply : {"not json", "[1,2]", R"({"updates":{"uniqueId":"1"}})", "{}"}) {
        SCOPED_TRACE(reply);
        SetTopBox h;
        h.deliver(reply, ".PLAYLIST STATUS", Dictionary::make());
        ASSERT_FALSE(h.delegate.feedback.empty());
        EXPECT_EQ(h.delegate.feedback[0].code, FeedbackDVRItems);
        EXPECT_EQ(h.delegate.feedback[0].value, Value(Array::make()));
    }
}

TEST(SetTopBoxJSONFeedback, OnlyWhileTheActivityShowsMediaAndForItsCodeSets) {
    const char* program = R"({"callsign":"KQED","title":"News"})";
    {
        SetTopBox h;
        h.activity->setShowMediaDisplay(false);
        h.deliver(program, ".CHANNEL STATUS", Dictionary::make());
        EXPECT_TRUE(h.delegate.feedback.empty());
    }
    {
        // Built on the base harness because SetTopBox always uses the default code set. The media
        // display therefore has to be switched on by hand.
        ReceiverFamilyHarness h(setTopBox(kCodeSetDirecTVGenieClient));
        h.activity->setShowMediaDisplay(true);
        h.deliver(program, ".CHANNEL STATUS", Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"500=KQED@0", "502=News@0", "3112=(null)"}));
    }
}

// A body cut short anywhere is not an object: no made-up program, no exception.
TEST(SetTopBoxJSONFeedback, TruncatedBodiesReportNothing) {
    const std::string body = R"({"callsign":"KQED","major":9,"title":"News","duration":60,"offset":10})";
    // The opening brace is closed only by the last byte, so every prefix is invalid JSON. The full
    // body is left out because it would be reported.
    for (std::size_t length = 0; length < body.size(); ++length) {
        SCOPED_TRACE(length);
        // A new harness for each length, so a failure belongs to exactly the prefix named in the
        // trace.
        SetTopBox h;
        h.deliver(body.substr(0, length), ".CHANNEL STATUS", Dictionary::make());
        EXPECT_TRUE(h.delegate.feedback.empty());
    }
}
