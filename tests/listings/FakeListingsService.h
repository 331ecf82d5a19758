#pragma once
// FakeListingsService: the listings service, scripted by the test and served over HTTPS on
// loopback by servers/fake_listings.py with the test CA's certificate for 127.0.0.1
// (LocalServers::certificates). SOAP requests route by their operation, REST ones by their path.
//
//   auto service = FakeListingsService::start(R"({"GetServices": [{"file": "{FIXTURES}/providers.xml"}]})", &whyNot);
//   if (!service) GTEST_SKIP() << whyNot;
//   rovi->setAccount(service->account());    // host 127.0.0.1:<port> and test credentials
//   ... run the loop ...
//   service->requests()                      // {"method", "target", "headers", "body"} each
//
// "{FIXTURES}" in the script becomes tests/fixtures/listings. While a service lives, verified
// TLS peers are checked against the test CA.

#include <memory>
#include <string>
#include <vector>

#include "listings/Rovi.h"
#include "support/TLSFixtures.h"

class FakeListingsService {
public:
    static constexpr const char* apiKey = "k3y";
    static constexpr const char* sharedSecret = "s3cret";
    static constexpr const char* userName = "u&ser";
    static constexpr const char* password = "p<w>";

    static std::unique_ptr<FakeListingsService> start(const std::string& scriptJSON, std::string* whyNot);
    ~FakeListingsService();

    int port() const { return port_; }
    RoviAccount account() const;
    std::vector<Dictionary> requests() const;
    // The requests whose target starts with the prefix (a SOAP operation matches its body).
    std::vector<Dictionary> requestsFor(const std::string& targetOrOperation) const;

private:
    FakeListingsService() = default;
    std::unique_ptr<ChildProcess> process_;
    std::string log_;
    int port_ = 0;
};
