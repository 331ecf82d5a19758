// Movie-server control-protocol lines: play state and progress, the highlighted movie's details as
// the now-playing record, the requests for what comes next, and the players of a multi-player system.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "protocols/KaleidescapeFeedback.h"

namespace {

using Lines = std::vector<std::string>;

// Extra fields are set after the defaults, so passing a key that is already there, such as "uuid",
// replaces its value.
Dictionary movieServer(std::initializer_list<std::pair<std::string_view, Value>> more = {}) {
    MutableDictionary record = MutableDictionary::make({{"uuid", "MOVIE-1"}, {"type", 13}, {"method", "lineio"}, {"codesetuuid", kCodeSetKaleidescape}});
    for (const auto& [key, value] : more) record.setObject(value, key);
    return record.copy();
}

// Every line gets its CRLF, the last one included, so a test line that is malformed is still a
// complete line and not one waiting for more input.
std::string lines(std::initializer_list<const char*> protocolLines) {
    std::string text;
    for (const char* line : protocolLines) text += std::string(line) + "\r\n";
    return text;
}

// The now-playing record is held as an array with a single dictionary. Comparing against this
// shape therefore also fails if a field is left over or a second record appears.
Value tuners(std::initializer_list<std::pair<std::string_view, Value>> record) { return Value(Array::make({Value(Dictionary::make(record))})); }

}  // namespace

TEST(KaleidescapeFeedback, SessionGivesTheSameFeedbackHoweverItIsCut) {
    ReceiverFamilyHarness h(movieServer());
    // Speed 0 is normal play (1); the cut-off status line and the stray line report nothing; the
    // record is published after the third announced field only.
    EXPECT_EQ(h.transcript("movieserver/session.txt"),
              (Lines{"5=1@0", "51=1", "40=1", "13=130", "38=7200", "10=3", "502=Movie: The Sequel@0", "3112=(null)", "502=Heat@0",
                     "3112=(null)"}));
    // Nothing of the earlier title "Movie: The Sequel" remains: the later movie's title, year and
    // cover are what the record ends with.
    EXPECT_EQ(h.activity->tunerArray(), tuners({{"show", "Heat"}, {"episode", "1995"}, {"jacketurl", "http://images.local/heat.jpg"}}));
}

TEST(KaleidescapeFeedback, PlayStatusModes) {
    // Code 51 comes from the first field: 1 gives 2, 2 gives 1, 4 gives 4 and 6 gives 5, while 3,
    // 5 and the unlisted 9 all give 0. Code 40 is the second field plus one, so 0, 3 and -3 become
    // 1, 4 and -2. Code 38 is the fourth field, 100. In the rejected lines one bad part drops
    // everything, including the fields before it that were well formed.
    const std::vector<std::pair<const char*, Lines>> cases = {
        {"01/1/000:PLAY_STATUS:1:0:01:100:5:1:10:5:", {"51=2", "40=1", "13=5", "38=100", "10=1"}},
        {"01/1/000:PLAY_STATUS:2:0:01:100:5:1:10:5:", {"51=1", "40=1", "13=5", "38=100", "10=1"}},
        {"01/1/000:PLAY_STATUS:3:0:01:100:5:1:10:5:", {"51=0", "40=1", "13=5", "38=100", "10=1"}},
        {"01/1/000:PLAY_STATUS:4:3:01:100:5:1:10:5:", {"51=4", "40=4", "13=5", "38=100", "10=1"}},
        {"01/1/000:PLAY_STATUS:5:0:01:100:5:1:10:5:", {"51=0", "40=1", "13=5", "38=100", "10=1"}},
        {"01/1/000:PLAY_STATUS:6:-3:01:100:5:1:10:5:", {"51=5", "40=-2", "13=5", "38=100", "10=1"}},
        {"01/1/000:PLAY_STATUS:9:0:01:100:5:1:10:5:", {"51=0", "40=1", "13=5", "38=100", "10=1"}},
        {"01/1/000:PLAY_STATUS:2:0:01:100:5:1:10:5", {}},   // no final ':'
        {"01/1/000:PLAY_STATUS:2:0:01:100:x:1:10:5:", {}},  // a field that is no number
        {"01/1/000PLAY_STATUS:2:0:01:100:5:1:10:5:", {}},   // header without its ':'
    };
    for (const auto& [line, expected] : cases) {
        // A new server for each row leaves only that line's feedback in the summaries.
        ReceiverFamilyHarness h(movieServer());
        h.deliver(lines({line}));
        EXPECT_EQ(h.delegate.summaries(), expected) << line;
    }
}

