/*
 * Answers which countries, languages and postal code formats are supported, and checks or tidies
 * postal codes as they are typed. Two fixed tables feed the lookups and the cached dictionaries. A
 * validator made for a country takes its postal code type from the table, and that type selects
 * the format's partial and complete checks. getNormalizedFormat brings loose input into the
 * spelling these checks accept, so it belongs before isCompletePostalCode or getRoviPostalCode.
 */
#include "listings/LocaleValidator.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace {

// One row of the country table. The name is also a lookup key for countryCodeFromName, so names
// must be unique; accessType is only passed on through supportedLocales.
struct LocaleValidatorCountry {
    const char* code;
    const char* name;
    std::vector<const char*> languages;
    std::uint32_t postalCodeType;
    std::int64_t accessType;
};

// Row order is visible to callers, as the lists of country codes and names follow it. Every
// language used in a row also needs an entry in localeValidatorLanguages, or make() refuses that
// language for the country.
const std::vector<LocaleValidatorCountry>& localeValidatorCountries() {
    static const std::vector<LocaleValidatorCountry> countries = {
        {"US", "United States", {"en"}, 1, 0},          {"CA", "Canada", {"en", "fr"}, 2, 0},
        {"GB", "United Kingdom", {"en"}, 3, 0},         {"AR", "Argentina", {"es"}, 999, 1},
        {"AT", "Austria", {"de"}, 4, 0},                {"BE", "Belgium", {"nl", "fl", "fr"}, 4, 0},
        {"BO", "Bolivia", {"es"}, 999, 1},              {"CL", "Chile", {"es"}, 999, 1},
        {"CO", "Colombia", {"es"}, 999, 1},             {"CR", "Costa Rica", {"es"}, 999, 1},
        {"DK", "Denmark", {"da"}, 4, 0},                {"DO", "Dominican Republic", {"es"}, 999, 1},
        {"EC", "Ecuador", {"es"}, 999, 1},              {"SV", "El Salvador", {"es"}, 999, 1},
        {"FI", "Finland", {"fi"}, 1, 0},                {"FR", "France", {"fr"}, 1, 0},
        {"GT", "Guatemala", {"es"}, 999, 1},            {"DE", "Germany", {"de"}, 1, 0},
        {"HN", "Honduras", {"es"}, 999, 1},             {"IE", "Ireland", {"ga", "en"}, 999, 1},
        {"IT", "Italy", {"it"}, 1, 0},                  {"LU", "Luxembourg", {"fr", "de"}, 4, 0},
        {"MX", "Mexico", {"es"}, 999, 1},               {"NL", "Netherlands", {"nl"}, 4, 0},
        {"NI", "Nicaragua", {"es"}, 999, 1},            {"NO", "Norway", {"no"}, 999, 0},
        {"PA", "Panama", {"es"}, 999, 1},               {"PE", "Peru", {"es"}, 999, 1},
        {"PL", "Poland", {"pl"}, 5, 0},                 {"PT", "Portugal", {"pt"}, 999, 0},
        {"ES", "Spain", {"es"}, 999, 0},                {"SE", "Sweden", {"sv"}, 999, 0},
        {"CH", "Switzerland", {"fr", "de", "it"}, 999, 0}, {"VE", "Venezuela", {"es"}, 999, 1},
    };
    return countries;
}

// Serves both directions, code to name and name to code, so both columns must stay free of
// repeats.
const std::vector<std::pair<const char*, const char*>>& localeValidatorLanguages() {
    static const std::vector<std::pair<const char*, const char*>> languages = {
        {"en", "English"}, {"fr", "French"},    {"de", "German"},    {"da", "Danish"},     {"nl", "Dutch"},
        {"fi", "Finnish"}, {"fl", "Flemish"},   {"ga", "Irish"},     {"it", "Italian"},    {"no", "Norwegian"},
        {"pl", "Polish"},  {"pt", "Portuguese"}, {"es", "Spanish"}, {"sv", "Swedish"},
    };
    return languages;
}

bool isPostalDigit(char c) { return c >= '0' && c <= '9'; }
// Leaves out D, F, I, O, Q and U. Like the other letter tests it takes capitals only, so
// lower-case input must be normalised first.
bool isCanadaLetter(char c) { return c != '\0' && std::string_view("ABCEGHJKLMNPRSTVWXYZ").find(c) != std::string_view::npos; }
bool isUKOutwardLetter(char c) { return c >= 'A' && c <= 'Z'; }
// Leaves out C, I, K, M, O and V, whereas the outward part accepts any capital.
bool isUKInwardLetter(char c) { return c != '\0' && std::string_view("ABDEFGHJLNPQRSTUWXYZ").find(c) != std::string_view::npos; }

