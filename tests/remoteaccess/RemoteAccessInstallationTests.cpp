// Remote access installed where the layers below ask for it: the relayed requests' responses and
// the handset queues' relay.

#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "foundation/FetchURLResponseOperation.h"
#include "net/URLConnectionQueue.h"
#include "remoteaccess/RemoteAccessService.h"

// Checks that installing remote access really connects it to two lower layers, in a process with
// no paired hub. A fetch has to come back with remote access's own error, and the handset queues
// have to hold a relay that reports no connection. Each test installs for itself, so either can
// run alone.
TEST(RemoteAccessInstallation, AFetchAsksRemoteAccessWhichHasNoPairedHubToAsk) {
    RemoteAccessService::installIntoLowerLayers();
    std::promise<Error> failed;
    auto operation = FetchURLResponseOperation::initWithURLRequestString(
        "GET /api/v1/x HTTP/1.1", [](const std::string&, const Bytes&, const Dictionary&) { ADD_FAILURE() << "answered"; },
        [&failed](const std::string&, const Error& error) { failed.set_value(error); });
    ASSERT_NE(operation, nullptr);
    FetchURLResponseOperationQueue::fetchURLResponse(operation);
    std::future<Error> outcome = failed.get_future();
    // This thread blocks without turning a run loop, so the failure must come from another thread
    // or have been set already; the promise keeps a value set before the future was taken.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Error error = outcome.get();
    EXPECT_EQ(error.domain, RemoteAccessService::errorDomain);
    EXPECT_EQ(error.code, RemoteAccessService::errorCodeNotAvailable);
    EXPECT_NE(error.description.find("No paired hub"), std::string::npos);
}

TEST(RemoteAccessInstallation, TheQueuesRelayThroughRemoteAccessWhichHasNoConnection) {
    RemoteAccessService::installIntoLowerLayers();
    const std::shared_ptr<URLConnectionQueueRelay> relay = URLConnectionQueueManager::relay();
    ASSERT_NE(relay, nullptr);
    EXPECT_FALSE(relay->haveRemoteConnection());
}
