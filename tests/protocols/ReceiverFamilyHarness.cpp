/*
 * Runs a feedback parser over a fake activity and a real command controller, so that family tests
 * can check both what is reported and what is requested next. The constructor completes the device
 * record, registers a code set under its uuid, points the activity at the device, and only then
 * fetches the controller and builds the parser. Deliveries go through parseReceived; feedback
 * lands in the delegate, follow-up requests in the controller's queue. Transcript runs replace the
 * parser and recording but keep the same activity and controller.
 */
#include "ReceiverFamilyHarness.h"

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/FeedbackTranscript.h"
#include "support/LocalServers.h"

namespace {

// Every request a family of this folder sends, so that the controller queues it.
const char* const kRequests[] = {
    ".LOGIN STATUS", ".TRACK STATUS", ".BROWSE STATUS", ".CONTAINER STATUS", ".QUEUE ADD SET", ".SOURCE SET",
    "FEEDBACK VERBOSE 3", ".POSITION STATUS", ".PLAY STATUS", ".DEVICE STATUS", ".LIST STATUS",
    ".MOVIE TITLE STATUS", ".HIGHLIGHTED STATUS", ".CONTENT STATUS", ".ZONES STATUS", ".NAME STATUS",
    ".APP STATUS",
};

// Values already in the record win; only missing keys are filled in, on a mutable copy, so the
// caller's dictionary stays as it was.
Dictionary completed(const Dictionary& record) {
    MutableDictionary device = record.mutableCopy();
    if (!device.containsKey("uuid")) device.setObject(Value("RF-DEVICE-1"), "uuid");
    if (!device.containsKey("codesetuuid")) device.setObject(Value("RF-CS"), "codesetuuid");
    if (!device.containsKey("address")) device.setObject(Value("127.0.0.1"), "address");
    // A port that refuses: requests stay queued while the test looks at them.
    if (!device.containsKey("port")) device.setObject(Value(static_cast<std::int64_t>(LocalServers::freeLoopbackPort())), "port");
    return device.copy();
}

// A function of its own because ASSERT_TRUE returns from the function it stands in, which a
// constructor does not allow. A failure ends this helper, and the constructor still goes on.
void installCodeSet(const std::string& uuid) {
    MutableDictionary codes = MutableDictionary::make();
    for (const char* request : kRequests) codes.setObject(Value(std::string("REQ ") + request), request);
    const Dictionary codeSet = Dictionary::make({{"uuid", uuid}, {"brand", "Test"}, {"cat", "Box"}, {"type", 16}, {"method", "ip"},
                                                 {"codes", Value(codes.copy())}, {"codeSetMetadata", Value(Dictionary::make())}});
    ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(codeSet)}))));
}

}  // namespace

ReceiverFamilyHarness::ReceiverFamilyHarness(const Dictionary& record) : device(completed(record)) {
    installCodeSet(device.stringForKey("codesetuuid").value_or(""));
    activity->setDevice(Value(device));
    activity->setProgressDevice(Value(device));
    activity->setDevices(Array::make({Value(device)}));
    controller = TovrinApplication::shared().controllerForDevice(Value(device));
    resetParser();
}

// The parser holds a plain pointer to the delegate member, so it is detached before the members
// are destroyed. Closing covers every controller of the shared application, so two harnesses
// should not overlap.
ReceiverFamilyHarness::~ReceiverFamilyHarness() {
    if (parser) parser->detach();
    TovrinApplication::shared().closeAllControllers();
}

// Only the parser and the recording start afresh. Requests already queued on the controller stay,
// so sentCommands() keeps growing across resets.
void ReceiverFamilyHarness::resetParser() {
    if (parser) parser->detach();
    delegate.feedback.clear();
    delegate.statuses.clear();
    parser = CommandParser::commandParserWithDelegate(&delegate, activity, feedbackRoutingTable());
}

bool ReceiverFamilyHarness::deliver(const std::string& text) { return deliver(text, "", Dictionary::make()); }

bool ReceiverFamilyHarness::deliver(const Bytes& data) { return parser->parseReceived(Value(data), *controller, Value(device), Value(), Value()); }

// An empty command or empty params reach the parser as nil, which is how the shorter overload
// delivers unsolicited data.
bool ReceiverFamilyHarness::deliver(const std::string& text, const std::string& command, const Dictionary& params) {
    return parser->parseReceived(Value(bytesFromString(text)), *controller, Value(device), command.empty() ? Value() : Value(command),
                                 params.empty() ? Value() : Value(params));
}

std::vector<std::string> ReceiverFamilyHarness::transcript(const std::string& fixture) {
    const Bytes bytes = readTranscriptFixture(fixture);
    const Value tunerBefore = activity->tunerArray();
    return expectSameFeedbackAtEverySplit(bytes, [&](const std::vector<Bytes>& deliveries) {
        // A tuner list changed by one run would alter the next one's feedback, so each run starts
        // from the list saved above.
        activity->setTunerArray(tunerBefore);
        resetParser();
        for (const Bytes& delivery : deliveries) deliver(delivery);
        return delegate.summaries();
    });
}

// An entry without a string name shows as "?", and absent parameters are skipped: a name with
// param 1A and param2 7 gives "NAME param=1A param2=7".
std::vector<std::string> ReceiverFamilyHarness::sentCommands() const {
    std::vector<std::string> sent;
    for (const Value& entry : controller->outputArray()) {
        std::string text = entry.objectForKey("name").asString().value_or("?");
        for (const char* key : {"param", "param2", "param3", "param4"})
            if (auto value = entry.objectForKey(key).asString()) text += std::string(" ") + key + "=" + *value;
        sent.push_back(text);
    }
    return sent;
}

// The prefix includes the equals sign, so a longer code that merely begins with 3112 is kept.
std::vector<std::string> withoutTunerUpdates(const std::vector<std::string>& summaries) {
    std::vector<std::string> kept;
    for (const std::string& summary : summaries)
        if (summary.rfind("3112=", 0) != 0) kept.push_back(summary);
    return kept;
}
