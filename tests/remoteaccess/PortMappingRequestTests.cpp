// Mapping requests against a fake gateway in the router's namespace: what miniupnpd does not do
// (fault 725, other faults, a hang-up, PPP connections, absolute control URLs, a device that is not
// the gateway) and the choice of which stale entries to delete.

#include <gtest/gtest.h>

#include "FakeGateway.h"
#include "discovery/ServiceBrowser.h"
#include "platform/RunLoop.h"
#include "remoteaccess/NATService.h"
#include "remoteaccess/UPNPIGD.h"
#include "support/HomeRouter.h"

namespace {

using namespace FakeGatewayTexts;

// Runs complete mapping requests from the hub's network namespace against a fake gateway in the
// router's, and judges them by their outcome code and by what the gateway was asked. FakeHome
// builds the namespaces, starts the gateway and answers from a Gateway description; runCreate then
// drives NATService until its callback. Every run gets a new FakeHome, since the replies already
// used and the requests recorded belong to one gateway. Where the namespaces cannot be set up, the
// tests are skipped.
constexpr std::int64_t hubPort = 20443;

// Describes how the fake gateway behaves. The defaults give one IP connection, an empty mapping
// list and success for every add; each with function returns a changed copy, so a case names only
// what differs.
struct Gateway {
    std::string services = service("WANIPConnection:1", "/ctl/IPConn");
    std::vector<std::string> entries;          // inner XML of GetGenericPortMappingEntry replies
    std::vector<FakeGateway::Reply> addReplies;  // for successive AddPortMapping; success after them
    std::string locationHost = HomeRouter::gatewayAddress;
    std::optional<int> natpmpResult;  // see FakeGateway::Search

    Gateway withServices(std::string value) const { return with(&Gateway::services, std::move(value)); }
    Gateway withEntries(std::vector<std::string> value) const { return with(&Gateway::entries, std::move(value)); }
    Gateway withAddReplies(std::vector<FakeGateway::Reply> value) const { return with(&Gateway::addReplies, std::move(value)); }
    Gateway withLocationHost(std::string value) const { return with(&Gateway::locationHost, std::move(value)); }
    Gateway withNATPMPResult(int value) const { return with(&Gateway::natpmpResult, std::optional<int>(value)); }

private:
    template <class Field>
    Gateway with(Field Gateway::*field, Field value) const {
        Gateway changed = *this;
        changed.*field = std::move(value);
        return changed;
    }
};

// The router's namespace with a fake gateway (no NAT-PMP there) and the hub's namespace.
class FakeHome {
public:
    bool start(Gateway behaviour, std::string* whyNot) {
        // Stored before the gateway exists, because the handler reads it for every answer. The
        // handler also holds this object's address, so the object must stay in place while the
        // gateway runs.
        behaviour_ = std::move(behaviour);
        if (!router_.build(/*defaultRoute=*/true, whyNot)) return false;
        const auto answer = [this](const FakeGateway::Request& request) -> FakeGateway::Reply {
            // A request without a SOAP action is the fetch of the device description.
            if (request.soapAction.empty()) {
                std::string text = description(behaviour_.services);
                const std::string marker = "{port}";
                // The gateway's port is known only once it runs, so a control URL that needs it
                // carries a marker, which is filled in when the description is served.
                if (const std::size_t at = text.find(marker); at != std::string::npos) text.replace(at, marker.size(), std::to_string(gateway_->port()));
                return {200, text};
            }
            if (request.soapAction.find("#GetExternalIPAddress") != std::string::npos) {
                return {200, response("GetExternalIPAddress", "<NewExternalIPAddress>11.22.33.44</NewExternalIPAddress>")};
            }
            if (request.soapAction.find("#GetGenericPortMappingEntry") != std::string::npos) {
                const std::size_t at = request.body.find("<NewPortMappingIndex>");
                const std::size_t index = std::stoul(request.body.substr(at + 21));
                // An index past the last entry gets fault 713, which tells the client that the
                // list is complete.
                if (index < behaviour_.entries.size()) return {200, response("GetGenericPortMappingEntry", behaviour_.entries[index])};
                return {500, fault(713, "SpecifiedArrayIndexInvalid")};
            }
            // Prepared replies are used up in order, one for each add. Once they are spent, an add
            // falls through to the plain success at the end, where a delete also lands.
            if (request.soapAction.find("#AddPortMapping") != std::string::npos && addsAnswered_ < behaviour_.addReplies.size()) {
                return behaviour_.addReplies[addsAnswered_++];
            }
            return {200, response("X", "")};
        };
        std::string failure;
        // A socket belongs to the network namespace in which it is created, so the gateway has to
        // be constructed inside the router's.
        const bool entered = router_.router().runInside(
            [&] { gateway_ = std::make_unique<FakeGateway>(answer, FakeGateway::Search{"lan0", behaviour_.locationHost, behaviour_.natpmpResult}); }, &failure);
        if (!entered) *whyNot = failure;
        return entered;
    }

