// Boxee players' HTML status list, and the HTML volume reply that the players of the chain share.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "support/LogCapture.h"

namespace {

using Lines = std::vector<std::string>;

Dictionary player(const char* brand) {
    return Dictionary::make({{"uuid", "HTTP-PLAYER-1"}, {"type", 13}, {"method", "http"}, {"brand", brand}, {"port", 80}});
}

}  // namespace

TEST(BoxeeFeedback, ElapsedAndTotalTimes) {
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"<html><li>Filename:a.mkv<li>Time:12:34<li>Duration:1:02:03</html>", {"13=754", "38=3723"}},
        {"<html><li>Duration:45:00<li>Time:0:00:09</html>", {"13=9", "38=2700"}},
        {"<html><li>Time:0:75<li>Duration:1:60:00</html>", {}},
        {"<html><li>Time:256:00:00<li>Duration:255:00:00</html>", {"38=918000"}},
        {"<html><li>Time:-1:30<li>Duration:abc</html>", {}},
        {"<html><li>Filename:a.mkv</html>", {}},
    };
    for (const auto& [reply, expected] : cases) {
        ReceiverFamilyHarness h(player("Boxee"));
        h.deliver(reply, ".STATUS", Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), expected) << reply;
    }
}

TEST(BoxeeFeedback, OnlyTheStatusIsRead) {
    LogCapture log;
    ReceiverFamilyHarness h(player("Boxee"));
    h.deliver("<html><li>Time:12:34</html>", ".PLAY STATUS", Dictionary::make());
    EXPECT_TRUE(h.delegate.summaries().empty());
    EXPECT_NE(log.text().find("Boxee Response (.PLAY STATUS): <html><li>Time:12:34</html>"), std::string::npos);
}

// The volume reply comes before the brands in the chain: Boxee and any other player of the chain
// read it as the HTML list.
TEST(HTMLListVolumeFeedback, FirstListEntryIsTheVolume) {
    const std::vector<std::tuple<const char*, std::string, Lines>> cases = {
        {"Boxee", "<html><li>42</li></html>", {"4=42@0"}},
        {"VideoLAN", "<html><li>7<li>9</html>", {"4=7@0"}},
        {"Acme", "<html><li>loud</li></html>", {}},
        {"Acme", "<html>42</html>", {}},
    };
    for (const auto& [brand, reply, expected] : cases) {
        ReceiverFamilyHarness h(player(brand));
        h.deliver(reply, ".VOLUME STATUS", Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), expected) << brand << " " << reply;
    }
}
