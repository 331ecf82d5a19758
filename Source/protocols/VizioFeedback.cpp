// Vizio TV replies. Bodies are outside input: read with the capped JSON reader, fields by kind.

#include "protocols/VizioFeedback.h"

#include <algorithm>
#include <vector>

#include "config/DeviceStatus.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "devices/DeviceCookies.h"
#include "feedback/CommandParser.h"
#include "feedback/PairingPINRequests.h"
#include "foundation/SecretRedaction.h"
#include "foundation/StringComparison.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

constexpr const char* kVizioFamily = "Vizio";
constexpr const char* kCurrentInputHashKey = "currentInputHash";
// Holds the input value of a refused change: parse() writes it on HASHVAL_ERROR,
// handleVizioCurrentInput() takes it out again.
constexpr const char* kPendingInputChangeKey = "pendingInputChange";

// Files the token under the device's uuid, then hands the parser a device record that carries it.
// Without a uuid nothing is stored and the PIN request stays open, as both are keyed by it.
void storeVizioCookie(CommandParser& parser, const std::string& token, const Dictionary& device) {
    const std::string uuid = device.stringForKey("uuid").value_or("");
    if (uuid.empty()) return;
    DeviceCookies::setCookie(token, uuid);
    // Paired: the PIN request that led here is answered.
    PairingPINRequests::shared().close(uuid);
    // A token an older build kept in the record leaves the synced configuration.
    if (!TovrinConfiguration::shared().deviceByUUID(uuid).objectForKey("cookie").isNil()) TovrinGranule::updateDeviceUUID(uuid, Value(), "cookie");
    // The reply's own dictionary is left as it is; the token goes into a copy.
    MutableDictionary updated = device.mutableCopy();
    updated.setObject(Value(token), "cookie");
    updateActivityDevice(parser, updated.copy());
}

// Turns the TV's input items into one sorted list report. An item with NAME "HDMI-1" and HASHVAL
// 123 becomes chname "HDMI-1" and userData 123.
void reportVizioInputs(CommandParser& parser, const Array& items, const FeedbackReply& reply) {
    std::vector<Dictionary> inputs;
    for (const Value& item : items) {
        const std::optional<Dictionary> input = item.asDictionary();
        // One item of the wrong kind is logged and left out; the others still make the list.
        if (!input) {
            JSONReplyFields::logWrongKind(kVizioFamily, "ITEMS", item);
            continue;
        }
        MutableDictionary entry = MutableDictionary::make();
        entry.setObject(input->objectForKey("NAME"), "chname");
        entry.setObject(input->objectForKey("HASHVAL"), "userData");
        inputs.push_back(entry.copy());
    }
    // The stable sort keeps the TV's order among names that compare equal. An input without a text
    // name sorts as an empty string.
    std::stable_sort(inputs.begin(), inputs.end(), [](const Dictionary& a, const Dictionary& b) {
        return appleListStyleLocalizedCompare(a.stringForKey("chname").value_or(""), b.stringForKey("chname").value_or("")) == OrderedAscending;
    });
    MutableArray list = MutableArray::make();
    for (const Dictionary& input : inputs) list.addObject(Value(input));
    parser.incFeedbackType(Value(list.copy()), FeedbackBrowserServicePlaylists, reply.command, Dictionary::make(), Value(reply.device));
}

// Second half of the retry after a refused input change: stores the fresh hash, then sends the
// waiting change.
void handleVizioCurrentInput(const Array& items, const FeedbackReply& reply) {
    if (items.count() != 1) return;
    const Value item = items.objectAtIndex(0);
    // Any other reply returns here, before the pending change is taken out, so it goes on waiting
    // for a real current-input answer.
    if (item.objectForKey("CNAME") != Value("current_input")) return;
    const Value device(reply.device);
    DeviceStatus& status = DeviceStatus::shared();
    // The hash is stored before the follow-up goes out, so it is already in the device status when
    // the retry is sent. Without a usable HASHVAL the earlier hash stays and the pending change is
    // still sent.
    if (const std::optional<std::string> hash = textFromValue(item.objectForKey("HASHVAL"))) {
        status.setStatusObjectForDevice(Value(*hash), device, kCurrentInputHashKey);
    }
    const Value pending = status.statusObjectForDevice(device, kPendingInputChangeKey);
    // Removed before the retry is sent, so a later current-input reply does not send the same
    // change again.
    status.removeStatusObjectForDevice(device, kPendingInputChangeKey);
    if (!pending.isNil()) sendFollowUp(reply.controller, ".CHANNEL SET", reply.device, Dictionary::make({{"param", pending}}));
}

}  // namespace

