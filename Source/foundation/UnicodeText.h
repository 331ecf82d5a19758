#pragma once
// Unicode rules of the platform's text type, for the string helpers and their callers: character
// classes, capitalisation, case folding and the current locale's collation (ICU underneath; no ICU
// header leaks from here).
//
// Character classes (one code point; the platform's character sets)
//   isLetterCharacter        general categories L* and M* ("é", "ß", "東", a combining accent)
//   isDecimalDigitCharacter  Nd ("7", "٣")
//   isUppercaseLetterCharacter Lu and Lt;  isLowercaseLetterCharacter Ll
//   isWhitespaceCharacter    white space and line breaks: Z*, U+0009 to U+000D, U+0085
//   firstCharacter(text)     the first code point (U+0000 for an empty text)
//
// Text
//   trimmedWhitespace(" a b\n")   -> "a b"
//   capitalizedString("hELLO wORLD") -> "Hello World": each run between white space gets its first
//                                   character title-cased and the rest lower-cased
//   lowercaseString("ÉtÉ ON")      -> "été on": full lower-casing, no locale (the platform's
//                                   lowercaseString)
//   foldedCharacter(c)            simple case folding, for case-insensitive matching
//   characterWithoutDiacritics(c) the base of a canonically decomposable character ("é" -> "e")
//
// Ordering
//   localizedCompare(a, b, numeric)  the current locale's collation; numeric = digit runs by value
//   numericCompare(a, b)             UTF-16 code-unit order with runs of ASCII digits compared by value
//                                    ("Track 2" < "Track 10"); no locale. Both are total preorders.
//
// Bad input
//   checkedUtf8(text, "operation") returns the text when it is valid UTF-8; otherwise it logs
//   "<operation>: invalid UTF-8 text of <n> bytes" (level 3, "def"), calls the debug hook and
//   returns the empty text, so a helper then gives its result for the empty text. The text itself
//   is never logged (it may be a secret).
//
// Every function here may run on any thread.

#include <string>
#include <string_view>

bool isLetterCharacter(char32_t c);
bool isDecimalDigitCharacter(char32_t c);
bool isUppercaseLetterCharacter(char32_t c);
bool isLowercaseLetterCharacter(char32_t c);
bool isWhitespaceCharacter(char32_t c);
// Letters, digits, punctuation (P*) and symbols (S*): the characters a log line may show as they are.
bool isGraphicCharacter(char32_t c);

char32_t firstCharacter(std::string_view utf8);
bool containsCharacter(std::string_view utf8, bool (*predicate)(char32_t));

std::string trimmedWhitespace(std::string_view utf8);
std::string capitalizedString(std::string_view utf8);
std::string lowercaseString(std::string_view utf8);
char32_t foldedCharacter(char32_t c);
char32_t characterWithoutDiacritics(char32_t c);

// -1, 0 or 1.
int localizedCompare(std::string_view a, std::string_view b, bool numeric);
int numericCompare(std::string_view a, std::string_view b);

std::string_view checkedUtf8(std::string_view text, const char* operation);
