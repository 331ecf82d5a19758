#pragma once
// Helpers shared by the code-set tests: paths in the test home, the python tool that builds and
// reads store files with plistlib, openssl and gzip, and a key supplier for backing stores.

#include <filesystem>
#include <optional>
#include <string>

#include "codesets/BackingStore.h"
#include "platform/Value.h"

std::filesystem::path testPath(const std::string& name);
std::string quoted(const std::filesystem::path& path);
// Runs the tool with the arguments (already quoted); its standard output, or nothing on failure.
std::optional<std::string> runTool(const std::string& arguments);
// The tool's JSON output parsed.
Value toolJSON(const std::string& arguments);
// Stores, under "<uuid>.plist", the property list the tool makes from the JSON (codes written as
// {"$code": text} enciphered with the code-set key); false when the tool or the store fails.
bool storeCodeSetFile(BackingStore& store, const std::string& uuid, const std::string& json, bool xml = false);

struct TestStoreKeys : BackingStoreDelegate {
    std::optional<std::string> blobKey = "test-blob-key";
    std::optional<std::string> entryKey = "test-entry-key";
    std::optional<std::string> name = "store";
    std::optional<std::string> aDataForBackingStore(BackingStore&) override { return blobKey; }
    std::optional<std::string> bDataForBackingStore(BackingStore&) override { return entryKey; }
    std::optional<std::string> blobFilenameForBackingStore(BackingStore&) override { return name; }
};
