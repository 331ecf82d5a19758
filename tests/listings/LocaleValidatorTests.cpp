// Postal codes and locales: the country tables and the postal-code checks of each kind.

#include <gtest/gtest.h>

#include "listings/LocaleValidator.h"

namespace {

// Builds the validator that most checks here go through, turning a null country into an absent
// one, since a std::string cannot be made from a null pointer. Language comes first in the
// arguments, while the case tables list the country first. The tables feed each text to a
// validator made for its row, and the remaining tests ask the static country and language lists
// directly. The result may be null, so a test must check it before use wherever creation itself is
// in question.
std::shared_ptr<const LocaleValidator> validatorFor(const char* language, const char* country) {
    return LocaleValidator::make(language, country ? std::optional<std::string>(country) : std::nullopt);
}

}  // namespace

TEST(LocaleValidatorTest, CreationNeedsALanguageTheCountryLists) {
    // Three ways to get null: a language the country does not list, an unknown country, and an
    // unknown language with a known country.
    EXPECT_EQ(validatorFor("fr", "US"), nullptr);
    EXPECT_EQ(validatorFor("en", "ZZ"), nullptr);
    EXPECT_EQ(validatorFor("xx", "US"), nullptr);
    ASSERT_NE(validatorFor("fr", "CA"), nullptr);
    EXPECT_EQ(validatorFor("fr", "CA")->postalCodeType(), LocaleValidator::PostalCodeCanada);

    // Without a country any language gives a validator of type 0.
    const auto none = validatorFor("xx", nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->postalCodeType(), 0u);
    EXPECT_EQ(none->postalCodeFormat(), std::nullopt);
    EXPECT_EQ(none->postalCodeExample(), std::nullopt);
    EXPECT_TRUE(none->isRoviPostalCodeRequired());
    // Type 0 accepts no text, not even the empty one, whereas for the US the empty text counts as
    // a possible beginning.
    EXPECT_FALSE(none->isPartialPostalCode(""));
    EXPECT_FALSE(none->isCompletePostalCode("12345"));
}

// One text with both expected answers. Partial means the text can still grow into a code, so a
// complete code is partial too, and no row has complete without partial.
struct PostalCodeCase {
    const char* country;
    const char* language;
    const char* text;
    bool partial;
    bool complete;
};

TEST(LocaleValidatorTest, PartialAndCompleteChecksOfEveryKind) {
    // For the US "1234" lacks one digit and is partial, "12345" is both, and "123456" is too long
    // for either. The blank belongs to the Canadian form, so "K1A0B1" fails both checks while
    // "K1A" is a valid beginning. Spain has no check that accepts even five digits.
    const PostalCodeCase cases[] = {
        {"US", "en", "12345", true, true},     {"US", "en", "1234", true, false},      {"US", "en", "123456", false, false},
        {"US", "en", "12a", false, false},     {"US", "en", "", true, false},          {"AT", "de", "1010", true, true},
        {"AT", "de", "10100", false, false},   {"CA", "en", "K1A 0B1", true, true},    {"CA", "en", "K1A0B1", false, false},
        {"CA", "en", "D1A 0B1", false, false}, {"CA", "en", "k1a 0b1", false, false},  {"CA", "en", "K1A", true, false},
        {"GB", "en", "SW1A 1AA", true, true},  {"GB", "en", "M1 1AA", true, true},     {"GB", "en", "CR2 6XH", true, true},
        {"GB", "en", "DN55 1PT", true, true},  {"GB", "en", "W1A 0AX", true, true},    {"GB", "en", "M1", true, false},
        {"GB", "en", "M1 1A", true, false},    {"GB", "en", "M1 1CA", false, false},   {"GB", "en", "M1  1AA", false, false},
        {"GB", "en", "m1 1aa", false, false},  {"GB", "en", "M1 1AAA", false, false},  {"GB", "en", "SW1A1", false, false},
        {"GB", "en", "1M 1AA", false, false},  {"PL", "pl", "00-950", true, true},     {"PL", "pl", "00950", false, false},
        {"PL", "pl", "00-", true, false},      {"ES", "es", "28001", false, false},
        // Letters outside A-Z are no postcode letters, not even upper-case ones.
        {"GB", "en", "\xC3\x89" "1 1AA", false, false},  // É1 1AA
        {"GB", "en", "M\xC3\x89" "1 1AA", false, false},  // MÉ1 1AA: the escape ends before the 1
        {"GB", "en", "M1 1\xC3\x89", false, false},       // M1 1É
    };
    for (const PostalCodeCase& c : cases) {
        const auto validator = validatorFor(c.language, c.country);
        ASSERT_NE(validator, nullptr) << c.country;
        EXPECT_EQ(validator->isPartialPostalCode(c.text), c.partial) << c.country << " " << c.text;
        EXPECT_EQ(validator->isCompletePostalCode(c.text), c.complete) << c.country << " " << c.text;
    }
    // Starts as true so that the false expected below proves the call wrote its output. "SW1A" is
    // only the first half of a code: partial, not complete.
    bool complete = true;
    EXPECT_TRUE(LocaleValidator::isPartialUnitedKingdomPostalCode("SW1A", &complete));
    EXPECT_FALSE(complete);
}

