/*
 * Turns the JSON arrays an installation answers with into stored device properties, a possible
 * change of connection, and feedback. parse() hands the reply to ".ATTACH STATUS" to attach(),
 * which ends by requesting ".STATUS" when the endpoint is new; the reply to that request goes to
 * deviceStates(), which reports the states and keeps the manifest. Both work on one
 * SmartThingsReply, whose device copy gathers the changes so that later steps see the earlier
 * ones. A reply that is not an array, or that answers another command, changes nothing.
 */
#include "protocols/SmartThingsFeedback.h"

#include <arpa/inet.h>

#include "config/TovrinApplication.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/DataHelpers.h"
#include "foundation/SecretRedaction.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URL.h"
#include "platform/JSONSerialization.h"
#include "platform/PropertyListSerialization.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/ServiceBrowserNotices.h"

namespace {

// Sixteen bytes hold an IPv6 address, the larger of the two forms. Only the success of the
// conversion counts, so a host name gives false.
bool isIPAddress(const std::string& host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// "graph.api.example.com" -> "api.example.com"; nothing for a name of fewer than three labels.
std::optional<std::string> parentDomain(const std::string& host) {
    const std::size_t dot = host.find('.');
    if (dot == std::string::npos) return std::nullopt;
    const std::string parent = host.substr(dot + 1);
    // Without this test "example.com" would give "com", a parent that unrelated hosts share.
    if (parent.find('.') == std::string::npos) return std::nullopt;
    return parent;
}

// What the steps for one reply share. The reply's own device stays as it arrived, so code that
// needs the updated properties must read copy.
struct SmartThingsReply {
    CommandParser& parser;
    MutableDictionary copy;
    std::string uuid;

    // Writes the stored device and the copy together, so that later comparisons and requests see
    // the new value. The activity's device follows only with handOver(), called once after a group
    // of stores.
    void store(const Value& value, const char* key) {
        TovrinGranule::updateDeviceUUID(uuid, value, key);
        copy.setObject(value, key);
    }
    void handOver() { updateActivityDevice(parser, copy.copy()); }
};

void attach(SmartThingsReply& st, const Array& endpoints, CommandController& deliveringController) {
    if (st.copy.objectForKey("endpoints") != Value(endpoints)) {
        st.store(Value(endpoints), "endpoints");
        st.handOver();
    }
    // A nil endpoint means none was chosen yet, and the first entry is taken. Otherwise only the
    // entry with the same url matches; if the list no longer has it, endpoint and connection stay
    // as they are.
    const Value current = st.copy.objectForKey("endpoint");
    Value chosen;
    for (const Value& entry : endpoints) {
        if (current.isNil() || entry.objectForKey("url") == current) {
            chosen = entry;
            break;
        }
    }
    if (chosen.isNil()) return;
    std::shared_ptr<CommandController> moved;
    if (const auto baseURL = chosen.objectForKey("base_url").asString()) {
        const std::string address = st.copy.stringForKey("address").value_or("");
        // A refused server only skips the move: the endpoint's url below is still compared and
        // stored, and the follow-up then uses the delivering controller.
        if (!SmartThingsFeedback::isServiceServer(*baseURL, address)) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "parseSmartthingsFeedback: refusing to move the connection from %@ to %@", address,
                             redactedURLForLog(*baseURL));
        } else if (const auto url = URL::URLWithString(*baseURL)) {
            bool changed = false;
            if (!url->host().empty() && url->host() != address) {
                st.store(Value(url->host()), "address");
                changed = true;
            }
            // A "base_url" that names no port leaves the stored port alone.
            if (url->port() && Value(static_cast<std::int64_t>(*url->port())) != st.copy.objectForKey("port")) {
                st.store(Value(static_cast<std::int64_t>(*url->port())), "port");
                changed = true;
            }
            if (changed) {
                st.handOver();
                TovrinApplication& application = st.parser.ta();
                // The copy must hold the new address and port before this point, because the
                // controller asked for next is looked up with it.
                application.closeControllerForDevice(Value(st.copy.copy()));
                moved = application.controllerForDevice(Value(st.copy.copy()));
            }
        }
    }
    const Value url = chosen.objectForKey("url");
    // The same endpoint again needs no new status request, so a repeated reply ends here.
    if (url.isNil() || url == current) return;
    st.store(url, "endpoint");
    st.handOver();
    // After a move the request has to leave through the new controller; the delivering one serves
    // when nothing moved or no controller was returned.
    CommandController& controller = moved ? *moved : deliveringController;
    sendFollowUp(controller, ".STATUS", st.copy.copy());
}

