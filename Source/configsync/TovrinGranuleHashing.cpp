/*
 * Turns configuration content into MD5 hashes and compares the results. A value is serialised in a
 * fixed order into a hash context, the digest becomes a small granule with a level's path and
 * hash, and such granules form a hash set. Sets are computed under the configuration lock, so that
 * their levels describe one moment; diffing, merging and matching then work on finished sets. Sets
 * may come from a peer, so key order, number text and type marks must stay the same on both sides.
 */
#include "configsync/TovrinGranuleHashing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <openssl/evp.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "foundation/DataHelpers.h"
#include "foundation/DebugBreak.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/AtomicFile.h"
#include "platform/Error.h"
#include "platform/Exception.h"
#include "platform/Utf16.h"

// --- MD5 context --------------------------------------------------------------------------------

struct TovrinGranuleHashContext::Impl {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The serialisation arrives in many tiny pieces ("s", a key, "n", a number); gathering them
    // saves a digest call per piece.
    unsigned char buffer[4096];
    // Bytes waiting in buffer, from 0 up to its size. They are not part of the digest until flush
    // runs.
    std::size_t used = 0;

    Impl() { EVP_DigestInit_ex(context, EVP_md5(), nullptr); }
    ~Impl() { EVP_MD_CTX_free(context); }

    void flush() {
        if (used > 0) EVP_DigestUpdate(context, buffer, used);
        used = 0;
    }
};

TovrinGranuleHashContext::TovrinGranuleHashContext() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because a unique_ptr cannot destroy a type that is merely
// declared.
TovrinGranuleHashContext::~TovrinGranuleHashContext() = default;

// How the input is cut into pieces does not affect the digest. With 4000 bytes waiting, 200 more
// do not fit the remaining 96, so the buffer is flushed and the 200 start it afresh. A piece of
// 5000 goes straight to the digest, after the flush that keeps the bytes in order.
void TovrinGranuleHashContext::update(const void* bytes, std::size_t length) {
    if (length == 0) return;
    if (length > sizeof impl_->buffer - impl_->used) {
        impl_->flush();
        if (length >= sizeof impl_->buffer) {
            EVP_DigestUpdate(impl_->context, bytes, length);
            return;
        }
    }
    std::memcpy(impl_->buffer + impl_->used, bytes, length);
    impl_->used += length;
}

// Ends the digest: the context is not set up again afterwards, so it gives one result and takes no
// more input. The flush adds the bytes still waiting, which would otherwise be missing from the
// hash.
std::string TovrinGranuleHashContext::hexDigest() {
    impl_->flush();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(impl_->context, digest, &length);
    return hexString(Bytes(digest, digest + length));
}

