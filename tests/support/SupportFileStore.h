#pragma once
// SupportFileStore: s3rver on loopback (CodeSetObjectStore) set up as the support storage of
// SupportFileManager, for the support-file and diagnostics-upload tests.
//
//   std::string whyNot;
//   auto store = SupportFileStore::start(&whyNot);     // nothing (and why) when s3rver is missing
//   store->useForSupportFiles();                       // settings and keys point at it (per test)
//   ... uploads land in store->keys(), downloads come from "remotes/<name>" (store->put) ...
//   SupportFileStore::clearSettings();                 // back to the defaults
//
// Or as a fixture: SupportFileStoreTest starts one server per suite, skips without it, and sets
// the support settings before each test (store_) and clears them after; subclasses call the base's
// SetUp and TearDown first.
//
// While it lives the object store's host, bucket and trusted CA are set as CodeSetObjectStore
// sets them; the support settings are the test's to set and clear.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Value.h"

class CodeSetObjectStore;

class SupportFileStore {
public:
    static constexpr const char* bucket = "test-bucket";
    static constexpr const char* serverKey = "S3RVER";

    static std::unique_ptr<SupportFileStore> start(std::string* whyNot);
    ~SupportFileStore();

    // The upload bucket and address, the download address and the signing keys of the server.
    void useForSupportFiles();
    // The support keys in the keychain (a wrong secret makes the server answer 403).
    static void setKeys(const std::string& accessKeyId, const std::string& secret);
    // Removes the support settings and keys.
    static void clearSettings();

    std::string address() const;  // "https://127.0.0.1:<port>"
    bool put(const std::string& path, const Bytes& contents);
    std::vector<std::string> keys();  // the bucket's top-level object names
    Bytes object(const std::string& key);  // empty when it cannot be read

private:
    SupportFileStore() = default;
    std::unique_ptr<CodeSetObjectStore> store_;
};

class SupportFileStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { store_ = SupportFileStore::start(&whyNot_); }
    static void TearDownTestSuite() { store_.reset(); }
    void SetUp() override {
        if (!store_) GTEST_SKIP() << whyNot_;
        store_->useForSupportFiles();
    }
    void TearDown() override { SupportFileStore::clearSettings(); }

    static inline std::unique_ptr<SupportFileStore> store_;
    static inline std::string whyNot_;
};