// Checks the reply's outer shape first, then acts by the command it answers. A reply without a
// RESULT text goes no further, whatever else it holds.
void VizioFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    const Value object = JSONSerialization::JSONObjectWithData(reply.data);
    // The cookie and the tokens in a pairing reply are secrets: only their redacted forms are logged.
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseVizioFeedback %@ - %@ - %@", Value(reply.command), Value(std::string(kRedactedText)),
                     redactedForLog(object));
    const std::optional<Dictionary> dictionary = object.asDictionary();
    // An empty object is treated like a reply that is no object at all.
    if (!dictionary || dictionary->count() == 0) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "Vizio reply is not a JSON object: %@ bytes", Value(static_cast<std::int64_t>(reply.data.size())));
        return;
    }
    const JSONReplyFields fields(*dictionary, kVizioFamily);
    const std::optional<Dictionary> status = fields.dictionary("STATUS");
    const std::optional<std::string> result = status ? JSONReplyFields(*status, kVizioFamily).text("RESULT") : std::nullopt;
    if (!result) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "Vizio reply without a result: %@", Value(reply.command));
        return;
    }
    const std::string& command = reply.command;
    const std::optional<Dictionary> item = fields.dictionary("ITEM");
    const std::optional<Array> items = fields.array("ITEMS");

    if (command == ".PAIR START STATUS") {
        if (*result == "SUCCESS") {
            // A missing or non-whole token is passed on as an empty optional, and the PIN is still
            // asked for.
            const std::optional<std::int64_t> token = item ? JSONReplyFields(*item, kVizioFamily).wholeNumber("PAIRING_REQ_TOKEN") : std::nullopt;
            parser.setVizioPairingToken(token);
            parser.incPairingRequest(Value(reply.device));
        } else if (*result == "BLOCKED") {
            // BLOCKED leads to a cancel command; no PIN is requested in this case.
            sendFollowUp(reply.controller, ".PAIR CANCEL STATUS", reply.device);
        }
    } else if (command == ".PAIR STATUS") {
        if (*result != "SUCCESS") return;
        const std::optional<std::string> token = item ? JSONReplyFields(*item, kVizioFamily).text("AUTH_TOKEN") : std::nullopt;
        if (token && !token->empty()) storeVizioCookie(parser, *token, reply.device);
    } else if (command == ".CHANNELS STATUS") {
        // An empty list is not reported.
        if (*result == "SUCCESS" && items && items->count() > 0) reportVizioInputs(parser, *items, reply);
    } else if (command == ".INPUT STATUS") {
        if (*result == "SUCCESS" && items) handleVizioCurrentInput(*items, reply);
    } else if (command.rfind("INPUT ", 0) == 0 && *result == "HASHVAL_ERROR") {
        // The refused value comes from the reply itself: VALUE 7 under PARAMETERS is stored as
        // pending, the current input is asked for, and its answer makes handleVizioCurrentInput()
        // send .CHANNEL SET with param 7.
        const Value value = fields.dictionary("PARAMETERS") ? dictionary->objectForKey("PARAMETERS").objectForKey("VALUE") : Value();
        if (!value.isNil()) DeviceStatus::shared().setStatusObjectForDevice(value, Value(reply.device), kPendingInputChangeKey);
        // Asked even when no VALUE came back; the answer then just refreshes the stored hash,
        // unless an earlier change is still pending.
        sendFollowUp(reply.controller, ".INPUT STATUS", reply.device);
    }
}