namespace {


// --- Number text --------------------------------------------------------------------------------

// "1234567" -> "1,234,567".
std::string groupedDigits(std::string_view digits) {
    std::string grouped;
    grouped.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Counts the digits still to come: in 1234567 a comma falls where 6 and then 3 remain. The
        // test i > 0 prevents a leading comma in 123.
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

std::string signedText(bool negative, const std::string& magnitude) {
    return negative && magnitude != "0" ? "-" + magnitude : magnitude;
}

std::string unsignedText(std::uint64_t magnitude) {
    // Large enough for the 20 digits of the greatest 64-bit number. to_chars adds no terminator,
    // so the length comes from its end pointer.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    return groupedDigits(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// A real as the shortest decimal that reads back, rounded half away from zero to six fraction
// digits on that decimal (so 0.0000005 gives 0.000001, as a decimal formatter does).
std::string realText(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-∞" : "∞";
    constexpr int kMaximumFractionDigits = 6;

    // Without a precision, to_chars gives the shortest digits that read back to the same double,
    // independent of the locale. 1234.5 becomes 1.2345e+03, hence the digits 12345 and the
    // exponent 3. fabs removes the sign, which is restored at the end.
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::scientific).ptr;
    const std::string_view scientific(text, static_cast<std::size_t>(end - text));
    const std::size_t exponentAt = scientific.find('e');
    std::string digits;
    for (const char c : scientific.substr(0, exponentAt)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(scientific.data() + exponentAt + 1 + (scientific[exponentAt + 1] == '+' ? 1 : 0),
                    scientific.data() + scientific.size(), exponent);

    // value = 0.<digits> x 10^pointPosition
    int pointPosition = exponent + 1;
    // For 0.0000005 the digits are 5 and the exponent -7, so pointPosition is -6 and keep is 0:
    // the 5 is the first digit dropped and rounds up. For 0.00000005 keep is -1: the value is too
    // small to reach the last place and becomes 0.
    const int keep = pointPosition + kMaximumFractionDigits;  // significant digits that survive
    if (keep < 0) {
        digits.clear();
    } else if (static_cast<std::size_t>(keep) < digits.size()) {
        const bool roundUp = digits[static_cast<std::size_t>(keep)] >= '5';
        digits.resize(static_cast<std::size_t>(keep));
        if (roundUp) {
            // Carries through trailing nines. 9.9999996 keeps 9999999 and rounds up, which turns
            // the kept digits to zeros; a 1 goes in front and pointPosition moves from 1 to 2,
            // giving 10.
            std::size_t i = digits.size();
            while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
            if (i > 0) {
                ++digits[i - 1];
            } else {
                digits.insert(digits.begin(), '1');
                ++pointPosition;
            }
        }
    }
    // Covers zero, negative zero and values rounded away, including the case where no digits are
    // left.
    if (digits.find_first_not_of('0') == std::string::npos) return "0";

    std::string integerDigits, fractionDigits;
    if (pointPosition > 0) {
        // The digits may be shorter than the integer part: 1500000 has the digits 15 and
        // pointPosition 7, so five zeros are appended and the text is 1,500,000.
        const std::size_t integerCount = static_cast<std::size_t>(pointPosition);
        integerDigits = digits.substr(0, std::min(integerCount, digits.size()));
        if (integerDigits.size() < integerCount) integerDigits.append(integerCount - integerDigits.size(), '0');
        if (digits.size() > integerCount) fractionDigits = digits.substr(integerCount);
    } else {
        integerDigits = "0";
        // Restores the zeros after the point: 0.05 has the digit 5 and pointPosition -1, so one
        // zero precedes it.
        fractionDigits = std::string(static_cast<std::size_t>(-pointPosition), '0') + digits;
    }
    while (!fractionDigits.empty() && fractionDigits.back() == '0') fractionDigits.pop_back();

    std::string magnitude = groupedDigits(integerDigits);
    if (!fractionDigits.empty()) magnitude += "." + fractionDigits;
    return signedText(value < 0, magnitude);
}

// --- Serialisation ------------------------------------------------------------------------------

void feedString(std::string_view text, TovrinGranuleHashContext& ctx) {
    ctx.update("s", 1);
    // The text counts up to its first NUL. When there is none, find returns npos and min falls
    // back to the full size.
    ctx.update(text.substr(0, std::min(text.find('\0'), text.size())));
}

// Writes a one-character mark for the type and then the content, recursing into containers. A
// dictionary with b = 1 and a = 2 gives {san2sbn1, because keys are sorted before they are
// written; the order in which entries are stored therefore does not change the hash.
void feed(const Value& item, TovrinGranuleHashContext& ctx) {
    if (const auto array = item.asArray()) {
        ctx.update("[", 1);
        for (const Value& element : *array) feed(element, ctx);
    } else if (const auto dictionary = item.asDictionary()) {
        ctx.update("{", 1);
        std::vector<const DictionaryEntry*> entries;
        entries.reserve(dictionary->count());
        for (const DictionaryEntry& entry : *dictionary) entries.push_back(&entry);
        const auto less = TovrinGranuleHashing::hashKeyComparator();
        std::sort(entries.begin(), entries.end(),
                  [&](const DictionaryEntry* a, const DictionaryEntry* b) { return less(a->key, b->key); });
        for (const DictionaryEntry* entry : entries) {
            feedString(entry->key, ctx);
            feed(entry->value, ctx);
        }
    } else if (const auto data = item.asData()) {
        ctx.update("d", 1);
        ctx.update(data->data(), data->size());
    } else if (item.isNumber()) {
        ctx.update("n", 1);
        ctx.update(TovrinGranuleHashing::roundNumber(item));
    } else if (const std::string* text = item.stringPointer()) {
        feedString(*text, ctx);
    } else {
        // An unsupported value is logged and adds no bytes; hashing goes on with the next item.
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "hashForItem: invalid item class %@", item.typeName());
    }
}

// --- Level content ------------------------------------------------------------------------------

std::string imagesDirectoryPath() { return TovrinApplication::shared().settingsDirectory() + "/" + TovrinGranuleImagesDirectoryName; }

// The entry names of a directory in hash key order; nothing when it is missing, is not a
// directory or cannot be listed.
std::optional<std::vector<std::string>> sortedDirectoryNames(const std::string& directory) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_directory(directory, error)) return std::nullopt;
    std::vector<std::string> names;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    // An error midway would leave a partial list, whose hash would look like a real change, so the
    // names are discarded.
    if (error) return std::nullopt;
    // Directory iteration promises no order, while the hash and the file list need a fixed one.
    std::sort(names.begin(), names.end(), TovrinGranuleHashing::hashKeyComparator());
    return names;
}

