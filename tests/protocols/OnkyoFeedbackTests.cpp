// Onkyo and Integra ISCP messages, over a receiver's line connection through the dispatcher.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "protocols/OnkyoFeedback.h"
#include "support/LogCapture.h"

namespace {

Dictionary onkyoReceiver() { return Dictionary::make({{"brand", "Onkyo"}, {"type", 16}, {"method", "lineio"}}); }

// Each message ends with the byte 0x1A before the line break, as a receiver sends it, so the
// parser has to strip it from the parameter.
std::string message(const std::string& body) { return body + "\x1A\r\n"; }

// The record of the last tuner update (the value is a one-element list).
Dictionary lastTunerRecord(const RecordingParserDelegate& delegate) {
    // The newest update is the one wanted, since several may have been recorded. If there is none,
    // the test is marked as failed and an empty record is returned, so the caller can go on
    // without a null check.
    for (auto it = delegate.feedback.rbegin(); it != delegate.feedback.rend(); ++it) {
        if (it->code != FeedbackTunerUpdate) continue;
        EXPECT_EQ(it->value.count(), 1u);
        return it->value.objectAtIndex(0).asDictionary().value_or(Dictionary::make());
    }
    ADD_FAILURE() << "no tuner update";
    return Dictionary::make();
}

}  // namespace

TEST(OnkyoFeedback, TranscriptGivesTheSameFeedbackHoweverItIsCut) {
    ReceiverFamilyHarness h(onkyoReceiver());
    const auto feedback = h.transcript("onkyo/receiver.txt");
    // Tuner updates are taken out because their value is a whole record. The rest reads
    // code=value@zone: volume 40 is hexadecimal 28, and 205 seconds are 03:25.
    EXPECT_EQ(withoutTunerUpdates(feedback),
              (std::vector<std::string>{"5=1@1", "5=0@2", "4=40@1", "3=1@1", "25=DVD BD@1", "25=UNKNOWN@2", "26=ALL CH STEREO",
                                        "13=205", "38=250", "13=0", "3000=Song Title@0", "3003=An Artist@0"}));
}

// Zone 1 has codes of its own (PWR, MVL, SLI), while zones 3 and 4 carry their digit in the code:
// VL30A is VL3 with 0A, so volume 10 in zone 3. N/A means off for power, but gives no report for
// volume or input. A message that does not begin with !1 is ignored.
TEST(OnkyoFeedback, ZoneCodesAndTheirParameters) {
    struct Case {
        const char* message;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"!1PWR01", {"5=1@1"}},
        {"!1PWRN/A", {"5=0@1"}},
        {"!1PW300", {"5=0@3"}},
        {"!1PW401", {"5=1@4"}},
        {"!1MVL28", {"4=40@1"}},
        {"!1VL30A", {"4=10@3"}},
        {"!1VL4N/A", {}},
        {"!1ZMT01", {"3=1@2"}},
        {"!1MT400", {"3=0@4"}},
        {"!1SL32B", {"25=NETWORK@3"}},
        {"!1SLI", {}},
        {"!1SL4N/A", {}},
        {"!1LMDMUSIC", {"26=MUSIC"}},
        {"!1LMD82", {"26=DTS:X"}},
        {"!1LMDxyz", {}},
        {"PWR01", {}},
        {"!2PWR01", {}},
    };
    ReceiverFamilyHarness h(onkyoReceiver());
    for (const Case& c : cases) {
        // Without the reset the summaries would also hold the feedback of the cases before.
        h.resetParser();
        h.deliver(message(c.message));
        EXPECT_EQ(h.delegate.summaries(), c.expected) << c.message;
    }
}

TEST(OnkyoFeedback, FeedbackCarriesTheAnsweredCommandAndItsParams) {
    ReceiverFamilyHarness h(onkyoReceiver());
    h.deliver(message("!1ZVL1A"), "VOLUME STATUS", Dictionary::make({{"param", "2"}}));
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    // The parameters of the answered command are merged with the zone read from the message: "2"
    // stays the string that was sent, and zone is a number taken from the code ZVL.
    EXPECT_EQ(h.delegate.feedback[0].params, Value(Dictionary::make({{"command", "VOLUME STATUS"}, {"param", "2"}, {"zone", 2}})));
    // The volume is a real number even when it is whole, although the summaries print it like an
    // integer.
    EXPECT_TRUE(h.delegate.feedback[0].value.isReal());
}

// N/A must not replace a mode that is already known. It is reported only while the activity has no
// mode name, which is why the second half sets one before sending the same message.
TEST(OnkyoFeedback, NotApplicableModeOnlyWhileNoModeIsKnown) {
    ReceiverFamilyHarness h(onkyoReceiver());
    h.deliver(message("!1LMDN/A"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"26=N/A"}));
    h.activity->setReceiverModeName("STEREO");
    h.resetParser();
    h.deliver(message("!1LMDN/A"));
    EXPECT_TRUE(h.delegate.feedback.empty());
}

