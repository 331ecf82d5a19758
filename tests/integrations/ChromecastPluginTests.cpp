// The cast channel's messages and the cast plug-in's own logic, frame by frame: framing and
// reassembly, the requests and their ids, replies, time-outs and the resets of a closed connection.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "integrations/CastChannel.pb.h"
#include "integrations/ChromecastPlugin.h"
#include "platform/JSONSerialization.h"
#include "support/LogCapture.h"

namespace {

using extensions::api::cast_channel::AuthChallenge;
using extensions::api::cast_channel::CastMessage;
using extensions::api::cast_channel::DeviceAuthMessage;

// Puts the four-byte length in front of a message, highest byte first. The length counts the
// message alone, not its own four bytes: a 300-byte message (0x12C) starts with 00 00 01 2C.
Bytes frameOf(const Bytes& message) {
    // The casts keep the low byte of each shifted size. They are also required by the language,
    // since a braced list refuses a narrowing conversion from the size type.
    Bytes frame = {static_cast<std::uint8_t>(message.size() >> 24), static_cast<std::uint8_t>(message.size() >> 16),
                   static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
    frame.insert(frame.end(), message.begin(), message.end());
    return frame;
}

// Builds a framed message as the device would send it, so source and destination are the reverse
// of what the plug-in's own requests carry. The fields that parsing requires are filled in, which
// leaves the payload as the one thing a test varies.
Bytes deviceMessage(const std::string& payload, CastMessage::PayloadType type = CastMessage::STRING) {
    CastMessage message;
    message.set_protocol_version(CastMessage::CASTV2_1_0);
    message.set_source_id("receiver-0");
    message.set_destination_id("sender-0");
    message.set_namespace_("urn:x-cast:com.google.cast.receiver");
    message.set_payload_type(type);
    // Text and binary payloads live in separate fields, so the field that is filled has to agree
    // with the declared type.
    if (type == CastMessage::STRING) {
        message.set_payload_text(payload);
    } else {
        message.set_payload_data(payload);
    }
    const std::string bytes = message.SerializeAsString();
    return frameOf(Bytes(bytes.begin(), bytes.end()));
}

// The message of a frame the plug-in made, with its payload read as JSON.
struct SentMessage {
    CastMessage message;
    Value payload;
};

// Checks the length prefix, parses the message behind it and reads its text as JSON. The checks
// are EXPECT and not ASSERT because a fatal assertion can only be used in a function returning
// void.
SentMessage sentMessage(const Bytes& frame) {
    SentMessage sent;
    EXPECT_GE(frame.size(), 4u);
    // The bytes are widened to 32 bits before shifting. Left alone they would be promoted to a
    // signed int, where a first byte of 0x80 or more does not fit after a shift by 24.
    const std::uint32_t length = (std::uint32_t(frame[0]) << 24) | (std::uint32_t(frame[1]) << 16) | (std::uint32_t(frame[2]) << 8) | frame[3];
    // Equality, not just "at least", shows that the frame holds one message and nothing after it.
    EXPECT_EQ(frame.size(), length + 4u);
    EXPECT_TRUE(sent.message.ParseFromArray(frame.data() + 4, static_cast<int>(frame.size() - 4)));
    const std::string& text = sent.message.payload_text();
    sent.payload = JSONSerialization::JSONObjectWithData(Bytes(text.begin(), text.end()));
    return sent;
}

// Returns a plug-in that has already been through its configuration exchange, the state in which
// the tests feed it device messages. The CONNECT frame it produces on the way is dropped here; the
// configuration test checks its content.
std::shared_ptr<ChromecastPlugin> configuredPlugin() {
    std::shared_ptr<ChromecastPlugin> plugin = ChromecastPlugin::initWithDevice(Dictionary::make({{"uuid", "CAST-1"}, {"port", 8009}}));
    Value connect;
    Error error;
    EXPECT_TRUE(plugin->pluginHandleConfigExchange(Value(), &connect, &error));
    return plugin;
}

// Feeds bytes the way the engine does: one call with them, then calls without new bytes while the
// plug-in wants to write. The results of every call, in order (true, false with the error code).
std::vector<std::string> feed(ChromecastPlugin& plugin, const Bytes& bytes) {
    std::vector<std::string> results;
    // The first call gets the bytes; later rounds get a nil value, so they can work only on what
    // the plug-in has kept.
    Value input(bytes);
    do {
        Value out;
        Error error;
        const std::optional<bool> handled = plugin.pluginHandleHostToControllerData(input, &out, &error);
        EXPECT_TRUE(out.isNil());  // a cast device yields no controller data
        // An absent result and a plain false are both recorded as an error with its code, so the
        // expected lists need just two kinds of entry.
        results.push_back(handled && *handled ? "true" : "error " + std::to_string(error.code));
        input = Value();
        // A refusal ends the feeding even if the plug-in still wants to write. A request for more
        // input does not end it by itself; then the loop condition decides.
        if (!handled || (!*handled && error.code != ChromecastPlugin::errorNeedsMoreInput)) break;
    } while (plugin.pluginWantsWrite());
    return results;
}

// Joins frames, or pieces of frames, into the bytes of one read.
Bytes concatenated(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace

TEST(CastChannelMessages, RequiredFieldsAndUnknownValuesDecideWhatParses) {
    CastMessage message;
    message.set_protocol_version(CastMessage::CASTV2_1_0);
    message.set_source_id("s");
    message.set_destination_id("d");
    message.set_namespace_("n");
    message.set_payload_type(CastMessage::BINARY);
    // With these one-letter ids the bytes are 08 00, 12 01 's', 1A 01 'd', 22 01 'n', 28 01. The
    // cases below rely on that layout: the version value is at index 1 and the payload type value
    // is the last byte.
    const std::string valid = message.SerializeAsString();
    CastMessage parsed;
    EXPECT_TRUE(parsed.ParseFromString(valid));
    EXPECT_EQ(parsed.payload_type(), CastMessage::BINARY);

    // Field 1 with value 1, field 5 with value 2: out of their sets, so counted as absent.
    struct Case {
        std::string bytes;
        bool parses;
    };
    std::string version1 = valid;
    version1[1] = 1;
    std::string payloadType2 = valid;
    payloadType2[payloadType2.size() - 1] = 2;
    // Cutting two bytes removes the payload type field whole, tag and value, so the third case is
    // well formed but lacks a required field. The empty string lacks every required field.
    const Case cases[] = {{version1, false}, {payloadType2, false}, {valid.substr(0, valid.size() - 2), false}, {std::string(), false}};
    for (const Case& c : cases) EXPECT_EQ(CastMessage().ParseFromString(c.bytes), c.parses);

    // An undefined field survives a parse and a re-serialisation, after the known ones.
    const std::string withField9 = valid + std::string("\x48\x07", 2);
    // 0x48 is the tag of field 9 with wire type 0 (9 * 8 + 0), and 07 is its value.
    ASSERT_TRUE(parsed.ParseFromString(withField9));
    EXPECT_EQ(parsed.SerializeAsString(), withField9);

    DeviceAuthMessage auth;
    auth.mutable_response()->set_primary_data("p");
    // Touching the response makes it present, and its own required fields then count for the outer
    // message too. One set field is not enough to complete it.
    EXPECT_FALSE(auth.IsInitialized());
    DeviceAuthMessage challengeOnly;
    challengeOnly.mutable_challenge();
    EXPECT_TRUE(challengeOnly.IsInitialized());
    // Read from an untouched message, so this is the schema's default and not a stored value.
    EXPECT_EQ(AuthChallenge().signature_algorithm(), 1);
}

TEST(ChromecastPlugin, RequestsCarryTheirNamespaceAndRequestIdsFrom42) {
    std::shared_ptr<ChromecastPlugin> plugin = ChromecastPlugin::initWithDevice(Dictionary::make({{"uuid", "CAST-1"}}));
    ASSERT_NE(plugin, nullptr);
    // A device record without entries makes no plug-in, so callers have to check the result for
    // null.
    EXPECT_EQ(ChromecastPlugin::initWithDevice(Dictionary::make()), nullptr);
    struct Case {
        std::optional<Bytes> frame;
        const char* nameSpace;
        Value payload;
    };
    // Elements of a braced list are evaluated from left to right, which makes the ids predictable:
    // the status request takes 42 and the wake request 43. Reordering these rows changes the ids
    // they must expect. CONNECT and PING carry no id and use none up.
    const Case cases[] = {
        {plugin->connectRequest(), "urn:x-cast:com.google.cast.tp.connection", Dictionary::make({{"type", "CONNECT"}})},
        {plugin->getPingRequest(), "urn:x-cast:com.google.cast.tp.heartbeat", Dictionary::make({{"type", "PING"}})},
        {plugin->getStatusRequest(), "urn:x-cast:com.google.cast.receiver", Dictionary::make({{"type", "GET_STATUS"}, {"requestId", 42}})},
        {plugin->getWakeRequest(), "urn:x-cast:com.google.cast.receiver",
         Dictionary::make({{"type", "LAUNCH"}, {"requestId", 43}, {"appId", "CC1AD845"}})},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.frame);
        const SentMessage sent = sentMessage(*c.frame);
        EXPECT_EQ(sent.message.namespace_(), c.nameSpace);
        EXPECT_EQ(sent.message.source_id(), "sender-0");
        EXPECT_EQ(sent.message.destination_id(), "receiver-0");
        EXPECT_EQ(sent.message.protocol_version(), 0);
        EXPECT_EQ(sent.message.payload_type(), CastMessage::STRING);
        EXPECT_FALSE(sent.message.has_payload_data());
        EXPECT_EQ(sent.payload, c.payload);
        EXPECT_NE(sent.message.payload_text().find('\n'), std::string::npos);  // pretty-printed
    }
    // Two requests took an id, so the next one is 42 + 2 = 44.
    EXPECT_EQ(plugin->requestId(), 44u);
    EXPECT_EQ(ChromecastPlugin::payloadTypeStringFromPayloadType(0), "String");
    EXPECT_EQ(ChromecastPlugin::payloadTypeStringFromPayloadType(1), "Binary");
    // A type outside the two known ones gets a fixed name instead of failing, so it can still be
    // logged.
    EXPECT_EQ(ChromecastPlugin::payloadTypeStringFromPayloadType(7), "UndocumentedType");
}

TEST(ChromecastPlugin, ConfigurationSendsConnectOnceAndCommandsWaitForIt) {
    std::shared_ptr<ChromecastPlugin> plugin = ChromecastPlugin::initWithDevice(Dictionary::make({{"uuid", "CAST-1"}}));
    EXPECT_TRUE(plugin->pluginRequiresConfig());
    EXPECT_FALSE(plugin->pluginRequiresProbe() || plugin->pluginRequiresPairing() || plugin->pluginRequiresLogin());
    EXPECT_EQ(plugin->pluginCommandTimeoutDuration(), 0.0);

    // Before configuration a command goes nowhere.
    Array hostCommands = Array::make();
    Error error;
    // The result says that the command was accepted, not that something will be sent; the empty
    // list tells the caller there is nothing to send.
    EXPECT_EQ(plugin->pluginHandleControllerToHostCommand(MutableDictionary::make({{"name", ".STATUS INTERNAL"}}), &hostCommands, &error), true);
    EXPECT_TRUE(hostCommands.empty());

    Value out;
    // Device bytes are not expected in this exchange. The refusal leaves the plug-in unconfigured,
    // which is why the call with nil just below still succeeds.
    EXPECT_FALSE(plugin->pluginHandleConfigExchange(Value(Bytes{1, 2}), &out, &error));
    EXPECT_EQ(error.code, ChromecastPlugin::errorConfiguration);
    EXPECT_EQ(error.domain, ChromecastPlugin::errorDomain);
    // Fatal on failure, because the next line dereferences the frame.
    ASSERT_TRUE(plugin->pluginHandleConfigExchange(Value(), &out, &error));
    EXPECT_EQ(sentMessage(*out.asData()).payload, Value(Dictionary::make({{"type", "CONNECT"}})));
    EXPECT_TRUE(plugin->pluginIsConfigComplete());
    EXPECT_TRUE(plugin->pingTimerRunning());
    EXPECT_FALSE(plugin->pluginHandleConfigExchange(Value(), &out, &error));  // already configured
    EXPECT_EQ(error.code, ChromecastPlugin::errorConfiguration);

    struct Case {
        const char* name;
        std::optional<std::string> type;  // nothing: no host command
    };
    // Set up ahead of the loop, since the warning checked after it is logged by the loop's last
    // case.
    LogCapture log;
    // Internal commands and both spellings of power-on map to requests. An unknown name is still
    // reported as handled, but adds no host command and leaves a warning.
    const Case cases[] = {{".PING INTERNAL", "PING"}, {".STATUS INTERNAL", "GET_STATUS"}, {"POWER ON", "LAUNCH"}, {"CAST POWER ON", "LAUNCH"}, {"VOLUME UP", std::nullopt}};
    for (const Case& c : cases) {
        // A fresh list per case, so the count of one below refers to this command alone.
        hostCommands = Array::make();
        const MutableDictionary command = MutableDictionary::make({{"name", c.name}, {"command", "stored code"}, {"uuid", "CAST-1"}});
        EXPECT_EQ(plugin->pluginHandleControllerToHostCommand(command, &hostCommands, &error), true) << c.name;
        if (!c.type) {
            EXPECT_TRUE(hostCommands.empty());
            continue;
        }
        ASSERT_EQ(hostCommands.count(), 1u) << c.name;
        // The stored code has been replaced by a complete frame and a "plugin" mark added, while
        // the uuid is carried over from the original command.
        const Value rewritten = hostCommands.objectAtIndex(0);
        EXPECT_EQ(rewritten.objectForKey("plugin"), Value(true));
        EXPECT_EQ(rewritten.objectForKey("uuid"), Value("CAST-1"));
        EXPECT_EQ(sentMessage(*rewritten.objectForKey("command").asData()).payload.objectForKey("type"), Value(*c.type)) << c.name;
    }
    EXPECT_TRUE(log.logged("chrome: wrn: -command | unhandled command name: VOLUME UP"));
    // Configuration started the ping timer, and detaching has to stop it.
    plugin->pluginDetach();
    EXPECT_FALSE(plugin->pingTimerRunning());
}

TEST(ChromecastPlugin, FramesAreReassembledAndHandledOneByOne) {
    const Bytes pong = deviceMessage(R"({"type":"PONG"})");
    const Bytes status = deviceMessage(R"({"type":"RECEIVER_STATUS","requestId":42,"status":{"volume":{"level":0.5}}})");
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        // The inner list has one entry per call that feed() made for that read, so two entries
        // mean the plug-in asked to be called again.
        std::vector<std::vector<std::string>> results;  // per read
    };
    // "error 1" stands for an incomplete frame: three bytes do not even fill the length prefix,
    // and nine are the prefix plus five message bytes. A whole frame followed by part of another
    // yields a single "true", so the leftover must not make the plug-in ask for another call.
    // Droppable messages count as handled, while payloads that are no JSON object fail. The last
    // length, 0x00100001, is 1,048,577 and is refused from the prefix alone, without waiting for
    // the message.
    const Case cases[] = {
        {"three bytes, then the rest", {Bytes(pong.begin(), pong.begin() + 3), Bytes(pong.begin() + 3, pong.end())}, {{"error 1"}, {"true"}}},
        {"a frame split in its message", {Bytes(pong.begin(), pong.begin() + 9), Bytes(pong.begin() + 9, pong.end())}, {{"error 1"}, {"true"}}},
        {"two frames in one read", {concatenated({pong, status})}, {{"true", "true"}}},
        {"a frame and a half", {concatenated({pong, Bytes(status.begin(), status.begin() + 6)}), Bytes(status.begin() + 6, status.end())},
         {{"true"}, {"true"}}},
        {"an empty frame is dropped", {Bytes{0, 0, 0, 0}}, {{"true"}}},
        {"a message without a required field is dropped", {frameOf(Bytes{0x12, 0x01, 'x'})}, {{"true"}}},
        {"a binary payload is logged and ignored", {deviceMessage("xyz", CastMessage::BINARY)}, {{"true"}}},
        {"the device's own PING needs no answer", {deviceMessage(R"({"type":"PING"})")}, {{"true"}}},
        {"a status that is a list is logged", {deviceMessage(R"({"type":"RECEIVER_STATUS","requestId":1,"status":[]})")}, {{"true"}}},
        {"a JSON array fails", {deviceMessage("[1,2]")}, {{"error 500"}}},
        {"an empty text fails", {deviceMessage("")}, {{"error 500"}}},
        {"text that is not JSON fails with the reader's error", {deviceMessage("{nope")}, {{"error 3840"}}},
        {"a frame longer than the limit fails at once", {Bytes{0x00, 0x10, 0x00, 0x01}}, {{"error 500"}}},
    };
    for (const Case& c : cases) {
        // A new plug-in for each case keeps the bytes left by one case out of the next.
        std::shared_ptr<ChromecastPlugin> plugin = configuredPlugin();
        for (std::size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(feed(*plugin, c.reads[i]), c.results[i]) << c.name << ", read " << i;
        EXPECT_FALSE(plugin->pluginWantsWrite()) << c.name;
    }
}

TEST(ChromecastPlugin, RepliesAreLoggedAsTheyCome) {
    LogCapture log;
    std::shared_ptr<ChromecastPlugin> plugin = configuredPlugin();
    // The log line starts with the reply's own request id, 43. A status of the wrong kind, here a
    // list, is reported as missing.
    feed(*plugin, deviceMessage(R"({"type":"RECEIVER_STATUS","requestId":43,"status":[]})"));
    feed(*plugin, deviceMessage("abc", CastMessage::BINARY));
    feed(*plugin, deviceMessage(R"({"type":"MEDIA_STATUS"})"));
    EXPECT_TRUE(log.logged("chrome: err: -cast message | 43: missing status dictionary"));
    EXPECT_TRUE(log.logged("chrome: wrn: -cast message | unhandled cast message payload type: 1 (Binary)"));
    EXPECT_TRUE(log.logged("chrome: nfo: -cast message | unhandled message: MEDIA_STATUS"));
}

TEST(ChromecastPlugin, EveryEndOfAConnectionLetsTheNextOneStartWithConnect) {
    struct Case {
        const char* name;
        Bytes kept;  // the start of a frame the old connection left behind
        std::function<void(ChromecastPlugin&)> end;
    };
    // If these two bytes survived, the next connection's PONG frame, which starts with 00 00,
    // would be read as 00 10 00 00, a length of 1,048,576, and the final check would not see
    // "true".
    const Bytes halfFrame = {0x00, 0x10};
    // The refused reply is followed by two bytes in the same read. Feeding stops at the refusal,
    // so those bytes can only go away through the reset. In the last case 00 10 from before and 00
    // 01 now join into the length 0x00100001, which is over the limit.
    const Case cases[] = {
        {"the device closed", halfFrame, [](ChromecastPlugin& plugin) { plugin.pluginRemoteClosed(); }},
        {"a write failed", halfFrame, [](ChromecastPlugin& plugin) { plugin.pluginWriteError(EPIPE); }},
        {"a time-out", halfFrame, [](ChromecastPlugin& plugin) { plugin.pluginShouldReopenForTimeout(true); }},
        {"a reply the plug-in refused", {}, [](ChromecastPlugin& plugin) { feed(plugin, concatenated({deviceMessage("[]"), Bytes{0, 0}})); }},
        {"a frame over the limit", halfFrame, [](ChromecastPlugin& plugin) { feed(plugin, Bytes{0x00, 0x01}); }},
    };
    for (const Case& c : cases) {
        std::shared_ptr<ChromecastPlugin> plugin = configuredPlugin();
        if (!c.kept.empty()) {
            EXPECT_EQ(feed(*plugin, c.kept), std::vector<std::string>{"error 1"});
        }
        c.end(*plugin);
        // This state lets the exchange below succeed; a plug-in that still counted as configured
        // would refuse it.
        EXPECT_FALSE(plugin->pluginIsConfigComplete()) << c.name;
        Value out;
        Error error;
        ASSERT_TRUE(plugin->pluginHandleConfigExchange(Value(), &out, &error)) << c.name;
        EXPECT_EQ(sentMessage(*out.asData()).payload.objectForKey("type"), Value("CONNECT")) << c.name;
        // Nothing of the old connection's bytes is left to mix into the new one's first frame.
        EXPECT_EQ(feed(*plugin, deviceMessage(R"({"type":"PONG"})")), std::vector<std::string>{"true"}) << c.name;
    }
}

TEST(ChromecastPlugin, TimeOutsReopenThreeTimesInARowAndAnOpenedConnectionStartsAgain) {
    std::shared_ptr<ChromecastPlugin> plugin = configuredPlugin();
    std::vector<bool> reopened;
    // Records only whether a port came back. The fourth time-out in a row gets none, which means
    // no further reopening.
    for (int i = 0; i < 4; ++i) reopened.push_back(plugin->pluginShouldReopenForTimeout(false).has_value());
    EXPECT_EQ(reopened, (std::vector<bool>{true, true, true, false}));
    // Time-outs go on being counted after reopening has been refused, hence five after this call.
    EXPECT_EQ(plugin->pluginShouldReopenForTimeout(false), std::nullopt);
    EXPECT_EQ(plugin->timeouts(), 5u);

    // A connection that opened: the device is there again, and later time-outs reopen again.
    Value out;
    Error error;
    // A completed configuration exchange, not the reopening itself, sets the count back to zero.
    ASSERT_TRUE(plugin->pluginHandleConfigExchange(Value(), &out, &error));
    EXPECT_EQ(plugin->timeouts(), 0u);
    EXPECT_EQ(plugin->pluginShouldReopenForTimeout(true), std::optional<std::uint16_t>(0));  // the device's own port
}