TEST(KaleidescapeFeedback, OnlyTheMainDevicesSerialCountsWhenItHasOne) {
    ReceiverFamilyHarness named(movieServer({{"serial", "01234567"}}));
    // The configured serial matches with or without its leading '#', and a further field after the
    // power state is tolerated. The third line names another serial; if it counted, a second
    // "5=1@0" would follow.
    named.deliver(lines({"#01234567/1/000:DEVICE_POWER_STATE:1:1:", "01234567/1/000:DEVICE_POWER_STATE:0:", "#07654321/1/000:DEVICE_POWER_STATE:1:"}));
    EXPECT_EQ(named.delegate.summaries(), (Lines{"5=1@0", "5=0@0"}));

    // Without a serial in the record there is nothing to compare, so lines from both senders are
    // accepted.
    ReceiverFamilyHarness unnamed(movieServer());
    unnamed.deliver(lines({"#07654321/1/000:DEVICE_POWER_STATE:1:", "02/1/000:DEVICE_POWER_STATE:0:"}));
    EXPECT_EQ(unnamed.delegate.summaries(), (Lines{"5=1@0", "5=0@0"}));
}

TEST(KaleidescapeFeedback, BrowsingScreensAskForTheHighlightedMovieOnce) {
    ReceiverFamilyHarness h(movieServer());
    h.deliver(lines({"01/1/000:UI_STATE:02:00:00:0:", "01/1/000:HIGHLIGHTED_SELECTION:26-0.0-S_c4453d34:",
                     "01/1/000:HIGHLIGHTED_SELECTION:26-0.0-S_c4453d34:", "01/1/000:UI_STATE:07:00:00:0:",
                     "01/1/000:HIGHLIGHTED_SELECTION:26-0.0-S_c4453d35:"}));
    EXPECT_EQ(h.delegate.summaries(), (Lines{"502=(null)@0", "3112=(null)"}));
    // A missing title is reported as null but stored as an empty string.
    EXPECT_EQ(h.activity->tunerArray(), tuners({{"show", ""}}));
    // Five lines give four requests. Screen 02 asks for the highlighted item, and the first
    // selection asks for its content. The repeated selection asks for nothing, screen 07 asks for
    // the movie title, and the changed selection asks for content again.
    EXPECT_EQ(h.sentCommands(), (Lines{".HIGHLIGHTED STATUS", ".CONTENT STATUS param=26-0.0-S_c4453d34", ".MOVIE TITLE STATUS",
                                       ".CONTENT STATUS param=26-0.0-S_c4453d35"}));

    // A second browsing screen with the same (empty) record reports the title but no tuner update.
    h.delegate.feedback.clear();
    h.deliver(lines({"01/1/000:UI_STATE:02:00:00:0:"}));
    EXPECT_EQ(h.delegate.summaries(), (Lines{"502=(null)@0"}));
}

TEST(KaleidescapeFeedback, TitleKeepsTheRestOfTheNowPlayingRecord) {
    ReceiverFamilyHarness h(movieServer());
    h.activity->setTunerArray(tuners({{"show", "Old"}, {"episode", "1990"}}));
    // After C++ unescaping the line carries two backslashes before "Title" and a backslash with an
    // n before "Two". Decoding turns these into one backslash and a real line feed.
    h.deliver(lines({"01/1/000:TITLE_NAME:New\\\\Title\\nTwo:", "01/1/000:TITLE_NAME:New\\\\Title\\nTwo:", "01/1/000:TITLE_NAME::",
                     "01/1/000:TITLE_NAME:no colon"}));
    // The first title gives the title and a record update. The repeat gives the title alone
    // because the record did not change. The empty title and the line without its final ':' give
    // nothing.
    EXPECT_EQ(h.delegate.summaries(), (Lines{"502=New\\Title\nTwo@0", "3112=(null)", "502=New\\Title\nTwo@0"}));
    EXPECT_EQ(h.activity->tunerArray(), tuners({{"show", "New\\Title\nTwo"}, {"episode", "1990"}}));
}

