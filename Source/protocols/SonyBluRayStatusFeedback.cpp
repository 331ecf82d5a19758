// Status documents of Sony Blu-ray players:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <statusList><status name="viewing"><statusItem field="source" value="BD"/>
//     <statusItem field="title" value="Feature"/><statusItem field="duration" value="5025"/></status>
//   <status name="disc"><statusItem field="type" value="BD"/></status></statusList>
//
// Only "status" groups and their "statusItem" field/value pairs count; a repeated group name adds
// to the group of that name.

#include "protocols/SonyBluRayStatusFeedback.h"

#include <map>
#include <optional>
#include <string>

#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/TovrinImage.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"
#include "platform/XMLParser.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// Longer than any disc: a wrong value gives no running time rather than a wrapped one.
constexpr std::int64_t kMaxDuration = 1000 * 3600;
constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

class StatusGroupCollector final : public XMLReaderDelegate {
public:
    void parserDidStartElement(XMLReader&, const std::string& name, const Dictionary& attributes) override {
        if (name == "status") {
            // An unnamed group has nowhere to go: its items are dropped.
            const auto groupName = attributes.stringForKey("name");
            if (!groupName) {
                open_.reset();
                return;
            }
            // A repeated name goes on filling its own group, never the one read just before it.
            if (!groups_.objectForKey(*groupName)) groups_.setObject(Value(MutableDictionary::make()), *groupName);
            open_ = *groupName;
            return;
        }
        if (name != "statusItem" || !open_) return;
        const auto field = attributes.stringForKey("field");
        const auto value = attributes.stringForKey("value");
        if (!field || !value) return;
        auto found = fields_.find(*open_);
        if (found == fields_.end()) found = fields_.emplace(*open_, MutableDictionary::make()).first;
        found->second.setObject(Value(*value), *field);
    }

    Dictionary groups() const {
        MutableDictionary out = MutableDictionary::make();
        for (const auto& [key, unused] : groups_) {
            const std::string& name = key;
            auto found = fields_.find(name);
            out.setObject(Value(found == fields_.end() ? Dictionary::make() : found->second.copy()), name);
        }
        return out.copy();
    }

private:
    MutableDictionary groups_ = MutableDictionary::make();
    std::map<std::string, MutableDictionary> fields_;
    std::optional<std::string> open_;
};

}  // namespace

Dictionary SonyBluRayStatusFeedback::statusGroups(std::string_view xml) {
    StatusGroupCollector collector;
    if (xml.empty()) return collector.groups();
    XMLReader reader(xml);
    reader.setDelegate(&collector);
    if (!reader.parse() && reader.parserError())
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Blu-ray status: %@", Value(reader.parserError()->description));
    return collector.groups();
}

void SonyBluRayStatusFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    Scanner& scanner = *context.scanner;
    if (!scanner.scanString(kDeclaration) && !scanner.scanUpToString(kDeclaration)) return;
    // From the declaration on; a reply without one hands an empty text over.
    const std::string_view document = scanner.remainder();
    const Dictionary status = statusGroups(document);
    const Value viewing = status.objectForKey("viewing");
    const Value disc = status.objectForKey("disc");
    const Value device(reply.device);

    MutableDictionary entry = MutableDictionary::make({{"show", " "}});
    std::optional<std::string> kind;
    if (viewing) {
        if (auto title = viewing.objectForKey("title").asString()) {
            entry.setObject(Value(*title), "show");
            context.parser.incFeedbackParam(FeedbackShowTitle, Value(), Value(*title), device, 0);
        }
        const Value durationText = viewing.objectForKey("duration");
        const auto duration = integerFromValue(durationText);
        if (durationText && !(duration && *duration >= 0 && *duration < kMaxDuration))
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Blu-ray status: duration %@ is not a running time, ignoring it", durationText);
        if (duration && *duration >= 0 && *duration < kMaxDuration) {
            entry.setObject(Value(stringWithFormat("%02d:%02d:%02d", static_cast<int>(*duration / 3600),
                                                   static_cast<int>(*duration / 60 % 60), static_cast<int>(*duration % 60))),
                            "episode");
        }
        kind = viewing.objectForKey("source").asString();
    } else if (disc) {
        kind = disc.objectForKey("type").asString();
    }
    const char* logo = kind == "BD" ? "logo-bluray" : kind == "DVD" ? "logo-dvd" : nullptr;
    if (logo) {
        if (auto image = TovrinImage::imageDataNamed(logo)) entry.setObject(Value(*image), "jacketimage");
    }

    replaceNowPlayingRecord(context.parser, entry.copy(), device);
}
