/*
 * Sorts granules by where a secret shows up: in the last key of the path, or somewhere inside the
 * data value. On the applying side, a deletion's path is turned into a cleared entry in
 * DeviceSecrets, while a granule that brings a secret starts a sweep of the open document. On the
 * passing-on side, the same two tests decide whether a granule is rewritten or goes through
 * untouched. The path helpers report failure as an empty optional, which callers take to mean that
 * the granule is not of interest.
 */
#include "configsync/TovrinGranuleSecrets.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/DeviceSecrets.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranuleClassification.h"
#include "configsync/TovrinGranulePaths.h"
#include "foundation/StringParsing.h"

namespace {

// The names of a path's "{key}" atoms in order, decoded; with any other atom after the root
// ("[1]", "/file"), nothing: the paths of interest here are keys only or device paths.
std::optional<std::vector<std::string>> keyAtoms(std::string_view path) {
    // A path without braces gives an empty list, not a failure, and the root before the first
    // brace is left out. So "state{state}{token}{D-1}" gives state, token, D-1, while
    // "tovrin{rooms}[0]{devices}" fails at the "[".
    std::vector<std::string> names;
    std::size_t position = path.find('{');
    if (position == std::string_view::npos) return names;
    while (position < path.size()) {
        if (path[position] != '{') return std::nullopt;
        const std::size_t close = path.find('}', position);
        if (close == std::string_view::npos) return std::nullopt;
        // Decoding comes after the split, so an encoded brace inside a name cannot end its atom
        // early.
        std::optional<std::string> name = removingPercentEncoding(path.substr(position + 1, close - position - 1));
        if (!name) return std::nullopt;
        names.push_back(std::move(*name));
        position = close + 1;
    }
    return names;
}

// The last atom's name when the path ends in a key atom.
std::optional<std::string> lastKey(std::string_view path) {
    if (path.empty() || path.back() != '}') return std::nullopt;
    const std::size_t open = path.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    // The 2 takes off both braces: in "a{key}" the size is 6 and open is 1, which leaves 3
    // characters.
    return removingPercentEncoding(path.substr(open + 1, path.size() - open - 2));
}

std::string pathOf(const Value& granule) { return granule.objectForKey(TovrinGranuleKeyPath).asString().value_or(""); }

// "state{state}{token}{<uuid>}" and below: the device named by a token entry's path.
std::optional<std::string> tokenEntryDevice(const std::vector<std::string>& keys) {
    // Longer paths are accepted too, so the caller must check the count to tell a whole entry from
    // something inside it.
    if (keys.size() < 3 || keys[0] != "state" || keys[1] != "token") return std::nullopt;
    return keys[2];
}

Value withoutStoredKeys(const Value& value) {
    // This also guards the array branch below, which dereferences without a check: a value that
    // passes here must be a dictionary or an array.
    if (!DeviceSecrets::mayHoldSecrets(value)) return value;
    if (const auto dictionary = value.asDictionary()) {
        MutableDictionary copy = MutableDictionary::make();
        for (const DictionaryEntry& entry : *dictionary) {
            if (!DeviceSecrets::isStoredKey(entry.key)) copy.setObject(withoutStoredKeys(entry.value), entry.key);
        }
        return copy.copy();
    }
    MutableArray copy = MutableArray::make();
    for (const Value& element : *value.asArray()) copy.addObject(withoutStoredKeys(element));
    return copy.copy();
}

}  // namespace

void TovrinGranuleSecrets::clearSecretsDeletedBy(const Value& granule) {
    if (granule.objectForKey(TovrinGranuleKeyOperation).asUnsigned() != TovrinGranuleOperationDelete) return;
    const std::string path = pathOf(granule);
    const std::optional<std::string> key = lastKey(path);
    if (!key) return;
    if (*key == DeviceSecrets::passwordKey) {
        std::optional<std::string> device;
        std::optional<std::string> deviceKey;
        // The key name alone is not enough: the path must also classify as that key of a known
        // device, or nothing is cleared.
        if (TovrinGranuleClassification::isDeviceGranule(granule, &device, &deviceKey) && device && deviceKey == *key) {
            DeviceSecrets::setPassword(*device, "");
        }
        return;
    }
    const std::optional<std::vector<std::string>> keys = keyAtoms(path);
    const std::optional<std::string> device = keys ? tokenEntryDevice(*keys) : std::nullopt;
    if (!device) return;
    // Three keys name the whole entry, so both tokens go; a fourth key clears just the token it
    // names, and any other or deeper path leaves the store alone.
    if (keys->size() == 3) {
        DeviceSecrets::setTokens(*device, Value(), Value());
    } else if (keys->size() == 4 && (*key == DeviceSecrets::accessTokenKey || *key == DeviceSecrets::refreshTokenKey)) {
        DeviceSecrets::setSecret(*key == DeviceSecrets::accessTokenKey ? DeviceSecrets::accessTokenService : DeviceSecrets::refreshTokenService, "", *device);
    }
}

void TovrinGranuleSecrets::moveSecretsToStore(const Value& granule) {
    const std::optional<std::string> key = lastKey(pathOf(granule));
    // The path is tested as well because a secret set directly is a bare value, with its name only
    // in the path.
    const bool bringsSecret = (key && DeviceSecrets::isStoredKey(*key)) || DeviceSecrets::mayHoldSecrets(granule.objectForKey(TovrinGranuleKeyDataValue));
    if (!bringsSecret) return;
    MutableDictionary document = TovrinConfiguration::shared().editableTovrinData();
    // The sweep takes the whole document rather than the granule's target, which is why granules
    // without secrets return before it.
    DeviceSecrets::moveSecretsToStore(document);
}

namespace {

// The granule as peers get it; nil when it goes as it is.
Value granuleWithoutSecrets(const Value& granule) {
    const std::optional<Dictionary> record = granule.asDictionary();
    if (!record) return Value();
    const std::optional<std::string> key = lastKey(pathOf(granule));
    if (key && DeviceSecrets::isStoredKey(*key)) {
        MutableDictionary deletion = record->mutableCopy();
        deletion.setObject(Value(TovrinGranuleOperationDelete), TovrinGranuleKeyOperation);
        // Without this the deletion would still carry the secret in its data value.
        deletion.removeObjectForKey(TovrinGranuleKeyDataValue);
        return deletion.copy();
    }
    const Value value = record->objectForKey(TovrinGranuleKeyDataValue);
    if (!DeviceSecrets::mayHoldSecrets(value)) return Value();
    MutableDictionary stripped = record->mutableCopy();
    stripped.setObject(withoutStoredKeys(value), TovrinGranuleKeyDataValue);
    return stripped.copy();
}

}  // namespace

Array TovrinGranuleSecrets::itemGranulesWithoutSecrets(const Array& granules) {
    std::optional<MutableArray> shown;
    for (std::size_t index = 0; index < granules.count(); ++index) {
        const Value granule = granules.objectAtIndex(index);
        const Value replacement = granuleWithoutSecrets(granule);
        if (replacement.isNil()) {
            if (shown) shown->addObject(granule);
            continue;
        }
        if (!shown) {
            shown = MutableArray::make();
            // Copying starts at the first replacement: if only the second of three granules
            // changes, the first is copied here, then the replacement and the third are appended,
            // keeping the order.
            for (std::size_t earlier = 0; earlier < index; ++earlier) shown->addObject(granules.objectAtIndex(earlier));
        }
        shown->addObject(replacement);
    }
    return shown ? shown->copy() : granules;
}