TEST(LocaleValidatorTest, NormalisesWhatTheUserTyped) {
    // Blanks and hyphens are dropped and the country's own separator is put back: "cr2-6xh"
    // becomes "CR2 6XH", and "00950" becomes "00-950". A beginning such as "m" is only
    // upper-cased, and absent text gives an empty string.
    const struct {
        const char* country;
        const char* language;
        std::optional<std::string> text;
        const char* normalised;
    } cases[] = {
        {"CA", "en", "k1a0b1", "K1A 0B1"},  {"GB", "en", "m1 1aa", "M1 1AA"},  {"GB", "en", "sw1a1aa", "SW1A 1AA"},
        {"GB", "en", "cr2-6xh", "CR2 6XH"}, {"GB", "en", "m", "M"},           {"PL", "pl", "00950", "00-950"},
        {"US", "en", " 123 45", "12345"},   {"US", "en", std::nullopt, ""},   {"ES", "es", "ab-c", "AB-C"},
        // Nothing fits: the input upper-cased, its blanks and hyphens where they were.
        {"US", "en", "ab-c", "AB-C"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validatorFor(c.language, c.country)->getNormalizedFormat(c.text), c.normalised) << c.country << " " << c.text.value_or("-");
    }
}

TEST(LocaleValidatorTest, ServiceFormOfThePostalCode) {
    // For GB the service form is the part before the blank. For the US it is the whole code, and
    // an incomplete one has no service form.
    EXPECT_EQ(validatorFor("en", "GB")->getRoviPostalCode("SW1A 1AA"), "SW1A");
    EXPECT_EQ(validatorFor("en", "US")->getRoviPostalCode("12345"), "12345");
    EXPECT_EQ(validatorFor("en", "US")->getRoviPostalCode("1234"), std::nullopt);
    EXPECT_EQ(validatorFor("es", "ES")->getRoviPostalCode("28001"), std::nullopt);
    // Spain never yields a service form, so it must also report that none is required. A validator
    // without a country reports the opposite.
    EXPECT_FALSE(validatorFor("es", "ES")->isRoviPostalCodeRequired());
    EXPECT_EQ(validatorFor("es", "ES")->postalCodeFormat(), "N/A");

    EXPECT_EQ(LocaleValidator::getCountryCodeFromLegacyPostalCode("12345"), "US");
    // The function is static, so calling it on a German validator changes nothing: five digits
    // still mean US.
    EXPECT_EQ(validatorFor("de", "DE")->getCountryCodeFromLegacyPostalCode("12345"), "US");
    EXPECT_EQ(LocaleValidator::getCountryCodeFromLegacyPostalCode("K1A 0B1"), "CA");
    EXPECT_EQ(LocaleValidator::getCountryCodeFromLegacyPostalCode("SW1A 1AA"), "GB");
    // Only a complete code names a country, so four digits give nothing even though Austrian codes
    // have that length.
    EXPECT_EQ(LocaleValidator::getCountryCodeFromLegacyPostalCode("1234"), std::nullopt);
}

TEST(LocaleValidatorTest, CountryAndLanguageTables) {
    const std::vector<std::string>& codes = LocaleValidator::availableCountryCodes();
    ASSERT_EQ(codes.size(), 34u);
    // The order of the list is part of the contract: these three stand at the front.
    EXPECT_EQ((std::vector<std::string>(codes.begin(), codes.begin() + 3)), (std::vector<std::string>{"US", "CA", "GB"}));
    const std::vector<std::string>& names = LocaleValidator::availableCountryNames();
    const auto guatemala = std::find(names.begin(), names.end(), "Guatemala");
    ASSERT_NE(guatemala, names.end());
    // Germany follows Guatemala, so the names are not in plain alphabetical order, and sorting the
    // table would break this.
    EXPECT_EQ(*(guatemala + 1), "Germany");
    EXPECT_EQ(LocaleValidator::supportedLanguages().count(), 14u);

    EXPECT_EQ(LocaleValidator::availableLanguageNamesForCountryCode("BE"), Array::make({"Dutch", "Flemish", "French"}));
    // An unknown country gives an empty array from the names call, while the codes call two lines
    // down gives no value at all for an empty code. Callers have to handle both.
    EXPECT_EQ(LocaleValidator::availableLanguageNamesForCountryCode("ZZ"), Array::make());
    EXPECT_EQ(LocaleValidator::availableLanguageCodesForCountryName("Ireland"), Array::make({"ga", "en"}));
    EXPECT_EQ(LocaleValidator::availableLanguageCodesForCountryCode(""), std::nullopt);
    EXPECT_EQ(LocaleValidator::countryCodeFromName("Germany"), "DE");
    // Lookups are exact in case, for names here and for language codes below.
    EXPECT_EQ(LocaleValidator::countryCodeFromName("germany"), std::nullopt);
    EXPECT_EQ(LocaleValidator::languageCodeFromName("Flemish"), "fl");
    EXPECT_EQ(LocaleValidator::countryNameFromCode("SV"), "El Salvador");
    EXPECT_EQ(LocaleValidator::countryNameFromCode(""), std::nullopt);
    EXPECT_TRUE(LocaleValidator::isValidCountryName("Costa Rica"));
    EXPECT_FALSE(LocaleValidator::isValidLanguageCode("EN"));

    // Reads the table's entries by key instead of going through a validator, so the stored numbers
    // themselves are fixed by these checks.
    const Value ireland = LocaleValidator::supportedLocales().objectForKey("IE");
    EXPECT_EQ(ireland.objectForKey("postalCodeType"), Value(999));
    EXPECT_EQ(ireland.objectForKey("accessType"), Value(1));
    EXPECT_EQ(LocaleValidator::supportedLocales().objectForKey("NO").objectForKey("accessType"), Value(0));
}