std::optional<Dictionary> hashGranule(const Value& content, std::uint64_t level) {
    // A level without content gets no granule. The name below is dereferenced unchecked, so level
    // must be one that granuleNameForLevel knows.
    if (content.isNil()) return std::nullopt;
    return TovrinGranuleHashing::granuleForHash(TovrinGranuleHashing::hashForItem(content),
                                                *TovrinGranulePaths::granuleNameForLevel(level));
}

std::optional<Dictionary> imagesHashGranule() {
    const std::string directory = imagesDirectoryPath();
    const auto names = sortedDirectoryNames(directory);
    // An empty directory gives no granule, just like a missing one. The file list below differs:
    // it passes an empty list on.
    if (!names || names->empty()) return std::nullopt;
    std::string text;
    text.reserve(names->size() * 64);
    for (const std::string& name : *names) {
        const auto fileHash = TovrinGranuleHashing::hashForFile(name, directory);
        if (!fileHash) {
            // Skipping the entry would give a hash for a different set of images. The exception
            // instead ends the loop in hashSetUnderLock, which keeps the levels made so far.
            throw Exception(InvalidArgumentException,
                            stringWithFormat("the images level cannot be hashed: unreadable entry %@", name));
        }
        // With the name hashed beside the content, a renamed file changes the level even when its
        // bytes are the same.
        text += md5String(std::string_view(name));
        text += *fileHash;
    }
    return hashGranule(Value(md5String(std::string_view(text))), TovrinGranuleLevelImages);
}

std::optional<Dictionary> imagesFileListGranule() {
    const auto names = sortedDirectoryNames(imagesDirectoryPath());
    if (!names) return std::nullopt;
    std::vector<Value> list(names->begin(), names->end());
    return TovrinGranulePaths::granuleForFileList(Value(Array::make(std::move(list))), TovrinGranuleImagesDirectoryName);
}

// Builds one hash set under the configuration lock; an Exception while a level is computed ends
// the computation, keeping the granules made before it.
template <class Levels>
Array hashSetUnderLock(const char* lockingSelector, const Levels& levels) {
    // Held across the whole loop, so that no change made under the same lock falls between two
    // levels.
    TovrinGranule::ScopedConfigLock lock(lockingSelector);
    MutableArray hashSet = MutableArray::make();
    try {
        for (const std::uint64_t level : levels) {
            // Levels without content are left out, so the set may be shorter than levels;
            // hashSetForGranules compares the counts for that reason.
            const auto granule = TovrinGranuleHashing::granuleForLevel(level);
            if (granule && !granule->empty()) hashSet.addObject(Value(*granule));
        }
    } catch (const Exception& exception) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "%s caught exception %@", lockingSelector, exception);
    }
    return Array(hashSet);
}

std::optional<Array> nonEmpty(const Array& array) {
    if (array.empty()) return std::nullopt;
    return array;
}

const std::string* granulePath(const Value& granule) { return granule.objectForKey(TovrinGranuleKeyPath).stringPointer(); }

// The hash of a well-formed hash granule; nothing for a malformed one from a peer.
std::optional<std::string> granuleHash(const Dictionary& granule) {
    auto hash = granule.stringForKey(TovrinGranuleKeyHash);
    if (!hash || hash->empty()) return std::nullopt;
    return hash;
}

}  // namespace

// --- Key order ----------------------------------------------------------------------------------

bool TovrinGranuleHashing::HashKeyComparator::operator()(std::string_view a, std::string_view b) const {
    // Byte order agrees with UTF-16 order unless the first difference involves non-ASCII text
    // (characters above U+FFFF sort before U+E000-U+FFFF in UTF-16); keys are almost always ASCII.
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < common && a[i] == b[i]) ++i;
    const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    if (i < common) {
        // Two differing ASCII bytes decide at once: Zone comes before area, because upper-case
        // letters have lower codes.
        if (ascii(a[i]) && ascii(b[i])) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    } else if (i == 0 || ascii(a[i - 1])) {
        // One text begins the other, so the shorter goes first; equal texts give false, as
        // std::sort requires.
        return a.size() < b.size();
    }
    return utf16Compare(a, b) < 0;
}

