// The listings client's work keys, its local-time date texts (across daylight-saving changes) and
// RFC 3339 times.

#include <cstdlib>
#include <ctime>
#include <unordered_map>

#include <gtest/gtest.h>

#include "listings/Rovi.h"
#include "platform/PropertyListSerialization.h"

namespace {

// TZ for the test's lifetime.
class RoviScopedTimeZone {
public:
    explicit RoviScopedTimeZone(const char* zone) {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer hold that text once the variable changes.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        // The C library keeps the zone it has already read, so tzset is needed after each change
        // of TZ, here and in the destructor.
        tzset();
    }
    ~RoviScopedTimeZone() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Empty means TZ was not set at all. That differs from a TZ set to an empty text, so the
    // destructor unsets the variable in the first case and writes the text back in the second.
    std::optional<std::string> old_;
};

// Dereferences the result without a check, so pass it a valid time text.
Date utc(const char* text) { return *Rovi::convertRFC3339Time(text, true); }

}  // namespace

TEST(RoviKeysTest, IdentifierKeys) {
    EXPECT_FALSE(RoviIDKey::make("", false));
    EXPECT_FALSE(RoviIDKey::make(std::nullopt, true));
    const RoviIDKey plain = *RoviIDKey::make("123", false);
    const RoviIDKey verbose = *RoviIDKey::make("123", true);
    EXPECT_NE(plain, verbose);
    // The verbose flag counts for equality but not for the hash. Unequal keys may share a hash;
    // equal keys must not differ in theirs.
    EXPECT_EQ(plain.hash(), verbose.hash());
    EXPECT_EQ(RoviIDKey::fromCodedForm(verbose.codedForm()), verbose);
    EXPECT_NE(plain.description().find("roviID: 123, verbose: no>"), std::string::npos);
}

TEST(RoviKeysTest, GridKeysCompareByEveryFieldAndSurviveTheirCodedForm) {
    const RoviGridKey january12("20442", 2014, 1, 12, 3);
    const RoviGridKey november2("20442", 2014, 11, 2, 3);
    // The parts are joined without padding or separators: 20442, 2014, 1, 12, 3 and 20442, 2014,
    // 11, 2, 3 both give 20442201411 followed by 23. The joined text therefore cannot tell two
    // keys apart, and equality has to compare the fields.
    EXPECT_EQ(january12.cat(), "20442201411" "23");
    EXPECT_EQ(january12.cat(), november2.cat());
    EXPECT_EQ(january12.hash(), november2.hash());
    EXPECT_NE(january12, november2);
    EXPECT_NE(january12.description().find("serviceID: 20442, date: 2014-01-12, dayPart: 3>"), std::string::npos);

    // Through the parts cache's file form: the decoded key finds the entry.
    const Value decoded = PropertyListSerialization::propertyListWithData(
        *PropertyListSerialization::dataWithPropertyList(Value(january12.codedForm()), PropertyListFormat::Binary));
    const std::optional<RoviGridKey> back = RoviGridKey::fromCodedForm(*decoded.asDictionary());
    ASSERT_TRUE(back);
    std::unordered_map<RoviGridKey, int, RoviGridKeyHash> parts{{january12, 1}};
    EXPECT_EQ(parts.count(*back), 1u);
    // Both keys have the same hash, so this lookup meets the January entry and must reject it by
    // equality.
    EXPECT_EQ(parts.count(november2), 0u);
    EXPECT_FALSE(RoviGridKey::fromCodedForm(Dictionary::make({{"serviceID", "1"}, {"year", 2014}})));
}

