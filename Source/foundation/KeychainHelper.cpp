/*
 * Reads and writes texts in the keychain and keeps one of them, the local MAC address, in memory
 * as well. The address functions all build the same query and hold the helper's mutex throughout,
 * so the stored item and the remembered copy change together. A first read tries the memory, then
 * the keychain, then an older user setting, which it copies into the keychain. stringForQuery and
 * setString do the keychain work for any query and take no lock themselves.
 */
#include "foundation/KeychainHelper.h"

#include "foundation/DataHelpers.h"
#include "foundation/DebugBreak.h"
#include "foundation/StringDisplay.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/UserDefaults.h"

namespace {

std::string serviceOf(const Dictionary& query) { return query.stringForKey(Keychain::attrService).value_or(""); }

}  // namespace

KeychainHelper& KeychainHelper::shared() {
    // Never deleted, so it can still be used while the process exits.
    static KeychainHelper* const helper = new KeychainHelper();
    return *helper;
}

// Learns the prefix from the access group the keychain reports for a small item of its own. The
// item is added when missing and stays there for later calls.
std::optional<std::string> KeychainHelper::bundleSeedID() {
    const Dictionary query = Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                               {Keychain::attrAccount, bundleSeedAccount},
                                               {Keychain::attrService, ""},
                                               {Keychain::returnAttributes, true}});
    Value attributes;
    OSStatus status = Keychain::shared().copyMatching(query, &attributes);
    // The add fills the same attributes, so both ways go on alike.
    if (status == errSecItemNotFound) status = Keychain::shared().add(query, &attributes);
    if (status != errSecSuccess) return std::nullopt;
    const std::optional<std::string> group = attributes.objectForKey(Keychain::attrAccessGroup).asString();
    if (!group) return std::nullopt;
    // Keeps what precedes the first point: "AB12.some.group" gives "AB12". Without a point, find
    // gives npos and the whole group is returned.
    return group->substr(0, group->find('.'));
}

// Gives nothing both for a missing item and for a failed read; a caller that must tell them apart
// passes status.
std::optional<std::string> KeychainHelper::stringForQuery(const Dictionary& query, OSStatus* status) {
    MutableDictionary lookup = query.mutableCopy();
    // Whatever the caller's query asked for, the lookup has to return the item's data, not its
    // attributes.
    lookup.removeObjectForKey(Keychain::returnAttributes);
    lookup.setObject(Value(true), Keychain::returnData);
    Value found;
    const OSStatus result = Keychain::shared().copyMatching(lookup.copy(), &found);
    if (status) *status = result;
    if (result == errSecItemNotFound) return std::nullopt;
    if (result != errSecSuccess) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%@: error %d reading %@ \"%@\"", "keychain", result, serviceOf(query),
                         stringWithOSError(result));
        return std::nullopt;
    }
    const auto data = found.asData();
    // An item that exists without data reads as an empty text, not as missing.
    if (!data) return std::string();
    return utf8String(*data);
}

bool KeychainHelper::setString(std::string_view text, const Dictionary& query) {
    const Bytes bytes(text.begin(), text.end());
    // Reduced to what identifies the item, so that one query serves the search, the add and the
    // update.
    MutableDictionary match = query.mutableCopy();
    match.removeObjectForKey(Keychain::returnData);
    match.removeObjectForKey(Keychain::returnAttributes);
    match.removeObjectForKey(Keychain::valueData);
    // The log lines name the item, never the text: it is a secret.
    if (Keychain::shared().copyMatching(match.copy(), nullptr) == errSecItemNotFound) {
        match.setObject(Value(bytes), Keychain::valueData);
        const OSStatus status = Keychain::shared().add(match.copy());
        if (status != errSecSuccess) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%@: error %d adding %@: %@", "keychain", status, serviceOf(query),
                             stringWithOSError(status));
            DebugBreak::debugBreak();
        }
        return status == errSecSuccess;
    }
    // Any search result other than "not found" comes here, so a failed search shows up as the
    // update's own error.
    const OSStatus status = Keychain::shared().update(match.copy(), bytes);
    if (status != errSecSuccess) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%@: error %d updating %@: %@", "keychain", status, serviceOf(query),
                         stringWithOSError(status));
        DebugBreak::debugBreak();
    }
    return status == errSecSuccess;
}

// Reading, writing and deleting must all use this query to reach the same item. Without a seed the
// access group is left out.
Dictionary KeychainHelper::localMACAddressQuery() {
    const std::string prefix = identifierPrefix;
    MutableDictionary query = MutableDictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                       {Keychain::attrService, prefix + ".localMAC"}});
    if (const std::optional<std::string> seed = bundleSeedID()) query.setObject(Value(*seed + "." + prefix), Keychain::attrAccessGroup);
    return query.copy();
}

std::optional<std::string> KeychainHelper::localMACAddress() {
    KeychainHelper& helper = shared();
    std::lock_guard lock(helper.mutex_);
    // An empty text counts as known here; only an unset value leads to the keychain.
    if (helper.localMACAddress_) return helper.localMACAddress_;

    const Dictionary query = localMACAddressQuery();
    std::optional<std::string> address = stringForQuery(query);
    if (!address) {
        std::optional<std::string> older = UserDefaults::standardUserDefaults().objectForKey(localMACSettingKey).asString();
        if (!older) older = UserDefaults::standardUserDefaults().stringForKey(localMACSettingKey);
        if (older) {
            // Clears what the query matches first, so that setString adds a fresh item. The older
            // setting itself is left in place.
            Keychain::shared().deleteItems(query);
            setString(*older, query);
            address = older;
        }
    }
    // When nothing was found this stays unset, and the next call searches again.
    helper.localMACAddress_ = address;
    return address;
}

void KeychainHelper::setLocalMACAddress(std::string_view text) {
    KeychainHelper& helper = shared();
    std::lock_guard lock(helper.mutex_);
    const Dictionary query = localMACAddressQuery();
    Keychain::shared().deleteItems(query);
    if (!text.empty()) setString(text, query);
    // An empty text deletes the item but is remembered as empty, so later reads return "" and do
    // not search.
    helper.localMACAddress_ = std::string(text);
}

void KeychainHelper::clearLocalMACAddress() {
    KeychainHelper& helper = shared();
    std::lock_guard lock(helper.mutex_);
    Keychain::shared().deleteItems(localMACAddressQuery());
    // Unset, unlike empty, makes the next read search again, the older setting included.
    helper.localMACAddress_.reset();
}
