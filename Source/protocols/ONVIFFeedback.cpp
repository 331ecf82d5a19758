// ONVIF camera replies. The XML is read by the hardened reader (feedback/XMLElementTree.h).

#include "protocols/ONVIFFeedback.h"

#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/XMLElementTree.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URL.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// One element of the reader's tree in the dictionary form.
Value onvifValueOfElement(const Value& element) {
    // The reader keeps an element's attributes, children and text under separate keys. They are
    // folded into one value here, children by recursion, so the result is either plain text or a
    // dictionary, not a list.
    const Value attributes = element.objectForKey("attributes");
    const Value children = element.objectForKey("valueArray");
    const Value text = element.objectForKey("valueString");
    // A leaf without attributes collapses to its text. An empty one becomes "" rather than nil, so
    // its key still exists in the parent.
    if (attributes.count() == 0 && children.count() == 0) return text.isNil() ? Value("") : text;
    MutableDictionary out = MutableDictionary::make();
    if (const std::optional<Dictionary> named = attributes.asDictionary()) {
        for (const DictionaryEntry& attribute : *named) out.setObject(attribute.value, "_" + attribute.key);
    }
    for (const Value& child : children.asArray() ? *children.asArray() : Array::make()) {
        const std::string name = child.objectForKey("name").asString().value_or("");
        const Value value = onvifValueOfElement(child);
        // The first occurrence of a name is stored bare, the second turns the entry into a list of
        // two, and later ones are appended: three elements a, b, c give a, then [a, b], then [a,
        // b, c]. Since a converted child is itself no list, a list found here can only come from
        // repetition.
        const Value before = out.objectForKey(name);
        if (before.isNil()) {
            out.setObject(value, name);
        } else if (std::optional<MutableArray> list = before.asMutableArray()) {
            // The list is not written back, so this relies on it being the stored array and not a
            // copy.
            list->addObject(value);
        } else {
            out.setObject(Value(MutableArray::make({before, value})), name);
        }
    }
    if (!text.isNil()) out.setObject(text, "__text");
    return Value(out);
}

// The envelope prefix differs between cameras, so three spellings are tried in order, and a body
// counts only when it is a dictionary. Otherwise the root element itself is searched for the
// response.
Value onvifBody(const Dictionary& document) {
    for (const char* key : {"SOAP-ENV:Body", "env:Body", "s:Body"}) {
        if (const Value body = document.objectForKey(key); body.asDictionary()) return body;
    }
    return Value(document);
}

// Saves one answer under the device's uuid and hands the activity a copy of the record. The key
// goes into the working record first, so that the copy contains it. With a nil value or no uuid
// nothing is saved or passed on, including fields set on the working record earlier.
void storeOnvifValue(CommandParser& parser, MutableDictionary& working, const Value& value, const char* key) {
    const std::string uuid = working.stringForKey("uuid").value_or("");
    if (value.isNil() || uuid.empty()) return;
    TovrinGranule::updateDeviceUUID(uuid, value, key);
    working.setObject(value, key);
    updateActivityDevice(parser, working.copy());
}

void sendOnvifRequest(CommandController& controller, const Dictionary& device, const char* name, const std::optional<Dictionary>& params = std::nullopt) {
    sendFollowUp(controller, name, device, params);
}

}  // namespace

// A root that is only text, with no attributes or children, also gives nothing, because it
// converts to a string and not to a dictionary.
std::optional<Dictionary> onvifDictionaryWithXML(const std::string& text) {
    const auto parser = XMLParser::initWithXMLString(text);
    if (!parser || !parser->parse()) return std::nullopt;
    const Value root = parser->xmlData().objectAtIndex(0);
    if (root.isNil()) return std::nullopt;
    return onvifValueOfElement(root).deepCopy().asDictionary();
}

