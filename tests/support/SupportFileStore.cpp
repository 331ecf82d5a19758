/*
 * Puts a local object store behind the support-file settings and reads its contents back for
 * tests. The bucket and addresses go to the user defaults and the keys to the keychain, both
 * outliving the object, so they must be cleared separately. Listing and reading use the server's
 * own key rather than the stored ones, so a test that set wrong keys can still inspect the bucket.
 */
#include "support/SupportFileStore.h"

#include <regex>

#include "codesets/SupportFileManager.h"
#include "foundation/KeychainHelper.h"
#include "net/URLRequest.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "support/CodeSetObjectStore.h"
#include "support/URLConnectionTestSupport.h"

namespace {

// Setting and deleting both build their item here, so that a key is removed under the same class
// and service it was stored with.
Dictionary keychainItem(const char* service) {
    return Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, service}});
}

}  // namespace

// The server comes first, so no store is handed out without one and the other methods can use
// store_ unchecked.
std::unique_ptr<SupportFileStore> SupportFileStore::start(std::string* whyNot) {
    std::unique_ptr<CodeSetObjectStore> server = CodeSetObjectStore::start(whyNot);
    if (!server) return nullptr;
    std::unique_ptr<SupportFileStore> store(new SupportFileStore());
    store->store_ = std::move(server);
    return store;
}

// Defined here because the header only forward-declares CodeSetObjectStore, and unique_ptr needs
// the complete type to delete it.
SupportFileStore::~SupportFileStore() = default;

std::string SupportFileStore::address() const { return "https://127.0.0.1:" + std::to_string(store_->port()); }

void SupportFileStore::useForSupportFiles() {
    auto& defaults = UserDefaults::standardUserDefaults();
    defaults.setObject(Value(bucket), SupportFileManager::uploadBucketDefaultsKey);
    defaults.setObject(Value(address()), SupportFileManager::uploadAddressDefaultsKey);
    // Unlike the upload address, this one carries the bucket and a final slash: with port 5000 it
    // ends in ":5000/test-bucket/".
    defaults.setObject(Value(address() + "/" + bucket + "/"), SupportFileManager::downloadAddressDefaultsKey);
    setKeys(serverKey, serverKey);
}

void SupportFileStore::setKeys(const std::string& accessKeyId, const std::string& secret) {
    KeychainHelper::setString(accessKeyId, keychainItem(SupportFileManager::accessKeyIdService));
    KeychainHelper::setString(secret, keychainItem(SupportFileManager::secretKeyService));
}

void SupportFileStore::clearSettings() {
    Keychain::shared().deleteItems(keychainItem(SupportFileManager::accessKeyIdService));
    Keychain::shared().deleteItems(keychainItem(SupportFileManager::secretKeyService));
    auto& defaults = UserDefaults::standardUserDefaults();
    defaults.removeObjectForKey(SupportFileManager::uploadBucketDefaultsKey);
    defaults.removeObjectForKey(SupportFileManager::uploadAddressDefaultsKey);
    defaults.removeObjectForKey(SupportFileManager::downloadAddressDefaultsKey);
}

bool SupportFileStore::put(const std::string& path, const Bytes& contents) { return store_->put(path, contents); }

// Returns an empty list both when the request cannot be made and when the reply holds no Key
// element. Names are taken as they stand in the XML, so "a&b" escaped there comes back as
// "a&amp;b".
std::vector<std::string> SupportFileStore::keys() {
    auto list = URLRequest::mutableURLRequestForListFromAmazonS3Bucket(bucket, "/", serverKey, serverKey);
    if (!list) return {};
    const std::string listing = text(fetch(*list).body);
    std::vector<std::string> found;
    static const std::regex key("<Key>([^<]*)</Key>");
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), key); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1]);
    return found;
}

Bytes SupportFileStore::object(const std::string& key) {
    auto get = URLRequest::mutableURLRequestForFileFromAmazonS3Bucket(bucket, key, serverKey, serverKey);
    if (!get) return {};
    // Decompression is off so that a test compares the bytes as served. An empty object and a
    // failed read look the same to the caller.
    const FetchResult result = fetch(*get, FetchOptions().withoutDecompression());
    return result.status == 200 ? result.body : Bytes();
}
