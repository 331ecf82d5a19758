/*
 * Builds a one-room home around a device record, passes reply text through a feedback parser, and
 * reads back the requests that queue up as a result. The code sets, configuration and device
 * status all sit in process-wide singletons, so two harnesses alive together would overwrite each
 * other's home. Replies and queue reads both look up a controller by device record, which is how a
 * test sees what a delivered reply caused to be sent. The fake server half starts a Python script
 * and learns its port from a file the script writes.
 */
#include "KodiPlexVLCHarness.h"

#include <gtest/gtest.h>

#include "config/DeviceStatus.h"
#include "devices/CommandController.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/RunLoop.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/ConfigurationFixtures.h"
#include "support/FeedbackTranscript.h"
#include "support/LocalServers.h"
#include "support/TestFiles.h"

KodiPlexVLCHarness::KodiPlexVLCHarness(const Dictionary& record, const Codes& codes, const std::optional<Dictionary>& shadowRecord)
    : device(record), shadow(shadowRecord) {
    DeviceStatus::shared().resetForTesting();
    addCodeSet(device, codes);
    // Only the primary device joins the room. A shadow record, or a device that later gets a code
    // set, is not in the configuration.
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({device.mutableCopy()})}})}));
    activity->setDevice(Value(device));
    activity->setProgressDevice(Value(device));
    activity->setDevices(Array::make({Value(device)}));
    if (shadow) activity->setShadowDevice(Value(*shadow));
    parser = CommandParser::commandParserWithDelegate(&delegate, activity, feedbackRoutingTable());
}

void KodiPlexVLCHarness::addCodeSet(const Dictionary& owner, const Codes& codes, const Dictionary& metadata) {
    // A code set given again replaces the earlier one.
    const Value uuid = owner.objectForKey("codesetuuid");
    // Counts down because a removal shifts the entries behind it. With two sets the index runs 1,
    // 0, and with none the body is skipped.
    for (std::size_t index = codeSets_.count(); index-- > 0;)
        if (codeSets_.objectAtIndex(index).objectForKey("uuid") == uuid) codeSets_.removeObjectAtIndex(index);
    MutableDictionary codeTable = MutableDictionary::make();
    for (const auto& [name, code] : codes) codeTable.setObject(Value(code), name);
    codeSets_.addObject(Value(Dictionary::make({{"uuid", owner.stringForKey("codesetuuid").value_or("")},
                                                {"brand", owner.stringForKey("brand").value_or("Test")},
                                                {"cat", "Media Player"},
                                                {"type", 13},
                                                {"method", owner.stringForKey("method").value_or("http")},
                                                {"codes", Value(codeTable.copy())},
                                                {"codeSetMetadata", Value(metadata)}})));
    // The whole list is synced each time, so a device added later keeps the sets given before it.
    EXPECT_TRUE(TovrinApplication::shared().syncUserCodes(Value(codeSets_.copy())));
    TovrinApplication::shared().closeAllControllers();
}

KodiPlexVLCHarness::~KodiPlexVLCHarness() {
    // Detached first, while the delegate and activity it was built with still exist. The parser is
    // shared and may outlive this object.
    parser->detach();
    TovrinApplication::shared().closeAllControllers();
}

bool KodiPlexVLCHarness::deliver(const std::string& text, const std::string& command, const Dictionary& params) {
    return deliverFrom(device, text, command, params);
}

bool KodiPlexVLCHarness::deliverFrom(const Dictionary& from, const std::string& text, const std::string& command, const Dictionary& params) {
    // The controller belongs to the sending record, so a reply can come from a device other than
    // the primary one.
    const auto controller = TovrinApplication::shared().controllerForDevice(Value(from));
    // Empty params are passed on as nil, not as an empty dictionary.
    return parser->parseReceived(Value(bytesFromString(text)), *controller, Value(from), Value(command), params.empty() ? Value() : Value(params));
}

std::vector<std::string> KodiPlexVLCHarness::sentTo(const Dictionary& target) const {
    std::vector<std::string> sent;
    const auto controller = TovrinApplication::shared().controllerForDevice(Value(target));
    for (const Value& entry : controller->outputArray()) {
        std::string text = entry.objectForKey("name").asString().value_or("?");
        // Fixed key order keeps the text comparable, and a parameter with no string value is left
        // out.
        for (const char* key : {"param", "param2", "param3"})
            if (auto value = entry.objectForKey(key).asString()) text += std::string(" ") + key + "=" + *value;
        sent.push_back(text);
    }
    return sent;
}

Dictionary KodiPlexVLCHarness::configuredDevice() const {
    // An unknown device gives an empty dictionary, so callers can read fields without a check.
    return TovrinConfiguration::shared().deviceByUUID(device.stringForKey("uuid").value_or("")).asDictionary().value_or(Dictionary::make());
}

Value KodiPlexVLCHarness::status(const char* key) const { return DeviceStatus::shared().statusObjectForDevice(Value(device), key); }

std::vector<std::string> KodiPlexVLCHarness::reported() const {
    std::vector<std::string> lines;
    for (const RecordedFeedback& f : delegate.feedback)
        lines.push_back(f.value.isArray() ? std::to_string(f.code) + ":" + std::to_string(f.value.count()) : std::to_string(f.code));
    return lines;
}

// whyNot must not be null, since the timeout below writes through it.
std::unique_ptr<FakePlexServer> FakePlexServer::start(const std::string& name, std::string* whyNot) {
    auto server = std::make_unique<FakePlexServer>();
    const std::filesystem::path work = LocalServers::makeDirectory(name);
    const std::filesystem::path portFile = work / "port";
    server->requests = work / "requests.log";
    server->process = PeerProcess::start({"python3", (fixturesDirectory() / "medialibrary-plex" / "fake-plex-server.py").string(),
                                          (fixturesDirectory() / "medialibrary-plex").string(), portFile.string()},
                                         whyNot, server->requests.string());
    if (!server->process) return nullptr;
    // The port file is the sign that the script is up. Giving up returns null, and the half-built
    // server object is destroyed with its process.
    if (!RunLoop::current()->runUntil([&] { return std::filesystem::exists(portFile); }, 10.0)) {
        *whyNot = "the fake media server wrote no port";
        return nullptr;
    }
    server->port = std::stoll(readText(portFile));
    return server;
}

std::int64_t mediaLibraryRefusingPort() { return static_cast<std::int64_t>(LocalServers::freeLoopbackPort()); }

std::string mediaLibraryFixture(const std::string& path) {
    const Bytes bytes = readTranscriptFixture(path);
    return std::string(bytes.begin(), bytes.end());
}
