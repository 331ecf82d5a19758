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

#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "protocols/RecordingParserDelegate.h"
#include "support/FakeFeedbackActivityState.h"
#include "support/TLSFixtures.h"

// text as a JSON string literal, quotes included, for a script.
std::string jsonQuoted(const std::string& text);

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

// One account of the service, talking to it: its code set (codes sent over TLS), the device "CLOUD-1"
// in the hub's configuration on the service's port (with `more` entries), and the device's own
// controller feeding a parser with a recording delegate, as an activity's would.
//
//   CloudAccountRig rig(*cloud, kCodeSet, 29, codes);
//   rig.controller->sendCommand(".STATUS", rig.device, std::nullopt);
class CloudAccountRig {
public:
    CloudAccountRig(const FakeCloudService& service, const char* codeSet, std::int64_t type, const Dictionary& codes,
                    std::initializer_list<std::pair<std::string_view, Value>> more = {});
    ~CloudAccountRig();
    // The configuration's record of the account now.
    Dictionary stored() const;

    Dictionary device = Dictionary::make();
    RecordingParserDelegate delegate;
    std::shared_ptr<FakeFeedbackActivityState> activity = std::make_shared<FakeFeedbackActivityState>();
    std::shared_ptr<CommandParser> parser;
    std::shared_ptr<CommandController> controller;
};
