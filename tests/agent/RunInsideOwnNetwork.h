#pragma once
// RUN_INSIDE_OWN_NETWORK(): the first statement of a test that starts the hub (which announces
// itself by multicast) or the agent binary. Outside, it runs this test again inside a fresh network
// namespace, expects that run to pass, and returns; inside, the test goes on. Skips where no
// namespace can be made.

#include <string>

#include <gtest/gtest.h>

#include "support/NetworkNamespace.h"

#define RUN_INSIDE_OWN_NETWORK()                                \
    if (!NetworkNamespace::isInnerRun()) {                      \
        std::string whyNot;                                     \
        auto ns = NetworkNamespace::create(&whyNot);            \
        if (!ns) GTEST_SKIP() << whyNot;                        \
        const auto result = ns->rerunCurrentTestInside();       \
        EXPECT_TRUE(result.succeeded()) << result.output;       \
        return;                                                 \
    }
