#pragma once
// FakeCloudService: a cloud service of a home-automation family, scripted by the test and served
// over HTTPS on loopback by servers/fake_cloud.py, with the test CA's server certificate for
// 127.0.0.1 (LocalServers::certificates). A command controller takes any certificate from a
// loopback or home-network address, so the account's requests reach it as they would the cloud.
//
//   auto cloud = FakeCloudService::start(R"({"GET /1/summary": [{"body": "{}"}]})", &whyNot);
//   ("{PORT}" anywhere in the script becomes the service's port)
//   if (!cloud) GTEST_SKIP() << whyNot;
//   record "address" 127.0.0.1, "port" cloud->port(); the code set's metadata has "ssl"
//   ... run the loop ...
//   EXPECT_EQ(cloud->requests(), (std::vector<std::string>{"GET /1/summary auth=Bearer t1"}));

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/TLSFixtures.h"

class FakeCloudService {
public:
    static std::unique_ptr<FakeCloudService> start(const std::string& scriptJSON, std::string* whyNot);
    ~FakeCloudService();

    std::uint16_t port() const { return port_; }
    // "<METHOD> <target> auth=<Authorization>" per request received so far.
    std::vector<std::string> requests() const;

private:
    FakeCloudService() = default;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
};
