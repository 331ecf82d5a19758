#include "platform/PropertyListSerialization.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <locale.h>
#include <plist/plist.h>

#include "platform/BinaryPropertyListWriter.h"
#include "platform/Utf16.h"

namespace {

constexpr const char* kPropertyListReadFailureText = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";

struct PlistFree {
    void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

void setPropertyListReadError(Error* error, const std::string& problem) {
    Error::set(error, PropertyListSerialization::kErrorDomain, PropertyListSerialization::kReadCorruptError,
               kPropertyListReadFailureText, Dictionary::make({{"NSDebugDescription", Value(problem)}}));
}

void setWriteError(Error* error, const std::string& problem) {
    Error::set(error, PropertyListSerialization::kErrorDomain, PropertyListSerialization::kWriteInvalidError,
               "Property list invalid for format: " + problem);
}

std::uint64_t readBigEndian(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
    return value;
}

// --- Guards in front of libplist ------------------------------------------------------------
// libplist 2.2 recurses once per nesting level (so a deep file overflows the stack), copies an
// object each time it is referenced (so a small binary file of shared references expands without
// bound), and aborts on a dictionary key holding a NUL character. These checks look only at the
// structure libplist would walk and refuse such files; every other check is left to libplist.

class BinaryStructureCheck {
public:
    BinaryStructureCheck(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    bool run(std::string* problem) {
        if (!readTrailer(problem)) return false;
        return walk(problem);
    }

private:
    static constexpr std::uint64_t kMinimumExpansionLimit = 1u << 20;
    static constexpr std::uint64_t kExpansionPerObject = 64;

    bool readTrailer(std::string* problem) {
        if (size_ < BinaryPropertyListWriter::kMagic.size() + 1 + 1 + BinaryPropertyListWriter::kTrailerSize) return fail(problem, "binary property list too short");
        const std::uint8_t* trailer = bytes_ + size_ - BinaryPropertyListWriter::kTrailerSize;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        objectCount_ = readBigEndian(trailer + 8, 8);
        topObject_ = readBigEndian(trailer + 16, 8);
        tableOffset_ = readBigEndian(trailer + 24, 8);
        const std::uint64_t tableLimit = size_ - BinaryPropertyListWriter::kTrailerSize;
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            return fail(problem, "binary property list trailer has invalid integer sizes");
        if (tableOffset_ <= BinaryPropertyListWriter::kMagic.size() || tableOffset_ > tableLimit)
            return fail(problem, "binary property list offset table out of range");
        if (objectCount_ == 0 || objectCount_ > (tableLimit - tableOffset_) / offsetSize_)
            return fail(problem, "binary property list object count out of range");
        if (topObject_ >= objectCount_) return fail(problem, "binary property list top object out of range");
        return true;
    }

    // The offset of an object, checked to lie between the header and the offset table.
    bool objectOffset(std::uint64_t object, std::uint64_t* offset, std::string* problem) const {
        *offset = readBigEndian(bytes_ + tableOffset_ + object * offsetSize_, offsetSize_);
        if (*offset < BinaryPropertyListWriter::kMagic.size() || *offset >= tableOffset_)
            return fail(problem, "binary property list object offset out of range");
        return true;
    }

    // The element count of a container or string: the marker's low nibble, or an integer object
    // following it when the nibble is 0xF.
    bool readCount(std::uint8_t marker, std::uint64_t* position, std::uint64_t* count, std::string* problem) const {
        *count = marker & 0x0F;
        if (*count != 0x0F) return true;
        if (*position >= tableOffset_) return fail(problem, "binary property list length truncated");
        const std::uint8_t lengthMarker = bytes_[(*position)++];
        const std::uint64_t lengthSize = std::uint64_t(1) << (lengthMarker & 0x0F);
        if ((lengthMarker >> 4) != 0x1 || lengthSize > 8 || lengthSize > tableOffset_ - *position)
            return fail(problem, "binary property list length invalid");
        *count = readBigEndian(bytes_ + *position, lengthSize);
        *position += lengthSize;
        return true;
    }

    // Where a container keeps its references (keys, then values, for a dictionary).
    struct References {
        bool isContainer = false;
        std::uint64_t position = 0;
        std::uint64_t count = 0;
    };

    // The references of an object, checked to lie in the data and to name objects that exist;
    // a dictionary's keys are checked too. A leaf has none; a string is checked for NUL.
    bool references(std::uint64_t object, References* refs, std::string* problem) {
        std::uint64_t position = 0;
        if (!objectOffset(object, &position, problem)) return false;
        const std::uint8_t marker = bytes_[position++];
        const unsigned type = marker >> 4;
        *refs = References{};
        if (type == 0x5 || type == 0x6) return checkString(marker, position, problem);
        if (type != 0xA && type != 0xC && type != 0xD) return true;
        std::uint64_t count = 0;
        if (!readCount(marker, &position, &count, problem)) return false;
        const std::uint64_t perEntry = type == 0xD ? 2 : 1;
        if (count > (tableOffset_ - position) / refSize_ / perEntry)
            return fail(problem, "binary property list container runs past its data");
        *refs = References{true, position, count * perEntry};
        for (std::uint64_t i = 0; i < refs->count; ++i) {
            const std::uint64_t ref = reference(*refs, i);
            if (ref >= objectCount_) return fail(problem, "binary property list reference out of range");
            if (type == 0xD && i < count && !checkKey(ref, problem)) return false;
        }
        return true;
    }

    std::uint64_t reference(const References& refs, std::uint64_t index) const {
        return readBigEndian(bytes_ + refs.position + index * refSize_, refSize_);
    }

    // Dictionary keys must be strings.
    bool checkKey(std::uint64_t object, std::string* problem) const {
        std::uint64_t position = 0;
        if (!objectOffset(object, &position, problem)) return false;
        const unsigned type = bytes_[position] >> 4;
        if (type != 0x5 && type != 0x6) return fail(problem, "binary property list dictionary key is not a string");
        return true;
    }

    // libplist 2.2 cuts a string at a NUL character (and aborts on such a key): refused instead.
    bool checkString(std::uint8_t marker, std::uint64_t position, std::string* problem) const {
        std::uint64_t count = 0;
        if (!readCount(marker, &position, &count, problem)) return false;
        const std::uint64_t unit = (marker >> 4) == 0x6 ? 2 : 1;
        if (count > (tableOffset_ - position) / unit) return fail(problem, "binary property list string runs past its data");
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t* character = bytes_ + position + i * unit;
            if (character[0] == 0 && (unit == 1 || character[1] == 0))
                return fail(problem, "binary property list string holds a NUL character");
        }
        return true;
    }

