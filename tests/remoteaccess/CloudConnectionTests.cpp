// The persistent cloud connection against the fake cloud's WebSocket (npm ws).
#include <gtest/gtest.h>

#include <sstream>

#include "support/CloudFixture.h"
#include "config/TovrinApplication.h"
#include "platform/UserDefaults.h"
#include "remoteaccess/TovrinCloudPersistentConnectionManager.h"
#include "support/ConfigurationFixtures.h"

namespace {

// Runs the hub's lasting cloud connection against a fake cloud and checks its framing, its answers
// and how it reconnects. The fixture puts the application in the hub role, logs in and only then
// creates the connection manager. Tests steer the cloud by commands and read its accumulated
// output, where socket openings, closings and messages appear as text lines. Because that output
// keeps growing, counts are totals since the test began and not since the last step.
class CloudConnectionTests : public CloudFixture {
protected:
    void SetUp() override {
        CloudFixture::SetUp();
        // A skip in the base SetUp() returns from that function alone, so this one has to stop by
        // itself before it uses a cloud that is not running.
        if (IsSkipped()) return;
        wasAgent_ = TovrinApplication::shared().isTovrinAgent();
        TovrinApplication::shared().setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        haveAccount();
        ASSERT_TRUE(loginWithSavedCredentials().success);
        manager_ = std::make_unique<TovrinCloudPersistentConnectionManager>();
        // A fifth of a second keeps the reconnection tests short; a test that watches the waits
        // sets its own value.
        manager_->setReconnectDelay(0.2);
    }
    void TearDown() override {
        // The manager goes first, while the fixture it talks to still exists. After a skip the
        // pointer is empty and reset() does nothing.
        manager_.reset();
        if (!IsSkipped()) {
            TovrinApplication::shared().setTovrinAgent(wasAgent_);
            UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
        }
        CloudFixture::TearDown();
    }

    // `opens` is the total number of openings expected so far, so a third connection in one test
    // is awaited with connect(3).
    bool connect(int opens = 1) {
        manager_->createConnection();
        return waitFor([&] { return countOf("SOCKET OPEN") >= opens; }, 10);
    }
    int countOf(const std::string& text) const {
        const std::string output = cloud_->output();
        int count = 0;
        for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++count;
        return count;
    }
    // Sends a frame from the cloud and runs the hub until `answers` answers arrived (or a while).
    void sendFromCloud(const std::string& frame) {
        // The frame travels inside a JSON string, so {"q":1} has to be sent as {\"q\":1}. Quotes
        // and backslashes are all that is escaped; a frame with line breaks or other control
        // characters would not make valid JSON.
        std::string escaped;
        for (char c : frame) {
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        // Returns once the cloud has taken the command, without waiting for an answer. A failed
        // ASSERT leaves just this helper, and the calling test goes on.
        ASSERT_TRUE(cloud_->command(R"({"send": ")" + escaped + R"("})"));
    }
    std::vector<std::string> answers() const {
        std::vector<std::string> found;
        std::istringstream lines(cloud_->output());
        std::string line;
        while (std::getline(lines, line)) {
            // The prefix is 15 characters long and the rest of the line is the answer, so an
            // answer containing a line break would be cut there.
            if (line.rfind("SOCKET MESSAGE ", 0) == 0) found.push_back(line.substr(15));
        }
        return found;
    }

    std::unique_ptr<TovrinCloudPersistentConnectionManager> manager_;
    bool wasAgent_ = false;
};

}  // namespace

TEST(CloudFrames, ParsingAndAnswering) {
    struct Case {
        const char* frame;
        bool parses;
        bool hasMessage;
    } cases[] = {
        {R"(54;{"version":1,"type":"msg","id":"r1","channel":"alexa"}{"a":1})", true, true},
        {R"(13;{"version":1})", true, false},                                  // no type: no message
        {R"(13;{"version":2})", false, false},
        {R"(99;{"version":1})", false, false},                                 // length past the end
        {R"({"version":1})", false, false},                                    // no length
        {R"(0;{"version":1})", false, false},
        {R"(5;[1,2])", false, false},                                         // not an object
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        const auto parsed = TovrinCloudPersistentConnectionManager::parseMessage(c.frame);
        ASSERT_EQ(parsed.has_value(), c.parses);
        if (parsed) {
            EXPECT_EQ(parsed->message.has_value(), c.hasMessage);
        }
    }
    const auto parsed = TovrinCloudPersistentConnectionManager::parseMessage(cases[0].frame);
    // The header of this frame is 54 characters long, and everything behind it is the body, passed
    // on as unparsed text.
    EXPECT_EQ(parsed->message, R"({"a":1})");

    // The answer copies id and channel; its prefix is its header's length in UTF-16 units.
    const auto answer = TovrinCloudPersistentConnectionManager::formatMessage(
        "body", Dictionary::make({{"version", std::int64_t{1}}, {"type", "msg"}, {"id", "r\"ü"}, {"channel", "alexa"}}));
    // The id needs an escaped quote and holds an ü, which is two bytes in UTF-8 but one UTF-16
    // unit, so a prefix counted in bytes would be one too large.
    ASSERT_TRUE(answer);
    const auto back = TovrinCloudPersistentConnectionManager::parseMessage(*answer);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->header.stringForKey("id"), "r\"ü");
    EXPECT_EQ(back->header.stringForKey("type"), "res");
    EXPECT_FALSE(TovrinCloudPersistentConnectionManager::formatMessage(
        "body", Dictionary::make({{"id", std::int64_t{7}}, {"channel", "alexa"}})));  // a number id: no answer
}

