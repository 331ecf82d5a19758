/*
 * Decides which keys name secrets, and drops, masks or restores their values in nested records,
 * JSON payloads and URLs. One recursive walk, treated, serves both withoutSecrets and
 * redactedForLog, and its mode decides whether a secret entry disappears or keeps its key with a
 * masked value. withUnseenSecretsKept merges in the other direction, walking a stripped copy
 * beside its original. redactedPayloadForLog parses its bytes and goes through redactedForLog,
 * while redactedURLForLog cuts up the text itself and masks by position, without asking
 * isSecretKey. One constant table feeds both isSecretKey and isKeychainKey, so the two cannot
 * disagree about a keychain key.
 */
#include "foundation/SecretRedaction.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "foundation/StringParsing.h"
#include "platform/JSONSerialization.h"

namespace {

enum class Treatment { Remove, Redact };

constexpr std::string_view kGranulePathKey = "path";
constexpr std::string_view kGranuleDataKeyKey = "dataKey";
constexpr std::string_view kGranuleDataValueKey = "dataValue";

// Whether one of the "{key}" atoms of a configuration path is a secret key; names inside braces are
// percent-escaped, so a brace never ends one early.
bool pathNamesSecretKey(std::string_view path) {
    // For "rooms[0]{devices}[1]{auth2}" the first pass tests "devices", the second tests "auth2"
    // and returns true. Each search resumes after the last closing brace.
    for (std::size_t open = path.find('{'); open != std::string_view::npos; open = path.find('{', open + 1)) {
        const std::size_t close = path.find('}', open);
        if (close == std::string_view::npos) return false;
        const std::string_view atom = path.substr(open + 1, close - open - 1);
        // An atom that cannot be percent-decoded is tested as it is spelt, so a malformed escape
        // does not skip the test.
        if (isSecretKey(removingPercentEncoding(atom).value_or(std::string(atom)))) return true;
        open = close;
    }
    return false;
}

// "param" to "param5", and "params" (a press's list of them).
bool isParameterKey(std::string_view key) {
    // The length test keeps longer names such as "param12" out; "param0" and "param6" fail the
    // digit range.
    return key == "param" || key == "params" || (key.size() == 6 && key.substr(0, 5) == "param" && key[5] >= '1' && key[5] <= '5');
}

// The entries of a record whose values a log line must not show beyond its secret keys.
struct HiddenEntries {
    bool granuleValue = false;
    bool parameters = false;

    // Looks at one record's own entries only; treated builds a new one for each dictionary it
    // enters, so a nested record is judged by its own path or command. Entries that are not
    // strings count as absent.
    explicit HiddenEntries(const Dictionary& record) {
        if (const std::string* path = record.objectForKey(kGranulePathKey).stringPointer(); path && record.containsKey(kGranuleDataValueKey)) {
            const std::string* dataKey = record.objectForKey(kGranuleDataKeyKey).stringPointer();
            granuleValue = pathNamesSecretKey(*path) || (dataKey && isSecretKey(*dataKey));
        }
        for (const char* key : {"command", "name"}) {
            if (const std::string* command = record.objectForKey(key).stringPointer(); command && isTextEntryCommand(*command)) parameters = true;
        }
    }
    bool hides(std::string_view key) const {
        return (granuleValue && key == kGranuleDataValueKey) || (parameters && isParameterKey(key));
    }
};

// An immutable subtree without secrets comes back as itself, shared rather than copied: a fetch
// of the whole configuration would otherwise copy every container of it. Mutable ones are copied
// (frozen), so that what is returned never changes under its reader.
Value treated(const Value& value, Treatment treatment) {
    if (const auto dictionary = value.asDictionary()) {
        bool changed = value.isMutable();
        // Only redaction looks at the record as a whole. When removing, a granule's "dataValue"
        // and a command's parameters stay, because just the secret key names count.
        const std::optional<HiddenEntries> hidden = treatment == Treatment::Redact ? std::optional<HiddenEntries>(HiddenEntries(*dictionary)) : std::nullopt;
        // Results are gathered first, so that a container is built only if something changed. The
        // keys are borrowed by pointer, so the source dictionary must stay alive and unmodified
        // until the copy is filled.
        std::vector<std::pair<Value, const std::string*>> entries;
        entries.reserve(dictionary->count());
        for (const DictionaryEntry& entry : *dictionary) {
            if (!isSecretKey(entry.key) && !(hidden && hidden->hides(entry.key))) {
                Value kept = treated(entry.value, treatment);
                changed = changed || !kept.isIdenticalTo(entry.value);
                entries.emplace_back(std::move(kept), &entry.key);
            } else {
                changed = true;
                // The value is replaced whole, whatever its type: a list under "params" becomes
                // one text, and nothing inside it is visited.
                if (treatment == Treatment::Redact) entries.emplace_back(Value(kRedactedText), &entry.key);
            }
        }
        if (!changed) return value;
        MutableDictionary copy = MutableDictionary::make();
        for (const auto& [kept, key] : entries) copy.setObject(kept, *key);
        return Value(copy).freeze();
    }
    if (const auto array = value.asArray()) {
        bool changed = value.isMutable();
        std::vector<Value> elements;
        elements.reserve(array->count());
        for (const Value& element : *array) {
            elements.push_back(treated(element, treatment));
            changed = changed || !elements.back().isIdenticalTo(element);
        }
        if (!changed) return value;
        MutableArray copy = MutableArray::make();
        for (const Value& element : elements) copy.addObject(element);
        return Value(copy).freeze();
    }
    return value;
}

// "a=1&b" -> "a=<redacted>&<redacted>": names stay, every value goes (a bare one is a value).
std::string redactedParameters(std::string_view query) {
    // Only the first "=" splits a parameter, so "t=x=y" gives "t=<redacted>". Empty parameters
    // keep their separators: "a=1&&b" gives "a=<redacted>&&<redacted>", and a trailing "&"
    // survives.
    std::string out;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view parameter = query.substr(start, end - start);
        const std::size_t equals = parameter.find('=');
        if (equals != std::string_view::npos) out.append(parameter.substr(0, equals + 1));
        if (!parameter.empty()) out.append(kRedactedText);
        if (end == query.size()) return out;
        out += '&';
        start = end + 1;
    }
}

}  // namespace