    // Depth-first over the objects reachable from the top, without recursion: finds cycles, the
    // deepest nesting, and how many nodes libplist would build (each reference copies its object).
    bool walk(std::string* problem) {
        enum class State : std::uint8_t { Unvisited, Open, Done };
        std::vector<State> state(objectCount_, State::Unvisited);
        std::vector<std::uint32_t> depth(objectCount_, 0);
        std::vector<std::uint64_t> nodes(objectCount_, 0);
        // objectCount_ is below the file size (at most 4 GiB), so the product cannot overflow.
        const std::uint64_t nodeLimit = std::max(kMinimumExpansionLimit, objectCount_ * kExpansionPerObject);

        struct Frame {
            std::uint64_t object;
            References refs;
            std::uint64_t next = 0;
            std::uint32_t deepestChild = 0;
            std::uint64_t total = 1;
        };
        std::vector<Frame> stack;
        // Opens a container on the stack; a leaf is finished at once.
        auto visit = [&](std::uint64_t object) {
            References refs;
            if (!references(object, &refs, problem)) return false;
            if (refs.isContainer) {
                state[object] = State::Open;
                stack.push_back(Frame{object, refs});
            } else {
                state[object] = State::Done;
                nodes[object] = 1;
            }
            return true;
        };
        if (!visit(topObject_)) return false;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next < frame.refs.count) {
                const std::uint64_t child = reference(frame.refs, frame.next);
                if (state[child] == State::Open) return fail(problem, "binary property list references itself");
                if (state[child] == State::Unvisited) {
                    if (!visit(child)) return false;
                    if (state[child] == State::Open) continue;  // comes back here once the child is done
                }
                frame.deepestChild = std::max(frame.deepestChild, depth[child]);
                frame.total = std::min(nodeLimit + 1, frame.total + nodes[child]);
                ++frame.next;
                continue;
            }
            depth[frame.object] = frame.deepestChild + 1;
            nodes[frame.object] = frame.total;
            state[frame.object] = State::Done;
            if (depth[frame.object] > PropertyListSerialization::kMaximumDepth)
                return fail(problem, "binary property list nested too deeply");
            if (frame.total > nodeLimit) return fail(problem, "binary property list expands too far through shared references");
            stack.pop_back();
        }
        return true;
    }

