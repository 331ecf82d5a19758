/*
 * Points the process-wide code-set settings at a private object server, and builds the signed
 * requests and enciphered files that fill it. Starting obtains the certificates and the server
 * first, then remembers the old host and bucket, and only then changes the global settings and the
 * keychain. Uploads and date lookups are signed with the same key pair that goes into the
 * keychain. The settings are global, so one store should live at a time.
 */
#include "support/CodeSetObjectStore.h"

#include "codesets/AmazonDownloader.h"
#include "codesets/CodeCrypto.h"
#include "codesets/CodeSetKeys.h"
#include "foundation/DateHelpers.h"
#include "net/URLConnection.h"
#include "platform/Keychain.h"
#include "platform/PropertyListSerialization.h"
#include "support/LocalServers.h"
#include "support/URLConnectionTestSupport.h"

namespace {

// Signing, the upload URL and the downloader's bucket all use this name; if they differed, the
// downloader would look where nothing was stored.
constexpr const char* kBucket = "test-bucket";
constexpr const char* kServerKey = "S3RVER";

Dictionary keychainItem(const char* service) {
    return Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, service}});
}

void setKeychainString(const char* service, const std::string& value) {
    // Deleting first keeps the add from meeting an item left under the same service.
    Keychain::shared().deleteItems(keychainItem(service));
    Keychain::shared().add(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                             {Keychain::attrService, service},
                                             {Keychain::valueData, Value(bytesFromString(value))}}));
}

}  // namespace

std::unique_ptr<CodeSetObjectStore> CodeSetObjectStore::start(std::string* whyNot) {
    const TestCertificates* certificates = LocalServers::certificates(whyNot);
    if (!certificates) return nullptr;
    std::unique_ptr<LocalServer> server = LocalServers::startObjectStore(LocalServers::makeDirectory("s3rver"), whyNot);
    if (!server) return nullptr;
    std::unique_ptr<CodeSetObjectStore> store(new CodeSetObjectStore());
    store->server_ = std::move(server);
    // The old values must be read before the setters below run, since the destructor restores
    // them. The early returns above leave the global settings untouched.
    store->previousHost_ = URLRequest::amazonS3Host();
    store->previousBucket_ = AmazonDownloader::bucket();
    URLRequest::setAmazonS3Host("127.0.0.1:" + std::to_string(store->server_->port()));
    URLConnection::setTrustedCertificatesFile(certificates->caCertificate);
    AmazonDownloader::setBucket(kBucket);
    setKeychainString(CodeSetKeys::objectStoreAccessKeyIdService, kServerKey);
    setKeychainString(CodeSetKeys::objectStoreSecretKeyService, kServerKey);
    return store;
}

CodeSetObjectStore::~CodeSetObjectStore() {
    Keychain::shared().deleteItems(keychainItem(CodeSetKeys::objectStoreAccessKeyIdService));
    Keychain::shared().deleteItems(keychainItem(CodeSetKeys::objectStoreSecretKeyService));
    AmazonDownloader::setBucket(previousBucket_);
    URLConnection::setTrustedCertificatesFile("");
    URLRequest::setAmazonS3Host(previousHost_);
    // Stopped last, once the request host no longer names its port.
    server_.reset();
}

std::uint16_t CodeSetObjectStore::port() const { return server_->port(); }

bool CodeSetObjectStore::put(const std::string& path, const Bytes& contents) {
    auto request = URLRequest::mutableURLRequestForPutFromAmazonS3Bucket(kBucket, path, contents, "application/octet-stream",
                                                                         kServerKey, kServerKey);
    if (!request) return false;
    // The signature covers bucket and path, not the host: sent path-style to the server on loopback.
    URLRequest pathStyle = *request;
    // The bucket becomes the first path segment: "ZE-3/UUID.plist" is sent to
    // "/test-bucket/ZE-3/UUID.plist". The path therefore has no leading slash.
    pathStyle.setURL(*URL::URLWithString(server_->url(std::string("/") + kBucket + "/" + path)));
    return fetch(pathStyle).status == 200;
}

// Gives seconds since 1970, or nothing when the request cannot be built, the header is absent or
// its date does not parse.
std::optional<double> CodeSetObjectStore::lastModified(const std::string& path) {
    auto head = URLRequest::mutableURLRequestForMetadataFromAmazonS3Bucket(kBucket, path, kServerKey, kServerKey);
    if (!head) return std::nullopt;
    const FetchResult result = fetch(*head);
    const std::optional<std::string> text = result.headers.stringForKey("Last-Modified");
    const std::optional<Date> date = text ? dateWithRFC822String(*text) : std::nullopt;
    if (!date) return std::nullopt;
    return date->timeIntervalSince1970();
}

Bytes CodeSetObjectStore::codeSetFile(const std::map<std::string, std::string>& codes) {
    MutableDictionary root = MutableDictionary::make();
    const std::string key = CodeSetKeys::codeSetKey();
    // Only the codes are enciphered; their names stay readable as the dictionary's keys.
    for (const auto& [name, code] : codes) root.setObject(Value(*CodeCrypto::encryptedCode(Value(code), key)), name);
    return *PropertyListSerialization::dataWithPropertyList(Value(root.copy()), PropertyListFormat::Binary);
}
