// The remote-access records a handset and its hub keep: the agent record, the hubs heard on the
// sync port that can serve remote access, the hub's certificate file, and the client's keychain.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"
#include "remoteaccess/TovrinRemoteAccessUtils.h"
#include "support/ConfigurationFixtures.h"
#include "webservice/TovrinWebServiceIdentity.h"

namespace {

// Checks what the remote-access helpers conclude from stored state: the agent record, the list of
// sync clients, the certificate file and the client's saved credentials. Each test writes that
// state through its owner and then asks the helpers about it. The configuration and the
// application are shared by the whole process, so a hub configuration is installed before each
// test, and the client list and configuration are emptied after it.
class RemoteAccessRecords : public ::testing::Test {
protected:
    void SetUp() override { installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}})})); }
    void TearDown() override {
        TovrinApplication::shared().syncClients().removeAllObjects();
        TovrinConfiguration::shared().setCurrentTovrinData(Value());
    }
};

TEST_F(RemoteAccessRecords, TheAgentRecordNamesItsHubAndItsAddressAtHome) {
    struct Row {
        std::optional<Dictionary> agent;
        std::optional<std::string> identifier;
        bool complete;
    };
    // An identifier needs a non-empty agent, and a complete record needs a non-empty internalHost
    // besides. The second row has a host but an empty agent, so it gives neither.
    const std::vector<Row> rows = {
        {std::nullopt, std::nullopt, false},
        {Dictionary::make({{"agent", ""}, {"internalHost", "10.0.0.2"}}), std::nullopt, false},
        {Dictionary::make({{"agent", "A-1"}}), "A-1", false},
        {Dictionary::make({{"agent", "A-1"}, {"internalHost", ""}}), "A-1", false},
        {Dictionary::make({{"agent", "A-1"}, {"internalHost", "10.0.0.2"}}), "A-1", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.agent ? Value(*row.agent).description() : std::string("no record"));
        TovrinConfiguration::shared().setRemoteAccessAgent(row.agent);
        EXPECT_EQ(TovrinRemoteAccessUtils::currentRemoteAccessAgentUUID(), row.identifier);
        EXPECT_EQ(TovrinRemoteAccessUtils::remoteAccessAgentIsComplete(), row.complete);
        // A-1 is the only identifier in the rows, so it must match exactly where the row has one;
        // the lower-case form below must never match.
        EXPECT_EQ(TovrinRemoteAccessUtils::isDeviceAgent(std::string("A-1")), row.identifier.has_value());
        EXPECT_FALSE(TovrinRemoteAccessUtils::isDeviceAgent(std::string("a-1")));
    }
    EXPECT_EQ(TovrinRemoteAccessUtils::currentDeviceId(), TovrinApplication::shared().localSenderID());
}

TEST_F(RemoteAccessRecords, OnlyHubsOfBuild123OrLaterServeRemoteAccess) {
    // This has to be the application's own list and not a copy, since the helper is asked without
    // being given any clients.
    MutableArray clients = TovrinApplication::shared().syncClients();
    clients.removeAllObjects();
    clients.addObject(Dictionary::make({{"sender", "HUB-NEW"}, {"agent", true}, {"rbuild", 123}}));
    // A build sent as text counts by its number: 412 is at least 123.
    clients.addObject(Dictionary::make({{"sender", "HUB-TEXT"}, {"agent", true}, {"rbuild", "412"}}));
    // One below the limit. The next entry has no build at all and is left out too, while PHONE has
    // a high enough build but is no agent.
    clients.addObject(Dictionary::make({{"sender", "HUB-OLD"}, {"agent", true}, {"rbuild", 122}}));
    clients.addObject(Dictionary::make({{"sender", "HUB-NONE"}, {"agent", true}}));
    clients.addObject(Dictionary::make({{"sender", "PHONE"}, {"agent", false}, {"rbuild", 500}}));
    std::vector<std::string> available;
    for (const Value& client : TovrinRemoteAccessUtils::availableRemoteAccessAgents()) {
        available.push_back(client.objectForKey("sender").asString().value_or(""));
    }
    EXPECT_EQ(available, (std::vector<std::string>{"HUB-NEW", "HUB-TEXT"}));
}

TEST_F(RemoteAccessRecords, ACertificatePathThatIsADirectoryIsNoCertificate) {
    std::error_code error;
    const std::filesystem::path path = TovrinWebServiceIdentity::certificateFile();
    // The identity is created first, so that the check below starts from a certificate that is
    // there.
    ASSERT_TRUE(TovrinWebServiceIdentity::ensureIdentity());
    EXPECT_TRUE(TovrinRemoteAccessUtils::haveValidSSLCertificate());
    TovrinRemoteAccessUtils::clearAgentCertificate();
    EXPECT_FALSE(TovrinRemoteAccessUtils::haveValidSSLCertificate());
    // Creating the directory succeeds only because the certificate was cleared from this path; the
    // path then exists again, yet must not count as a certificate.
    ASSERT_TRUE(std::filesystem::create_directory(path, error)) << error.message();
    EXPECT_FALSE(TovrinRemoteAccessUtils::haveValidSSLCertificate());
    // The directory has to go before the identity can be written again at its path, which leaves a
    // usable certificate for whatever runs next.
    std::filesystem::remove(path, error);
    EXPECT_TRUE(TovrinWebServiceIdentity::ensureIdentity());
}

TEST_F(RemoteAccessRecords, ClearingTheKeychainForgetsTheClientsTokenAndCookies) {
    // Both kinds of credential are stored first, so that finding neither afterwards is the work of
    // clearKeychain.
    RemoteAccessClientCredentials::saveClientAuthenticationToken("client-token");
    RemoteAccessClientCredentials::saveClientAuthenticationCookies({{"ra", "cookie-value"}});
    TovrinRemoteAccessUtils::clearKeychain();
    EXPECT_FALSE(RemoteAccessClientCredentials::haveClientAuthenticationToken());
    EXPECT_TRUE(RemoteAccessClientCredentials::clientAuthenticationCookies().empty());
}

}  // namespace