    static bool fail(std::string* problem, const char* text) {
        *problem = text;
        return false;
    }

    const std::uint8_t* bytes_;
    std::size_t size_;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t topObject_ = 0;
    std::uint64_t tableOffset_ = 0;
};

// --- Strict XML scalars ----------------------------------------------------------------------
// libplist 2.2 reads what it can of a malformed scalar (<integer>12abc</integer> as 12, a bad
// <date> as 1970, bad base64 as fewer bytes, "010" as octal 8, an overflowing integer wrapped).
// Each scalar's text is checked here first; what passes, libplist reads exactly (in the "C" locale).

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmedXmlSpace(std::string_view text) {
    while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal or 0x-hexadecimal with an optional sign, within [INT64_MIN, UINT64_MAX]. A decimal with
// a leading zero is refused: libplist would read it as octal.
bool isExactXmlInteger(std::string_view text) {
    text = trimmedXmlSpace(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (!isDigits(text) || (text.size() > 1 && text.front() == '0')) {
        return false;
    }
    std::uint64_t magnitude = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (status != std::errc() || end != text.data() + text.size()) return false;
    return !negative || magnitude <= std::uint64_t(1) << 63;
}

// A decimal real ("1.5", ".5", "5.", "-2e10"), nan or inf(inity) with an optional sign; a value
// beyond what a double holds is refused rather than rounded to infinity or zero.
bool isExactXmlReal(std::string_view text) {
    text = trimmedXmlSpace(text);
    std::string_view unsignedText = text;
    if (!unsignedText.empty() && (unsignedText.front() == '+' || unsignedText.front() == '-')) unsignedText.remove_prefix(1);
    std::string lower(unsignedText);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    if (lower == "nan" || lower == "inf" || lower == "infinity") return true;
    std::size_t i = 0;
    std::size_t digits = 0;
    auto skipDigits = [&] {
        while (i < unsignedText.size() && unsignedText[i] >= '0' && unsignedText[i] <= '9') ++i, ++digits;
    };
    skipDigits();
    if (i < unsignedText.size() && unsignedText[i] == '.') {
        ++i;
        skipDigits();
    }
    if (digits == 0) return false;
    if (i < unsignedText.size() && (unsignedText[i] == 'e' || unsignedText[i] == 'E')) {
        ++i;
        if (i < unsignedText.size() && (unsignedText[i] == '+' || unsignedText[i] == '-')) ++i;
        if (!isDigits(unsignedText.substr(i))) return false;
        i = unsignedText.size();
    }
    if (i != unsignedText.size()) return false;
    double value = 0;
    const auto [end, status] = std::from_chars(unsignedText.data(), unsignedText.data() + unsignedText.size(), value);
    return status == std::errc() && end == unsignedText.data() + unsignedText.size();
}

// "yyyy-MM-ddTHH:mm:ssZ" naming a real instant (libplist reads four-digit years only).
bool isExactXmlDate(std::string_view text) {
    text = trimmedXmlSpace(text);
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text[19] != 'Z')
        return false;
    auto field = [&](std::size_t at, std::size_t length, int* value) {
        const std::string_view digits = text.substr(at, length);
        if (!isDigits(digits)) return false;
        std::from_chars(digits.data(), digits.data() + digits.size(), *value);
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!field(0, 4, &year) || !field(5, 2, &month) || !field(8, 2, &day) || !field(11, 2, &hour) || !field(14, 2, &minute) ||
        !field(17, 2, &second))
        return false;
    static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day >= 1 && day <= kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Base64 with whitespace anywhere, padded to whole groups of four ('=' only at the end).
bool isExactXmlBase64(std::string_view text) {
    std::string symbols;
    symbols.reserve(text.size());
    for (char c : text) {
        if (!isXmlSpace(c)) symbols.push_back(c);
    }
    if (symbols.size() % 4 != 0) return false;
    std::size_t padding = 0;
    while (padding < 2 && padding < symbols.size() && symbols[symbols.size() - 1 - padding] == '=') ++padding;
    return std::all_of(symbols.begin(), symbols.end() - static_cast<std::ptrdiff_t>(padding), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
}

// The text of a scalar element must be read exactly; `rest` starts at its opening tag's '>'.
bool checkXmlScalar(std::string_view name, std::string_view rest, std::string* problem) {
    const std::size_t end = rest.find('<');
    const std::string_view content = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    const std::string closing = "</" + std::string(name) + ">";
    bool exact = end != std::string_view::npos && rest.substr(end).starts_with(closing);
    if (exact) {
        if (name == "integer") exact = isExactXmlInteger(content);
        else if (name == "real") exact = isExactXmlReal(content);
        else if (name == "date") exact = isExactXmlDate(content);
        else exact = isExactXmlBase64(content);
    }
    if (!exact) *problem = "XML property list holds a malformed <" + std::string(name) + ">";
    return exact;
}

// A NUL character, raw or as a character reference, would cut a string short.
bool checkXmlHasNoNul(std::string_view text, std::string* problem) {
    bool found = text.find('\0') != std::string_view::npos;
    for (std::size_t i = text.find("&#"); !found && i != std::string_view::npos; i = text.find("&#", i + 2)) {
        std::size_t j = i + 2;
        const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
        if (hex) ++j;
        const std::size_t digitsStart = j;
        while (j < text.size() && text[j] == '0') ++j;
        found = j > digitsStart && j < text.size() && text[j] == ';';
    }
    if (found) *problem = "XML property list holds a NUL character";
    return !found;
}

// XML nesting depth, counted over the <array> and <dict> tags outside comments and CDATA, and
// the closing </plist>: libplist 2.2 accepts a document cut off inside that last tag. Scalars
// are checked on the way.
bool checkXmlStructure(std::string_view text, std::string* problem) {
    if (!checkXmlHasNoNul(text, problem)) return false;
    std::size_t depth = 0;
    bool sawPlistOpen = false;
    bool sawPlistClose = false;
    std::size_t i = 0;
    auto skipPast = [&](std::string_view terminator) {
        const std::size_t end = text.find(terminator, i);
        i = end == std::string_view::npos ? text.size() : end + terminator.size();
    };
    while ((i = text.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<?")) {
            skipPast("?>");
        } else if (rest.starts_with("<!")) {
            skipPast(">");
        } else {
            const bool closing = rest.starts_with("</");
            const std::size_t nameStart = closing ? 2 : 1;
            std::size_t nameEnd = nameStart;
            while (nameEnd < rest.size() && std::string_view(" \t\r\n/>").find(rest[nameEnd]) == std::string_view::npos) ++nameEnd;
            const std::string_view name = rest.substr(nameStart, nameEnd - nameStart);
            const std::size_t close = rest.find('>');
            const bool selfClosing = close != std::string_view::npos && close > 0 && rest[close - 1] == '/';
            if (name == "array" || name == "dict") {
                if (closing) {
                    if (depth > 0) --depth;
                } else if (!selfClosing && ++depth > PropertyListSerialization::kMaximumDepth) {
                    *problem = "XML property list nested too deeply";
                    return false;
                }
            } else if (name == "plist") {
                if (closing) sawPlistClose = close != std::string_view::npos;
                else if (!selfClosing) sawPlistOpen = true;
            } else if (!closing && (name == "integer" || name == "real" || name == "date" || name == "data")) {
                if (selfClosing && name != "data") {
                    *problem = "XML property list holds an empty <" + std::string(name) + ">";
                    return false;
                }
                if (!selfClosing && close != std::string_view::npos && !checkXmlScalar(name, rest.substr(close), problem)) return false;
            }
            i += close == std::string_view::npos ? rest.size() : close + 1;
        }
    }
    if (sawPlistOpen && !sawPlistClose) {
        *problem = "XML property list ends before </plist>";
        return false;
    }
    return true;
}

// --- Locale and XML dates ------------------------------------------------------------------

// libplist reads and writes reals with the C library, which follows the calling thread's locale
// (a German locale would read "1.5" as 1). This holds the "C" locale for the thread meanwhile.
class CLocaleScope {
public:
    CLocaleScope() : previous_(uselocale(cLocale())) {}
    ~CLocaleScope() { uselocale(previous_); }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    static locale_t cLocale() {
        static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        return locale;  // a null locale makes uselocale change nothing
    }
    locale_t previous_;
};

// Dates an XML property list can state and read back: whole seconds of the years 0000 to 9999
// (libplist reads four-digit years only, so a file with another year could never be read again).
bool isWritableXmlDate(double secondsSinceReferenceDate) {
    constexpr double kYear0 = -63145526400.0;     // 0000-01-01T00:00:00Z
    constexpr double kYear10000 = 252423993600.0;  // 10000-01-01T00:00:00Z
    return secondsSinceReferenceDate >= kYear0 && secondsSinceReferenceDate < kYear10000;
}

// "yyyy-MM-ddTHH:mm:ssZ" for the whole second at or before the instant, in the proleptic Gregorian
// calendar, the year padded to four digits, as the platform writes XML dates. libplist rounds
// toward zero (a date before 2001 with a fraction came out a second late) and leaves years unpadded.
std::string xmlDateText(double secondsSinceReferenceDate) {
    const auto unixSeconds = static_cast<std::int64_t>(std::floor(secondsSinceReferenceDate)) +
                             static_cast<std::int64_t>(Date::kReferenceDateSince1970);
    std::int64_t days = unixSeconds / 86400;
    std::int64_t secondOfDay = unixSeconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    // Days since 1970-01-01 to a civil date, counting in 400-year eras from 0000-03-01.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(secondOfDay / 3600),
                  static_cast<long long>(secondOfDay / 60 % 60), static_cast<long long>(secondOfDay % 60));
    return text;
}

// Puts our text in each <date> element of libplist's output, in document order (the order the
// dates were handed to it). Element names cannot occur inside strings: libplist escapes '<'.
bool replaceXmlDates(std::string& xml, const std::vector<double>& dates) {
    constexpr std::string_view open = "<date>";
    constexpr std::string_view close = "</date>";
    std::string out;
    out.reserve(xml.size() + dates.size() * 4);
    std::size_t from = 0;
    for (double date : dates) {
        const std::size_t start = xml.find(open, from);
        const std::size_t end = start == std::string::npos ? std::string::npos : xml.find(close, start);
        if (end == std::string::npos) return false;
        out.append(xml, from, start + open.size() - from);
        out += xmlDateText(date);
        from = end;
    }
    if (xml.find(open, from) != std::string::npos) return false;
    out.append(xml, from, std::string::npos);
    xml = std::move(out);
    return true;
}

// --- Exact dates and large unsigned integers ------------------------------------------------
// libplist 2.2 keeps a date as a double but its API trades it as 32-bit seconds plus microseconds,
// and it writes every integer created through its API as a signed 64-bit one. A one-object binary
// property list carries the exact form both ways.

Bytes singleObjectBinary(const std::uint8_t* object, std::size_t size) {
    Bytes bytes(BinaryPropertyListWriter::kMagic.begin(), BinaryPropertyListWriter::kMagic.end());
    bytes.insert(bytes.end(), object, object + size);
    const std::size_t tableOffset = bytes.size();
    bytes.push_back(static_cast<std::uint8_t>(BinaryPropertyListWriter::kMagic.size()));  // the offset of object 0
    const std::uint8_t trailerHead[8] = {0, 0, 0, 0, 0, 0, 1, 1};       // 1-byte offsets and references
    bytes.insert(bytes.end(), trailerHead, trailerHead + 8);
    for (std::uint64_t field : {std::uint64_t(1), std::uint64_t(0), std::uint64_t(tableOffset)})
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(field >> shift));
    return bytes;
}

plist_t nodeFromSingleObject(const std::uint8_t* object, std::size_t size) {
    const Bytes bytes = singleObjectBinary(object, size);
    plist_t node = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &node);
    return node;
}

