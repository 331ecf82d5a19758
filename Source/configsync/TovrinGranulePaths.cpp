/*
 * Converts between granule paths such as state{a}[2] or images/a.png, the atoms they consist of
 * and the granules that carry them. buildPath writes a path from a level and a list of atoms,
 * atomsForPath reads one back through PathScanner, and both use the same level names, escapes and
 * file name check. The file functions turn a directory or a dictionary of contents into granules
 * for the non-empty files plus a list granule of their names. The level lookups parse a granule's
 * path to find its level. Nothing is kept between calls except constant tables.
 */
#include "configsync/TovrinGranulePaths.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "configsync/TovrinGranuleHashing.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/StringValidation.h"
#include "platform/AtomicFile.h"
#include "platform/Error.h"
#include "platform/Utf16.h"

namespace {

// Within the parser this set serves to find where the next atom starts after a file name. It does
// not limit names: tokens end at delimiters alone, so a key with a space or an accented letter is
// read whole.
constexpr std::string_view kNameCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_.1234567890";
constexpr std::string_view kDelimiterCharacters = "[]{}/";
constexpr std::string_view kCloseDelimiterCharacters = "]}";
// The delimiters plus the percent sign. Without an escape for the percent sign, a name containing
// the text %2F would come back as a slash. encodePathAtom lists the same characters in its switch,
// so a change has to be made in both places.
constexpr std::string_view kEscapedCharacters = "[]{}/%";

struct LevelName {
    std::uint64_t level;
    const char* name;
};
// Read in both directions, by granuleNameForLevel and granuleLevelForName, so numbers and names
// must both be unique. The names are the root words of paths: after renaming one, atomsForPath
// rejects paths written with the old word. allGranuleLevels holds the same levels in a list of its
// own.
constexpr std::array<LevelName, 5> kLevelNames{{
    {TovrinGranuleLevelTovrin, "tovrin"},
    {TovrinGranuleLevelState, "state"},
    {TovrinGranuleLevelChannels, "channels"},
    {TovrinGranuleLevelCodes, "codes"},
    {TovrinGranuleLevelImages, "images"},
}};

bool isDelimiter(char c) { return kDelimiterCharacters.find(c) != std::string_view::npos; }
bool isCloseDelimiter(char c) { return kCloseDelimiterCharacters.find(c) != std::string_view::npos; }
bool isNameCharacter(char c) { return kNameCharacters.find(c) != std::string_view::npos; }

// The byte length of the white-space or line-break character at `pos` (the scanner's skipped set:
// ASCII controls 9 to 13, the Unicode space separators, U+0085, U+2028 and U+2029), 0 for any other.
std::size_t whitespaceLengthAt(std::string_view text, std::size_t pos) {
    // The cast matters where char is signed: a byte such as 0xC2 would otherwise be negative and
    // match none of the constants below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = byte(pos);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && pos + 1 < text.size() && (byte(pos + 1) == 0x85 || byte(pos + 1) == 0xA0)) return 2;
    // The remaining characters take three bytes in UTF-8. With fewer left there can be no match,
    // and the reads at pos + 1 and pos + 2 stay inside the text.
    if (pos + 2 >= text.size()) return 0;
    const unsigned c1 = byte(pos + 1), c2 = byte(pos + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
    // UTF-8 continuation bytes start at 0x80, so c2 needs just the upper bound: E2 80 80 is U+2000
    // and E2 80 8A is U+200A.
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;  // U+2000-200A, 2028, 2029, 202F
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                 // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
    return 0;
}

// A text scanner that skips white space before every scanning step, as the path grammar reads.
class PathScanner {
public:
    // Keeps a view, not a copy. The tokens returned are views into the same text, which must
    // outlive them.
    explicit PathScanner(std::string_view text) : text_(text) {}

    // The longest run of characters for which `stop` is false.
    template <class Stop>
    std::string_view scanUpTo(Stop stop) {
        // White space is dropped in front of a run, but inside or after it, it belongs to the
        // token: in "{ a b }" the key read is "a b " with its last space.
        skipWhitespace();
        const std::size_t start = pos_;
        while (pos_ < text_.size() && !stop(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }
    // The longest run of characters for which `accept` is true.
    template <class Accept>
    std::string_view scanWhile(Accept accept) {
        skipWhitespace();
        const std::size_t start = pos_;
        while (pos_ < text_.size() && accept(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }

private:
    // Steps by whole characters, since a Unicode space takes two or three bytes and a step of one
    // byte would leave pos_ in the middle of it.
    void skipWhitespace() {
        while (pos_ < text_.size()) {
            const std::size_t length = whitespaceLengthAt(text_, pos_);
            if (length == 0) break;
            pos_ += length;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The integer at the start of a token (optional sign, decimal digits), saturated on overflow as the
// platform's scanner does; nothing when the token does not start with one.
std::optional<std::int64_t> leadingInteger(std::string_view token) {
    std::size_t pos = 0;
    bool negative = false;
    // The sign is taken before the digit test, so "-5" gives -5, "12ab" gives 12 and "+" alone
    // gives nothing.
    if (pos < token.size() && (token[pos] == '+' || token[pos] == '-')) negative = token[pos++] == '-';
    if (pos >= token.size() || token[pos] < '0' || token[pos] > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (; pos < token.size() && token[pos] >= '0' && token[pos] <= '9'; ++pos) {
        const std::uint64_t digit = static_cast<std::uint64_t>(token[pos] - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap unnoticed. With
        // 1844674407370955161 so far, a digit 5 still fits exactly and a 6 overflows. After an
        // overflow the remaining digits are walked over but no longer counted.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + digit;
    }
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (overflow || magnitude > kMax + 1) return std::numeric_limits<std::int64_t>::min();
        // The negative range reaches one further than the positive. A magnitude of kMax + 1 is the
        // minimum itself and is returned directly, since it has no positive counterpart to negate.
        return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (overflow || magnitude > kMax) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(magnitude);
}

// Makes one element of the list atomsForPath returns: the kind of atom and its unescaped value, a
// number for an index and text for the others.
Dictionary makeAtom(std::uint64_t type, Value value) {
    return Dictionary::make({{TovrinGranuleAtomKeyType, Value(type)}, {TovrinGranuleAtomKeyValue, std::move(value)}});
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The file-list granule of a level's name list, or nothing when the level has no name.
std::optional<Dictionary> fileListGranuleForLevel(std::uint64_t level, const std::vector<Value>& names) {
    // The list granule sits at the bare level path, for example "images", with no atom after it.
    // An empty name list still gives a granule, so "no files" can be told from a level without a
    // name.
    const auto root = TovrinGranulePaths::pathForTovrinGranuleLevel(level, TovrinGranuleAtomTypeRootOnly);
    if (!root) return std::nullopt;
    return TovrinGranulePaths::granuleForFileList(Value(Array::make(names)), *root);
}

// Appends the item granule of one file, and its name, when a granule can be made.
void appendFileGranule(std::uint64_t level, std::uint64_t operation, const std::string& name, const Value& contents,
                       MutableArray& granules, std::vector<Value>& names) {
    // Granules and names must stay in step: the name is added after its granule, so a file whose
    // name or contents are refused appears in neither.
    const auto path = TovrinGranulePaths::pathForTovrinGranuleLevel(level, TovrinGranuleAtomTypeFile, {Value(name)});
    if (!path) return;
    auto granule = TovrinGranulePaths::granuleForItem(contents, operation, *path);
    if (!granule) return;
    granules.addObject(Value(*granule));
    names.emplace_back(name);
}

}  // namespace

// --- Levels and operations ----------------------------------------------------------------------

std::optional<std::string> TovrinGranulePaths::granuleNameForLevel(std::uint64_t level) {
    for (const auto& entry : kLevelNames) {
        if (entry.level == level) return std::string(entry.name);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> TovrinGranulePaths::granuleLevelForName(std::string_view name) {
    for (const auto& entry : kLevelNames) {
        if (name == entry.name) return entry.level;
    }
    return std::nullopt;
}

const std::vector<std::uint64_t>& TovrinGranulePaths::allGranuleLevels() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The order is that of kLevelNames.
    static const std::vector<std::uint64_t> levels{TovrinGranuleLevelTovrin, TovrinGranuleLevelState,
                                                   TovrinGranuleLevelChannels, TovrinGranuleLevelCodes,
                                                   TovrinGranuleLevelImages};
    return levels;
}

std::string TovrinGranulePaths::granuleOperationStringFromOperation(std::uint64_t operation) {
    switch (operation) {
        case TovrinGranuleOperationModify: return "modify";
        case TovrinGranuleOperationAdd: return "add";
        case TovrinGranuleOperationDelete: return "delete";
        default: return "<unknown>";
    }
}

// --- Character sets and delimiters --------------------------------------------------------------

std::string_view TovrinGranulePaths::pathNameCharacterSet() { return kNameCharacters; }
std::string_view TovrinGranulePaths::delimiterCharacterSet() { return kDelimiterCharacters; }
std::string_view TovrinGranulePaths::delimiterCloseCharacterSet() { return kCloseDelimiterCharacters; }

// Accepts exactly one character, so a run such as "//" or "{}" gives nothing and atomsForPath
// rejects it when a token follows. Closing marks count as well, because atomsForPath may carry one
// over as the opening of the next token.
std::optional<std::uint64_t> TovrinGranulePaths::granuleAtomTypeForDelimiter(std::string_view delimiter) {
    if (delimiter == "[" || delimiter == "]") return TovrinGranuleAtomTypeIndex;
    if (delimiter == "{" || delimiter == "}") return TovrinGranuleAtomTypeKey;
    if (delimiter == "/") return TovrinGranuleAtomTypeFile;
    return std::nullopt;
}

// A slash has no closing partner and a run such as "]]" matches nothing, so both give false.
bool TovrinGranulePaths::openingDelimiter(std::string_view opening, std::string_view matchesClosingDelimiter) {
    return (opening == "[" && matchesClosingDelimiter == "]") || (opening == "{" && matchesClosingDelimiter == "}");
}

// --- Escaping -----------------------------------------------------------------------------------

std::optional<std::string> TovrinGranulePaths::encodePathAtom(std::string_view text) {
    // Empty text has no atom form: "{}" would be read back as a run of delimiters, not as an empty
    // key. A caller that has ruled out empty text may use the result without a test, as buildPath
    // does.
    if (text.empty()) return std::nullopt;
    if (text.find_first_of(kEscapedCharacters) == std::string_view::npos) return std::string(text);
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (const char c : text) {
        switch (c) {
            case '%': escaped += "%25"; break;
            case '/': escaped += "%2F"; break;
            case '[': escaped += "%5B"; break;
            case ']': escaped += "%5D"; break;
            case '{': escaped += "%7B"; break;
            case '}': escaped += "%7D"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::optional<std::string> TovrinGranulePaths::decodePathAtom(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return std::string(text);
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Two digits must follow the percent sign. In "a%4" the sign is at 1, and 1 + 2 equals the
        // length 3, so the text is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexDigitValue(text[i + 1]);
        const int low = hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // For %2F this is 2 * 16 + 15 = 47, the slash. The output is not scanned again, so %252F
        // gives the text %2F.
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Escapes can produce any byte, such as %FF. The check waits until decoding is done because
    // one character may be spread over several escapes, as in %C3%A9, whose bytes are not valid
    // alone.
    if (!isValidUtf8(decoded)) return std::nullopt;
    return decoded;
}

// --- Building paths -----------------------------------------------------------------------------

std::optional<std::string> TovrinGranulePaths::pathForTovrinGranuleLevel(std::uint64_t level, std::uint64_t rootAtomType,
                                                                         std::initializer_list<Value> atoms) {
    return buildPath(level, rootAtomType, atoms.begin(), atoms.size());
}

std::optional<std::string> TovrinGranulePaths::pathForTovrinGranuleLevel(std::uint64_t level, std::uint64_t rootAtomType,
                                                                         const std::vector<Value>& atoms) {
    return buildPath(level, rootAtomType, atoms.data(), atoms.size());
}

// Reads the list as value, type, value, type, with rootAtomType as the first type. For the state
// level, type Key and the list "a", Index, 2: the key gives "{a}", Index becomes the next type, 2
// gives "[2]" and the list ends, so the result is "state{a}[2]". An error at any atom discards the
// whole path; the part built so far is just logged.
std::optional<std::string> TovrinGranulePaths::buildPath(std::uint64_t level, std::uint64_t rootAtomType,
                                                         const Value* atoms, std::size_t count) {
    if (level == TovrinGranuleLevelAll || level == TovrinGranuleLevelReserved) return std::nullopt;
    const auto name = granuleNameForLevel(level);
    if (!name) return std::nullopt;

    std::string path = *name;
    std::size_t next = 0;
    // Past the end this yields nil instead of reading outside the list. A missing type, key or
    // file name thus ends the path, while a missing index is an error.
    const auto nextElement = [&]() -> Value { return next < count ? atoms[next++] : Value(); };

    std::uint64_t type = rootAtomType;
    std::size_t consumed = 0;
    bool valid = false;
    for (;;) {
        std::optional<std::string> atom;
        switch (type) {
            case TovrinGranuleAtomTypeRootOnly:
                // Valid as the first type, where it yields the level name alone; after another
                // atom it makes the path invalid.
                valid = consumed == 0;
                break;
            case TovrinGranuleAtomTypeRoot:
                // The level has already supplied the root, so a root atom in the list is refused.
                valid = false;
                break;
            case TovrinGranuleAtomTypeIndex: {
                const Value indexValue = nextElement();
                std::optional<std::int64_t> index = indexValue.isNumber() ? indexValue.asInteger() : std::nullopt;
                // The largest integer is refused like a negative index. It is also what
                // leadingInteger returns for an index too large to hold.
                if (index && *index == std::numeric_limits<std::int64_t>::max()) index = -1;
                valid = index && *index >= 0;
                if (valid) atom = "[" + std::to_string(*index) + "]";
                break;
            }
            case TovrinGranuleAtomTypeKey:
            case TovrinGranuleAtomTypeFile: {
                const Value textValue = nextElement();
                const std::string* text = textValue.stringPointer();
                if (!textValue.isNil() && !text) {
                    valid = false;  // a key or file name must be text
                    break;
                }
                valid = true;
                if (!text || text->empty()) break;  // ends the path here, without an error
                if (type == TovrinGranuleAtomTypeFile && !isSafeFileName(*text)) {
                    valid = false;
                    break;
                }
                const auto escaped = encodePathAtom(*text);
                atom = (type == TovrinGranuleAtomTypeKey ? "{" + *escaped + "}" : "/" + *escaped);
                break;
            }
            default:
                valid = true;  // 0 ends the list; unknown types end it as well
                break;
        }
        ++consumed;
        // No atom means that the list has ended or an error was found; `valid` tells the two apart
        // after the loop.
        if (!atom) break;
        path += *atom;
        const Value nextType = nextElement();
        type = nextType.isNumber() ? nextType.asUnsigned().value_or(TovrinGranuleAtomTypeEnd) : TovrinGranuleAtomTypeEnd;
    }
    if (valid) return path;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "pathForTovrinGranuleLevel: invalid path atom (partial path \"%@\")", path);
    return std::nullopt;
}

// --- Parsing paths ------------------------------------------------------------------------------

std::optional<Array> TovrinGranulePaths::atomsForPath(std::string_view path) {
    if (path.empty()) return std::nullopt;
    // Works atom by atom, with `opening` holding the mark in front of the next token. For
    // "tovrin{a}[2]" the root is "tovrin", then "{" with "a" makes a key; "}" closes it, "["
    // becomes the next opening and "2" makes an index. After "]" the next token is empty and the
    // list is returned.
    PathScanner scanner(path);

    const std::string_view root = scanner.scanUpTo(isDelimiter);
    if (root.empty()) return std::nullopt;
    if (!granuleLevelForName(root)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "atomsForPath: invalid root path atom name %@ in path %@", root, path);
        return std::nullopt;
    }
    MutableArray atoms = MutableArray::make({Value(makeAtom(TovrinGranuleAtomTypeRoot, Value(root)))});
    std::string_view opening = scanner.scanWhile(isDelimiter);

    for (;;) {
        const std::string_view token = scanner.scanUpTo(isDelimiter);
        // An empty token ends the path without an error. A bare "state" gives the root atom alone,
        // and so does "state{}", where both marks are taken together as the opening.
        if (token.empty()) return Array(atoms);

        const auto type = granuleAtomTypeForDelimiter(opening);
        if (!type) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "atomsForPath: invalid path atom delimiter %@ in path %@", opening, path);
            return std::nullopt;
        }

        if (*type == TovrinGranuleAtomTypeIndex) {
            const auto index = leadingInteger(token);
            // leadingInteger accepts a sign, so a negative index has to be refused here.
            if (!index || *index < 0) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "atomsForPath: invalid array index %@", token);
                return std::nullopt;
            }
            atoms.addObject(Value(makeAtom(*type, Value(*index))));
        } else {
            const auto value = decodePathAtom(token);
            if (!value) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "atomsForPath: invalid percent escapes in atom %@ in path %@",
                                 token, path);
                return std::nullopt;
            }
            // Checked on the decoded name, so %2F is seen as the slash it stands for. buildPath
            // makes the same check before it escapes.
            if (*type == TovrinGranuleAtomTypeFile && !isSafeFileName(*value)) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "atomsForPath: unsafe file name %@ in path %@", *value, path);
                return std::nullopt;
            }
            atoms.addObject(Value(makeAtom(*type, Value(*value))));
        }

        if (*type == TovrinGranuleAtomTypeFile) {
            // A file atom has no closing mark, so everything up to the next name character is
            // taken as the next opening, "/" in "images/a/b". At the end of the text nothing is
            // skipped, and the "/" put in its place has no effect because the next token is empty.
            const std::string_view skipped = scanner.scanUpTo(isNameCharacter);
            opening = skipped.empty() ? std::string_view("/") : skipped;
            continue;
        }

        const std::string_view closing = scanner.scanWhile(isCloseDelimiter);
        // A wrong mark is an error, a missing one is not: "state{a" reads like "state{a}", while
        // "state{a]" is refused.
        if (!closing.empty() && !openingDelimiter(opening, closing)) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "atomsForPath: mismatched atom delimiters %@ %@ in path %@", opening,
                             closing, path);
            return std::nullopt;
        }
        const std::string_view nextOpening = scanner.scanWhile(isDelimiter);
        if (!nextOpening.empty()) {
            opening = nextOpening;
        } else if (!closing.empty()) {
            // With text directly after a closing mark, that mark stands in as the opening, so in
            // "state{a}b" the token b becomes a second key.
            opening = closing;
        }
    }
}

std::string TovrinGranulePaths::rootAtomNameForPath(std::string_view path) {
    // Without a delimiter find_first_of gives npos, which min turns into the whole length:
    // "state{a}" and "state" both give "state". The name is not checked against the known levels.
    return std::string(path.substr(0, std::min(path.find_first_of(kDelimiterCharacters), path.size())));
}

// --- Granules -----------------------------------------------------------------------------------

std::optional<MutableDictionary> TovrinGranulePaths::granuleForItem(const Value& item, std::uint64_t operation,
                                                                    std::string_view path) {
    if (path.empty()) return std::nullopt;
    if (item.isNil()) {
        // Modify and add need a value. A delete may come without one, and its granule then has no
        // data value entry at all.
        if (operation == TovrinGranuleOperationModify || operation == TovrinGranuleOperationAdd) return std::nullopt;
    } else if (!(item.isArray() || item.isDictionary() || item.isData() || item.isDate() || item.isNumber() ||
                 item.isString())) {
        return std::nullopt;
    }

    MutableDictionary granule = MutableDictionary::make({
        {TovrinGranuleKeyPath, Value(path)},
        {TovrinGranuleKeyOperation, Value(operation)},
        {TovrinGranuleKeyTimestamp, Value(Date::now())},
    });
    // A deep copy, so later changes to the caller's containers do not alter the granule.
    if (!item.isNil()) granule.setObject(copyWithDeepCopiedValues(item), TovrinGranuleKeyDataValue);
    return granule;
}

std::optional<Dictionary> TovrinGranulePaths::granuleForFileList(const Value& fileList, std::string_view path) {
    if (!fileList.isArray() || path.empty()) return std::nullopt;
    // The value is the complete list and the operation is modify, whatever operation the file
    // granules carry. The data key is what lets granuleLevelForItemGranule tell this granule from
    // an item at the same path.
    return Dictionary::make({
        {TovrinGranuleKeyPath, Value(path)},
        {TovrinGranuleKeyDataKey, Value(TovrinGranuleDataKeyList)},
        {TovrinGranuleKeyDataValue, fileList},
        {TovrinGranuleKeyOperation, Value(TovrinGranuleOperationModify)},
    });
}

std::optional<Array> TovrinGranulePaths::granulesForItemAtPath(const std::string& directoryPath, std::uint64_t level,
                                                               std::uint64_t operation, bool allowPathErrors,
                                                               std::optional<Dictionary>* filesListGranule) {
    namespace fs = std::filesystem;
    // Cleared first, so that an early return does not leave the caller with the granule of an
    // earlier call.
    if (filesListGranule) filesListGranule->reset();
    // The range test relies on the numeric order of the level constants. An unlisted level without
    // a name passes here but ends with nothing at fileListGranuleForLevel, after the files have
    // been read.
    if (operation == 0 || directoryPath.empty() || (level >= TovrinGranuleLevelAll && level <= TovrinGranuleLevelCodes) ||
        level == TovrinGranuleLevelReserved || level == TovrinGranuleLevelImagesFileList) {
        return std::nullopt;
    }

    // With allowPathErrors a missing or unreadable directory is a warning and counts as one
    // without files: the result is an empty array and an empty name list. Without it the same
    // cases are logged as errors and return nothing.
    const int pathErrorLevel = allowPathErrors ? TovrinLogLevelWarning : TovrinLogLevelError;
    std::vector<std::string> fileNames;
    bool listed = false;
    std::error_code status;
    if (!fs::exists(directoryPath, status)) {
        TovrinLogMessage(pathErrorLevel, TovrinLogContextGranules, "granulesForItemAtPath: missing path \"%@\"", directoryPath);
    } else if (!fs::is_directory(directoryPath, status)) {
        TovrinLogMessage(pathErrorLevel, TovrinLogContextGranules, "granulesForItemAtPath: non-directory path \"%@\"",
                         directoryPath);
    } else {
        std::error_code listing;
        // The error_code forms report failures through `listing` instead of throwing, so it is
        // tested before each entry, including the first one after the constructor.
        for (fs::directory_iterator it(directoryPath, listing), end; !listing && it != end; it.increment(listing)) {
            fileNames.push_back(it->path().filename().string());
        }
        if (listing) {
            const Error error("NSPOSIXErrorDomain", listing.value(), listing.message());
            TovrinLogMessage(pathErrorLevel, TovrinLogContextGranules,
                             "granulesForItemAtPath: reading file listing for \"%@\" failed with error %@", directoryPath, error);
            // A partly read listing is discarded; otherwise the name list would look complete
            // while files are missing from it.
            fileNames.clear();
        } else {
            listed = true;
        }
    }
    if (!listed && !allowPathErrors) return std::nullopt;
    if (listed && fileNames.empty()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextGranules, "granulesForItemAtPath: skipping empty directory \"%@\"", directoryPath);
    }

    // directory_iterator gives entries in no specified order. Sorting makes the same files yield
    // the same name list, which matters because the hash of an array depends on the order of its
    // elements.
    std::sort(fileNames.begin(), fileNames.end(), TovrinGranuleHashing::hashKeyComparator());

    MutableArray granules = MutableArray::make();
    std::vector<Value> names;
    for (const std::string& name : fileNames) {
        const std::string filePath = directoryPath + "/" + name;
        Error error;
        const std::optional<Bytes> contents = AtomicFile::read(filePath, &error);
        if (!contents) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "granulesForItemAtPath: reading file \"%@\" failed with error %@",
                             filePath, error);
            // One unreadable file fails the whole call, even with allowPathErrors, which covers
            // just the directory itself. Skipping the file would give a name list that lacks an
            // existing file.
            return std::nullopt;
        }
        if (contents->empty()) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextGranules, "granulesForItemAtPath: skipping empty file \"%@\"", filePath);
            // An empty file is left out of the name list as well as the granules: with a.png empty
            // and b.png not, the list holds just b.png.
            continue;
        }
        appendFileGranule(level, operation, name, Value(*contents), granules, names);
    }

    auto fileList = fileListGranuleForLevel(level, names);
    if (!fileList) return std::nullopt;
    if (filesListGranule) *filesListGranule = std::move(fileList);
    return Array(granules);
}

