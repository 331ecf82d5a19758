// The listings service's SOAP replies turned into records: providers, channels, grid parts,
// program and credit details, and the replies that are failures.

#include <gtest/gtest.h>

#include "listings/Rovi.h"
#include "listings/RoviParser.h"
#include "platform/RunLoop.h"
#include "support/TestFiles.h"
#include "support/URLConnectionTestSupport.h"

namespace {

Bytes roviFixture(const char* name) { return bytesFromString(readText(fixturesDirectory() / "listings" / name)); }

// Baseline and key default to nothing; the grid test passes a baseline, and the two details tests
// pass a key.
Value parseFixture(const char* name, std::uint64_t type, const Value& baseline = Value(),
                   const std::optional<RoviIDKey>& key = std::nullopt) {
    return RoviParser::parse(roviFixture(name), type, baseline, key);
}

// A record without a text under the key adds "-", so a missing value shows up in its own place and
// does not shift the rest of the list. The records must be an array, as asArray is dereferenced
// unchecked.
std::vector<std::string> texts(const Value& records, const char* key) {
    std::vector<std::string> found;
    for (const Value& record : *records.asArray()) found.push_back(record.objectForKey(key).asString().value_or("-"));
    return found;
}

// The channel list that a grid part is merged into. S1 alone has a name, which lets the test see
// that fields of the baseline are carried over.
Value gridBaseline() {
    return Value(Array::make({Value(Dictionary::make({{"id", "S1"}, {"channel", "1"}, {"chname", "One"}})),
                              Value(Dictionary::make({{"id", "S2"}, {"channel", "2"}})),
                              Value(Dictionary::make({{"id", "S3"}, {"channel", "3"}}))}));
}

}  // namespace

TEST(RoviParserTest, ProvidersOfTheKnownKindsInDocumentOrder) {
    const Value providers = parseFixture("providers.xml", Rovi::RequestProviders);
    ASSERT_TRUE(providers.isArray());
    // This order is neither alphabetical nor by byte value, since "Antenna" would come first in
    // both; a sort slipped into the parser would show here.
    EXPECT_EQ(texts(providers, "Name"), (std::vector<std::string>{"comcast Bay Area", "DirecTV", "Antenna"}));
    const Value first = providers.objectAtIndex(0);
    EXPECT_EQ(first.objectForKey("City"), Value("San Francisco"));  // blanks and tabs trimmed
    EXPECT_EQ(first.objectForKey("MSOID"), Value("7"));
    // The parsed list is handed out immutable, so code that wants to edit it needs a copy of its
    // own.
    EXPECT_FALSE(providers.isMutable());
}

TEST(RoviParserTest, ChannelNumbersAttributesAndSourceAttributes) {
    const Value channels = parseFixture("channels.xml", Rovi::RequestChannels);
    // 2, 4, then a second 4 that carries a virtual number, 3, and two 9s of which the later stays.
    EXPECT_EQ(texts(channels, "Channel"), (std::vector<std::string>{"2", "4", "704", "3", "9"}));
    // Read side by side with the numbers above: the source of each channel must stay with its
    // number, and S9b belongs to the later of the two nines.
    EXPECT_EQ(texts(channels, "SourceId"), (std::vector<std::string>{"S2", "S4", "S704", "S3", "S9b"}));
    const Value first = channels.objectAtIndex(0);
    EXPECT_EQ(first.objectForKey("ImageUrl"), Value("http://images.example/ktvu.png"));
    EXPECT_EQ(first.objectForKey("FullName"), Value("KTVU Fox 2"));
    // The blanks around the value are kept here, unlike those around a provider's City.
    EXPECT_EQ(first.objectForKey("SourceAttributeTypes"), Value(Array::make({" HD "})));
}

TEST(RoviParserTest, GridPartFollowsTheBaseline) {
    // The baseline decides which channels the part has and in what order; the reply adds the
    // airings.
    const Value part = parseFixture("grid.xml", Rovi::RequestGuideGridPart, gridBaseline());
    ASSERT_EQ(part.count(), 3u);
    EXPECT_EQ(texts(part, "id"), (std::vector<std::string>{"S1", "S2", "S3"}));
    const Value one = part.objectAtIndex(0);
    EXPECT_EQ(one.objectForKey("chname"), Value("One"));
    const Value airings = one.objectForKey("airings");
    ASSERT_EQ(airings.count(), 3u);
    EXPECT_EQ(airings.objectAtIndex(0).objectForKey("Title"), Value("Late News"));
    // The time is stored as a date, not as the text of the reply.
    EXPECT_EQ(airings.objectAtIndex(0).objectForKey("AiringTime"), Value(*Rovi::convertRFC3339Time("2014-03-05T09:00:00Z", true)));
    EXPECT_EQ(airings.objectAtIndex(1).objectForKey("TVRating"), Value("TV-G"));
    // A time that is no RFC 3339 text leaves the airing without one.
    EXPECT_FALSE(airings.objectAtIndex(2).objectForKey("AiringTime"));
    // An unreadable time costs the airing that one field; the airing itself and its other fields
    // stay in the list.
    EXPECT_EQ(airings.objectAtIndex(2).objectForKey("ProgramId"), Value("P3"));
    EXPECT_EQ(part.objectAtIndex(1).objectForKey("airings").count(), 0u);
    EXPECT_FALSE(part.objectAtIndex(2).objectForKey("airings"));  // no grid channel named it
}