// --- Hashes -------------------------------------------------------------------------------------

std::string TovrinGranuleHashing::hashForItem(const Value& item) {
    TovrinGranuleHashContext ctx;
    feed(item, ctx);
    return ctx.hexDigest();
}

// Adds to a running digest without finishing it, so a caller can combine several items into one
// hash.
void TovrinGranuleHashing::hashForItem(const Value& item, TovrinGranuleHashContext& ctx) { feed(item, ctx); }

std::optional<std::string> TovrinGranuleHashing::hashForFile(std::string_view fileName, std::string_view atPath) {
    Error error;
    // The raw bytes are hashed without the type marks that feed writes, so the result differs from
    // hashForItem.
    const auto contents = AtomicFile::read(std::string(atPath) + "/" + std::string(fileName), &error);
    if (!contents) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "hashForFile: error %@ reading file %@", error, fileName);
        return std::nullopt;
    }
    return md5String(*contents);
}

// Booleans share the text of integers, so true, 1 and 1.0 all give 1. Reals are cut to six
// fraction digits, which hides tiny differences: 0.3 and 0.30000000000000004 both give 0.3.
std::string TovrinGranuleHashing::roundNumber(const Value& number) {
    switch (number.kind()) {
        case Value::Kind::Boolean: return *number.asBool() ? "1" : "0";
        case Value::Kind::Real: return realText(*number.asDouble());
        case Value::Kind::Integer: {
            // Comes first because an unsigned number above the signed maximum would not fit the
            // int64_t used below.
            if (number.isUnsignedInteger()) return unsignedText(*number.asUnsigned());
            const std::int64_t value = *number.asInteger();
            // Negating the smallest int64_t would overflow. Adding 1 first gives
            // -9223372036854775807, whose negation fits, and the 1 is added back in the unsigned
            // type.
            const std::uint64_t magnitude =
                value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
            return signedText(value < 0, unsignedText(magnitude));
        }
        default: return "0";
    }
}

// --- Hash granules ------------------------------------------------------------------------------

std::optional<Dictionary> TovrinGranuleHashing::granuleForHash(std::string_view hash, std::string_view path) {
    if (hash.empty() || path.empty()) return std::nullopt;
    return Dictionary::make({{TovrinGranuleKeyPath, Value(path)}, {TovrinGranuleKeyHash, Value(hash)}});
}

std::optional<Dictionary> TovrinGranuleHashing::granuleForHash(std::string_view hash, std::uint64_t operation,
                                                               std::string_view path) {
    if (hash.empty() || path.empty()) return std::nullopt;
    return Dictionary::make({{TovrinGranuleKeyPath, Value(path)},
                             {TovrinGranuleKeyHash, Value(hash)},
                             {TovrinGranuleKeyOperation, Value(operation)}});
}

// Four levels hash data taken from the configuration, while the two image levels read the images
// directory. An unknown level gives nothing, as does one without content.
std::optional<Dictionary> TovrinGranuleHashing::granuleForLevel(std::uint64_t level) {
    switch (level) {
        case TovrinGranuleLevelTovrin:
            return hashGranule(Value(TovrinConfiguration::tovrinDataWithoutStateJSONEncoded(true)), level);
        case TovrinGranuleLevelState: {
            const auto state = TovrinConfiguration::tovrinStateDataJSONEncoded(true);
            return state ? hashGranule(Value(*state), level) : std::nullopt;
        }
        case TovrinGranuleLevelChannels: return hashGranule(TovrinConfiguration::tovrinChannelsDataJSONEncoded(true), level);
        case TovrinGranuleLevelCodes: return hashGranule(TovrinConfiguration::tovrinCodesDataJSONEncoded(true), level);
        case TovrinGranuleLevelImages: return imagesHashGranule();
        case TovrinGranuleLevelImagesFileList: return imagesFileListGranule();
        default: return std::nullopt;
    }
}

// --- Hash sets ----------------------------------------------------------------------------------

