// Test main: every test process runs with TOVRIN_HOME set to a fresh folder of its own, so that no
// test touches a real home and tests can run in parallel.
//
// A test skips when a peer or a privilege it needs is missing. In CI (the environment variable CI
// set to anything but "", "0" or "false") a skip fails the program: a test that could not run must
// not pass there. Each skip, with its reason, is also appended to the file TOVRIN_SKIP_LOG names,
// when it names one (make test lists them at its end).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/TemporaryHome.h"

namespace {

bool runningInCI() {
    const char* ci = std::getenv("CI");
    if (ci == nullptr) return false;
    const std::string_view value = ci;
    return !value.empty() && value != "0" && value != "false";
}

// "Suite.Test: reason", one line per skipped test.
class SkipRecorder : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& test) override {
        const ::testing::TestResult& result = *test.result();
        if (!result.Skipped()) return;
        std::string reason;
        for (int i = 0; i < result.total_part_count(); ++i) {
            const ::testing::TestPartResult& part = result.GetTestPartResult(i);
            if (part.skipped() && part.message() != nullptr) reason = part.message();
        }
        if (reason.empty()) reason = "skipped by its suite's set-up";
        for (char& c : reason)
            if (c == '\n') c = ' ';
        skipped.push_back(std::string(test.test_suite_name()) + "." + test.name() + ": " + reason);
    }

    std::vector<std::string> skipped;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (useTemporaryHome().empty()) return 2;
    auto* recorder = new SkipRecorder;  // the listener list owns it
    ::testing::UnitTest::GetInstance()->listeners().Append(recorder);
    const int status = RUN_ALL_TESTS();
    if (recorder->skipped.empty()) return status;

    if (const char* log = std::getenv("TOVRIN_SKIP_LOG"); log != nullptr && *log != '\0') {
        // One write per line, appended: the test programs run side by side.
        if (std::FILE* file = std::fopen(log, "a")) {
            for (const std::string& line : recorder->skipped) {
                const std::string text = line + "\n";
                std::fwrite(text.data(), 1, text.size(), file);
                std::fflush(file);
            }
            std::fclose(file);
        }
    }
    if (runningInCI()) {
        std::fprintf(stderr, "%zu test(s) skipped, and in CI a skipped test fails:\n", recorder->skipped.size());
        for (const std::string& line : recorder->skipped) std::fprintf(stderr, "  %s\n", line.c_str());
        return status != 0 ? status : 1;
    }
    return status;
}