// Translates one "currentState" entry into a feedback code and its text. Attribute names not
// handled below, and entries without a name or value, report nothing. The item's id travels as
// "param", which tells the items of one installation apart.
void reportState(CommandParser& parser, const Value& state, const std::string& typeName, const Value& id, const std::string& command,
                 const Value& device) {
    const std::optional<std::string> name = state.objectForKey("name").asString();
    const Value value = state.objectForKey("value");
    if (!name || value.isNil()) return;
    const std::string text = value.description();
    std::int32_t code = 0;
    std::string reported = text;
    if (*name == "level") {
        // The level of a type whose name ends in "Player", such as "Media Player", is not a
        // brightness. The size test comes first because the subtraction would wrap for a shorter
        // name.
        if (typeName.size() >= 6 && typeName.compare(typeName.size() - 6, 6, "Player") == 0) return;
        code = FeedbackBrightness;
    } else if (*name == "switch") {
        code = FeedbackPower;
        // Only "off", in upper or lower case, gives "0"; any other text gives "1".
        reported = asciiLowercased(text) == "off" ? "0" : "1";
    } else if (*name == "volume") {
        code = FeedbackVolume;
    } else if (*name == "temperature") {
        code = FeedbackTemperature;
    } else if (*name == "lock") {
        code = FeedbackLocked;
        // The comparison is exact, so "unlocked" and "unknown" both give "0".
        reported = text == "locked" ? "1" : "0";
    } else {
        return;
    }
    parser.incomingFeedback(code, Value(reported), device, command, Dictionary::make({{"param", id}}),
                            Dictionary::make({{"zone", static_cast<std::int64_t>(0)}}));
}

// Reports the states while it builds the manifest, so they go out even when the manifest turns out
// unchanged. Entries without a label, id or type are left out of both.
void deviceStates(SmartThingsReply& st, const Array& devices, const std::string& command, const Value& device) {
    MutableArray outputs = MutableArray::make();
    for (const Value& entry : devices) {
        const Value label = entry.objectForKey("label"), id = entry.objectForKey("id"), type = entry.objectForKey("type");
        if (label.isNil() || id.isNil() || type.isNil()) continue;
        const Value typeName = type.isDictionary() ? type.objectForKey("name") : type;
        MutableDictionary output = MutableDictionary::make({{"name", label}, {"address", id}, {"type", typeName}});
        if (const Value commands = entry.objectForKey("commands"); !commands.isNil()) output.setObject(commands, "commands");
        outputs.addObject(Value(output.copy()));
        for (const Value& state : entry.objectForKey("currentState").asArray().value_or(Array::make()))
            reportState(st.parser, state, typeName.asString().value_or(typeName.description()), id, command, device);
    }
    const Value manifest(Array::make({Value(Dictionary::make({{"name", "Default"}, {"Output", Value(outputs.copy())}}))}));
    const std::optional<Bytes> plist = PropertyListSerialization::dataWithPropertyList(manifest, PropertyListFormat::Binary);
    const std::optional<Bytes> compressed = plist ? compressGZip(*plist) : std::nullopt;
    // The comparison is between compressed forms, so an unchanged list causes no store and no
    // announcement. A manifest that could not be serialized or compressed also ends here, and the
    // stored one stays.
    if (!compressed || st.copy.objectForKey("manifest") == Value(*compressed)) return;
    st.store(Value(*compressed), "manifest");
    st.handOver();
    ServiceBrowserNotices::announceManifest(st.copy.copy(), Value(*compressed), "manifest");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Smartthings Manifest Update: %@", manifest);
}

}  // namespace

// From "graph.api.example.com" the connection may move to "eu.api.example.com", but not to
// "api.example.com" itself or to "notapi.example.com", since a label and a dot must precede the
// parent domain.
bool SmartThingsFeedback::isServiceServer(const std::string& baseURL, const std::string& currentHost) {
    const std::optional<URL> url = URL::URLWithString(baseURL);
    if (!url || asciiLowercased(url->scheme()) != "https" || url->host().empty() || currentHost.empty()) return false;
    const std::string host = asciiLowercased(url->host()), current = asciiLowercased(currentHost);
    if (host == current) return true;
    // Cutting the first part off a numeric address gives no domain, so addresses pass only by the
    // equality test above.
    if (isIPAddress(host) || isIPAddress(current)) return false;
    const std::optional<std::string> parent = parentDomain(current);
    // The size test asks for at least one character before the dot and keeps the offset in
    // compare() from wrapping.
    return parent && host.size() > parent->size() + 1 && host.compare(host.size() - parent->size() - 1, std::string::npos, "." + *parent) == 0;
}

void SmartThingsFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    Error error;
    const Value object = JSONSerialization::JSONObjectWithData(reply.data, 0, &error);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Smartthings Feedback: %@ - %@", redactedForLog(object), object.isNil() ? Value(error.description) : Value());
    SmartThingsReply st{context.parser, reply.device.mutableCopy(), reply.device.stringForKey("uuid").value_or("")};
    const std::optional<Array> list = object.asArray();
    if (!list) return;
    // An empty endpoint list is ignored and the stored endpoints survive it, whereas an empty
    // ".STATUS" list is processed and gives a manifest without outputs.
    if (reply.command == ".ATTACH STATUS" && list->count() > 0) {
        attach(st, *list, reply.controller);
    } else if (reply.command == ".STATUS") {
        deviceStates(st, *list, reply.command, Value(reply.device));
    }
}
