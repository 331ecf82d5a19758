// `cmake --install` of the build the tests run from: the agent and its two modules land stripped in
// bin/ and still work together; the debug information, when kept, lands apart and is named by the
// stripped file.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/AgentProcess.h"
#include "support/LocalServers.h"

namespace fs = std::filesystem;

namespace {

// The section names readelf lists for a file.
std::string sectionsOf(const fs::path& file) {
    std::string output;
    // EXPECT, because ASSERT can't be used in a function that returns a value. It also matters for
    // the callers: empty output would satisfy their checks that a section is absent, but the test
    // has then failed here.
    EXPECT_TRUE(LocalServers::run({"readelf", "-S", "--wide", file.string()}, &output)) << output;
    return output;
}

// The spaces on both sides demand the whole name, so ".symtab" isn't found in ".symtab_shndx".
bool hasSection(const std::string& sections, const std::string& name) { return sections.find(" " + name + " ") != std::string::npos; }

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        if (!LocalServers::havePrograms({"cmake", "readelf", "objcopy"}, &whyNot)) GTEST_SKIP() << whyNot;
    }
    // The modules are expected in the same directory as the agent the tests start.
    const fs::path build = fs::path(AgentProcess::program()).parent_path();
    // Evaluated when the fixture is constructed, before SetUp can skip, so TOVRIN_HOME must be set
    // by then.
    const fs::path prefix = fs::path(std::getenv("TOVRIN_HOME")) / "prefix";
};

TEST_F(Install, TheAgentAndItsModulesAreInstalledStrippedAndRun) {
    std::string output;
    ASSERT_TRUE(LocalServers::run({"cmake", "--install", build.string(), "--prefix", prefix.string()}, &output)) << output;
    const std::vector<std::string> files = {"tovrin-agent", "tovrin-transcoder.so", "tovrin-hostcontrol.so"};
    for (const std::string& name : files) {
        const fs::path installed = prefix / "bin" / name;
        ASSERT_TRUE(fs::exists(installed)) << output;
        const std::string sections = sectionsOf(installed);
        EXPECT_FALSE(hasSection(sections, ".symtab")) << name << "\n" << sections;
        EXPECT_FALSE(hasSection(sections, ".debug_info")) << name << "\n" << sections;
        // Stripping may take .symtab but not .dynsym, which the dynamic loader uses to look up
        // symbols in a shared object.
        EXPECT_TRUE(hasSection(sections, ".dynsym")) << name << ": the entry points must stay";
        // The build's own files keep everything.
        EXPECT_TRUE(hasSection(sectionsOf(build / name), ".debug_info")) << name;
        EXPECT_LT(fs::file_size(installed), fs::file_size(build / name)) << name;
    }
    EXPECT_FALSE(fs::exists(prefix / "bin" / ".debug"));

    // Installed again over itself: the same, stripped files.
    ASSERT_TRUE(LocalServers::run({"cmake", "--install", build.string(), "--prefix", prefix.string()}, &output)) << output;
    EXPECT_FALSE(hasSection(sectionsOf(prefix / "bin" / "tovrin-agent"), ".symtab"));

    std::string version;
    // Shows that the stripped program still starts. rfind with position 0 matches only at the
    // beginning, so the output must open with the program's name.
    EXPECT_TRUE(LocalServers::run({(prefix / "bin" / "tovrin-agent").string(), "--version"}, &version)) << version;
    EXPECT_EQ(version.rfind("tovrin-agent ", 0), 0u) << version;
}

TEST_F(Install, KeptDebugInformationGoesApartAndIsNamedByTheStrippedFile) {
    // A separate folder, so that the .debug directory made here doesn't appear in the bin of the
    // plain installation, which is checked to have none.
    const fs::path bin = prefix / "kept" / "bin";
    fs::create_directories(bin);
    const fs::path module = bin / "tovrin-hostcontrol.so";
    fs::copy_file(build / "tovrin-hostcontrol.so", module);
    std::string output;
    // Runs the strip script directly on one copied module, which allows KEEP_DEBUG to be switched
    // without configuring another build. The -D definitions have to stand before -P, or the script
    // doesn't see them.
    ASSERT_TRUE(LocalServers::run({"cmake", "-DFILE=" + module.string(), "-DOBJCOPY=objcopy", "-DKEEP_DEBUG=ON", "-P",
                                   LocalServers::testsDirectory() + "/../cmake/StripInstalled.cmake"},
                                  &output))
        << output;
    const std::string sections = sectionsOf(module);
    EXPECT_FALSE(hasSection(sections, ".debug_info")) << sections;
    EXPECT_FALSE(hasSection(sections, ".symtab")) << sections;
    // This section holds the debug file's name and a checksum, which is how a debugger gets from
    // the stripped module to its symbols.
    EXPECT_TRUE(hasSection(sections, ".gnu_debuglink")) << sections;
    const fs::path debug = bin / ".debug" / "tovrin-hostcontrol.so.debug";
    ASSERT_TRUE(fs::exists(debug));
    EXPECT_TRUE(hasSection(sectionsOf(debug), ".debug_info"));
    // gdb reads the link and finds the file in .debug beside the program.
    std::string link;
    ASSERT_TRUE(LocalServers::run({"readelf", "--string-dump=.gnu_debuglink", module.string()}, &link)) << link;
    EXPECT_NE(link.find("tovrin-hostcontrol.so.debug"), std::string::npos) << link;
    std::string whyNot;
    // gdb is optional: without it only this check is left out and the rest of the test still runs.
    if (LocalServers::havePrograms({"gdb"}, &whyNot)) {
        std::string found;
        // gdb groups functions by source file only when it has debug information, so the file name
        // in its output proves that the link was followed.
        LocalServers::run({"gdb", "-batch", "-nx", "-ex", "info functions hostControlLog", module.string()}, &found);
        EXPECT_NE(found.find("HostControlLinux.cpp"), std::string::npos) << found;
    }

    // Installed again without: no stale debug file stays beside the new one.
    fs::copy_file(build / "tovrin-hostcontrol.so", module, fs::copy_options::overwrite_existing);
    // The fresh copy has its debug information inside and no link. Without KEEP_DEBUG the script
    // must strip it and also remove the .debug file left by the first run.
    ASSERT_TRUE(LocalServers::run({"cmake", "-DFILE=" + module.string(), "-DOBJCOPY=objcopy", "-P",
                                   LocalServers::testsDirectory() + "/../cmake/StripInstalled.cmake"},
                                  &output))
        << output;
    EXPECT_FALSE(fs::exists(debug));
    EXPECT_FALSE(hasSection(sectionsOf(module), ".gnu_debuglink"));
}

}  // namespace