// The command that was sent selects the branch, not the content of the reply. The chain runs
// .STATUS, .CAPABILITY STATUS, .PROFILE STATUS, .STREAM STATUS. The first two steps send the next
// request even when their own answer is missing or unreadable; the profile step needs a token to
// go on.
void ONVIFFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseONVIFFeedback: %@", loggableReply(reply.text));
    const std::optional<Dictionary> document = onvifDictionaryWithXML(reply.text);
    if (!document) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "ONVIF reply is not XML: %@", loggableReply(reply.text));
    const Value body = document ? onvifBody(*document) : Value();
    // Changes collect in this copy. Follow-up requests are sent with reply.device, the record as
    // it was before this reply.
    MutableDictionary working = reply.device.mutableCopy();
    const std::string& command = reply.command;

    if (command == ".STATUS") {
        const Value info = body.objectForKey("tds:GetDeviceInformationResponse");
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseONVIFFeedback: deviceInfoDict: %@", info);
        if (info.asDictionary()) {
            std::string brand = info.objectForKey("tds:Manufacturer").asString().value_or("");
            if (brand == "Samsung Techwin") brand = "Samsung";
            if (!brand.empty()) working.setObject(Value(brand), "brand");
            // Empty or missing texts leave the record's present values alone. Brand, model and
            // serial reach the activity through the copy sent by storeOnvifValue, while only the
            // whole response is saved, under "onvifdi".
            for (const auto& [from, to] : {std::pair{"tds:Model", "model"}, std::pair{"tds:SerialNumber", "serial"}}) {
                if (auto text = info.objectForKey(from).asString(); text && !text->empty()) working.setObject(Value(*text), to);
            }
            storeOnvifValue(parser, working, info, "onvifdi");
        }
        sendOnvifRequest(reply.controller, reply.device, ".CAPABILITY STATUS");
    } else if (command == ".CAPABILITY STATUS") {
        const Value capabilities = body.objectForKey("tds:GetCapabilitiesResponse").objectForKey("tds:Capabilities");
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseONVIFFeedback: deviceCapsDict: %@", capabilities);
        if (capabilities.asDictionary()) storeOnvifValue(parser, working, capabilities, "onvifdc");
        sendOnvifRequest(reply.controller, reply.device, ".PROFILE STATUS");
    } else if (command == ".PROFILE STATUS") {
        Value profiles = body.objectForKey("trt:GetProfilesResponse").objectForKey("trt:Profiles");
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseONVIFFeedback: profilesArray: %@", profiles);
        // A camera with one profile sends one element, which reads as a dictionary, not a list.
        if (profiles.asDictionary()) profiles = Value(Array::make({profiles}));
        // Without profiles the chain ends here. Because of the wrapping above, "onvifp" is stored
        // as a list even for a single profile.
        const std::optional<Array> list = profiles.asArray();
        if (!list || list->count() == 0) return;
        storeOnvifValue(parser, working, profiles, "onvifp");
        // The first profile is the default, and "onvifpt" overrides it only on an exact token
        // match. With tokens "a" and "b", a preference of "b" picks the second, while "z" falls
        // back to "a".
        const Value preferred = reply.device.objectForKey("onvifpt");
        Value chosen = list->objectAtIndex(0);
        if (!preferred.isNil()) {
            for (const Value& profile : *list) {
                if (profile.objectForKey("_token") == preferred) {
                    chosen = profile;
                    break;
                }
            }
        }
        // The token is an XML attribute, hence the underscore. It becomes the parameter of the
        // stream request, so a profile without one sends none.
        if (const std::optional<std::string> token = chosen.objectForKey("_token").asString()) {
            sendOnvifRequest(reply.controller, reply.device, ".STREAM STATUS", Dictionary::make({{"param", *token}}));
        }
    } else if (command == ".STREAM STATUS") {
        const Value media = body.objectForKey("trt:GetStreamUriResponse").objectForKey("trt:MediaUri");
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseONVIFFeedback: streamDict: %@", media);
        const std::optional<std::string> uri = media.objectForKey("tt:Uri").asString();
        if (!uri || uri->empty()) return;
        const auto url = URL::URLWithString(*uri);
        if (!url) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "ONVIF stream URI is not a URL: %@", loggableReply(*uri));
            return;
        }
        // Only the path is kept: a stream at /live/ch1 on the camera is stored as "/live/ch1",
        // without scheme or host.
        storeOnvifValue(parser, working, Value(url->path()), "onvifstream");
    }
}
