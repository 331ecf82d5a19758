/*
 * Reads and writes whole files, property lists and keychain entries for tests, and runs shell
 * commands. The property list helpers build on readFile and writeFile, with the serializer
 * converting between bytes and values. Most failures come back as an empty or missing result
 * rather than an error, so a test has to check the content it gets.
 */
#include "support/TestFiles.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <sys/wait.h>

#include "platform/Keychain.h"
#include "platform/PropertyListSerialization.h"

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeText(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// TOVRIN_HOME must be set before this is called, as useTemporaryHome does.
std::filesystem::path tempPath(const std::string& name) { return std::filesystem::path(std::getenv("TOVRIN_HOME")) / name; }

Dictionary readPropertyList(const std::filesystem::path& path) {
    const Bytes data = readFile(path);
    if (data.empty()) return Dictionary::make();
    return PropertyListSerialization::propertyListWithData(data).asDictionary().value_or(Dictionary::make());
}

void writePropertyList(const std::filesystem::path& path, const Value& root) {
    const auto data = PropertyListSerialization::dataWithPropertyList(root, PropertyListFormat::Binary);
    // A value that cannot be serialized leaves an empty file, which readPropertyList reads back as
    // an empty dictionary.
    writeFile(path, data.value_or(Bytes()));
}

std::optional<std::string> keptSecret(const std::filesystem::path& settings, const char* service, const char* account) {
    Keychain keychain((settings / Keychain::fileName).string());
    Value found;
    const Dictionary query = Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, service},
                                               {Keychain::attrAccount, account}, {Keychain::returnData, true}});
    // Gives nothing both when the lookup fails and when the item found holds no data.
    if (keychain.copyMatching(query, &found) != errSecSuccess || !found.asData()) return std::nullopt;
    return std::string(found.asData()->begin(), found.asData()->end());
}

std::filesystem::path fixturesDirectory() { return TOVRIN_FIXTURES_DIR; }

// Only the exit code is kept: a command ending with "exit 2" gives 2, and a shell that cannot find
// the command gives 127.
int runCommand(const std::string& command) { return WEXITSTATUS(std::system(command.c_str())); }

std::vector<std::string> entriesStartingWith(const std::filesystem::path& directory, std::string_view prefix) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code passed in, a missing directory gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) names.push_back(name);
    }
    // Directory order is unspecified; sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

std::string plistFixturePath(const std::string& name) { return (fixturesDirectory() / "plist" / name).string(); }