namespace {

// Where a named secret key's value lives. The keychain's keys are spelt as the document spells
// them; the others are matched in any case.
enum class SecretHome { Keychain, Document };

struct NamedSecretKey {
    std::string_view key;
    SecretHome home;
};

// The count is written out and must follow the entries. Set too high, it leaves a default entry
// with an empty key, and isSecretKey would then be true for an empty name.
constexpr std::array<NamedSecretKey, 16> kNamedSecretKeys = {{
    {"auth2", SecretHome::Keychain},
    {"cookie", SecretHome::Keychain},
    {"pmsPass", SecretHome::Keychain},
    {"atoken", SecretHome::Keychain},
    {"rtoken", SecretHome::Keychain},
    {"vtoken", SecretHome::Keychain},
    {"AccessToken", SecretHome::Keychain},
    {"auth1", SecretHome::Document},
    {"pin", SecretHome::Document},
    {"cltk", SecretHome::Document},  // until the Apple TV's plug-in moves it (appletv/ATV4Plugin.h)
    {"atv4", SecretHome::Document},
    {"hueusername", SecretHome::Document},
    {"passw", SecretHome::Document},
    {"passwd", SecretHome::Document},
    {"pwd", SecretHome::Document},
    {"lasttoken", SecretHome::Document},
}};

}  // namespace

// Table names must match in full, the three endings match any prefix: "PIN" and "pairing_token"
// are secret, "spinner" and "tokenId" are not.
bool isSecretKey(std::string_view key) {
    namespace algorithm = boost::algorithm;
    if (std::any_of(kNamedSecretKeys.begin(), kNamedSecretKeys.end(), [key](const NamedSecretKey& named) { return algorithm::iequals(key, named.key); })) {
        return true;
    }
    return algorithm::iends_with(key, "token") || algorithm::iends_with(key, "password") || algorithm::iends_with(key, "secret");
}

// "pmsPass" is a keychain key but "pmspass" is not, although isSecretKey accepts both.
bool isKeychainKey(std::string_view key) {
    return std::any_of(kNamedSecretKeys.begin(), kNamedSecretKeys.end(),
                       [key](const NamedSecretKey& named) { return named.home == SecretHome::Keychain && named.key == key; });
}

bool isTextEntryCommand(std::string_view command) {
    // ".KEY STRING END" is the Enter key; any other ".KEY " command of the host types its text.
    return command == ".KEY STRING" || (command.substr(0, 5) == ".KEY " && command != ".KEY STRING END");
}

Value withoutSecrets(const Value& value) { return treated(value, Treatment::Remove); }

// Masking depends on the key above a value, so a bare text passed in alone comes back unchanged.
Value redactedForLog(const Value& value) { return treated(value, Treatment::Redact); }

namespace {

// The element of `original` that is the same record as `element`: the one with its "uuid".
Value sameRecord(const Array& original, const Value& element, const std::set<std::string, std::less<>>& moved) {
    const std::string* uuid = element.objectForKey("uuid").stringPointer();
    if (!uuid || uuid->empty() || moved.contains(*uuid)) return Value();
    for (const Value& candidate : original) {
        if (const std::string* other = candidate.objectForKey("uuid").stringPointer(); other && *other == *uuid) return candidate;
    }
    return Value();
}

}  // namespace