// Numbers that cannot be read count as 0, as the receiver's own readers take them: with nothing
// playing the receiver sends "--:--", and the handset must show 0, not the last track's time. The
// total is read only when the reading of the elapsed time ended at its "/".
TEST(OnkyoFeedback, PlayTimesWithNothingPlayingReportElapsedZero) {
    // In "--:--/04:10" the reading stops at the first dash and never reaches the "/", so no total
    // is reported. 98:59 is still a valid time and gives 98 * 60 + 59 = 5939, while 99:00 and
    // 01:60 are out of range and report nothing. A bad elapsed time does not suppress a good total
    // after it.
    struct Case {
        const char* message;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"!1NTM03:25/04:10", {"13=205", "38=250"}},
        {"!1NTM--:--/--:--", {"13=0"}},
        {"!1NTM--:--/04:10", {"13=0"}},
        {"!1NTM03:25/--:--", {"13=205", "38=0"}},
        {"!1NTM00:00/00:00", {"13=0", "38=0"}},
        {"!1NTM99:00/98:59", {"38=5939"}},
        {"!1NTM01:60", {}},
        {"!1NTM01:02", {"13=62"}},
        {"!1NTM", {"13=0"}},
    };
    ReceiverFamilyHarness h(onkyoReceiver());
    for (const Case& c : cases) {
        h.resetParser();
        h.deliver(message(c.message));
        EXPECT_EQ(h.delegate.summaries(), c.expected) << c.message;
    }
}

TEST(OnkyoFeedback, ListLinesFillTenEntriesAndLineZeroStartsAfresh) {
    ReceiverFamilyHarness h(onkyoReceiver());
    // The activity starts with a short, outdated list and one unrelated field, to show which of
    // them a new list replaces.
    h.activity->setTunerArray(Value(Array::make({Value(Dictionary::make({{"lines", Array::make({"old", "stale"})}, {"show", "kept"}}))})));
    // The parser never stores the record: the activity takes it from the feedback, as here.
    auto deliverAndAdopt = [&](const std::string& body) {
        h.deliver(message(body));
        const Dictionary record = lastTunerRecord(h.delegate);
        h.activity->setTunerArray(Value(Array::make({Value(record)})));
        return record;
    };
    Dictionary record = deliverAndAdopt("!1NLSU0-Artist");
    EXPECT_EQ(record.objectForKey("lines"), Value(Array::make({"Artist", "", "", "", "", "", "", "", "", ""})));
    EXPECT_EQ(record.objectForKey("show"), Value("kept"));

    // The digit is the index, so 3 fills the fourth entry, and the spaces around the text are
    // removed. The earlier "Artist" survives only because the record was adopted after the first
    // message.
    deliverAndAdopt("!1NLSA3+ Fourth line ");
    // A C message moves the cursor: its digit goes into lineselect and the texts are left alone.
    record = deliverAndAdopt("!1NLSC5P");
    EXPECT_EQ(record.objectForKey("lines").objectAtIndex(0), Value("Artist"));
    EXPECT_EQ(record.objectForKey("lines").objectAtIndex(3), Value("Fourth line"));
    EXPECT_EQ(record.objectForKey("lineselect"), Value(5));

    // Malformed list lines change nothing but still send the record.
    for (const char* bad : {"!1NLSUx-text", "!1NLSU4", "!1NLSC12P", "!1NLSCxP", "!1NLS"}) {
        h.resetParser();
        h.deliver(message(bad));
        EXPECT_EQ(lastTunerRecord(h.delegate), record) << bad;
    }
}

// After NJA comes the type of the image, then 0 for the first packet, 1 for a middle one and 2 for
// the last. The hex digits are collected in the parser's state, and nothing is reported until the
// last packet completes the image.
TEST(OnkyoFeedback, AlbumArtPacketsMakeOneImage) {
    ReceiverFamilyHarness h(onkyoReceiver());
    h.deliver(message("!1NJA10FFD8"));
    h.deliver(message("!1NJA11ABCD"));
    EXPECT_TRUE(h.delegate.feedback.empty());
    h.deliver(message("!1NJA12FFD9E"));  // a lone last digit is ignored
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackTunerUpdate);
    EXPECT_TRUE(h.delegate.feedback[0].params.isNil());
    EXPECT_EQ(lastTunerRecord(h.delegate).objectForKey("jacketimage"), Value(Bytes{0xFF, 0xD8, 0xAB, 0xCD, 0xFF, 0xD9}));
    // The collected bytes must be dropped once the image has been sent, or they would stay in the
    // state after their use.
    EXPECT_TRUE(h.parser->familyState<OnkyoFeedback::State>().jacketImage.isNil());
}