TEST(RoviParserTest, ProgramDetails) {
    // The key is not used up by the request alone: its ID and verbose flag are written into the
    // record, as programID and verbose here and as creditID for credit details.
    const Value details = parseFixture("program_details.xml", Rovi::RequestProgramDetails, Value(), RoviIDKey::make("P7", true));
    ASSERT_TRUE(details.isDictionary());
    EXPECT_EQ(details.objectForKey("programID"), Value("P7"));
    EXPECT_EQ(details.objectForKey("verbose"), Value(true));
    EXPECT_TRUE(details.objectForKey("lastParsed").isDate());
    EXPECT_EQ(details.objectForKey("CopyText"), Value("A harbour town keeps its secrets."));
    EXPECT_EQ(details.objectForKey("OriginalAirDate"), Value(*Rovi::convertRFC3339Time("2005-01-09T20:00:00Z", true)));
    EXPECT_FALSE(details.objectForKey("Unlisted"));
    // The season count becomes a number, while the values under Page stay texts. Code that reads
    // these records has to expect both.
    EXPECT_EQ(details.objectForKey("ShowSeasons"), Value(3));
    EXPECT_EQ(details.objectForKey("Page"), Value(Dictionary::make({{"PageSize", "16"}, {"StartIndex", "0"}, {"TotalRows", "1"}})));

    const Value credits = details.objectForKey("ProgramCredit");
    ASSERT_EQ(credits.count(), 2u);
    EXPECT_EQ(credits.objectAtIndex(0).objectForKey("Id"), Value("C1"));
    // A credit without a name is kept, and the key is left out of its record.
    EXPECT_FALSE(credits.objectAtIndex(0).objectForKey("Name"));
    // This flag is the text "true" or "false", not a boolean like verbose above, so test it by
    // comparing texts.
    EXPECT_EQ(credits.objectAtIndex(0).objectForKey("IsTovrinCastMember"), Value("true"));
    // The image base the service put twice in front of an absolute address is taken off.
    EXPECT_EQ(credits.objectAtIndex(0).objectForKey("ImageUrl"), Value("http://images.example/ann.jpg"));
    EXPECT_EQ(credits.objectAtIndex(1).objectForKey("IsTovrinCastMember"), Value("false"));

    const Value airing = details.objectForKey("ListingsAiring").objectAtIndex(0);
    EXPECT_EQ(airing.objectForKey("AiringTime"), Value(*Rovi::convertRFC3339Time("2014-03-05T07:00:00Z", true)));
    EXPECT_EQ(airing.objectForKey("Channel"), Value("4"));
}

TEST(RoviParserTest, CreditDetails) {
    // A day without a time is turned into a date in the local zone, so the zone has to be set
    // before the parse. On 4 July 1990 New York was at -04:00, which makes its midnight 04:00 UTC.
    setenv("TZ", "America/New_York", 1);
    tzset();
    const Value details = parseFixture("credit_details.xml", Rovi::RequestCreditDetails, Value(), RoviIDKey::make("C1", false));
    // The zone is cleared right after the parse and ahead of the ASSERT below, which would
    // otherwise leave the test with New York still set for those that follow.
    unsetenv("TZ");
    tzset();
    ASSERT_TRUE(details.isDictionary());
    EXPECT_EQ(details.objectForKey("creditID"), Value("C1"));
    EXPECT_EQ(details.objectForKey("verbose"), Value(false));
    EXPECT_FALSE(details.objectForKey("DateOfBirth"));
    // Local midnight of the day.
    EXPECT_EQ(details.objectForKey("DateOfDeath"), Value(*Rovi::convertRFC3339Time("1990-07-04T04:00:00Z", true)));
    // Year and winner flag stay texts, as they stand in the reply.
    EXPECT_EQ(details.objectForKey("Awards"), Value(Array::make({Value(Dictionary::make({{"Title", "Best Judge"}, {"Year", "2010"}, {"IsWinner", "true"}}))})));
    const Value credit = details.objectForKey("Credits").objectAtIndex(0);
    EXPECT_EQ(credit.objectForKey("Id"), Value("P7"));
    EXPECT_EQ(credit.objectForKey("Title"), Value("Harbour Lights"));
    EXPECT_TRUE(credit.objectForKey("FirstAirDate").isDate());
    EXPECT_FALSE(credit.objectForKey("LastAirDate"));
    // The other names form a plain list of texts, where awards, credits and relatives are lists of
    // dictionaries.
    EXPECT_EQ(details.objectForKey("AKAs"), Value(Array::make({"Exemplar", "Annie E"})));
    EXPECT_EQ(details.objectForKey("Relatives").objectAtIndex(0).objectForKey("Relationship"), Value("Brother"));
}

