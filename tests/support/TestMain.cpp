// Test main: every test process runs with TOVRIN_HOME set to a fresh folder of its own, so that no
// test touches a real home and tests can run in parallel.
#include <gtest/gtest.h>

#include "support/TemporaryHome.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (useTemporaryHome().empty()) return 2;
    return RUN_ALL_TESTS();
}
