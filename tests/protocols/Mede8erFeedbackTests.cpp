// Mede8er position replies.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "support/LogCapture.h"

namespace {

Dictionary mede8erPlayer() {
    return Dictionary::make({{"type", 13}, {"method", "binary"}, {"codesetuuid", kCodeSetMede8er}});
}

}  // namespace

// Replies are told apart by their shape. "125/3600" gives position and length, "idle" sets both to
// zero, and the two item addresses report nothing but each cause a new position query. "12x/3"
// must not pass as position 12, and the invalid bytes are dropped.
TEST(Mede8erFeedback, PositionsIdleAndTheItemPlaying) {
    LogCapture log;
    ReceiverFamilyHarness h(mede8erPlayer());
    h.deliver(std::string("125/3600"));
    h.deliver(std::string("idle"));
    h.deliver(std::string("movie:///media/film.mkv"));
    h.deliver(std::string("12x/3"));
    h.deliver(std::string("\xFF\xFE"));
    h.deliver(std::string("music://song.mp3"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"13=125", "38=3600", "13=0", "38=0"}));
    EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{".POSITION STATUS", ".POSITION STATUS"}));
    EXPECT_TRUE(log.logged("Mede8er: unrecognised reply: 12x/3"));
}