TEST(OnkyoFeedback, AnImageWhoseLastPacketNeverCameDoesNotLeakIntoTheNext) {
    ReceiverFamilyHarness h(onkyoReceiver());
    h.deliver(message("!1NJA101111"));
    h.deliver(message("!1NJA112222"));
    // A first packet discards whatever was collected before it, so the bytes 11 11 22 22 of the
    // unfinished image are lost and only AA AA BB BB is sent.
    h.deliver(message("!1NJA10AAAA"));
    h.deliver(message("!1NJA12BBBB"));
    EXPECT_EQ(lastTunerRecord(h.delegate).objectForKey("jacketimage"), Value(Bytes{0xAA, 0xAA, 0xBB, 0xBB}));
}

// Type 2 is not collected, so the state stays empty, but the record still goes out, without an
// image.
TEST(OnkyoFeedback, UnknownArtTypeSendsTheRecordUnchanged) {
    ReceiverFamilyHarness h(onkyoReceiver());
    h.deliver(message("!1NJA20FFD8"));
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_FALSE(lastTunerRecord(h.delegate).containsKey("jacketimage"));
    EXPECT_TRUE(h.parser->familyState<OnkyoFeedback::State>().jacketImage.isNil());
}

// Title, list and play time belong to the activity's main device. When that is another device they
// are dropped, while power is a state of the receiver itself and is still reported.
TEST(OnkyoFeedback, NowPlayingOnlyForTheMainDevice) {
    ReceiverFamilyHarness h(onkyoReceiver());
    h.activity->setDevice(Value(Dictionary::make({{"uuid", "SOMETHING-ELSE"}})));
    h.resetParser();
    h.deliver(message("!1NTIA Song") + message("!1NLSU0-x") + message("!1NTM01:00/02:00") + message("!1PWR01"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"5=1@1"}));
}

TEST(OnkyoFeedback, TitleAlbumAndArtistGoIntoTheRecord) {
    ReceiverFamilyHarness h(onkyoReceiver());
    h.deliver(message("!1NALAn Album"));
    EXPECT_EQ(withoutTunerUpdates(h.delegate.summaries()), (std::vector<std::string>{"3001=An Album@0"}));
    EXPECT_EQ(lastTunerRecord(h.delegate).objectForKey("album"), Value("An Album"));
    // There is no reset before this delivery, so the album's feedback is still in the list, and
    // only its last entry shows what this message gave.
    h.deliver(message("!1NLT0122000000000001000100"));  // another network code: the record goes out as it is
    EXPECT_EQ(h.delegate.feedback.back().code, FeedbackTunerUpdate);
}

TEST(OnkyoFeedback, BadInputAndOtherFamiliesGiveNothingAndTheStreamGoesOn) {
    ReceiverFamilyHarness h(onkyoReceiver());
    h.activity->setDevice(Value(Dictionary::make({{"uuid", "SOMETHING-ELSE"}})));
    h.resetParser();
    const std::string garbage[] = {
        std::string("\x00\xFF\xFE garbage", 12), "!1", "!1M", "!1MV", "@QEL OK 01:02:03", "P1P1;", "{\"heos\":{}}", "!1\xC3",
        std::string(3000, '!'),
    };
    for (const std::string& text : garbage) h.deliver(message(text));
    // The same connection must still read a good message after all the bad ones, so its power
    // report is the only feedback.
    h.deliver(message("!1PWR01"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"5=1@1"}));
}

TEST(OnkyoFeedback, NetworkFramesGiveTheSameFeedbackHoweverTheyAreCut) {
    ReceiverFamilyHarness h(Dictionary::make({{"brand", "Integra"}, {"type", 16}, {"method", "onkyo"}}));
    const auto feedback = h.transcript("onkyo/eiscp.bin");
    // These are the same kinds of message in binary network frames, chosen by the method "onkyo"
    // in place of "lineio".
    EXPECT_EQ(withoutTunerUpdates(feedback), (std::vector<std::string>{"5=1@1", "4=40@1", "25=NETWORK@1", "13=60", "38=120", "5=0@2"}));
    // The two album-art packets make one tuner update holding the whole image.
    EXPECT_EQ(feedback.size(), 7u);
    // The image comes after the five reports up to the total time and before the power of zone 2,
    // so its index is 5. at() checks the bounds, since a wrong size above does not stop the test.
    const RecordedFeedback& art = h.delegate.feedback.at(5);
    ASSERT_EQ(art.code, FeedbackTunerUpdate);
    EXPECT_EQ(art.value.objectAtIndex(0).objectForKey("jacketimage"), Value(Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
}
