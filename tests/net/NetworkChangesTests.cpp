#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "net/NetworkChanges.h"
#include "support/NetworkNamespace.h"

namespace {

// One end of a veth pair up, the other down: the up end never gains a carrier, whose changes the
// kernel would report later, on its own time.
std::unique_ptr<NetworkNamespace> makeNamespace(std::string* whyNot) {
    auto ns = NetworkNamespace::create(whyNot);
    if (ns && !(ns->ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}) && ns->ip({"link", "set", "v0", "up"}))) {
        *whyNot = "the test's interfaces cannot be made";
        return nullptr;
    }
    return ns;
}

}  // namespace

// Each kind of change is reported at the next question, once; a change of another namespace is not.
TEST(NetworkChanges, ReportsEachChangeOfLinksAddressesAndRoutesOnce) {
    std::string whyNot;
    auto ns = makeNamespace(&whyNot);
    if (!ns) GTEST_SKIP() << "network namespaces cannot be made here: " << whyNot;
    auto other = NetworkNamespace::create(&whyNot);
    ASSERT_TRUE(other) << whyNot;

    std::string error;
    ASSERT_TRUE(ns->runInside(
        [&] {
            NetworkChanges changes;
            EXPECT_TRUE(changes.changedSinceLastAsked()) << "nothing is known before the first question";
            EXPECT_FALSE(changes.changedSinceLastAsked());

            const std::vector<std::vector<std::string>> steps = {
                {"addr", "add", "192.168.1.20/24", "brd", "+", "dev", "v0"},
                {"route", "add", "default", "via", "192.168.1.1", "dev", "v0"},
                {"route", "del", "default"},
                {"link", "set", "v0", "down"},
                {"link", "set", "v0", "name", "v9"},
                {"addr", "del", "192.168.1.20/24", "dev", "v9"},
            };
            for (const auto& step : steps) {
                ASSERT_TRUE(ns->ip(step)) << step.front() << " " << step[1];
                EXPECT_TRUE(changes.changedSinceLastAsked()) << step.front() << " " << step[1];
                EXPECT_FALSE(changes.changedSinceLastAsked()) << step.front() << " " << step[1] << " reported twice";
            }

            ASSERT_TRUE(other->ip({"addr", "add", "10.9.0.5/16", "dev", "lo"}));
            EXPECT_FALSE(changes.changedSinceLastAsked()) << "another namespace's change";
        },
        &error))
        << error;
}

// More reports than the subscription can hold: the change is reported, and once they are read the
// next question is answered from a quiet network again.
TEST(NetworkChanges, AFloodOfReportsIsOneChange) {
    std::string whyNot;
    auto ns = makeNamespace(&whyNot);
    if (!ns) GTEST_SKIP() << "network namespaces cannot be made here: " << whyNot;

    std::string error;
    ASSERT_TRUE(ns->runInside(
        [&] {
            NetworkChanges changes;
            EXPECT_TRUE(changes.changedSinceLastAsked());
            // A few hundred addresses, each with its routes: far more reports than a socket's queue holds.
            const std::string batch = ::testing::TempDir() + "network-changes-batch-" + ns->name();
            {
                std::ofstream out(batch);
                for (int i = 1; i <= 400; ++i) out << "addr add 10.20." << i / 200 << "." << i % 200 + 1 << "/32 dev v0\n";
            }
            ASSERT_TRUE(ns->ip({"-batch", batch}));
            std::remove(batch.c_str());
            EXPECT_TRUE(changes.changedSinceLastAsked());
            EXPECT_FALSE(changes.changedSinceLastAsked());
        },
        &error))
        << error;
}
