// The sync service as the web service's host: what the endpoints hand over reaches the service.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinConfiguration.h"
#include "platform/Compression.h"
#include "platform/PropertyListSerialization.h"
#include "support/ConfigurationFixtures.h"
#include "sync/TovrinSyncService.h"
#include "webservice/WebServiceHosts.h"

// Calls the web service's host interface and checks the effect in the shared objects behind it: a
// pairing callback stored, a configuration packed and activated again, a stream event answered.
// The host, the sync service and the configuration are each reached through a shared accessor, so
// what one test leaves there can be seen by the next. That is why the pair request is forgotten
// and the configuration reset before the tests return.
TEST(WebServiceSyncHost, PairingAnnouncementsKeepTheirCallbackInTheSyncService) {
    WebServiceSyncHost& host = WebServiceSyncHost::current();
    bool decided = false;
    host.sendPairRequestWithPairingTransactionId("T-1", "Tablet", [&decided](bool approved) { decided = approved; });
    const auto completion = TovrinSyncService::shared().pairRequestCompletionBlock("T-1");
    ASSERT_TRUE(completion);
    completion(true);
    EXPECT_TRUE(decided);
    // The stored callback writes to the local `decided`, so it has to leave the shared service
    // before this test returns.
    host.forgetPairRequest("T-1");
    EXPECT_FALSE(TovrinSyncService::shared().pairRequestCompletionBlock("T-1"));
}

TEST(WebServiceSyncHost, TheConfigurationPackageIsTheSyncObjects) {
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Lounge"}})}));
    WebServiceSyncHost& host = WebServiceSyncHost::current();
    const std::optional<Bytes> package = host.configurationData(false, [](const Dictionary& document) {
        MutableDictionary shaped = document.mutableCopy();
        shaped.setObject(Value("filtered"), "marker");
        return shaped.copy();
    });
    ASSERT_TRUE(package);
    // The package is a gzipped property list, with the document the filter returned under
    // "config".
    const std::optional<Bytes> plist = gzipDecompress(*package);
    ASSERT_TRUE(plist);
    const Value config = PropertyListSerialization::propertyListWithData(*plist).objectForKey("config");
    EXPECT_EQ(config.objectForKey("marker"), Value("filtered"));

    EXPECT_FALSE(host.activateConfigurationData(Bytes{'n', 'o'}, false));
    // The package made above goes back in as it is, so its marker must show up in the current
    // configuration.
    EXPECT_TRUE(host.activateConfigurationData(*package, true));
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("marker"), Value("filtered"));
    TovrinConfiguration::shared().setCurrentTovrinData(Value());
}

TEST(WebServiceSyncHost, ASyncStreamEventIsAnsweredByTheSyncService) {
    std::vector<std::int64_t> answers;
    WebServiceSyncHost::current().receivedEventDict(
        Dictionary::make({{"type", 7}, {"params", Dictionary::make()}}),
        [&answers](std::int64_t type, const Dictionary&) { answers.push_back(type); },
        [](std::int64_t, const Dictionary&, const std::optional<Dictionary>&, const std::optional<std::string>&) {});
    // Read straight after the call, so the answer has to arrive before `receivedEventDict`
    // returns.
    EXPECT_EQ(answers, std::vector<std::int64_t>{8});  // a ping is answered with a pong
}
