/*
 * Scans the reply text directly for app elements, without building an XML tree, and hands what it
 * finds to the command parser. The reply's command picks one of two paths: the list of installed
 * apps becomes guide items sorted by name, the active app becomes a now-playing record and a tuner
 * update. The list path needs whole elements, while the active path takes the id first, so a reply
 * whose name breaks off still updates the device status. The id kept in that status lets a
 * repeated reply for the same channel skip the change notification.
 */
#include "protocols/RokuFeedback.h"

#include <optional>
#include <string>
#include <string_view>

#include "config/DeviceStatus.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/HTMLEntities.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/GuideListItems.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// The match takes in the id's opening quote, so the id starts right behind it. An app element
// without an id as its first attribute is not found.
constexpr std::string_view kAppWithID = "<app id=\"";

// One "<app id="..." ...>name</app>" at `at` (the start of kAppWithID); nothing when it breaks off.
struct RokuApp {
    std::string id, name;
    // Offset just past the closing tag, where the search for the next app resumes.
    std::size_t end = 0;
};

std::optional<RokuApp> readApp(std::string_view text, std::size_t at) {
    RokuApp app;
    const std::size_t idStart = at + kAppWithID.size();
    const std::size_t idEnd = text.find('"', idStart);
    if (idEnd == std::string_view::npos) return std::nullopt;
    app.id = std::string(text.substr(idStart, idEnd - idStart));
    // The id's own closing quote when no attributes follow, else the last attribute's.
    const std::size_t tagEnd = text.find("\">", idEnd);
    if (tagEnd == std::string_view::npos) return std::nullopt;
    const std::size_t nameStart = tagEnd + 2;
    const std::size_t nameEnd = text.find('<', nameStart);
    // The name has to run straight up to the closing tag; any other tag inside it counts as broken
    // off.
    if (nameEnd == std::string_view::npos || text.substr(nameEnd, 6) != "</app>") return std::nullopt;
    app.name = std::string(text.substr(nameStart, nameEnd - nameStart));
    app.end = nameEnd + 6;
    return app;
}

void channelList(CommandParser& parser, const FeedbackReply& reply, std::string_view text) {
    const std::size_t apps = text.find("<apps>");
    if (apps == std::string_view::npos) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Roku: channel list without \"<apps>\", ignoring it");
        return;
    }
    std::vector<Dictionary> items;
    const std::string address = reply.controller.address();
    for (std::size_t at = apps; (at = text.find(kAppWithID, at)) != std::string_view::npos;) {
        const auto app = readApp(text, at);
        // A broken-off element ends the scan, but the apps read before it are still reported.
        if (!app) break;
        at = app->end;
        // The position has already moved past this element, so skipping it cannot loop on the same
        // app.
        if (app->id.empty() || app->name.empty()) continue;
        // The id is the device's: it goes into the icon URL as one path segment.
        items.push_back(Dictionary::make({{"userData", app->id},
                                          {"chname", stringByDecodingHTMLEntities(app->name)},
                                          {"imageURL", "http://" + address + ":" + std::to_string(RokuFeedback::kControlPort) +
                                                           "/query/icon/" + percentEscapedWithSlash(app->id)}}));
    }
    parser.incFeedbackType(Value(sortedByChannelName(std::move(items))), FeedbackBrowserPlaylists, reply.command, reply.params,
                           Value(reply.device));
}

void activeChannel(CommandParser& parser, const FeedbackReply& reply, std::string_view text) {
    const Value device(reply.device);
    DeviceStatus& status = DeviceStatus::shared();
    const std::size_t at = text.find(kAppWithID);
    // npos is passed along instead of being added to, so a missing element and a cut-off id both
    // end as an empty id below.
    const std::size_t idEnd = at == std::string_view::npos ? at : text.find('"', at + kAppWithID.size());
    const std::string id = idEnd == std::string_view::npos ? std::string()
                                                           : std::string(text.substr(at + kAppWithID.size(), idEnd - at - kAppWithID.size()));
    if (id.empty()) {
        // The home screen: no channel is active.
        status.removeStatusObjectForDevice(device, "rokuChannelID");
        return;
    }
    // Only a changed id is stored and announced; the name below is refreshed on every reply that
    // carries one.
    if (status.statusObjectForDevice(device, "rokuChannelID").asString() != std::optional<std::string>(id)) {
        status.setStatusObjectForDevice(Value(id), device, "rokuChannelID");
        parser.incomingFeedback(FeedbackBrowserNowPlayingChanged, Value(), device);
    }
    const std::size_t nameStart = text.find('>', idEnd);
    const std::size_t nameEnd = nameStart == std::string_view::npos ? nameStart : text.find("</app>", nameStart);
    if (nameEnd == std::string_view::npos) return;
    const std::string name = trimmedReplyText(text.substr(nameStart + 1, nameEnd - nameStart - 1));
    if (name.empty()) return;
    storeNowPlayingRecord(parser, Dictionary::make({{"chnum", id}, {"channel", name}}));
    parser.incTunerUpdate(device);
}

}  // namespace

void RokuFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    if (reply.command == ".CHANNELS STATUS") {
        channelList(context.parser, reply, reply.text);
    } else if (reply.command == ".CHANNEL STATUS") {
        activeChannel(context.parser, reply, reply.text);
    }
}
