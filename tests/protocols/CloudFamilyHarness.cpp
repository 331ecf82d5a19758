/*
 * Runs one device's parser and command controller against a stored configuration record, so that a
 * test sees both what a reply makes the family store and what it makes it request next. The
 * constructor registers the codes, installs the record and fetches the controller, then
 * resetParser() reads the record back and builds the parser. Replies go in through deliver(), and
 * the requests they cause pile up on the controller for takeSentCommands().
 */
#include "CloudFamilyHarness.h"

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"

Dictionary cloudDevice(std::int64_t type, const char* codeSet, const char* method) {
    // A port that refuses: requests stay queued while the test looks at them.
    return Dictionary::make({{"uuid", "CLOUD-1"}, {"type", type}, {"method", method}, {"address", "127.0.0.1"},
                             {"port", static_cast<std::int64_t>(LocalServers::freeLoopbackPort())}, {"codesetuuid", codeSet},
                             {"brand", "Cloud"}});
}

CloudFamilyHarness::CloudFamilyHarness(const Dictionary& record, const std::vector<std::string>& requests) : device(record) {
    MutableDictionary codes = MutableDictionary::make();
    // Each request name is both the key and the path of its code: ".STATUS" is stored as "GET
    // /.STATUS".
    for (const std::string& request : requests) codes.setObject(Value("GET /" + request), request);
    const Dictionary codeSet = Dictionary::make({{"uuid", record.objectForKey("codesetuuid")}, {"brand", "Cloud"}, {"cat", "Cloud"},
                                                 {"type", record.objectForKey("type")}, {"method", "ip"},
                                                 {"codes", Value(codes.copy())}, {"codeSetMetadata", Value(Dictionary::make())}});
    EXPECT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(codeSet)}))));
    // This must precede resetParser(), which takes the device from the configuration and would
    // otherwise get an empty record.
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({record.mutableCopy()})}})}));
    controller = TovrinApplication::shared().controllerForDevice(Value(device));
    resetParser();
}

CloudFamilyHarness::~CloudFamilyHarness() {
    // Detached first, the parser has no delegate and no delayed calls left when the controllers
    // close.
    if (parser) parser->detach();
    TovrinApplication::shared().closeAllControllers();
}

Dictionary CloudFamilyHarness::stored() const {
    return TovrinConfiguration::shared().deviceByUUID(device.stringForKey("uuid").value_or("")).asDictionary().value_or(Dictionary::make());
}

void CloudFamilyHarness::resetParser() {
    // A delayed call of the old parser could otherwise still report to the delegate that the new
    // one shares.
    if (parser) parser->detach();
    device = stored();
    // The parser reads the record from the activity's device list, as the activity keeps it current.
    activity->setDevice(Value(device));
    activity->setDevices(Array::make({Value(device)}));
    // Only the recording is cleared; taken_ stays, so requests queued earlier but not yet taken
    // still show up in the next takeSentCommands().
    delegate.feedback.clear();
    delegate.statuses.clear();
    parser = CommandParser::commandParserWithDelegate(&delegate, activity, feedbackRoutingTable());
}

bool CloudFamilyHarness::deliver(const std::string& body, const std::string& command, const Dictionary& params) {
    return parser->parseReceived(Value(bytesFromString(body)), *controller, Value(device), command.empty() ? Value() : Value(command),
                                 params.empty() ? Value() : Value(params));
}

std::vector<std::string> CloudFamilyHarness::takeSentCommands() {
    std::vector<std::string> sent;
    const MutableArray& queued = controller->outputArray();
    // The queue is read, not emptied, so taken_ marks where the last call stopped: after two taken
    // requests, a third is returned alone. This relies on entries staying queued.
    for (std::size_t index = taken_; index < queued.count(); ++index) {
        const Value entry = queued.objectAtIndex(index);
        std::string text = entry.objectForKey("name").asString().value_or("?");
        for (const char* key : {"param", "param2", "param3", "param4"})
            if (auto value = entry.objectForKey(key).asString()) text += std::string(" ") + key + "=" + *value;
        sent.push_back(text);
    }
    taken_ = queued.count();
    return sent;
}
