#pragma once
// CodeSetObjectStore: s3rver on loopback set up as the code-set database's object store, for the
// code-set tests and benchmarks.
//
//   std::string whyNot;
//   auto store = CodeSetObjectStore::start(&whyNot);      // nothing (and why) when s3rver is missing
//   store->put("ZE-3/UUID.plist", CodeSetObjectStore::codeSetFile({{"POWER ON", "sendir,..."}}));
//   ... a TovrinCodeSets with enableRemote() now refreshes from it ...
//
// While it lives: requests go to the server (URLRequest's store host), the downloader's bucket is
// "test-bucket", the keychain holds the server's keys for the code-set store, and TLS peers are
// verified against the tests' CA. Everything is put back as it was when it goes.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

class LocalServer;

class CodeSetObjectStore {
public:
    static std::unique_ptr<CodeSetObjectStore> start(std::string* whyNot);
    ~CodeSetObjectStore();

    // Stores an object under the path (PUT, signed); true on status 200.
    bool put(const std::string& path, const Bytes& contents);
    // The object's Last-Modified date as the server reports it.
    std::optional<double> lastModified(const std::string& path);
    std::uint16_t port() const;

    // A code-set file (binary property list, plain layout) whose codes are enciphered under the
    // code-set key.
    static Bytes codeSetFile(const std::map<std::string, std::string>& codes);

private:
    CodeSetObjectStore() = default;
    std::unique_ptr<LocalServer> server_;
    std::string previousHost_;
    std::string previousBucket_;
};
