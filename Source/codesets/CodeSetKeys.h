#pragma once
// CodeSetKeys: the texts that encipher the code-set database.
//
//   std::string key = CodeSetKeys::codeSetKey();      // deciphers the codes of code-set files
//
// Each key is a setting of the keychain (a generic password whose service is named below). When
// the keychain holds no such item, the installation's built-in value applies, assembled here at run
// time from pieces so that no single constant holds it; stored files written under that value stay
// readable. An item with empty bytes counts as absent.
//
//   codeSetKey()              the codes of code-set files (types 1 and 2)
//   storedCodeKey()           CodeCrypto::encryptCode / decryptCode
//   backingStoreBlobKey()     the whole table of the blob store
//   backingStoreEntryKey()    the contents of each stored file
//   version1CodeKey()         codes of the version-1 database (64 lower-case hex digits, used as text)
//   objectStoreAccessKeyId()  the access key id that signs requests to the code-set object store
//   objectStoreSecretKey()    its secret key
//
// No key ever reaches the log. Every function may run on any thread.

#include <string>

class CodeSetKeys {
public:
    static constexpr const char* codeSetKeyService = "com.tovrin.codeSetKey";
    static constexpr const char* storedCodeKeyService = "com.tovrin.storedCodeKey";
    static constexpr const char* backingStoreBlobKeyService = "com.tovrin.backingStoreBlobKey";
    static constexpr const char* backingStoreEntryKeyService = "com.tovrin.backingStoreEntryKey";
    static constexpr const char* version1CodeKeyService = "com.tovrin.version1CodeKey";
    static constexpr const char* objectStoreAccessKeyIdService = "com.tovrin.codeSetStoreAccessKeyId";
    static constexpr const char* objectStoreSecretKeyService = "com.tovrin.codeSetStoreSecretKey";

    static std::string codeSetKey();
    static std::string storedCodeKey();
    static std::string backingStoreBlobKey();
    static std::string backingStoreEntryKey();
    static std::string version1CodeKey();
    static std::string objectStoreAccessKeyId();
    static std::string objectStoreSecretKey();
};