// Accepts any beginning of a code, the empty text included. For length 5, "012" passes as
// incomplete, "01234" as complete, and "012345" fails. complete may be null and is written only on
// success.
bool digitsOnly(std::string_view text, std::size_t length, bool* complete) {
    if (text.size() > length || !std::all_of(text.begin(), text.end(), isPostalDigit)) return false;
    if (complete) *complete = text.size() == length;
    return true;
}

// The root locale keeps the result independent of the user's language; under Turkish rules "i"
// would become a dotted capital that the letter tests reject.
std::string uppercased(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Working byte by byte is fine for UTF-8, since the bytes of space and hyphen never occur inside a
// multi-byte character.
std::string withoutSpacesAndHyphens(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != ' ' && c != '-') out.push_back(c);
    }
    return out;
}

// at must not exceed the text's length; callers check the size first.
std::string inserting(std::string text, std::size_t at, char c) {
    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
    return text;
}

// The match is exact and case-sensitive, so "us" finds nothing. The pointer refers to the static
// table and stays valid for the life of the program.
const LocaleValidatorCountry* countryWithCode(std::string_view code) {
    for (const LocaleValidatorCountry& country : localeValidatorCountries()) {
        if (code == country.code) return &country;
    }
    return nullptr;
}

}  // namespace

// Without a country any language is accepted unchecked, and the validator has no postal code type.
// With one, the language must be listed for it: "fr" works with "CA" but gives null with "US". The
// language is only checked here; the constructor receives just the country.
std::shared_ptr<const LocaleValidator> LocaleValidator::make(std::string_view languageCode,
                                                             const std::optional<std::string>& countryCode) {
    if (!countryCode) return std::shared_ptr<const LocaleValidator>(new LocaleValidator(std::nullopt));
    const LocaleValidatorCountry* country = countryWithCode(*countryCode);
    if (!country || !isValidLanguageCode(languageCode)) return nullptr;
    if (std::none_of(country->languages.begin(), country->languages.end(),
                     [&](const char* language) { return languageCode == language; })) {
        return nullptr;
    }
    return std::shared_ptr<const LocaleValidator>(new LocaleValidator(countryCode));
}

// Looks the type up anew on each call, and the methods below all branch on it.
std::uint32_t LocaleValidator::postalCodeType() const {
    if (!countryCode_) return PostalCodeNone;
    const LocaleValidatorCountry* country = countryWithCode(*countryCode_);
    return country ? country->postalCodeType : PostalCodeNone;
}

// In these patterns # stands for a digit and A for a letter, with alternatives separated by
// commas. A country that uses no postal codes gives "N/A", while a validator without a country
// gives nothing.
std::optional<std::string> LocaleValidator::postalCodeFormat() const {
    switch (postalCodeType()) {
    case PostalCodeFiveDigit: return "#####";
    case PostalCodeCanada: return "A#A #A#";
    case PostalCodeUnitedKingdom: return "A# #AA, A## #AA, AA# #AA, AA## #AA, A#A #AA, AA#A #AA";
    case PostalCodeFourDigit: return "####";
    case PostalCodePoland: return "##-###";
    case PostalCodeNotUsed: return "N/A";
    default: return std::nullopt;
    }
}

std::optional<std::string> LocaleValidator::postalCodeExample() const {
    switch (postalCodeType()) {
    case PostalCodeFiveDigit: return "01234";
    case PostalCodeCanada: return "A9A 9A9";
    case PostalCodeUnitedKingdom: return "A9 9AA";
    case PostalCodeFourDigit: return "0123";
    case PostalCodePoland: return "01-234";
    case PostalCodeNotUsed: return "N/A";
    default: return std::nullopt;
    }
}

// Tells whether the text could still grow into a valid code, which suits checking during typing;
// empty text passes for each type that has a format. Types without a format give false for any
// text, so callers should look at the type before demanding a code.
bool LocaleValidator::isPartialPostalCode(std::string_view text) const {
    switch (postalCodeType()) {
    case PostalCodeFiveDigit: return isPartialFiveDigitPostalCode(text);
    case PostalCodeCanada: return isPartialCanadaPostalCode(text);
    case PostalCodeUnitedKingdom: return isPartialUnitedKingdomPostalCode(text);
    case PostalCodeFourDigit: return isPartialFourDigitPostalCode(text);
    case PostalCodePoland: return isPartialPolandPostalCode(text);
    default: return false;
    }
}

