/*
 * Classifies, trims, re-cases and compares UTF-8 text with the help of ICU. The character tests
 * reduce a code point to its general category, and the scanning functions walk the text through
 * one shared decoder that also reports byte offsets, so that slices can be cut from the input.
 * Comparison uses a collator shared by the process and falls back to a hand-written digit-aware
 * order when ICU fails. Case maps are kept per thread instead.
 */
#include "foundation/UnicodeText.h"

#include <algorithm>
#include <memory>

#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include "foundation/DebugBreak.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Utf16.h"

namespace {

// Gives a mask with the one bit of the character's category set, so a single AND tests for several
// categories.
std::uint32_t categoryMask(char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)); }

// Calls f(codePoint, begin, end) for each character of valid UTF-8 until f returns false.
template <class F>
void forEachCharacter(std::string_view s, F f) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t begin = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT yields a negative value for an ill-formed sequence but still advances i. The
        // callback sees U+FFFD, while begin and end mark the original bytes.
        if (c < 0) c = 0xFFFD;
        if (!f(static_cast<char32_t>(c), static_cast<std::size_t>(begin), static_cast<std::size_t>(i))) return;
    }
}

// Collators are built once for the process's locale; their compare is safe from several threads.
const icu::Collator* sharedCollator(bool numeric) {
    // A collator that cannot be created is kept as null for the life of the process, so callers
    // must test for it.
    static const auto make = [](bool numericOrdering) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
        if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
        collator->setAttribute(UCOL_NUMERIC_COLLATION, numericOrdering ? UCOL_ON : UCOL_OFF, status);
        return collator;
    };
    static const std::unique_ptr<icu::Collator> plain = make(false);
    static const std::unique_ptr<icu::Collator> withNumbers = make(true);
    return numeric ? withNumbers.get() : plain.get();
}

bool isAsciiDigit(char16_t u) { return u >= u'0' && u <= u'9'; }

}  // namespace

