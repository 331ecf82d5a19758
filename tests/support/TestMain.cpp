// Test main: every test process runs with TOVRIN_HOME set to a fresh folder of its own, so that no
// test touches a real home and tests can run in parallel.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string pattern = (std::filesystem::temp_directory_path() / "tovrin-test-XXXXXX").string();
    const char* home = mkdtemp(pattern.data());
    if (!home) return 2;
    setenv("TOVRIN_HOME", home, 1);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return result;
}
