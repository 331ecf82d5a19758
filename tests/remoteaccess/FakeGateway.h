#pragma once
// FakeGateway: a router's UPnP side written for the tests, for what miniupnpd does not produce
// (faults, PPP connections, odd control URLs, a gateway that hangs up).
//
//   FakeGateway gateway([](const FakeGateway::Request& request) -> FakeGateway::Reply {
//       if (request.soapAction.empty()) return {200, descriptionXML};        // GET of the description
//       return {500, faultBody};                                             // {0, ""}: hang up
//   });
//   gateway.location();             // "http://127.0.0.1:<port>/rootDesc.xml"
//   gateway.requests();             // everything it was sent, in order
//
// With answersSearches (made on a thread inside a namespace, see HomeRouter) it also answers every
// SSDP M-SEARCH heard on the given interface, with LOCATION on locationHost. Its threads stop when
// the object goes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class FakeGateway {
public:
    struct Request {
        std::string soapAction;  // as sent, quotes included; empty for a GET
        std::string body;
    };
    struct Reply {
        int status = 200;  // 0: close without a reply
        std::string body;
    };
    struct Search {
        std::string interface;     // where M-SEARCH is heard ("lan0")
        std::string locationHost;  // the host LOCATION names
        // NAT-PMP on UDP 5351: requests are recorded; with a result code, address requests are
        // answered with it (a failure), else never.
        std::optional<int> natpmpResult;
    };
    using Answer = std::function<Reply(const Request&)>;

    // HTTP on loopback.
    explicit FakeGateway(Answer answer);
    // HTTP on every address, and SSDP answers.
    FakeGateway(Answer answer, Search search);
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    std::uint16_t port() const { return port_; }
    std::string location() const;
    std::vector<Request> requests() const;
    // The SOAP actions received ("AddPortMapping"), in order.
    std::vector<std::string> actions() const;
    // NAT-PMP requests received, each as its bytes; and how many had arrived by the first HTTP request.
    std::vector<std::string> natpmpRequests() const;
    std::size_t natpmpRequestsBeforeHTTP() const;

private:
    void open(std::uint32_t address);
    void serveHTTP();
    void serveSearches();

    Answer answer_;
    std::optional<Search> search_;
    int listener_ = -1;
    int ssdp_ = -1;
    int natpmp_ = -1;
    std::uint16_t port_ = 0;
    std::thread http_;
    std::thread ssdpThread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<std::string> natpmpRequests_;
    std::optional<std::size_t> natpmpBeforeHTTP_;
};

// Texts of a gateway for the fakes: a description with the given services, a service, an action's
// reply and a SOAP fault.
namespace FakeGatewayTexts {
std::string description(const std::string& services, const std::string& urlBase = "");
std::string service(const std::string& type, const std::string& controlURL);
std::string response(const std::string& action, const std::string& inner);
std::string fault(int code, const std::string& text);
}  // namespace FakeGatewayTexts