bool LocaleValidator::isCompletePostalCode(std::string_view text) const {
    switch (postalCodeType()) {
    case PostalCodeFiveDigit: return isCompleteFiveDigitPostalCode(text);
    case PostalCodeCanada: return isCompleteCanadaPostalCode(text);
    case PostalCodeUnitedKingdom: return isCompleteUnitedKingdomPostalCode(text);
    case PostalCodeFourDigit: return isCompleteFourDigitPostalCode(text);
    case PostalCodePoland: return isCompletePolandPostalCode(text);
    default: return false;
    }
}

// Strips spaces and hyphens, uppercases, puts the separator back where the format wants it, and
// returns the first candidate that passes the partial check. For Canada "k1a-0b1" becomes "K1A0B1"
// and then "K1A 0B1".
std::string LocaleValidator::getNormalizedFormat(const std::optional<std::string>& text) const {
    const std::string input = text.value_or("");
    const std::string converted = uppercased(withoutSpacesAndHyphens(input));
    std::vector<std::string> candidates;
    switch (postalCodeType()) {
    case PostalCodeFiveDigit:
    case PostalCodeFourDigit: candidates.push_back(converted); break;
    // The separator is added as soon as the part before it is full, so "K1A" already yields "K1A "
    // with a trailing space.
    case PostalCodeCanada: candidates.push_back(converted.size() >= 3 ? inserting(converted, 3, ' ') : converted); break;
    case PostalCodeUnitedKingdom:
        // A single character has no possible split yet and is tried as it is.
        if (converted.size() < 2) candidates.push_back(converted);
        // The outward part has two to four characters, so the splits are tried longest first and
        // the partial check picks one. "M11AA" fails as "M11A A" and "M11 AA" and passes as "M1
        // 1AA"; "SW1A1AA" passes at once as "SW1A 1AA".
        for (std::size_t at : {4u, 3u, 2u}) {
            if (converted.size() >= at) candidates.push_back(inserting(converted, at, ' '));
        }
        break;
    case PostalCodePoland: candidates.push_back(converted.size() >= 2 ? inserting(converted, 2, '-') : converted); break;
    default: break;
    }
    for (const std::string& candidate : candidates) {
        if (isPartialPostalCode(candidate)) return candidate;
    }
    // When nothing fits, the input keeps its own separators and is only uppercased. A five-digit
    // country given "94105-1234" gets it back unchanged, since nine digits are too many.
    return uppercased(input);
}

std::optional<std::string> LocaleValidator::getRoviPostalCode(std::string_view text) const {
    if (!isCompletePostalCode(text)) return std::nullopt;
    // For the United Kingdom only the outward part is returned, "SW1A" for "SW1A 1AA". A complete
    // code contains a space, so find() succeeds here.
    if (postalCodeType() == PostalCodeUnitedKingdom) return std::string(text.substr(0, text.find(' ')));
    return std::string(text);
}

// Guesses the country from the code's shape alone. The three formats exclude one another, so the
// order of the tests does not affect the result. Five digits always give "US", although the table
// assigns the same postal code type to Finland, France, Germany and Italy.
std::optional<std::string> LocaleValidator::getCountryCodeFromLegacyPostalCode(std::string_view text) {
    if (isCompleteFiveDigitPostalCode(text)) return "US";
    if (isCompleteCanadaPostalCode(text)) return "CA";
    if (isCompleteUnitedKingdomPostalCode(text)) return "GB";
    return std::nullopt;
}

bool LocaleValidator::isPartialFiveDigitPostalCode(std::string_view text, bool* complete) { return digitsOnly(text, 5, complete); }
bool LocaleValidator::isPartialFourDigitPostalCode(std::string_view text, bool* complete) { return digitsOnly(text, 4, complete); }

bool LocaleValidator::isPartialPolandPostalCode(std::string_view text, bool* complete) {
    if (text.size() > 6) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Position 2 must be the hyphen and the rest digits: "01-2" is partial, "01-234" complete,
        // and "012" fails because the hyphen is missing.
        if (i == 2 ? text[i] != '-' : !isPostalDigit(text[i])) return false;
    }
    if (complete) *complete = text.size() == 6;
    return true;
}

bool LocaleValidator::isPartialCanadaPostalCode(std::string_view text, bool* complete) {
    if (text.size() > 7) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Letters belong at positions 0, 2 and 5, the space at 3, and digits at 1, 4 and 6, as in
        // "K1A 0B1".
        const bool fits = (i == 0 || i == 2 || i == 5) ? isCanadaLetter(c) : i == 3 ? c == ' ' : isPostalDigit(c);
        if (!fits) return false;
    }
    if (complete) *complete = text.size() == 7;
    return true;
}

