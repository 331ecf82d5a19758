// Replays fuzz harnesses over their seed corpus, in the sanitized test build, so that an input a
// fuzzer once found stays fixed:
//   fuzz_replay <corpus folder> <harness>          every file of <corpus folder>/<harness>/
//   fuzz_replay <corpus folder> --check-folders    every corpus folder names a harness
// A harness without seed files fails; a finding aborts, as it does under the fuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_HARNESS(name) extern "C" int name##FuzzTestOneInput(const std::uint8_t* data, std::size_t size);
#include "FuzzHarnesses.inc"
#undef FUZZ_HARNESS

namespace {

struct Harness {
    std::string_view name;
    int (*testOneInput)(const std::uint8_t* data, std::size_t size);
};

constexpr Harness kHarnesses[] = {
#define FUZZ_HARNESS(name) {#name, name##FuzzTestOneInput},
#include "FuzzHarnesses.inc"
#undef FUZZ_HARNESS
};

int replay(const Harness& harness, const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    if (files.empty()) {
        std::fprintf(stderr, "%s: no seed files in %s\n", std::string(harness.name).c_str(), folder.c_str());
        return 1;
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream stream(file, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
        std::printf("%s: %s (%zu bytes)\n", std::string(harness.name).c_str(), file.filename().c_str(), bytes.size());
        std::fflush(stdout);
        harness.testOneInput(bytes.data(), bytes.size());
    }
    std::printf("%s: %zu inputs replayed\n", std::string(harness.name).c_str(), files.size());
    return 0;
}

int checkFolders(const std::filesystem::path& corpus) {
    int failures = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(corpus, error)) {
        const std::string name = entry.path().filename().string();
        const bool known = std::any_of(std::begin(kHarnesses), std::end(kHarnesses), [&](const Harness& h) { return h.name == name; });
        if (!known) {
            std::fprintf(stderr, "corpus folder %s has no harness %sFuzz.cpp\n", name.c_str(), name.c_str());
            ++failures;
        }
    }
    return (error || failures > 0) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <corpus folder> <harness>|--check-folders\n", argv[0]);
        return 2;
    }
    const std::filesystem::path corpus = argv[1];
    const std::string_view which = argv[2];
    if (which == "--check-folders") return checkFolders(corpus);
    for (const Harness& harness : kHarnesses) {
        if (harness.name == which) return replay(harness, corpus / harness.name);
    }
    std::fprintf(stderr, "no harness %s\n", argv[2]);
    return 2;
}