TEST(RoviDatesTest, StartTextsCarryTheOffsetOfTheirOwnDate) {
    auto rovi = Rovi::make();
    {
        // One Rovi object serves the three zones in turn, so the offset has to follow the zone in
        // force at the call. The braces end one zone before the next begins.
        RoviScopedTimeZone zone("Europe/London");
        // Winter time, then summer time: the offset is that of the date named.
        EXPECT_EQ(rovi->startDateFromYear(2014, 3, 5, 2, true), "2014-03-05T08:00:00+00:00");
        // Part 1 starts at 04:00 local time. London's clocks went forward at 01:00 UTC that day,
        // so the offset is already +01:00 and the instant is 03:00 UTC, as checked below.
        EXPECT_EQ(rovi->startDateFromYear(2014, 3, 30, 1, true), "2014-03-30T04:00:00+01:00");
        EXPECT_EQ(rovi->startDateFromYear(2014, 3, 30, 1, false), "20140330040000+0100");
        EXPECT_EQ(rovi->startDateFromYear(2014, 10, 26, 9, 5, 7, true), "2014-10-26T09:05:07+00:00");
        EXPECT_EQ(*rovi->dateFromYear(2014, 3, 30, 1), utc("2014-03-30T03:00:00Z"));
        EXPECT_EQ(*rovi->dateFromYear(2014, 3, 30, 7), utc("2014-03-30T00:00:00Z"));  // any other part is part 0
        // April has 30 days. The date is refused, not carried over to 1 May.
        EXPECT_FALSE(rovi->dateFromYear(2014, 4, 31, 0));
    }
    {
        RoviScopedTimeZone zone("America/New_York");
        EXPECT_EQ(rovi->startDateFromYear(2014, 3, 8, 5, true), "2014-03-08T20:00:00-05:00");
        EXPECT_EQ(rovi->startDateFromYear(2014, 3, 9, 1, true), "2014-03-09T04:00:00-04:00");
        // The four-hour parts of the change day are 4 hours apart except the one holding the jump.
        const double part0 = rovi->dateFromYear(2014, 3, 9, 0)->timeIntervalSince1970();
        // Midnight is still at -05:00, which is 05:00 UTC, while 04:00 is at -04:00, which is
        // 08:00 UTC. The difference is three hours, not four.
        const double part1 = rovi->dateFromYear(2014, 3, 9, 1)->timeIntervalSince1970();
        EXPECT_EQ(part1 - part0, 3 * 3600);
    }
    {
        RoviScopedTimeZone zone("America/St_Johns");
        EXPECT_EQ(rovi->startDateFromYear(2014, 1, 5, 2, true), "2014-01-05T08:00:00-03:30");
        EXPECT_EQ(rovi->startDateFromYear(2014, 1, 5, 2, false), "20140105080000-0330");
    }
}

TEST(RoviDatesTest, CurrentDayPartFollowsTheLocalHour) {
    RoviScopedTimeZone zone("America/New_York");
    auto rovi = Rovi::make();
    Date now = utc("2014-07-01T23:59:00Z");  // 19:59 local
    // The lambda holds a reference to now, so assigning to now below moves the clock without
    // setting it again.
    rovi->setClock([&] { return now; });
    EXPECT_EQ(rovi->dateFromCurrentDayPart(), utc("2014-07-01T20:00:00Z"));  // part 4: 16:00 local
    now = utc("2014-07-02T00:00:00Z");  // 20:00 local
    EXPECT_EQ(rovi->dateFromCurrentDayPart(), utc("2014-07-02T00:00:00Z"));  // part 5
}

TEST(RoviDatesTest, RFC3339Times) {
    RoviScopedTimeZone zone("Europe/London");
    const std::optional<Date> z = Rovi::convertRFC3339Time("2014-03-05T08:00:00Z", true);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->timeIntervalSince1970(), 1394006400);
    EXPECT_EQ(Rovi::convertRFC3339Time("2014-03-05T08:00:00", true), z);
    EXPECT_EQ(Rovi::convertRFC3339Time("2014-03-05T08:00:00", false), z);
    // A zone ahead of UTC reaches 08:00 earlier, so the offset is subtracted: 07:00 UTC. The
    // lower-case t is accepted as well.
    EXPECT_EQ(Rovi::convertRFC3339Time("2014-03-05t08:00:00+01:00", false)->timeIntervalSince1970(), 1394006400 - 3600);
    // Behind UTC the offset is added: 3.5 hours are 12600 seconds, giving 11:30 UTC.
    EXPECT_EQ(Rovi::convertRFC3339Time("2014-03-05T08:00:00-03:30", true)->timeIntervalSince1970(), 1394006400 + 12600);
    // Refused in turn: fractions of a second, a day the month does not have, a space in place of
    // the T, an empty text, plain words, and an offset without minutes.
    for (const char* refused : {"2014-03-05T08:00:00.000Z", "2014-02-30T08:00:00Z", "2014-03-05 08:00:00Z", "", "tomorrow",
                                "2014-03-05T08:00:00+01"}) {
        EXPECT_FALSE(Rovi::convertRFC3339Time(refused, true)) << refused;
    }
}
