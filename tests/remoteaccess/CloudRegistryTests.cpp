// The agent address registry and connection details against the fake cloud.
#include <gtest/gtest.h>

#include "config/TovrinConfigManager.h"
#include "platform/NotificationCenter.h"
#include "support/CloudFixture.h"
#include "support/ConfigurationFixtures.h"

namespace {

// Drives the registry and connection-detail calls of the shared TovrinCloud client against the
// fake cloud and compares what the completion received with the requests the fake recorded. A test
// passes a recorder as the completion, which writes into a shared Answer, and calls settle before
// checking it. A call can also refuse at once through its return value, so that value is asserted
// empty before waiting. The fake's request lists grow through a test, so the expected counts of
// logins and requests are running totals, not counts per call.
class CloudRegistryTests : public CloudFixture {
protected:
    // Counts completions as well as keeping the values, because a call that completes twice would
    // otherwise look the same as one that completes once.
    struct Answer {
        int calls = 0;
        TovrinCloud::AgentAddress address;
        std::optional<Error> error;
    };
    // The lambda holds the shared pointer by value, so the Answer stays alive for as long as the
    // client keeps the completion, even after the test body has let go of it. A later completion
    // overwrites the address and error of an earlier one.
    TovrinCloud::AgentAddressCompletion recorder(const std::shared_ptr<Answer>& answer) {
        return [answer](const TovrinCloud::AgentAddress& address, const std::optional<Error>& error) {
            ++answer->calls;
            answer->address = address;
            answer->error = error;
        };
    }
    // The first wait ends as soon as a completion has arrived. The second has a condition that
    // never holds, so it runs its full time and gives an unwanted second completion the chance to
    // raise calls above 1.
    void settle(const std::shared_ptr<Answer>& answer) {
        waitFor([&] { return answer->calls > 0; }, 30);
        waitFor([] { return false; }, 0.3);
    }
};

}  // namespace

TEST_F(CloudRegistryTests, RegistrationBodiesFollowTheAddressGiven) {
    haveAccount();
    // A numeric address is sent as external_address_ipv4 and a name as external_hostname, both
    // with explicit_mapping. Without an address all three keys are left out and only the port and
    // token are sent.
    struct Case {
        std::optional<std::string> address;
        const char* expected;
    } cases[] = {
        {"203.0.113.7", R"({"explicit_mapping":1,"external_address_ipv4":"203.0.113.7","external_tcp_port":47148,"auth_token":"hub-token"})"},
        {"home.example.org", R"({"explicit_mapping":1,"external_hostname":"home.example.org","external_tcp_port":47148,"auth_token":"hub-token"})"},
        {std::nullopt, R"({"external_tcp_port":47148,"auth_token":"hub-token"})"},
    };
    // Number of registrations seen up to the previous case. It runs 2, 3, 4: the first case sends
    // twice because of the login, the others once. Requiring growth proves that back() belongs to
    // the current case.
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        auto answer = std::make_shared<Answer>();
        ASSERT_FALSE(TovrinCloud::shared().registerExternalIP(c.address, 47148, std::string("hub-token"), "H-1", recorder(answer)));
        settle(answer);
        EXPECT_EQ(answer->calls, 1);
        const auto registrations = cloud_->requests("/api/v1/registry/home/H-1/agent");
        // The first one is refused (not signed in yet), logs in once and is repeated.
        ASSERT_GT(registrations.size(), sent);
        EXPECT_EQ(registrations.back().json, c.expected);
        EXPECT_FALSE(answer->error) << answer->error->text();
        sent = registrations.size();
    }
    EXPECT_EQ(cloud_->requests("/api/v1/auth/login").size(), 1u);
    EXPECT_EQ(sent, 4u);

    auto answer = std::make_shared<Answer>();
    ASSERT_FALSE(TovrinCloud::shared().queryExternalIPForHomeUUID("H-1", recorder(answer)));
    settle(answer);
    EXPECT_FALSE(answer->error);
    EXPECT_EQ(answer->address.port, 47148);
}