plist_t newDateNode(double secondsSinceReferenceDate) {
    std::uint8_t object[9] = {0x33};
    const auto bits = std::bit_cast<std::uint64_t>(secondsSinceReferenceDate);
    for (int i = 0; i < 8; ++i) object[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    return nodeFromSingleObject(object, sizeof object);
}

plist_t newUnsignedNode(std::uint64_t value) {
    std::uint8_t object[17] = {0x14};  // a 128-bit integer, high half zero
    for (int i = 0; i < 8; ++i) object[9 + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    return nodeFromSingleObject(object, sizeof object);
}

std::optional<double> exactDate(plist_t node) {
    char* out = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &out, &length);
    if (!out) return std::nullopt;
    std::unique_ptr<char, decltype(&plist_to_bin_free)> owned(out, &plist_to_bin_free);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(out);
    if (length < BinaryPropertyListWriter::kMagic.size() + 9 + BinaryPropertyListWriter::kTrailerSize || bytes[BinaryPropertyListWriter::kMagic.size()] != 0x33) return std::nullopt;
    return std::bit_cast<double>(readBigEndian(bytes + BinaryPropertyListWriter::kMagic.size() + 1, 8));
}

// libplist marks an integer read as a 128-bit value (one above INT64_MAX) by its stored width;
// the only public view of that width is comparison with a node of the ordinary width.
bool isWideUnsigned(plist_t node, std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    PlistPtr ordinary(plist_new_uint(value));
    return !plist_compare_node_value(node, ordinary.get());
}

// --- libplist nodes to Values ---------------------------------------------------------------

class NodeReader {
public:
    explicit NodeReader(bool mutableContainers) : mutableContainers_(mutableContainers) {}

    Value read(plist_t node, std::size_t depth, std::string* problem) {
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return Value(value != 0);
        }
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            if (isWideUnsigned(node, value)) return Value(value);
            return Value(static_cast<std::int64_t>(value));
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return Value(value);
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            std::string string(text ? text : "", text ? length : 0);
            if (!isValidUtf8(string)) {
                *problem = notUtf8Problem;
                return Value();
            }
            return Value(std::move(string));
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            if (!bytes) return Value(Bytes());
            return Value(Bytes(bytes, bytes + length));
        }
        case PLIST_DATE: {
            const auto seconds = exactDate(node);
            if (!seconds) break;
            return Value(Date::dateWithTimeIntervalSinceReferenceDate(*seconds));
        }
        case PLIST_UID: {
            std::uint64_t value = 0;
            plist_get_uid_val(node, &value);
            return PropertyListSerialization::uidValue(value);
        }
        case PLIST_ARRAY: return readArray(node, depth, problem);
        case PLIST_DICT: return readDictionary(node, depth, problem);
        case PLIST_KEY:
        case PLIST_NONE: break;
        }
        *problem = "unexpected node in property list";
        return Value();
    }