// Splits the text at its first space and checks the outward part with a small state machine, then
// the inward part as one digit and two letters. Text without a space is checked as an unfinished
// outward part. complete may be null and is written only when the text passes.
bool LocaleValidator::isPartialUnitedKingdomPostalCode(std::string_view text, bool* complete) {
    std::string_view outward = text;
    std::optional<std::string_view> inward;
    const std::size_t space = text.find(' ');
    if (space != std::string_view::npos) {
        // The outward part keeps its closing space, because reaching that space is what tells the
        // loop which of the six forms was typed.
        outward = text.substr(0, space + 1);
        const std::string_view rest = text.substr(space + 1);
        // A second space is turned into an inward part of one blank, which fails the digit test
        // below, so the text is rejected.
        inward = rest.find(' ') == std::string_view::npos ? rest : std::string_view(" ");
    }

    // The second character settles which forms remain: after a digit A#, A## or A#A, after a
    // letter AA#, AA## or AA#A.
    enum class Form { Unknown, DigitSecond, LetterSecond } form = Form::Unknown;
    // Total length the finished code must have: the outward part, the space and three inward
    // characters. It stays 0 until the space is seen, so a code without one is not complete.
    std::size_t completeLength = 0;
    for (std::size_t i = 0; i < outward.size(); ++i) {
        const char c = outward[i];
        const bool letter = isUKOutwardLetter(c), digit = isPostalDigit(c), blank = c == ' ';
        bool ends = false;
        switch (i) {
        case 0:
            if (!letter) return false;
            break;
        case 1:
            if (digit) form = Form::DigitSecond;
            else if (letter) form = Form::LetterSecond;
            else return false;
            break;
        case 2:
            if (form == Form::DigitSecond) {
                // Two characters before the space, as in "M1 1AA", make 2 + 1 + 3 = 6.
                if (blank) completeLength = 6, ends = true;
                else if (!letter && !digit) return false;
            } else if (!digit) {
                return false;
            }
            break;
        case 3:
            if (form == Form::DigitSecond) {
                // With a digit in second place the outward part has at most three characters, so
                // only the space may follow.
                if (!blank) return false;
                completeLength = 7, ends = true;
            } else if (blank) {
                // The form AA# ends here, as in "SW1 1AA", with length 7; otherwise a fourth
                // character, letter or digit, may follow.
                completeLength = 7, ends = true;
            } else if (!letter && !digit) {
                return false;
            }
            break;
        case 4:
            // Only the four-character forms AA## and AA#A get this far, and they must now end,
            // giving length 8.
            if (form != Form::LetterSecond || !blank) return false;
            completeLength = 8, ends = true;
            break;
        default: return false;
        }
        if (ends && i + 1 != outward.size()) return false;
    }
    if (inward) {
        if (inward->size() > 3) return false;
        for (std::size_t i = 0; i < inward->size(); ++i) {
            if (i == 0 ? !isPostalDigit((*inward)[i]) : !isUKInwardLetter((*inward)[i])) return false;
        }
    }
    if (complete) *complete = completeLength != 0 && text.size() == completeLength;
    return true;
}

// Generates each complete check from the partial check of the same format, so the two cannot drift
// apart. A new format needs its partial function with the complete parameter, a line below, and
// cases in the switches above.
#define LOCALE_VALIDATOR_COMPLETE_CHECK(kind)                                    \
    bool LocaleValidator::isComplete##kind##PostalCode(std::string_view text) { \
        bool complete = false;                                                   \
        return isPartial##kind##PostalCode(text, &complete) && complete;         \
    }
LOCALE_VALIDATOR_COMPLETE_CHECK(FiveDigit)
LOCALE_VALIDATOR_COMPLETE_CHECK(FourDigit)
LOCALE_VALIDATOR_COMPLETE_CHECK(Canada)
LOCALE_VALIDATOR_COMPLETE_CHECK(UnitedKingdom)
LOCALE_VALIDATOR_COMPLETE_CHECK(Poland)
#undef LOCALE_VALIDATOR_COMPLETE_CHECK

