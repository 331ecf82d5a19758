/*
 * Runs a scripted HTTPS server as a child process and sets up an account that talks to it. start
 * writes the script to a file, launches the server and returns only after it has announced that it
 * is listening; requests later reads the same process output. CloudAccountRig needs a started
 * service for its port, and installs the code set and the device record before it builds the
 * parser and the controller from the stored record.
 */
#include "FakeCloudService.h"

#include <fstream>

#include "CloudFamilyHarness.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/JSONSerialization.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"

std::unique_ptr<FakeCloudService> FakeCloudService::start(const std::string& scriptJSON, std::string* whyNot) {
    if (!LocalServers::havePrograms({"python3"}, whyNot)) return nullptr;
    const TestCertificates* certificates = LocalServers::certificates(whyNot);
    if (!certificates) return nullptr;
    std::unique_ptr<FakeCloudService> service(new FakeCloudService());
    // The port is chosen here and not by the server, since the script has to contain it before the
    // server starts.
    service->port_ = LocalServers::freeLoopbackPort();
    std::string text = scriptJSON;
    // Starting from the beginning each time still ends, because the inserted digits cannot form a
    // new {PORT}.
    for (std::size_t at; (at = text.find("{PORT}")) != std::string::npos;) text.replace(at, 6, std::to_string(service->port_));
    const std::string script = LocalServers::makeDirectory("fake-cloud") + "/script.json";
    // The temporary stream is closed at the end of this statement, so the script is on disk before
    // the server is started.
    std::ofstream(script) << text;
    service->process_ = ChildProcess::start({"python3", LocalServers::testsDirectory() + "/protocols/servers/fake_cloud.py",
                                             std::to_string(service->port_), certificates->serverCertificate, certificates->serverKey, script},
                                            whyNot);
    if (!service->process_) return nullptr;
    if (!service->process_->waitForOutput("LISTENING", 30)) {
        if (whyNot) *whyNot = "the fake cloud service did not start: " + service->process_->output();
        return nullptr;
    }
    return service;
}

FakeCloudService::~FakeCloudService() = default;

std::vector<std::string> FakeCloudService::requests() const {
    std::vector<std::string> found;
    const std::string output = process_->output();
    const std::string marker = "REQUEST ";
    for (std::size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at)) {
        at += marker.size();
        const std::size_t end = output.find('\n', at);
        // A last line without a newline is taken up to the end of the output.
        found.push_back(output.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return found;
}

std::string jsonQuoted(const std::string& text) {
    // The text is serialized as the only element of an array, ["a"], and the two brackets are cut
    // off, leaving "a" with its quotes and escapes.
    const Bytes array = *JSONSerialization::dataWithJSONObject(Value(Array::make({Value(text)})));
    return std::string(array.begin() + 1, array.end() - 1);
}

CloudAccountRig::CloudAccountRig(const FakeCloudService& service, const char* codeSet, std::int64_t type, const Dictionary& codes,
                                 std::initializer_list<std::pair<std::string_view, Value>> more) {
    TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(Dictionary::make(
        {{"uuid", codeSet}, {"brand", "Cloud"}, {"cat", "Account"}, {"type", type}, {"method", "ip"}, {"codes", Value(codes)},
         {"codeSetMetadata", Value(Dictionary::make({{"ssl", true}}))}}))})));
    MutableDictionary record = cloudDevice(type, codeSet).mutableCopy();
    record.setObject(Value(static_cast<std::int64_t>(service.port())), "port");
    // Applied after the port, so an entry in more can replace a default.
    for (const auto& [key, value] : more) record.setObject(value, key);
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({record})}})}));
    device = stored();
    activity->setDevices(Array::make({Value(device)}));
    parser = CommandParser::commandParserWithDelegate(&delegate, activity, feedbackRoutingTable());
    controller = CommandController::initWithDevice(device, parser.get());
}

CloudAccountRig::~CloudAccountRig() {
    // Other owners may still hold the parser, which was given a plain pointer to this rig's
    // delegate.
    parser->detach();
    controller->detach();
}

Dictionary CloudAccountRig::stored() const { return *TovrinConfiguration::shared().deviceByUUID("CLOUD-1").asDictionary(); }