private:
    bool enter(std::size_t depth, std::string* problem) const {
        if (depth < PropertyListSerialization::kMaximumDepth) return true;
        *problem = "property list nested too deeply";
        return false;
    }

    Value readArray(plist_t node, std::size_t depth, std::string* problem) {
        if (!enter(depth, problem)) return Value();
        std::vector<Value> values;
        values.reserve(plist_array_get_size(node));
        plist_array_iter iterator = nullptr;
        plist_array_new_iter(node, &iterator);
        std::unique_ptr<void, decltype(&std::free)> ownedIterator(iterator, &std::free);
        for (;;) {
            plist_t item = nullptr;
            plist_array_next_item(node, iterator, &item);
            if (!item) break;
            Value value = read(item, depth + 1, problem);
            if (value.isNil()) return Value();
            values.push_back(std::move(value));
        }
        if (mutableContainers_) return MutableArray::make(std::move(values));
        return Array::make(std::move(values));
    }

    Value readDictionary(plist_t node, std::size_t depth, std::string* problem) {
        if (!enter(depth, problem)) return Value();
        MutableDictionary dictionary = MutableDictionary::make();
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        std::unique_ptr<void, decltype(&std::free)> ownedIterator(iterator, &std::free);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iterator, &key, &item);
            if (!key) break;
            std::unique_ptr<char, decltype(&std::free)> ownedKey(key, &std::free);
            if (!item) break;
            if (!isValidUtf8(key)) {
                *problem = notUtf8Problem;
                return Value();
            }
            Value value = read(item, depth + 1, problem);
            if (value.isNil()) return Value();
            dictionary.setObject(std::move(value), key);
        }
        if (mutableContainers_) return dictionary;
        return dictionary.copy();
    }

    // libplist hands over the bytes of binary ASCII strings and of XML text as they are: a string
    // that is not UTF-8 has no Value form, and the file is refused, as the platform refuses it.
    static constexpr const char* notUtf8Problem = "property list string is not UTF-8";

    bool mutableContainers_;
};

