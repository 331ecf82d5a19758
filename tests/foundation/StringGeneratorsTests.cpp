#include "foundation/StringGenerators.h"

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

TEST(StringGenerators, UuidsAreVersion4InUpperCase) {
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = stringWithUUID();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Each free digit of a UUID comes from its own half byte: every digit shows up in every free place,
// and a byte's two digits are not tied to each other.
TEST(StringGenerators, UuidDigitsCoverEveryValueInEveryPlace) {
    constexpr int kCount = 600;
    std::vector<std::set<char>> digitsAt(36);
    std::vector<int> sameAsNext(36);
    for (int i = 0; i < kCount; ++i) {
        const std::string uuid = stringWithUUID();
        ASSERT_EQ(uuid.size(), 36u);
        for (std::size_t at = 0; at < uuid.size(); ++at) {
            digitsAt[at].insert(uuid[at]);
            if (at + 1 < uuid.size() && uuid[at] == uuid[at + 1]) ++sameAsNext[at];
        }
    }
    for (std::size_t at = 0; at < 36; ++at) {
        const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
        const std::size_t expected = dash ? 1 : at == 14 ? 1 : at == 19 ? 4 : 16;  // version 4, RFC 4122 variant
        EXPECT_EQ(digitsAt[at].size(), expected) << "place " << at;
        if (!dash && at + 1 < 36) {
            EXPECT_LT(sameAsNext[at], kCount / 4) << "place " << at;
        }
    }
}

TEST(StringGenerators, PairAndDnsIdentifiers) {
    const std::regex pair("[0-9A-F]{16}");
    const std::regex dns("[0-9A-F]{40}");
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(std::regex_match(stringWithPairID(), pair));
        EXPECT_TRUE(std::regex_match(stringWithDNSGUID(), dns));
    }
    EXPECT_NE(stringWithPairID(), stringWithPairID());
}

TEST(StringGenerators, PinsAreFourDigitsCoveringTheRange) {
    const std::regex form("[0-9]{4}");
    int belowThousand = 0;
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string pin = stringWithPIN();
        ASSERT_TRUE(std::regex_match(pin, form)) << pin;
        if (pin[0] == '0') ++belowThousand;  // zero-padded, about one in ten
        seen.insert(pin);
    }
    EXPECT_GT(belowThousand, 100);
    EXPECT_LT(belowThousand, 320);
    EXPECT_GT(seen.size(), 1500u);
}

// Random bytes are drawn a block at a time for each thread: identifiers stay distinct past the end
// of a block and between threads drawing at once.
TEST(StringGenerators, UuidsStayDistinctAcrossBlocksAndThreads) {
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::mutex lock;
    std::set<std::string> seen;
    std::size_t malformed = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                const std::string uuid = stringWithUUID();
                (void)stringWithPIN();  // takes 4 bytes: later UUIDs start mid-block
                std::lock_guard guard(lock);
                malformed += std::regex_match(uuid, form) ? 0 : 1;
                seen.insert(uuid);
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(malformed, 0u);
    EXPECT_EQ(seen.size(), 1200u);
}

// A child forked while its parent holds drawn bytes gets bytes of its own: the session ids each
// process hands out next differ.
TEST(StringGenerators, AForkedChildNeverHandsOutItsParentsNextUuid) {
    (void)stringWithUUID();  // the parent now holds the rest of a block
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string uuid = stringWithUUID();
        const bool written = ::write(pipeEnds[1], uuid.data(), uuid.size()) == static_cast<ssize_t>(uuid.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    const std::string parents = stringWithUUID();
    std::string childs(36, '\0');
    std::size_t got = 0;
    while (got < childs.size()) {
        const ssize_t n = ::read(pipeEnds[0], childs.data() + got, childs.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, 36u);
    EXPECT_NE(childs, parents);
}