std::optional<Array> TovrinGranuleHashing::hashSetForLevel(std::uint64_t level) {
    // An unknown level leaves this empty, so the result is nothing rather than an empty set.
    std::vector<std::uint64_t> levels;
    if (level == TovrinGranuleLevelAll) {
        levels = TovrinGranulePaths::allGranuleLevels();
    } else if (TovrinGranulePaths::granuleNameForLevel(level)) {
        levels = {level};
    }
    return nonEmpty(hashSetUnderLock("hashSetForLevel:", levels));
}

Array TovrinGranuleHashing::hashSetForLevels(const std::vector<std::uint64_t>& levels) {
    return hashSetUnderLock("hashSetForLevels:", levels);
}

// A std::set puts the granules in ascending level order without duplicates; the vector overload
// follows the caller's order.
Array TovrinGranuleHashing::hashSetForLevels(const std::set<std::uint64_t>& levels) {
    return hashSetUnderLock("hashSetForLevels:", levels);
}

std::optional<Array> TovrinGranuleHashing::hashSetForGranules(const Array& itemGranules) {
    // hashSetForLevels takes the lock again on the same thread, so the lock has to allow nested
    // use.
    TovrinGranule::ScopedConfigLock lock("hashSetForGranules:");
    try {
        const std::set<std::uint64_t> levels = TovrinGranulePaths::granuleLevelsFromItemGranules(itemGranules);
        const Array hashSet = hashSetForLevels(levels);
        // Catches a level with no content and one lost to an exception: a partial set is refused
        // rather than returned.
        if (hashSet.count() != levels.size()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "hashSetForGranules: unable to determine hash set for item granules %@",
                             itemGranules);
            return std::nullopt;
        }
        return nonEmpty(hashSet);
    } catch (const Exception& exception) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "hashSetForGranules: caught exception %@", exception);
        return std::nullopt;
    }
}

// Picks the hashes from a set the caller already has instead of computing them, so they are as old
// as that set.
std::optional<Array> TovrinGranuleHashing::hashSetForGranules(const Array& itemGranules, const Array& fromHashSet) {
    TovrinGranule::ScopedConfigLock lock("hashSetForGranules:fromHashSet:");
    try {
        const std::set<std::uint64_t> levels = TovrinGranulePaths::granuleLevelsFromItemGranules(itemGranules);
        MutableArray found = MutableArray::make();
        for (const std::uint64_t level : levels) {
            if (auto granule = granuleFromHashSet(fromHashSet, level)) found.addObject(Value(*granule));
        }
        if (found.count() < levels.size()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules,
                             "hashSetForGranules:fromHashSet: unable to determine hash set for item granules %@", itemGranules);
            DebugBreak::debugBreak();
            return std::nullopt;
        }
        return nonEmpty(Array(found));
    } catch (const Exception& exception) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "hashSetForGranules:fromHashSet: caught exception %@", exception);
        return std::nullopt;
    }
}

// --- Lookups, matching, diff, merge -------------------------------------------------------------

std::optional<Dictionary> TovrinGranuleHashing::findGranuleForLevel(std::uint64_t level, const Array& inHashSet) {
    const auto name = TovrinGranulePaths::granuleNameForLevel(level);
    if (!name) return std::nullopt;
    // The path has to equal the level's name, so a granule for something below the level is passed
    // over. The first match wins.
    for (const Value& granule : inHashSet) {
        const std::string* path = granulePath(granule);
        if (path && *path == *name) return granule.asDictionary();
    }
    return std::nullopt;
}

std::optional<Dictionary> TovrinGranuleHashing::granuleFromHashSet(const Array& hashSet,
                                                                   std::optional<std::uint64_t> matchingLevel) {
    // Two empty optionals compare equal, so a missing level is refused before the loop; otherwise
    // it could match a granule that has no level itself.
    if (!matchingLevel) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "granuleFromHashSet: missing level");
        return std::nullopt;
    }
    for (const Value& granule : hashSet) {
        if (TovrinGranulePaths::granuleLevelForItemGranule(granule) == matchingLevel) return granule.asDictionary();
    }
    return std::nullopt;
}

// Tests one direction: granules that just hashSet has are ignored, and an empty list of pieces
// matches. Whole granules are compared, so a differing operation fails as a differing hash does.
bool TovrinGranuleHashing::hashSet(const Array& hashSet, const Array& matchesPiecesFromHashSet) {
    for (const Value& piece : matchesPiecesFromHashSet) {
        const auto granule = granuleFromHashSet(hashSet, TovrinGranulePaths::granuleLevelForItemGranule(piece));
        if (!granule || !(Value(*granule) == piece)) return false;
    }
    return true;
}

