/*
 * Supplies the key texts and object-store credentials, each from its own keychain service or else
 * from a built-in default. Nothing is cached, so a changed keychain item takes effect at the next
 * call, and codes enciphered under the former text then no longer decipher.
 */
#include "codesets/CodeSetKeys.h"

#include <initializer_list>
#include <string_view>

#include "platform/Keychain.h"

namespace {

// The keychain's value for the service, or the built-in default put together from its pieces.
std::string keychainSettingOr(const char* service, std::initializer_list<std::string_view> defaultPieces) {
    Value item;
    const OSStatus status = Keychain::shared().copyMatching(
        Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                          {Keychain::attrService, service},
                          {Keychain::returnData, true}}),
        &item);
    // Any failed lookup, not just a missing item, leads to the default without an error; so does
    // an empty item.
    if (status == errSecSuccess) {
        if (const std::shared_ptr<const Bytes> bytes = item.asData(); bytes && !bytes->empty()) return stringFromBytes(*bytes);
    }
    std::string assembled;
    // The pieces are joined in the given order with nothing between them.
    for (std::string_view piece : defaultPieces) assembled.append(piece);
    return assembled;
}

}  // namespace

std::string CodeSetKeys::codeSetKey() {
    return keychainSettingOr(codeSetKeyService, {"7c1e", "-Tovrin", "-codes", "-94d0", "-b3a8", "-2f61"});
}

// Distinct from codeSetKey: a code enciphered under one gives nil under the other.
std::string CodeSetKeys::storedCodeKey() {
    return keychainSettingOr(storedCodeKeyService, {"e05b", "-Tovrin", "-stored", "-6a3c", "-d871"});
}

std::string CodeSetKeys::backingStoreBlobKey() {
    return keychainSettingOr(backingStoreBlobKeyService, {"41f9", "-Tovrin", "-blob", "-c27e", "-0b5d", "-8e13"});
}

std::string CodeSetKeys::backingStoreEntryKey() {
    return keychainSettingOr(backingStoreEntryKeyService, {"a8d2", "-Tovrin", "-entry", "-5f04", "-c96b", "-37ea"});
}

std::string CodeSetKeys::version1CodeKey() {
    return keychainSettingOr(version1CodeKeyService, {"3b7f0c52a91de4867f25c0b9d13e8a46",
                                                      "c7052f9e1b6d38a40e9c72f15b8d6a03"});
}

// Looked up separately from objectStoreSecretKey, so overriding only one pairs it with the other's
// default.
std::string CodeSetKeys::objectStoreAccessKeyId() {
    return keychainSettingOr(objectStoreAccessKeyIdService, {"AKIA", "T0VR", "1NC0", "DE5E", "T5RO"});
}

std::string CodeSetKeys::objectStoreSecretKey() {
    return keychainSettingOr(objectStoreSecretKeyService, {"q8Vd2", "/Tovrin", "Codes", "Store", "+k3Rw", "9xLm", "4bZp"});
}
