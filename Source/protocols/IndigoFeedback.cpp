/*
 * Reads one device's XML into a flat name-to-text dictionary and reports brightness and power from
 * it. It then compares the device's dim type with the outputs in the manifest stored on the device
 * record. Where the type differs, the output is corrected and the manifest is compressed again,
 * stored, passed to the activity and announced. Feedback goes out first, so it does not depend on
 * a manifest being there.
 */
#include "protocols/IndigoFeedback.h"

#include "configsync/TovrinGranule.h"
#include "feedback/CommandParser.h"
#include "feedback/XMLElementTree.h"
#include "foundation/DataHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/PropertyListSerialization.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/ServiceBrowserNotices.h"

namespace {

// A stored manifest is inflated at most this far.
constexpr std::size_t kIndigoMaximumManifestLength = 16 * 1024 * 1024;

// The element texts of the device document: child name -> text.
Dictionary indigoFields(const std::string& text) {
    // Stays empty when the text can't be parsed, in which case the caller finds no name and
    // reports nothing. If a child name occurs twice, the later text wins.
    MutableDictionary fields = MutableDictionary::make();
    const auto parser = XMLParser::initWithXMLString(text);
    if (!parser || !parser->parse()) return fields.copy();
    for (const Value& root : parser->xml().objectForKey("xml").asArray().value_or(Array::make()))
        for (const Value& child : root.objectForKey("valueArray").asArray().value_or(Array::make()))
            if (const auto name = child.objectForKey("name").asString()) {
                // An element without text is kept as an empty string, so that the caller sees the
                // field as present rather than missing.
                const Value text = child.objectForKey("valueString");
                fields.setObject(text.isNil() ? Value("") : text, *name);
            }
    return fields.copy();
}

// Undoes the steps of storeIndigoManifest: inflate, then read the property list. Gives nothing
// when the manifest is missing, can't be inflated within the limit or is not an array at its top
// level.
std::optional<Array> indigoSections(const Dictionary& device) {
    const std::shared_ptr<const Bytes> compressed = device.objectForKey("manifest").asData();
    if (!compressed) return std::nullopt;
    const std::optional<Bytes> plist = dataWithGZIPData(*compressed, kIndigoMaximumManifestLength);
    if (!plist) return std::nullopt;
    return PropertyListSerialization::propertyListWithData(*plist).asArray();
}

void storeIndigoManifest(CommandParser& parser, const Array& outputs, const Dictionary& device) {
    const Value manifest(Array::make({Value(Dictionary::make({{"name", "Default"}, {"Output", Value(outputs)}}))}));
    const std::optional<Bytes> plist = PropertyListSerialization::dataWithPropertyList(manifest, PropertyListFormat::Binary);
    const std::optional<Bytes> compressed = plist ? compressGZip(*plist) : std::nullopt;
    // Both conversions are finished before anything is written, so a failure leaves the stored
    // manifest as it was.
    if (!compressed) return;
    TovrinGranule::updateDeviceUUID(device.stringForKey("uuid").value_or(""), Value(*compressed), "manifest");
    // The record passed in is left alone; the activity gets a copy that carries the new manifest.
    MutableDictionary copy = device.mutableCopy();
    copy.setObject(Value(*compressed), "manifest");
    updateActivityDevice(parser, copy.copy());
    ServiceBrowserNotices::announceManifest(device, Value(*compressed), "manifest");
}

}  // namespace

void IndigoFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    const Dictionary fields = indigoFields(reply.text);
    const Value name = fields.objectForKey("name"), brightness = fields.objectForKey("brightness"), isOn = fields.objectForKey("isOn");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Indigo Feedback = %@: brightness %@, isOn %@", name, brightness, isOn);
    const Value device(reply.device);
    if (!brightness.isNil()) context.parser.incFeedbackParam(FeedbackBrightness, name, brightness, device, 0);
    // Only the exact text "True" counts as on; any other text, an empty one included, is reported
    // as "0".
    if (!isOn.isNil()) context.parser.incFeedbackParam(FeedbackPower, name, Value(isOn == Value("True") ? "1" : "0"), device, 0);
    // A reply without typeSupportsDim gives "nodim", the same as one that denies it.
    const Value dimType(fields.objectForKey("typeSupportsDim") == Value("True") ? "dimmer" : "nodim");
    const std::optional<Array> sections = indigoSections(reply.device);
    if (!sections || name.isNil()) return;
    for (const Value& section : *sections) {
        const Array outputs = section.objectForKey("Output").asArray().value_or(Array::make());
        for (std::size_t index = 0; index < outputs.count(); ++index) {
            const Value output = outputs.objectAtIndex(index);
            // An output is known by its address if it has one and by its name otherwise; that key
            // must equal the name the server sent.
            const Value key = output.objectForKey("address").isNil() ? output.objectForKey("name") : output.objectForKey("address");
            // Skipping outputs whose type already agrees keeps ordinary status replies from
            // rewriting and announcing the manifest each time.
            if (key != name || output.objectForKey("type") == dimType) continue;
            MutableArray changed = outputs.mutableCopy();
            MutableDictionary updated = output.asDictionary().value_or(Dictionary::make()).mutableCopy();
            updated.setObject(dimType, "type");
            changed.replaceObjectAtIndex(index, Value(updated.copy()));
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseIndigoFeedback: updated output %@", Value(updated.copy()));
            storeIndigoManifest(context.parser, changed.copy(), reply.device);
            // Ends the search in this section after the first corrected output; the outer loop
            // still goes on to the next section.
            break;
        }
    }
}
