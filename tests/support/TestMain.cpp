// Test main: every test process runs with TOVRIN_HOME set to a fresh folder of its own, so that no
// test touches a real home and tests can run in parallel.
#include <gtest/gtest.h>

#include "net/URLRequest.h"
#include "support/TemporaryHome.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (useTemporaryHome().empty()) return 2;
    // A controller made for a device whose code set is not installed asks the object store for it;
    // in tests that request goes to a closed loopback port, never out of the machine.
    URLRequest::setAmazonS3Host("127.0.0.1:1");
    return RUN_ALL_TESTS();
}