std::optional<Array> TovrinGranulePaths::granulesForFileItems(const Dictionary& fileItems, std::uint64_t level,
                                                              std::uint64_t operation,
                                                              std::optional<Dictionary>* fileListGranule) {
    if (fileListGranule) fileListGranule->reset();
    MutableArray granules = MutableArray::make();
    std::vector<Value> names;
    // Takes the files in the dictionary's own order, with no sort as in granulesForItemAtPath.
    // Contents that give no data are skipped like empty ones.
    for (const auto& [name, contents] : fileItems) {
        const auto data = contents.asData();
        if (!data || data->empty()) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextGranules, "granulesForFileItems: skipping empty file \"%@\"", name);
            continue;
        }
        appendFileGranule(level, operation, name, contents, granules, names);
    }
    auto fileList = fileListGranuleForLevel(level, names);
    if (!fileList) return std::nullopt;
    if (fileListGranule) *fileListGranule = std::move(fileList);
    return Array(granules);
}

// --- Levels of granules -------------------------------------------------------------------------

std::optional<std::uint64_t> TovrinGranulePaths::granuleLevelForItemGranule(const Value& granule) {
    // A missing path becomes an empty one, which atomsForPath refuses, so both cases end in the
    // same log line.
    const std::string* path = granule.objectForKey(TovrinGranuleKeyPath).stringPointer();
    const auto atoms = atomsForPath(path ? std::string_view(*path) : std::string_view());
    if (!atoms || atoms->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "granuleLevelForItemGranule: missing path atoms for granule %@", granule);
        return std::nullopt;
    }
    // atomsForPath puts the root atom first, and its value is the level name.
    const std::string* root = atoms->objectAtIndex(0).objectForKey(TovrinGranuleAtomKeyValue).stringPointer();
    const auto level = root ? granuleLevelForName(*root) : std::nullopt;
    if (!level) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "granuleLevelForItemGranule: missing root level for granule %@", granule);
        return std::nullopt;
    }
    const std::string* dataKey = granule.objectForKey(TovrinGranuleKeyDataKey).stringPointer();
    // The file-list granule of the images yields no level and no log line; the images level is
    // reported for granules without that data key.
    if (*level == TovrinGranuleLevelImages && dataKey && *dataKey == TovrinGranuleDataKeyList) return std::nullopt;
    return level;
}

