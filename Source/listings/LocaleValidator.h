#pragma once
// LocaleValidator: the regions the TV-listings service serves (34 countries, 14 languages) and
// the postal-code rules of one of them.
//
//   auto validator = LocaleValidator::make("en", "GB");        // nothing for a language the country lacks
//   validator->postalCodeFormat();                              // "A# #AA, A## #AA, ..."
//   validator->isPartialPostalCode("SW1A");                     // true: may still become a postcode
//   validator->getNormalizedFormat("sw1a1aa");                  // "SW1A 1AA"
//   validator->getRoviPostalCode("SW1A 1AA");                   // "SW1A": what the service is sent
//
// Without a country (make(language, std::nullopt)) the validator has type 0: no format, every
// check NO, a postal code still "required". The country tables are built once and shared.
//
// Postal codes are ASCII: letters outside A-Z never pass a check, also in UK postcodes, so a
// code that passes can go into a request as it is. Texts count UTF-16 code units.
//
// An instance never changes after creation; any thread may read one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

class LocaleValidator {
public:
    enum PostalCodeType : std::uint32_t {
        PostalCodeNone = 0,
        PostalCodeFiveDigit = 1,
        PostalCodeCanada = 2,
        PostalCodeUnitedKingdom = 3,
        PostalCodeFourDigit = 4,
        PostalCodePoland = 5,
        PostalCodeNotUsed = 999,
    };

    // initWithLanguageCode:countryCode:
    static std::shared_ptr<const LocaleValidator> make(std::string_view languageCode,
                                                       const std::optional<std::string>& countryCode);

    const std::optional<std::string>& countryCode() const { return countryCode_; }
    std::uint32_t postalCodeType() const;
    std::optional<std::string> postalCodeFormat() const;
    std::optional<std::string> postalCodeExample() const;
    bool isPartialPostalCode(std::string_view text) const;
    bool isCompletePostalCode(std::string_view text) const;
    std::string getNormalizedFormat(const std::optional<std::string>& text) const;
    bool isRoviPostalCodeRequired() const { return postalCodeType() != PostalCodeNotUsed; }
    std::optional<std::string> getRoviPostalCode(std::string_view text) const;
    static std::optional<std::string> getCountryCodeFromLegacyPostalCode(std::string_view text);

    // The checks of each kind: whether the text may begin a code, and (out-value) whether it is one.
    static bool isPartialFiveDigitPostalCode(std::string_view text, bool* complete = nullptr);
    static bool isCompleteFiveDigitPostalCode(std::string_view text);
    static bool isPartialCanadaPostalCode(std::string_view text, bool* complete = nullptr);
    static bool isCompleteCanadaPostalCode(std::string_view text);
    static bool isPartialUnitedKingdomPostalCode(std::string_view text, bool* complete = nullptr);
    static bool isCompleteUnitedKingdomPostalCode(std::string_view text);
    static bool isPartialFourDigitPostalCode(std::string_view text, bool* complete = nullptr);
    static bool isCompleteFourDigitPostalCode(std::string_view text);
    static bool isPartialPolandPostalCode(std::string_view text, bool* complete = nullptr);
    static bool isCompletePolandPostalCode(std::string_view text);

    // --- The tables ---
    static const Dictionary& supportedLocales();    // code -> {"countryName", "languages", "postalCodeType", "accessType"}
    static const Dictionary& supportedLanguages();  // code -> English name
    static const std::vector<std::string>& availableCountryCodes();
    static const std::vector<std::string>& availableCountryNames();
    static std::optional<Array> availableLanguageCodesForCountryCode(std::string_view code);
    static std::optional<Array> availableLanguageCodesForCountryName(std::string_view name);
    static Array availableLanguageNamesForCountryCode(std::string_view code);
    static Array availableLanguageNamesForCountryName(std::string_view name);
    static bool isValidCountryCode(std::string_view code);
    static bool isValidLanguageCode(std::string_view code);
    static bool isValidCountryName(std::string_view name);
    static bool isValidLanguageName(std::string_view name);
    static std::optional<std::string> countryNameFromCode(std::string_view code);
    static std::optional<std::string> languageNameFromCode(std::string_view code);
    static std::optional<std::string> countryCodeFromName(std::string_view name);
    static std::optional<std::string> languageCodeFromName(std::string_view name);
    static std::string defaultLanguageCode() { return "en"; }
    static std::string defaultCountryCode() { return "US"; }

private:
    explicit LocaleValidator(std::optional<std::string> countryCode) : countryCode_(std::move(countryCode)) {}

    std::optional<std::string> countryCode_;
};