// Combining marks count as letters, so an "e" followed by U+0301 is letters throughout.
bool isLetterCharacter(char32_t c) { return (categoryMask(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0; }

bool isDecimalDigitCharacter(char32_t c) { return (categoryMask(c) & U_GC_ND_MASK) != 0; }

// Titlecase letters such as U+01C5 count as uppercase too.
bool isUppercaseLetterCharacter(char32_t c) { return (categoryMask(c) & (U_GC_LU_MASK | U_GC_LT_MASK)) != 0; }

bool isLowercaseLetterCharacter(char32_t c) { return (categoryMask(c) & U_GC_LL_MASK) != 0; }

bool isWhitespaceCharacter(char32_t c) {
    // Tab to carriage return and U+0085 are control characters, outside the Z categories, so they
    // are listed by hand.
    return (c >= 0x09 && c <= 0x0D) || c == 0x85 || (categoryMask(c) & U_GC_Z_MASK) != 0;
}

bool isGraphicCharacter(char32_t c) {
    return (categoryMask(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// Returns 0 for an empty text, the same as for one that starts with a NUL.
char32_t firstCharacter(std::string_view utf8) {
    char32_t first = 0;
    forEachCharacter(utf8, [&](char32_t c, std::size_t, std::size_t) {
        first = c;
        return false;
    });
    return first;
}

bool containsCharacter(std::string_view utf8, bool (*predicate)(char32_t)) {
    bool found = false;
    forEachCharacter(utf8, [&](char32_t c, std::size_t, std::size_t) {
        found = predicate(c);
        return !found;
    });
    return found;
}

std::string trimmedWhitespace(std::string_view utf8) {
    // Starting with begin at the size and end at 0 leaves a blank text with begin not below end,
    // hence an empty result. For " a b " they finish as 1 and 4, which keeps the inner space.
    std::size_t begin = utf8.size();
    std::size_t end = 0;
    forEachCharacter(utf8, [&](char32_t c, std::size_t from, std::size_t to) {
        if (!isWhitespaceCharacter(c)) {
            begin = std::min(begin, from);
            end = to;
        }
        return true;
    });
    return begin < end ? std::string(utf8.substr(begin, end - begin)) : std::string();
}

std::string lowercaseString(std::string_view utf8) {
    // Plain ASCII, the common case (keywords), is valid UTF-8 and needs no case map.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return asciiLowercased(utf8);
    const std::string_view checked = checkedUtf8(utf8, "lowercaseString");
    thread_local UErrorCode status = U_ZERO_ERROR;
    // The map is built on a thread's first non-ASCII text and closed when that thread ends.
    thread_local const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> caseMap(ucasemap_open("", 0, &status), &ucasemap_close);
    if (!caseMap) return std::string(checked);
    // Lower-casing grows a text by at most a factor of three in UTF-8 ("İ" becomes two characters).
    std::string lower(checked.size() * 3 + 4, '\0');
    UErrorCode lowerStatus = U_ZERO_ERROR;
    const std::int32_t length = ucasemap_utf8ToLower(caseMap.get(), lower.data(), static_cast<std::int32_t>(lower.size()), checked.data(),
                                                     static_cast<std::int32_t>(checked.size()), &lowerStatus);
    // A failed mapping returns the text with its case unchanged, whereas invalid UTF-8 has already
    // become empty above.
    if (U_FAILURE(lowerStatus)) return std::string(checked);
    lower.resize(static_cast<std::size_t>(length));
    return lower;
}

std::string capitalizedString(std::string_view utf8) {
    // Words are the runs between white space, as the platform defines them; ICU title-cases each
    // run as a whole so that punctuation inside a word ("AC/DC" -> "Ac/dc") starts no new word.
    // A case map is not safe for concurrent use; each thread keeps one (sorting calls this a lot).
    thread_local UErrorCode status = U_ZERO_ERROR;
    // Without break adjustment the first character of a run is the one title-cased, even if it is
    // no letter: "(HELLO" becomes "(hello".
    thread_local const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> caseMap(
        ucasemap_open("", U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT, &status), &ucasemap_close);
    if (!caseMap) return std::string(utf8);

    std::string result;
    result.reserve(utf8.size());
    std::size_t wordBegin = std::string_view::npos;
    auto flushWord = [&](std::size_t wordEnd) {
        // npos means that no word is open, so repeated white space and the final call flush
        // nothing twice.
        if (wordBegin == std::string_view::npos) return;
        const std::string_view word = utf8.substr(wordBegin, wordEnd - wordBegin);
        std::string titled(word.size() * 3 + 4, '\0');
        UErrorCode wordStatus = U_ZERO_ERROR;
        const std::int32_t length = ucasemap_utf8ToTitle(caseMap.get(), titled.data(), static_cast<std::int32_t>(titled.size()),
                                                         word.data(), static_cast<std::int32_t>(word.size()), &wordStatus);
        if (U_SUCCESS(wordStatus)) {
            titled.resize(static_cast<std::size_t>(length));
            result += titled;
        } else {
            result += word;
        }
        wordBegin = std::string_view::npos;
    };
    forEachCharacter(utf8, [&](char32_t c, std::size_t from, std::size_t to) {
        if (isWhitespaceCharacter(c)) {
            flushWord(from);
            // White space is copied byte for byte, so its kind and amount survive.
            result.append(utf8.substr(from, to - from));
        } else if (wordBegin == std::string_view::npos) {
            wordBegin = from;
        }
        return true;
    });
    // The last word has no white space after it to close it.
    flushWord(utf8.size());
    return result;
}

// Simple folding maps one character to one, so "ß" stays as it is and does not become "ss".
char32_t foldedCharacter(char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); }

char32_t characterWithoutDiacritics(char32_t c) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString decomposition;
    if (U_FAILURE(status) || !nfd->getDecomposition(static_cast<UChar32>(c), decomposition)) return c;
    // The decomposition is complete and starts with the base character: U+1EBF gives "e", a
    // circumflex and an acute, so "e" is returned. Characters without a decomposition, such as
    // "ø", come back unchanged above.
    return static_cast<char32_t>(decomposition.char32At(0));
}

int localizedCompare(std::string_view a, std::string_view b, bool numeric) {
    const icu::Collator* collator = sharedCollator(numeric);
    // The fallback orders digit runs by value whichever way `numeric` is set.
    if (!collator) return numericCompare(a, b);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult order = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                                         icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
    if (U_FAILURE(status)) return numericCompare(a, b);
    return order == UCOL_LESS ? -1 : order == UCOL_GREATER ? 1 : 0;
}

int numericCompare(std::string_view a, std::string_view b) {
    // A digit run is one token ordered by value (leading zeros ignored); every other code unit is a
    // token of its own. Digit runs sit between '/' and ':' in code-unit order, so the order of
    // tokens is total and the comparison stays a strict weak order for sorting.
    const std::u16string x = toUtf16(a);
    const std::u16string y = toUtf16(b);
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < x.size() && j < y.size()) {
        if (isAsciiDigit(x[i]) && isAsciiDigit(y[j])) {
            std::size_t runI = i;
            std::size_t runJ = j;
            while (runI < x.size() && isAsciiDigit(x[runI])) ++runI;
            while (runJ < y.size() && isAsciiDigit(y[runJ])) ++runJ;
            // Zeros are skipped only up to the run's last digit, so "000" keeps one digit and
            // equals "0".
            std::size_t significantI = i;
            std::size_t significantJ = j;
            while (significantI + 1 < runI && x[significantI] == u'0') ++significantI;
            while (significantJ + 1 < runJ && y[significantJ] == u'0') ++significantJ;
            const std::size_t digitsI = runI - significantI;
            const std::size_t digitsJ = runJ - significantJ;
            // With leading zeros gone, the longer run is the larger number: in "file2" and
            // "file10" the counts are 1 and 2, giving -1. No run is converted to an integer, so
            // its length cannot overflow anything.
            if (digitsI != digitsJ) return digitsI < digitsJ ? -1 : 1;
            for (std::size_t k = 0; k < digitsI; ++k) {
                if (x[significantI + k] != y[significantJ + k]) return x[significantI + k] < y[significantJ + k] ? -1 : 1;
            }
            i = runI;
            j = runJ;
            continue;
        }
        // At most one side is a digit here. Standing in as '0', it compares alike whatever its
        // value, and it never equals the other side.
        const char16_t u = isAsciiDigit(x[i]) ? u'0' : x[i];
        const char16_t v = isAsciiDigit(y[j]) ? u'0' : y[j];
        if (u != v) return u < v ? -1 : 1;
        ++i;
        ++j;
    }
    // One text ran out with all tokens equal so far, so the longer sorts last: "a" before "a1".
    if (i < x.size()) return 1;
    if (j < y.size()) return -1;
    return 0;
}

// The returned view borrows the caller's bytes and must not outlive them. An empty result can mean
// either empty or invalid input.
std::string_view checkedUtf8(std::string_view text, const char* operation) {
    if (isValidUtf8(text)) return text;
    // Only the operation and the byte count are logged, not the text itself.
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%s: invalid UTF-8 text of %lu bytes", operation,
                     static_cast<unsigned long>(text.size()));
    DebugBreak::debugBreak();
    return {};
}