// --- Values to libplist nodes ---------------------------------------------------------------

// The tree has passed ValueFlattener::flatten first: every value is writable and nesting is bounded.
class NodeWriter {
public:
    PlistPtr write(const Value& value) {
        switch (value.kind()) {
        case Value::Kind::Boolean: return PlistPtr(plist_new_bool(*value.asBool() ? 1 : 0));
        case Value::Kind::Integer:
            if (value.isUnsignedInteger()) return PlistPtr(newUnsignedNode(*value.asUnsigned()));
            return PlistPtr(plist_new_uint(static_cast<std::uint64_t>(*value.asInteger())));
        case Value::Kind::Real: return PlistPtr(plist_new_real(*value.asDouble()));
        case Value::Kind::String: return PlistPtr(plist_new_string(value.stringPointer()->c_str()));
        case Value::Kind::Data: {
            const auto bytes = value.asData();
            return PlistPtr(plist_new_data(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        }
        case Value::Kind::Date: {
            const double seconds = value.asDate()->timeIntervalSinceReferenceDate();
            dates_.push_back(seconds);
            return PlistPtr(newDateNode(seconds));
        }
        case Value::Kind::Array: {
            PlistPtr node(plist_new_array());
            for (const Value& element : *value.asArray()) plist_array_append_item(node.get(), write(element).release());
            return node;
        }
        case Value::Kind::Dictionary: {
            if (const auto uid = PropertyListSerialization::uidFromValue(value)) return PlistPtr(plist_new_uid(*uid));
            PlistPtr node(plist_new_dict());
            for (const DictionaryEntry& entry : *value.asDictionary())
                plist_dict_set_item(node.get(), entry.key.c_str(), write(entry.value).release());
            return node;
        }
        case Value::Kind::Nil:
        case Value::Kind::Null:
        case Value::Kind::Set: break;
        }
        return nullptr;
    }

    // The dates written, in document order.
    const std::vector<double>& dates() const { return dates_; }

private:
    std::vector<double> dates_;
};

// --- Binary writer --------------------------------------------------------------------------
// Values into the binary writer, numbered depth-first (a container, then its keys, then its
// values), as the platform's writer numbers them. A container held in several places (the same
// node) is one object.

class ValueFlattener {
public:
    using Index = BinaryPropertyListWriter::Index;
    static constexpr Index kFailed = BinaryPropertyListWriter::kFailed;

    // Numbers the objects of the tree; false and *problem when the tree cannot be written in the
    // format (XML states dates in whole seconds of a four-digit year: see isWritableXmlDate).
    ValueFlattener(PropertyListFormat format, std::string* problem) : problem_(problem), format_(format), writer_(problem) {}

    bool flatten(const Value& root) { return add(root, 0) != kFailed; }
    Bytes write() const { return writer_.write(0); }  // the top object is the first one

private:
    Index fail(const char* text) {
        *problem_ = text;
        return kFailed;
    }

    Index add(const Value& value, std::size_t depth) {
        switch (value.kind()) {
        case Value::Kind::Nil: return fail("nil is not an object");
        case Value::Kind::Null: return fail("property lists cannot contain objects of type 'NSNull'");
        case Value::Kind::Set: return fail("property lists cannot contain objects of type 'NSSet'");
        case Value::Kind::Boolean: return writer_.boolean(*value.asBool());
        case Value::Kind::Integer:
            if (value.isUnsignedInteger()) return writer_.unsignedInteger(*value.asUnsigned());
            return writer_.integer(*value.asInteger());
        case Value::Kind::Real: return writer_.real(*value.asDouble());
        case Value::Kind::Date: {
            const double seconds = value.asDate()->timeIntervalSinceReferenceDate();
            if (format_ == PropertyListFormat::XML && !isWritableXmlDate(seconds)) return fail("date out of the range of XML dates");
            return writer_.date(seconds);
        }
        case Value::Kind::String: return writer_.string(*value.stringPointer());
        case Value::Kind::Data: {
            const auto data = value.asData();
            return writer_.data(*data);
        }
        case Value::Kind::Array: return addArray(*value.asArray(), depth);
        case Value::Kind::Dictionary: {
            if (const auto uid = PropertyListSerialization::uidFromValue(value)) return writer_.uid(*uid);
            return addDictionary(*value.asDictionary(), depth);
        }
        }
        return fail("unknown value");
    }

    Index addArray(const Array& array, std::size_t depth) {
        const std::vector<Value>& values = array.values();
        bool added = false;
        const Index index = writer_.openContainer(BinaryPropertyListWriter::Kind::Array, &values, values.size(), depth, &added);
        if (!added) return index;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const Index child = add(values[i], depth + 1);
            if (child == kFailed) return kFailed;
            writer_.setRef(index, i, child);
        }
        writer_.close(index);
        return index;
    }

    Index addDictionary(const Dictionary& dictionary, std::size_t depth) {
        const std::vector<DictionaryEntry>& entries = dictionary.entries();
        bool added = false;
        const Index index = writer_.openContainer(BinaryPropertyListWriter::Kind::Dictionary, &entries, entries.size(), depth, &added);
        if (!added) return index;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Index key = writer_.string(entries[i].key);
            if (key == kFailed) return kFailed;
            writer_.setRef(index, i, key);
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Index child = add(entries[i].value, depth + 1);
            if (child == kFailed) return kFailed;
            writer_.setRef(index, entries.size() + i, child);
        }
        writer_.close(index);
        return index;
    }