TEST(RoviParserTest, FailuresGiveNothing) {
    // A failure gives a null Value, which tests as false. An empty list is a different answer: the
    // request worked and found nothing.
    EXPECT_FALSE(parseFixture("error.xml", Rovi::RequestProviders));
    // A SOAP fault names no "Error" element, and is no empty list of providers either.
    EXPECT_FALSE(parseFixture("fault.xml", Rovi::RequestProviders));
    // The elements are left open, so this is not well-formed XML; what was read before the end is
    // not handed out as a partial result.
    EXPECT_FALSE(RoviParser::parse(bytesFromString("<Services><Service>"), Rovi::RequestProviders, Value(), std::nullopt));
    // This document is well-formed but declares an entity of its own, and the parser gives nothing
    // for it.
    EXPECT_FALSE(RoviParser::parse(bytesFromString("<!DOCTYPE x [<!ENTITY a \"aaaa\">]><x>&a;</x>"), Rovi::RequestProviders, Value(),
                                   std::nullopt));
    // The same reply parses as providers in the first test. The request type picks what is looked
    // for, and this type yields no result.
    EXPECT_FALSE(parseFixture("providers.xml", Rovi::RequestSearch));
    std::atomic<bool> cancelled{true};
    // The flag is already set when the parse begins. It is passed by address, so it must outlive
    // the parse, and it is atomic so that another thread can set it meanwhile.
    EXPECT_FALSE(RoviParser::parse(roviFixture("providers.xml"), Rovi::RequestProviders, Value(), std::nullopt, &cancelled));
}

TEST(RoviParserTest, CastCreditTypesAndImagePrefix) {
    for (const char* cast : {"Actor", "Judge", "Judge Panel", "Cast member (uncredited)", "Subject (person only)", "Person"}) {
        EXPECT_TRUE(RoviParser::isCastCreditType(cast)) << cast;
    }
    // The match is on the whole text and its case: "actor" differs in case, "Actors" has a letter
    // too many, and "A Judge" merely contains a type that counts.
    for (const char* other : {"actor", "Director", "Actors", "", "A Judge"}) EXPECT_FALSE(RoviParser::isCastCreditType(other)) << other;
    // The prefix goes when a second absolute address follows it directly. In front of an ordinary
    // path, as in the next check, it is part of the address and stays.
    EXPECT_EQ(RoviParser::withoutDoubledImagePrefix("http://cps-static.rovicorp.comhttps://x/y.jpg"), "https://x/y.jpg");
    EXPECT_EQ(RoviParser::withoutDoubledImagePrefix("http://cps-static.rovicorp.com/y.jpg"), "http://cps-static.rovicorp.com/y.jpg");
}

TEST(RoviParserTest, ResultArrivesOnTheRunLoopUnlessReset) {
    // The optional tells a callback that has not run from one that delivered a null Value.
    std::optional<Value> delivered;
    auto parser = RoviParser::make(roviFixture("providers.xml"), Rovi::RequestProviders, Value(), std::nullopt, std::nullopt,
                                   RunLoop::main(), [&](const Value& result) { delivered = result; });
    parser->startParserThread();
    ASSERT_TRUE(waitFor([&] { return delivered.has_value(); }, 10));
    EXPECT_EQ(delivered->count(), 3u);

    // Reset before the hand-over: the finished parse is never delivered.
    std::optional<Value> late;
    auto second = RoviParser::make(roviFixture("providers.xml"), Rovi::RequestProviders, Value(), std::nullopt, std::nullopt,
                                   RunLoop::main(), [&](const Value& result) { late = result; });
    second->startParserThread();
    // Both calls are made on this thread without turning the main run loop in between. Even if the
    // parser thread has finished by now, its result can still be waiting for the loop, and reset
    // has to stop it there.
    second->reset();
    // Turns the loop for a while, so that a result still queued would reach the callback before
    // the check.
    RunLoop::main().runForInterval(0.3);
    EXPECT_FALSE(late.has_value());
}