std::set<std::uint64_t> TovrinGranulePaths::granuleLevelsFromItemGranules(const Array& granules) {
    // The set removes duplicates and orders the levels by number: granules at state{a}, state{b}
    // and tovrin give two levels. A granule without a level is left out and does not stop the
    // rest.
    std::set<std::uint64_t> levels;
    for (const Value& granule : granules) {
        if (const auto level = granuleLevelForItemGranule(granule)) levels.insert(*level);
    }
    return levels;
}

Value TovrinGranulePaths::granuleDataFromItemGranules(const Array& granules, std::optional<std::uint64_t> matchingLevel) {
    if (!matchingLevel) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "granuleDataFromItemGranules: missing level");
        return Value();
    }
    const auto& levels = allGranuleLevels();
    if (std::find(levels.begin(), levels.end(), *matchingLevel) == levels.end()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "granuleDataFromItemGranules: invalid level %@", Value(*matchingLevel));
        return Value();
    }
    // A match needs the bare level name as its path: "state" does, "state{a}" does not. For images
    // the file-list granule has that path too, so the value returned can be the list of names.
    const auto rootPath = pathForTovrinGranuleLevel(*matchingLevel, TovrinGranuleAtomTypeRootOnly);
    if (!rootPath) return Value();
    for (const Value& granule : granules) {
        const std::string* path = granule.objectForKey(TovrinGranuleKeyPath).stringPointer();
        if (path && *path == *rootPath) return granule.objectForKey(TovrinGranuleKeyDataValue);
    }
    // A matching granule that carries no value gives nil as well, so a caller cannot tell that
    // case from no match.
    return Value();
}