const Dictionary& LocaleValidator::supportedLocales() {
    // Built once on first use and then shared. The entries are keyed by country code, and the
    // result is frozen because every caller gets a reference to the same dictionary.
    static const Dictionary locales = [] {
        MutableDictionary all = MutableDictionary::make();
        for (const LocaleValidatorCountry& country : localeValidatorCountries()) {
            MutableArray languages = MutableArray::make();
            for (const char* language : country.languages) languages.addObject(Value(language));
            all.setObject(Value(Dictionary::make({{"countryName", Value(country.name)},
                                                  {"languages", Value(languages.copy())},
                                                  {"postalCodeType", Value(country.postalCodeType)},
                                                  {"accessType", Value(country.accessType)}})),
                          country.code);
        }
        return Value(all).freeze().asDictionary().value();
    }();
    return locales;
}

const Dictionary& LocaleValidator::supportedLanguages() {
    // Same pattern as supportedLocales, mapping language code to English name; isValidLanguageCode
    // and the name lookups read from it.
    static const Dictionary languages = [] {
        MutableDictionary all = MutableDictionary::make();
        for (const auto& [code, name] : localeValidatorLanguages()) all.setObject(Value(name), code);
        return Value(all).freeze().asDictionary().value();
    }();
    return languages;
}

// Follows the table order, as availableCountryNames does, so the same index in both lists means
// the same country.
const std::vector<std::string>& LocaleValidator::availableCountryCodes() {
    static const std::vector<std::string> codes = [] {
        std::vector<std::string> all;
        for (const LocaleValidatorCountry& country : localeValidatorCountries()) all.emplace_back(country.code);
        return all;
    }();
    return codes;
}

const std::vector<std::string>& LocaleValidator::availableCountryNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const LocaleValidatorCountry& country : localeValidatorCountries()) all.emplace_back(country.name);
        return all;
    }();
    return names;
}

// The codes keep the order of the country's row, so "CA" gives "en" and then "fr".
std::optional<Array> LocaleValidator::availableLanguageCodesForCountryCode(std::string_view code) {
    if (code.empty()) return std::nullopt;
    return supportedLocales().objectForKey(code).objectForKey("languages").asArray();
}

std::optional<Array> LocaleValidator::availableLanguageCodesForCountryName(std::string_view name) {
    const std::optional<std::string> code = countryCodeFromName(name);
    return code ? availableLanguageCodesForCountryCode(*code) : std::nullopt;
}

// Gives an empty array where the code lookup gives nothing, so callers can iterate without a
// check.
Array LocaleValidator::availableLanguageNamesForCountryCode(std::string_view code) {
    MutableArray names = MutableArray::make();
    if (const std::optional<Array> codes = availableLanguageCodesForCountryCode(code)) {
        for (const Value& language : *codes) names.addObject(supportedLanguages().objectForKey(language.asString().value_or("")));
    }
    return names.copy();
}

Array LocaleValidator::availableLanguageNamesForCountryName(std::string_view name) {
    // An unknown name becomes an empty code, for which the code lookup gives nothing, and the
    // result is an empty array.
    return availableLanguageNamesForCountryCode(countryCodeFromName(name).value_or(""));
}

bool LocaleValidator::isValidCountryCode(std::string_view code) { return countryWithCode(code) != nullptr; }
bool LocaleValidator::isValidLanguageCode(std::string_view code) { return supportedLanguages().containsKey(code); }
bool LocaleValidator::isValidCountryName(std::string_view name) { return countryCodeFromName(name).has_value(); }
bool LocaleValidator::isValidLanguageName(std::string_view name) { return languageCodeFromName(name).has_value(); }

std::optional<std::string> LocaleValidator::countryNameFromCode(std::string_view code) {
    const LocaleValidatorCountry* country = code.empty() ? nullptr : countryWithCode(code);
    return country ? std::optional<std::string>(country->name) : std::nullopt;
}

std::optional<std::string> LocaleValidator::languageNameFromCode(std::string_view code) {
    if (code.empty()) return std::nullopt;
    return supportedLanguages().stringForKey(code);
}

// Names must match the table's English spelling exactly, including case: "Germany" gives "DE",
// "germany" gives nothing.
std::optional<std::string> LocaleValidator::countryCodeFromName(std::string_view name) {
    if (name.empty()) return std::nullopt;
    for (const LocaleValidatorCountry& country : localeValidatorCountries()) {
        if (name == country.name) return country.code;
    }
    return std::nullopt;
}

// Searches the language table itself, since the cached dictionary is keyed by code. The match is
// exact here too.
std::optional<std::string> LocaleValidator::languageCodeFromName(std::string_view name) {
    if (name.empty()) return std::nullopt;
    for (const auto& [code, languageName] : localeValidatorLanguages()) {
        if (name == languageName) return code;
    }
    return std::nullopt;
}