TEST_F(CloudRegistryTests, TwoBadAuthenticationAnswersCompleteOnceWithTheSecond) {
    haveAccount();
    // The script covers both the first request and its repeat. The first 401 leads to a login, and
    // the second must reach the completion instead of starting another round, hence two requests
    // and one login.
    ASSERT_TRUE(cloud_->command(R"({"script": {"method": "GET", "path": "/api/v1/registry/home/H-2/agent", "status": 401, "times": 2}})"));
    auto answer = std::make_shared<Answer>();
    ASSERT_FALSE(TovrinCloud::shared().queryExternalIPForHomeUUID("H-2", recorder(answer)));
    settle(answer);
    EXPECT_EQ(answer->calls, 1);
    EXPECT_TRUE(TovrinCloud::isBadAuthError(answer->error));
    EXPECT_EQ(cloud_->requests("/api/v1/registry/home/H-2/agent").size(), 2u);
    EXPECT_EQ(cloud_->requests("/api/v1/auth/login").size(), 1u);
}

TEST_F(CloudRegistryTests, ConnectionDetails) {
    // Refused at once: no UUID, then no session.
    std::optional<Error> error = TovrinCloud::shared().fetchConnectionDetailsForConfigUUID("", nullptr);
    // There is no session at this point either, so this code shows that the UUID is checked before
    // the session. Both refusals come back as the return value, which is why a null completion is
    // enough here.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, TovrinCloud::errorMissingConfigUUID);
    error = TovrinCloud::shared().fetchConnectionDetailsForConfigUUID("C-1", nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, TovrinCloud::errorNoSessionCookie);

    haveAccount();
    // Fetching details needs an existing session, as the refusal above shows, while a registration
    // can log in by itself. This is the first of the two logins counted below.
    ASSERT_TRUE(loginWithSavedCredentials().success);
    auto registered = std::make_shared<Answer>();
    ASSERT_FALSE(TovrinCloud::shared().registerExternalIP(std::string("203.0.113.7"), 443, std::nullopt, "C-1", recorder(registered)));
    settle(registered);

    // A 200 whose body says 401 is a bad authentication: one re-login, then the details.
    ASSERT_TRUE(cloud_->command(R"({"script": {"method": "GET", "path": "/api/v1/remote/agent/C-1", "status": 200, "body": {"statusCode": 401}}})"));
    auto answer = std::make_shared<Answer>();
    ASSERT_FALSE(TovrinCloud::shared().fetchConnectionDetailsForConfigUUID("C-1", recorder(answer)));
    settle(answer);
    EXPECT_EQ(answer->calls, 1);
    ASSERT_FALSE(answer->error) << answer->error->text();
    EXPECT_EQ(answer->address.ipAddress, "203.0.113.7");
    EXPECT_EQ(answer->address.port, 443);
    EXPECT_EQ(answer->address.authToken, std::string("token-for-") + kEmail);
    EXPECT_EQ(cloud_->requests("/api/v1/auth/login").size(), 2u);

    // A 500 with an empty body.
    ASSERT_TRUE(cloud_->command(R"({"script": {"method": "GET", "path": "/api/v1/remote/agent/C-1", "status": 500}})"));
    answer = std::make_shared<Answer>();
    ASSERT_FALSE(TovrinCloud::shared().fetchConnectionDetailsForConfigUUID("C-1", recorder(answer)));
    settle(answer);
    ASSERT_TRUE(answer->error);
    // For a failed request the error code is the HTTP status itself, even when there is no body to
    // read a reason from.
    EXPECT_EQ(answer->error->domain, "TovrinCloud");
    EXPECT_EQ(answer->error->code, 500);

    // An identifier cannot reach another path.
    answer = std::make_shared<Answer>();
    ASSERT_FALSE(TovrinCloud::shared().fetchConnectionDetailsForConfigUUID("../../auth/login", recorder(answer)));
    settle(answer);
    // The slashes are percent-encoded, so the identifier stays a single path segment. The login
    // count remains 2 and the fake records the request under the encoded path.
    EXPECT_EQ(cloud_->requests("/api/v1/auth/login").size(), 2u);
    EXPECT_EQ(cloud_->requests("/api/v1/remote/agent/..%2F..%2Fauth%2Flogin").size(), 1u);
}