    std::string* problem_;
    PropertyListFormat format_;
    BinaryPropertyListWriter writer_;
};

}  // namespace

Value PropertyListSerialization::uidValue(std::uint64_t uid) { return Dictionary::make({{kUIDKey, Value(uid)}}); }

std::optional<std::uint64_t> PropertyListSerialization::uidFromValue(const Value& value) {
    const auto dictionary = value.asDictionary();
    if (!dictionary || dictionary->count() != 1) return std::nullopt;
    const Value uid = dictionary->objectForKey(kUIDKey);
    if (!uid.isInteger()) return std::nullopt;
    if (uid.isUnsignedInteger()) return uid.asUnsigned();
    const std::int64_t signedUid = *uid.asInteger();
    if (signedUid < 0) return std::nullopt;
    return static_cast<std::uint64_t>(signedUid);
}

Value PropertyListSerialization::propertyListWithData(const Bytes& data, PropertyListMutability mutability,
                                                      PropertyListFormat* format, Error* error) {
    if (data.empty()) {
        setPropertyListReadError(error, "empty data");
        return Value();
    }
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
        setPropertyListReadError(error, "property list larger than 4 GiB");
        return Value();
    }
    const auto* chars = reinterpret_cast<const char*>(data.data());
    const auto length = static_cast<std::uint32_t>(data.size());
    const bool binary = std::string_view(chars, data.size()).starts_with(BinaryPropertyListWriter::kMagic);

    const CLocaleScope locale;
    std::string problem;
    plist_t parsed = nullptr;
    if (binary) {
        if (!BinaryStructureCheck(data.data(), data.size()).run(&problem)) {
            setPropertyListReadError(error, problem);
            return Value();
        }
        plist_from_bin(chars, length, &parsed);
    } else {
        if (!checkXmlStructure(std::string_view(chars, data.size()), &problem)) {
            setPropertyListReadError(error, problem);
            return Value();
        }
        plist_from_xml(chars, length, &parsed);
    }
    PlistPtr root(parsed);
    if (!root) {
        setPropertyListReadError(error, binary ? "corrupt binary property list" : "corrupt or truncated XML property list");
        return Value();
    }

    NodeReader reader(mutability != PropertyListMutability::Immutable);
    Value value = reader.read(root.get(), 0, &problem);
    if (value.isNil()) {
        setPropertyListReadError(error, problem);
        return Value();
    }
    if (format) *format = binary ? PropertyListFormat::Binary : PropertyListFormat::XML;
    return value;
}

bool PropertyListSerialization::propertyList(const Value& plist, PropertyListFormat format, std::string* problem) {
    std::string reason;
    const bool valid = ValueFlattener(format, &reason).flatten(plist);
    if (problem) *problem = reason;
    return valid;
}

std::optional<Bytes> PropertyListSerialization::dataWithPropertyList(const Value& plist, PropertyListFormat format, Error* error) {
    std::string problem;
    ValueFlattener writer(format, &problem);
    if (!writer.flatten(plist)) {
        setWriteError(error, problem);
        return std::nullopt;
    }
    if (format == PropertyListFormat::Binary) return writer.write();

    const CLocaleScope locale;
    NodeWriter nodeWriter;
    PlistPtr root = nodeWriter.write(plist);
    char* out = nullptr;
    std::uint32_t length = 0;
    if (root) plist_to_xml(root.get(), &out, &length);
    if (!out) {
        setWriteError(error, "the property list could not be encoded");
        return std::nullopt;
    }
    std::string xml(out, length);
    plist_to_xml_free(out);
    if (!replaceXmlDates(xml, nodeWriter.dates())) {
        setWriteError(error, "the property list could not be encoded");
        return std::nullopt;
    }
    return Bytes(xml.begin(), xml.end());
}
