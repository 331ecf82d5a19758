#include "CodeSetsTestSupport.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "codesets/AmazonDownloader.h"
#include "codesets/CodeSetKeys.h"
#include "platform/JSONSerialization.h"
#include "support/TestFiles.h"

std::filesystem::path testPath(const std::string& name) { return std::filesystem::path(std::getenv("TOVRIN_HOME")) / name; }

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

std::optional<std::string> runTool(const std::string& arguments) {
    const std::string command = "python3 '" + (fixturesDirectory() / "codesets" / "codesets_tool.py").string() + "' " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    std::array<char, 4096> buffer{};
    while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), got);
    if (pclose(pipe) != 0) return std::nullopt;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

Value toolJSON(const std::string& arguments) {
    const std::optional<std::string> output = runTool(arguments);
    if (!output) return Value();
    return JSONSerialization::JSONObjectWithData(bytesFromString(*output));
}

bool storeCodeSetFile(BackingStore& store, const std::string& uuid, const std::string& json, bool xml) {
    writeText(testPath("codeset.json"), json);
    const std::filesystem::path out = testPath("codeset.plist");
    return runTool("plist " + quoted(out) + " '" + CodeSetKeys::codeSetKey() + "' " + quoted(testPath("codeset.json")) + (xml ? " xml" : "")) &&
           store.writeData(readFile(out), uuid + ".plist");
}

namespace {

// Code-set lookups of the application's monitor fetch missing code sets from the object store.
// Without a bucket no such request can even be made, so no test of this executable sends one
// beyond loopback; the tests that use s3rver name its bucket while they run (CodeSetObjectStore).
class NoObjectStoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override { AmazonDownloader::setBucket(""); }
};

[[maybe_unused]] ::testing::Environment* const noObjectStore = ::testing::AddGlobalTestEnvironment(new NoObjectStoreEnvironment);

}  // namespace