TEST(KaleidescapeFeedback, ContentDetailsWithoutAnOverviewAreIgnored) {
    ReceiverFamilyHarness h(movieServer());
    // Details are dropped both before any overview has arrived and after one that announces zero
    // fields.
    h.deliver(lines({"01/1/000:CONTENT_DETAILS:1:Title:Heat:", "01/1/000:CONTENT_DETAILS_OVERVIEW:0:",
                     "01/1/000:CONTENT_DETAILS:1:Title:Heat:"}));
    EXPECT_TRUE(h.delegate.summaries().empty());
    // An overview of two fields without a title publishes what it has.
    h.deliver(lines({"01/1/000:CONTENT_DETAILS_OVERVIEW:2:", "01/1/000:CONTENT_DETAILS:1:Year:1995:",
                     "01/1/000:CONTENT_DETAILS:2:Rating:R:"}));
    EXPECT_EQ(h.delegate.summaries(), (Lines{"3112=(null)"}));
    // The record appears when the second of the two announced fields arrives. Year is stored as
    // "episode", Rating is not stored, and with no title there is no "show" key at all.
    EXPECT_EQ(h.activity->tunerArray(), tuners({{"episode", "1995"}}));
}

TEST(KaleidescapeFeedback, PlayersOfAMultiPlayerSystem) {
    ReceiverFamilyHarness h(movieServer());
    h.deliver(lines({"01/1/000:AVAILABLE_DEVICES_BY_SERIAL_NUMBER:00001234:00005678::X9:00009999:"}));
    // The empty field and "X9" are skipped, leaving one zone request for each of the three
    // eight-digit serials.
    EXPECT_EQ(h.sentCommands(), (Lines{".ZONES STATUS param=#00001234", ".ZONES STATUS param=#00005678", ".ZONES STATUS param=#00009999"}));

    h.deliver(lines({"#00001234/1/000:NUM_ZONES:1:0:", "#00005678/1/000:NUM_ZONES:0:0:", "#00009999/1/000:NUM_ZONES:1:0:",
                     "#00001234/1/000:FRIENDLY_NAME:Theater:"}));
    EXPECT_TRUE(h.delegate.summaries().empty()) << "the last player has no name yet";
    // Three zone requests plus two name requests: 00005678 reported 0 zones, so it is not asked
    // for a name and the list does not wait for one.
    EXPECT_EQ(h.sentCommands().size(), 5u);
    EXPECT_EQ(h.sentCommands()[3], ".NAME STATUS param=#00001234");
    EXPECT_EQ(h.sentCommands()[4], ".NAME STATUS param=#00009999");

    // A repeated announcement changes nothing, and the lines after it in the same delivery count.
    h.deliver(lines({"01/1/000:AVAILABLE_DEVICES_BY_SERIAL_NUMBER:00004444:", "#00009999/1/000:FRIENDLY_NAME:Den:"}));
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackKaleidescapePlayers);
    // The list is reported once, when "Den" supplies the last outstanding name. 00005678 is absent
    // because it has no zones.
    EXPECT_EQ(h.delegate.feedback[0].value, Value(Array::make({Value(Dictionary::make({{"sn", "00001234"}, {"name", "Theater"}})),
                                                               Value(Dictionary::make({{"sn", "00009999"}, {"name", "Den"}}))})));
    // The count is still five, so serial 00004444 from the repeated announcement was not asked for
    // its zones.
    EXPECT_EQ(h.sentCommands().size(), 5u);
}

TEST(KaleidescapeFeedback, Escapes) {
    // Raw literals keep the backslashes as they arrive. Decoding has to be a single pass from left
    // to right: replacing "\n" across the whole text first would put a line feed into the fourth
    // case. An unknown escape such as \d and a lone backslash at the end stay unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {R"(a\:b\/c)", "a:b/c"},
        {R"(\n\r\t)", "\n\r\t"},
        {R"(back\\n)", "back\\n"},  // an escaped backslash does not start another escape
        {R"(\d and \)", "\\d and \\"},
    };
    for (const auto& [raw, decoded] : cases) EXPECT_EQ(KaleidescapeFeedback::decodeKaleidescapeString(raw), decoded) << raw;
}