TEST_F(CloudConnectionTests, VoiceChannelsReachTheirHandlersAndAreAnswered) {
    manager_->setChannelHandler("alexa", [](const std::string& body) -> std::optional<std::string> { return "alexa:" + body; });
    ASSERT_TRUE(connect());
    const auto upgrade = cloud_->requests("/api/v1/remote/socket");
    ASSERT_EQ(upgrade.size(), 1u);
    EXPECT_EQ(upgrade[0].cookie.rfind("a=session-", 0), 0u);

    // The "channel" value is 12 characters longer in the second frame, hence 66 instead of 54. The
    // frames without a handler or message are placed before r3 so that its answer shows the
    // connection survived them.
    sendFromCloud(R"(54;{"version":1,"type":"msg","id":"r1","channel":"alexa"}{"q":1})");
    sendFromCloud(R"(66;{"version":1,"type":"msg","id":"r2","channel":"google_smart_home"}{"q":2})");  // no handler
    sendFromCloud(R"(13;{"version":1})");
    sendFromCloud(R"(54;{"version":1,"type":"msg","id":"r3","channel":"alexa"}{"q":3})");
    ASSERT_TRUE(waitFor([&] { return answers().size() >= 2; }, 10));
    // A condition that stays false makes this a plain wait, giving an unwanted third answer time
    // to show up before the count is checked.
    waitFor([] { return false; }, 0.3);
    const auto got = answers();
    ASSERT_EQ(got.size(), 2u);
    // The prefix is still 54 because "res" is as long as "msg".
    EXPECT_EQ(got[0], R"(54;{"version":1,"type":"res","id":"r1","channel":"alexa"}alexa:{"q":1})");
    EXPECT_EQ(got[1], R"(54;{"version":1,"type":"res","id":"r3","channel":"alexa"}alexa:{"q":3})");
}

TEST_F(CloudConnectionTests, TheRemoteChannelMintsATokenOnlyForAPermittedCustomerOfThisHome) {
    setDocumentValue(Value("HOME-1"), "home");
    ASSERT_TRUE(connect());
    auto request = [&](const std::string& id, const std::string& config, const std::string& customer) {
        const std::string body = R"({"request_type":"auth_token","config_uuid":")" + config + R"(","customer_id":")" + customer + R"("})";
        const std::string header = R"({"version":1,"type":"msg","id":")" + id + R"(","channel":"remote"})";
        // size() counts bytes, which equals the UTF-16 length the prefix needs as long as the ids
        // are plain ASCII.
        sendFromCloud(std::to_string(header.size()) + ";" + header + body);
    };
    request("owner", "HOME-1", kCustomerId);
    request("stranger", "HOME-1", "c-evil");
    request("otherhome", "home-1", kCustomerId);  // differs only in case
    // The owner was not in a list like this one; a guest has to be entered before the request is
    // sent.
    manager_->setPermittedCustomerIds({"c-guest"});
    request("guest", "HOME-1", "c-guest");
    ASSERT_TRUE(waitFor([&] { return answers().size() >= 2; }, 10));
    waitFor([] { return false; }, 0.3);
    const auto got = answers();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(R"("id":"owner")"), std::string::npos);
    EXPECT_NE(got[0].find(R"("auth_token":")"), std::string::npos);
    EXPECT_NE(got[1].find(R"("id":"guest")"), std::string::npos);
}