// Describes how to get from the first set to the second. If from has hash A for tovrin and B for
// state, and withHashSet has C for state and D for channels, the result deletes tovrin with A,
// modifies state to C and adds channels with D. Equal hashes on all levels give nothing.
std::optional<Array> TovrinGranuleHashing::diffHashSet(const Array& from, const Array& withHashSet) {
    MutableArray diff = MutableArray::make();
    // A granule without a hash (malformed, from a peer) counts as absent: a diff granule must carry one.
    const auto hashOf = [](std::uint64_t level, const Array& set) -> std::optional<std::string> {
        const auto granule = findGranuleForLevel(level, set);
        if (!granule) return std::nullopt;
        auto hash = granuleHash(*granule);
        if (!hash) TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextGranules, "diffHashSet: ignoring hash granule without hash %@", *granule);
        return hash;
    };
    for (const std::uint64_t level : TovrinGranulePaths::allGranuleLevels()) {
        const std::string name = *TovrinGranulePaths::granuleNameForLevel(level);
        const auto a = hashOf(level, from);
        const auto b = hashOf(level, withHashSet);
        std::optional<Dictionary> granule;
        if (a && !b) {
            granule = granuleForHash(*a, TovrinGranuleOperationDelete, name);
        } else if (!a && b) {
            granule = granuleForHash(*b, TovrinGranuleOperationAdd, name);
        } else if (a && b && *a != *b) {
            granule = granuleForHash(*b, TovrinGranuleOperationModify, name);
        }
        if (granule) diff.addObject(Value(*granule));
    }
    return nonEmpty(Array(diff));
}

// withHashSet wins where both sets have a level: A for state in first and B in withHashSet yields
// B. Going through the known levels also fixes the order and drops granules whose path is no level
// name.
std::optional<Array> TovrinGranuleHashing::hashSetByMergingHashSet(const Array& first, const Array& withHashSet) {
    MutableArray merged = MutableArray::make();
    for (const std::uint64_t level : TovrinGranulePaths::allGranuleLevels()) {
        auto granule = findGranuleForLevel(level, withHashSet);
        if (!granule) granule = findGranuleForLevel(level, first);
        if (granule) merged.addObject(Value(*granule));
    }
    return nonEmpty(Array(merged));
}

std::optional<Dictionary> TovrinGranuleHashing::findParentGranuleForPath(std::string_view text, const Array& inGranules) {
    // Every path starts with an empty text, so without this line the first granule with a path
    // would be returned.
    if (text.empty()) return std::nullopt;
    for (const Value& granule : inGranules) {
        const std::string* path = granulePath(granule);
        if (path && path->starts_with(text)) return granule.asDictionary();
    }
    return std::nullopt;
}

// No diff granule means no conflict. Otherwise one case is accepted: the diff is on state as a
// whole and the item has exactly three atoms, as in state{activityToggleState}{id}, and so changes
// a single entry.
bool TovrinGranuleHashing::canMergeItemGranule(const Value& itemGranule, const Value& forHashSetDiffGranule) {
    if (forHashSetDiffGranule.isNil()) return true;
    const std::string* diffPath = granulePath(forHashSetDiffGranule);
    if (!diffPath || *diffPath != "state") return false;
    const std::string* itemPath = granulePath(itemGranule);
    const auto atoms = TovrinGranulePaths::atomsForPath(itemPath ? std::string_view(*itemPath) : std::string_view());
    return atoms && atoms->count() == 3;
}

// One granule that cannot merge refuses the whole batch. Levels absent from the diff do not
// matter: with a diff on state alone tovrin{homeName} can merge, with a diff on tovrin it cannot.
bool TovrinGranuleHashing::canMergeItemGranules(const Array& itemGranules, const Array& forHashSetDiff) {
    for (const Value& itemGranule : itemGranules) {
        const std::string* path = granulePath(itemGranule);
        const std::string root = TovrinGranulePaths::rootAtomNameForPath(path ? std::string_view(*path) : std::string_view());
        if (root.empty()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "canMergeItemGranules: invalid item granule %@", itemGranule);
            return false;
        }
        const auto parent = findParentGranuleForPath(root, forHashSetDiff);
        if (parent && !canMergeItemGranule(itemGranule, Value(*parent))) return false;
    }
    return true;
}