// Recursion follows the copy, so records found only in the original are not reached. Where the two
// sides differ in kind, the copy's side is returned untouched.
Value withUnseenSecretsKept(const Value& copy, const Value& original, const std::set<std::string, std::less<>>& moved) {
    if (const auto dictionary = copy.asDictionary()) {
        const std::optional<Dictionary> kept = original.asDictionary();
        if (!kept) return copy;
        std::optional<MutableDictionary> changed;
        // The copy is made at the first write. The loops therefore read an unmodified dictionary,
        // and a level with nothing to restore returns the identical value, which is what the
        // caller one level up tests for.
        const auto change = [&]() -> MutableDictionary& {
            if (!changed) changed = dictionary->mutableCopy();
            return *changed;
        };
        for (const DictionaryEntry& entry : *dictionary) {
            const Value merged = withUnseenSecretsKept(entry.value, kept->objectForKey(entry.key), moved);
            if (!merged.isIdenticalTo(entry.value)) change().setObject(merged, entry.key);
        }
        // Presence decides, not content: a secret key that the copy holds with an empty value is
        // not overwritten.
        for (const DictionaryEntry& entry : *kept) {
            if (isSecretKey(entry.key) && !dictionary->containsKey(entry.key)) change().setObject(entry.value, entry.key);
        }
        return changed ? Value(*changed) : copy;
    }
    if (const auto array = copy.asArray()) {
        const std::optional<Array> kept = original.asArray();
        if (!kept) return copy;
        std::optional<MutableArray> changed;
        for (std::size_t index = 0; index < array->count(); ++index) {
            const Value element = array->objectAtIndex(index);
            // Matching by "uuid" rather than index lets the copy reorder its records: one that
            // moved from index 0 to 1 still gets its own secrets back.
            const Value merged = withUnseenSecretsKept(element, sameRecord(*kept, element, moved), moved);
            if (merged.isIdenticalTo(element)) continue;
            if (!changed) changed = array->mutableCopy();
            changed->replaceObjectAtIndex(index, merged);
        }
        return changed ? Value(*changed) : copy;
    }
    return copy;
}

std::string redactedPayloadForLog(const Bytes& payload) {
    const Value parsed = JSONSerialization::JSONObjectWithData(payload, JSONSerialization::FragmentsAllowed);
    if (!parsed.isNil()) {
        if (const auto text = JSONSerialization::dataWithJSONObject(redactedForLog(parsed), JSONSerialization::FragmentsAllowedWriting)) {
            return std::string(text->begin(), text->end());
        }
    }
    // Reached when parsing fails and also when the redacted value cannot be written, so the raw
    // bytes are not shown in either case.
    return "<" + std::to_string(payload.size()) + " bytes>";
}

std::string redactedURLForLog(std::string_view url) {
    std::string out;
    std::string_view rest = url;
    if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        const std::size_t authorityStart = scheme + 3;
        // The authority ends at the first "/", "?" or "#", so an "@" in the path or query is not
        // taken for the end of a user and password.
        const std::size_t authorityEnd = std::min(rest.find_first_of("/?#", authorityStart), rest.size());
        const std::string_view authority = rest.substr(authorityStart, authorityEnd - authorityStart);
        out.append(rest.substr(0, authorityStart));
        // The last "@" and the first ":" bound the password, so "u:p@w@h" gives "u:<redacted>@h".
        // In "u@h:80" the colon follows the "@" and marks a port, so the authority is kept.
        const std::size_t at = authority.rfind('@');
        const std::size_t colon = authority.find(':');
        if (at != std::string_view::npos && colon < at) {
            out.append(authority.substr(0, colon + 1)).append(kRedactedText).append(authority.substr(at));
        } else {
            out.append(authority);
        }
        rest.remove_prefix(authorityEnd);
    }
    // The fragment is cut off before the query is sought, so a "?" inside the fragment starts no
    // query. A bare "#" at the end stays without a mask.
    const std::size_t fragment = rest.find('#');
    const std::string_view beforeFragment = rest.substr(0, fragment);
    const std::size_t query = beforeFragment.find('?');
    out.append(beforeFragment.substr(0, query));
    if (query != std::string_view::npos) out.append("?").append(redactedParameters(beforeFragment.substr(query + 1)));
    if (fragment != std::string_view::npos) out.append("#").append(fragment + 1 < rest.size() ? kRedactedText : "");
    return out;
}