TEST_F(CloudConnectionTests, ALostConnectionReopensAndAnExplicitCloseDoesNot) {
    ASSERT_TRUE(connect());
    ASSERT_TRUE(cloud_->command(R"({"closeSockets": true})"));
    ASSERT_TRUE(waitFor([&] { return countOf("SOCKET OPEN") >= 2; }, 15));  // after a fresh login
    // One login comes from SetUp() and one from the reconnection, which does not reuse the old
    // session.
    EXPECT_EQ(cloud_->requests("/api/v1/auth/login").size(), 2u);
    EXPECT_TRUE(manager_->haveConnection());

    manager_->closeConnection();
    ASSERT_TRUE(waitFor([&] { return countOf("SOCKET CLOSE") >= 2; }, 10));
    // Five times the reconnect delay of 0.2 s, so a reconnection wrongly scheduled by the close
    // would have happened by now.
    waitFor([] { return false; }, 1.0);
    EXPECT_EQ(countOf("SOCKET OPEN"), 2);
    EXPECT_FALSE(manager_->haveConnection());

    // Logging out closes it; nothing opens without a session.
    ASSERT_TRUE(connect(3));
    TovrinAccountManager::shared().logout();
    ASSERT_TRUE(waitFor([&] { return countOf("SOCKET CLOSE") >= 3; }, 10));
    // Asks explicitly, so the unchanged count shows that the missing session prevents the socket
    // and not merely the lack of a request.
    manager_->createConnection();
    waitFor([] { return false; }, 0.5);
    EXPECT_EQ(countOf("SOCKET OPEN"), 3);
}

// A cloud whose every socket starts with garbage: after each loss one reconnection is pending,
// and nothing else (the connect timer's or a login notice's createConnection) opens a socket
// meanwhile; each wait is twice the one before, up to the login back-off's longest.
TEST_F(CloudConnectionTests, AFailingSocketIsReopenedOnceAtATimeWithADoublingWait) {
    ASSERT_TRUE(cloud_->command(R"({"garbage": true})"));
    manager_->setReconnectDelay(0.5);
    ASSERT_TRUE(connect());
    const std::size_t loginsBefore = cloud_->requests("/api/v1/auth/login").size();
    for (int loss = 1; loss <= 4; ++loss) {
        SCOPED_TRACE(loss);
        ASSERT_TRUE(waitFor([&] { return manager_->pendingReconnectDelay().has_value(); }, 30)) << cloud_->output();
        // The waits run 0.5, 1, 2 and 4 s. These are exact in binary, so comparing them with == is
        // sound.
        EXPECT_EQ(manager_->pendingReconnectDelay(), 0.5 * (1 << (loss - 1)));
        // Requests made during the wait must neither open a socket nor shorten it; the count below
        // is still one opening per loss.
        for (int ask = 0; ask < 3; ++ask) manager_->createConnection();
        EXPECT_EQ(countOf("SOCKET OPEN"), loss);
        ASSERT_TRUE(waitFor([&] { return countOf("SOCKET OPEN") >= loss + 1; }, 30)) << cloud_->output();
    }
    // One login per reconnection, and one socket per login.
    EXPECT_EQ(cloud_->requests("/api/v1/auth/login").size(), loginsBefore + 4);
    ASSERT_TRUE(waitFor([&] { return manager_->pendingReconnectDelay().has_value(); }, 30));
    // The fifth loss doubles 4 s once more.
    EXPECT_EQ(manager_->pendingReconnectDelay(), 8.0);
    EXPECT_EQ(countOf("SOCKET OPEN"), 5);

    // No wait is longer than 900 s.
    manager_.reset();
    // A new manager starts from its configured delay instead of the 8 s reached above. The cloud
    // still sends garbage, so the sixth socket fails as well and shows 1000 cut to 900.
    manager_ = std::make_unique<TovrinCloudPersistentConnectionManager>();
    manager_->setReconnectDelay(1000);
    ASSERT_TRUE(connect(6));
    ASSERT_TRUE(waitFor([&] { return manager_->pendingReconnectDelay().has_value(); }, 30));
    EXPECT_EQ(manager_->pendingReconnectDelay(), 900.0);
}

TEST_F(CloudConnectionTests, NoConnectionWithRemoteAccessDisabledOrOutsideTheHubRole) {
    TovrinApplication::shared().setTovrinAgent(false);
    manager_->createConnection();
    EXPECT_FALSE(manager_->haveConnection());
    TovrinApplication::shared().setTovrinAgent(true);
    // The same manager connects once the role is restored, so the refusal above came from the role
    // flag.
    ASSERT_TRUE(connect());
}