    const HomeRouter& router() const { return router_; }
    const FakeGateway& gateway() const { return *gateway_; }

private:
    HomeRouter router_;
    Gateway behaviour_;
    std::size_t addsAnswered_ = 0;  // on the gateway's thread only
    // Declared last and therefore destroyed first, while the description and the counter that its
    // handler uses still exist.
    std::unique_ptr<FakeGateway> gateway_;
};

// Shortens the NAT-PMP retries and the UPnP search, so that a request falls through to UPnP
// quickly when nothing answers NAT-PMP.
NATMappingRequest::Timing quickTiming() {
    NATMappingRequest::Timing timing;
    timing.pmpFirstRetry = 0.02;
    timing.pmpRetry = 0.02;
    timing.searchInterval = 0.3;
    timing.searchReattempts = 1;
    return timing;
}

// The error code of the request's outcome (0 for success).
std::int64_t runCreate(const FakeHome& home, bool createMapping = true, NATMappingRequest::Timing timing = quickTiming()) {
    // Stays at -1 until the callback runs, so a request that never finishes cannot pass for a
    // success.
    std::int64_t outcome = -1;
    home.router().hub().runInside([&] {
        // Created within the hub's namespace, so that its traffic starts there. The service is
        // given the browser's address, so the browser is declared first and outlives it.
        ServiceBrowser browser(RunLoop::current());
        NATService service(timing, &browser);
        bool done = false;
        if (createMapping) {
            service.createMappingForTCPPort(hubPort, [&](const std::optional<std::string>&, std::optional<std::int64_t>,
                                                         const std::optional<Error>& error) {
                outcome = error ? error->code : 0;
                done = true;
            });
        } else {
            service.destroyMappingForTCPPort(hubPort, [&](const std::optional<Error>& error) {
                outcome = error ? error->code : 0;
                done = true;
            });
        }
        EXPECT_TRUE(RunLoop::current()->runUntil([&] { return done; }, 20.0));
    });
    return outcome;
}

// The actions after the probes (one probe per search target that found the gateway).
std::vector<std::string> actionsAfterProbes(const FakeGateway& gateway) {
    std::vector<std::string> actions = gateway.actions();
    // A probe must come before anything else. All probes are then dropped, because their number
    // depends on how many search targets found the gateway.
    EXPECT_FALSE(actions.empty() || actions.front() != "GetExternalIPAddress");
    std::erase(actions, "GetExternalIPAddress");
    return actions;
}

// Client, external port and description vary, while the internal port is the hub's in every entry.
// A matching internal port alone therefore cannot mark an entry as the hub's.
std::string entry(const std::string& client, const std::string& externalPort, const std::string& description) {
    return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + externalPort + "</NewExternalPort><NewProtocol>TCP</NewProtocol>"
           "<NewInternalPort>20443</NewInternalPort><NewInternalClient>" + client + "</NewInternalClient><NewEnabled>1</NewEnabled>"
           "<NewPortMappingDescription>" + description + "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>";
}

// Only fault 725 leads to a second add, this time with lease 0: {"3600", "0"} in the table. If
// that is refused too, or the first add fails in another way, the request ends without a mapping.
TEST(PortMappingRequests, GatewayAnswersDecideTheOutcome) {
    const FakeGateway::Reply permanentOnly{500, fault(725, "OnlyPermanentLeasesSupported")};
    const struct {
        const char* what;
        Gateway gateway;
        std::int64_t outcome;
        std::vector<std::string> addLeases;  // the lease of every AddPortMapping sent
        std::string connection;              // the service the actions went to
    } cases[] = {
        {"accepted", Gateway(), 0, {"3600"}, "WANIPConnection"},
        {"permanent leases only", Gateway().withAddReplies({permanentOnly}), 0, {"3600", "0"}, "WANIPConnection"},
        {"permanent lease refused too", Gateway().withAddReplies({permanentOnly, permanentOnly}), NATErrorNoDevice, {"3600", "0"}, "WANIPConnection"},
        {"conflict", Gateway().withAddReplies({{500, fault(718, "ConflictInMappingEntry")}}), NATErrorNoDevice, {"3600"}, "WANIPConnection"},
        {"hang-up", Gateway().withAddReplies({{0, ""}}), NATErrorNoDevice, {"3600"}, "WANIPConnection"},
        {"error page", Gateway().withAddReplies({{404, "<html/>"}}), NATErrorNoDevice, {"3600"}, "WANIPConnection"},
        {"PPP connection", Gateway().withServices(service("WANPPPConnection:1", "/ctl/PPPConn")), 0, {"3600"}, "WANPPPConnection"},
        {"absolute control URL",
         Gateway().withServices(service("WANIPConnection:1", "http://192.168.77.1:{port}/ctl/IPConn")), 0, {"3600"}, "WANIPConnection"},
    };
    for (const auto& c : cases) {
        FakeHome home;
        std::string whyNot;
        if (!home.start(c.gateway, &whyNot)) GTEST_SKIP() << whyNot;
        EXPECT_EQ(runCreate(home), c.outcome) << c.what;
        std::vector<std::string> leases;
        for (const auto& request : home.gateway().requests()) {
            if (request.soapAction.find("#AddPortMapping") == std::string::npos) continue;
            EXPECT_NE(request.soapAction.find(c.connection), std::string::npos) << c.what;
            // The opening tag has 18 characters; the lease is the text from there to the next "<".
            const std::size_t at = request.body.find("<NewLeaseDuration>") + 18;
            leases.push_back(request.body.substr(at, request.body.find('<', at) - at));
            // The mapping must point to the hub's own address in the home network, not to the
            // router or to loopback.
            EXPECT_NE(request.body.find("<NewInternalClient>192.168.77.20</NewInternalClient>"), std::string::npos) << c.what;
        }
        EXPECT_EQ(leases, c.addLeases) << c.what;
    }
}

TEST(PortMappingRequests, SilentNATPMPGetsFiveRequestsThenUPnP) {
    FakeHome home;
    std::string whyNot;
    if (!home.start(Gateway(), &whyNot)) GTEST_SKIP() << whyNot;
    // Only the two search values are shortened; the NAT-PMP values keep their defaults, since
    // their number of tries is what is tested.
    NATMappingRequest::Timing timing;  // the real NAT-PMP schedule
    timing.searchInterval = quickTiming().searchInterval;
    timing.searchReattempts = quickTiming().searchReattempts;
    EXPECT_EQ(runCreate(home, true, timing), 0);
    EXPECT_EQ(home.gateway().natpmpRequestsBeforeHTTP(), 5u);
    // The length is given because a string built from the literal alone would end at the first
    // zero byte and be empty.
    for (const std::string& request : home.gateway().natpmpRequests()) EXPECT_EQ(request, std::string("\0\0", 2));
}

TEST(PortMappingRequests, NATPMPFailureMovesToUPnPAtOnce) {
    FakeHome home;
    std::string whyNot;
    // The gateway now answers NAT-PMP with result 3. With the default schedule in place, a single
    // request shows that a failure reply ends the tries at once, unlike silence.
    if (!home.start(Gateway().withNATPMPResult(3), &whyNot)) GTEST_SKIP() << whyNot;
    NATMappingRequest::Timing timing;
    timing.searchInterval = quickTiming().searchInterval;
    timing.searchReattempts = quickTiming().searchReattempts;
    EXPECT_EQ(runCreate(home, true, timing), 0);
    EXPECT_EQ(home.gateway().natpmpRequests().size(), 1u);
    EXPECT_FALSE(home.gateway().actions().empty());
}

TEST(PortMappingRequests, DeviceThatIsNotTheGatewayIsNeverAsked) {
    FakeHome home;
    std::string whyNot;
    // The reply comes from the gateway's address but sends the hub to another host.
    if (!home.start(Gateway().withLocationHost("192.168.77.5"), &whyNot)) GTEST_SKIP() << whyNot;
    EXPECT_EQ(runCreate(home), NATErrorNoDevice);
    // Not even the description was fetched: the device is dropped on the host in its location
    // alone.
    EXPECT_TRUE(home.gateway().requests().empty());
}

TEST(PortMappingRequests, OnlyTheHubsOwnStaleEntryIsDeleted) {
    // An entry counts as the hub's only when both the client address and the description match.
    // The first two have one of these each; just the third has both.
    const std::vector<std::string> entries = {
        entry("192.168.77.30", "20443", UPNPIGD::portMappingDescription),  // another host's hub
        entry("192.168.77.20", "30443", "another program"),                // another program here
        entry("192.168.77.20", "40443", UPNPIGD::portMappingDescription),  // this hub's, from an earlier run
    };
    {
        FakeHome home;
        std::string whyNot;
        if (!home.start(Gateway().withEntries(entries), &whyNot)) GTEST_SKIP() << whyNot;
        EXPECT_EQ(runCreate(home), 0);
        // Four list requests for three entries, the last one meeting the end of the list; then the
        // stale entry is deleted before the new mapping is added.
        const std::vector<std::string> expected = {"GetGenericPortMappingEntry", "GetGenericPortMappingEntry", "GetGenericPortMappingEntry",
                                                   "GetGenericPortMappingEntry", "DeletePortMapping", "AddPortMapping"};
        EXPECT_EQ(actionsAfterProbes(home.gateway()), expected);
        const auto requests = home.gateway().requests();
        ASSERT_FALSE(requests.empty());
        // The delete is the last request but one, directly before the add.
        const std::string& deletion = requests[requests.size() - 2].body;
        EXPECT_NE(deletion.find("<NewExternalPort>40443</NewExternalPort>"), std::string::npos) << deletion;
    }
    {
        // A remove with nothing of the hub's on the gateway asks nothing more than the list.
        FakeHome home;
        std::string whyNot;
        if (!home.start(Gateway().withEntries({entries[0], entries[1]}), &whyNot)) GTEST_SKIP() << whyNot;
        // Having nothing to delete is a success. Two entries take three list requests, and no
        // delete follows.
        EXPECT_EQ(runCreate(home, /*createMapping=*/false), 0);
        const std::vector<std::string> expected = {"GetGenericPortMappingEntry", "GetGenericPortMappingEntry", "GetGenericPortMappingEntry"};
        EXPECT_EQ(actionsAfterProbes(home.gateway()), expected);
    }
}

}  // namespace
