// Application list replies of Sony TVs:
//
//   <app><id>com.sony.netflix</id><action>launch</action><icon_url>http://tv/n.png</icon_url>
//        <name>Netflix</name></app><app>...</app>
//
// Each "<app>" block gives one item; an element the block lacks leaves its key out.

#include "protocols/SonyTVAppListFeedback.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "feedback/CommandParser.h"
#include "foundation/HTMLEntities.h"

namespace {

// Compared with the raw element text, case included. The order here has no effect, because
// appItems sorts the featured items by name.
constexpr std::array<std::string_view, 15> kFeaturedApps = {
    "Amazon Instant Video", "Netflix", "Hulu Plus", "YouTube", "Vimeo", "Internet Browser", "Plex", "Crackle",
    "Flixster", "Pandora", "SiriusXM", "Video Unlimited", "Music Unlimited", "facebook", "Skype"};

// The text between open and close inside one app block, searched from the block's start.
std::optional<std::string> elementText(const std::string& block, std::string_view open, std::string_view close) {
    // A missing opening tag gives nothing, an empty element gives an empty text, and a missing
    // closing tag gives everything up to the end of the block.
    const std::size_t start = block.find(open);
    if (start == std::string::npos) return std::nullopt;
    const std::size_t from = start + open.size();
    const std::size_t end = block.find(close, from);
    return block.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

Array SonyTVAppListFeedback::appItems(Scanner& scanner) {
    std::vector<MutableDictionary> featured;
    MutableArray others = MutableArray::make();
    const std::string_view rest = scanner.remainder();
    std::size_t position = 0;
    while (true) {
        const std::size_t open = rest.find("<app>", position);
        if (open == std::string_view::npos) break;
        const std::size_t from = open + 5;
        const std::size_t close = rest.find("</app>", from);
        // A block that is cut off ends the reading; the items before it are kept.
        if (close == std::string_view::npos) break;
        // Searching a copy of this block alone keeps an element missing here from being taken from
        // the next app.
        const std::string block(rest.substr(from, close - from));
        position = close + 6;

        MutableDictionary item = MutableDictionary::make();
        if (auto id = elementText(block, "<id>", "</id>")) item.setObject(Value(*id), "id");
        if (auto action = elementText(block, "<action>", "</action>")) item.setObject(Value(*action), "action");
        if (auto icon = elementText(block, "<icon_url>", "</icon_url>")) {
            // The same address is stored under both keys.
            item.setObject(Value(*icon), "icon_url");
            item.setObject(Value(*icon), "imageURL");
        }
        const auto name = elementText(block, "<name>", "</name>");
        if (name) {
            item.setObject(Value(*name), "name");
            // "name" keeps the text as sent, while "chname" has its entities decoded: "A&amp;E"
            // becomes "A&E".
            item.setObject(Value(stringByDecodingHTMLEntities(*name)), "chname");
        }
        item.setObject(Value("play"), "tap");
        // An app without a name always lands among the others. The item is moved away here, so it
        // must not be used after this line.
        if (name && std::find(kFeaturedApps.begin(), kFeaturedApps.end(), *name) != kFeaturedApps.end())
            featured.push_back(std::move(item));
        else
            others.addObject(Value(item.copy()));
    }
    // The comparison goes by character code, so "facebook" comes after "YouTube". Items of equal
    // name keep their reply order.
    std::stable_sort(featured.begin(), featured.end(), [](const MutableDictionary& a, const MutableDictionary& b) {
        return a.stringForKey("name").value_or("") < b.stringForKey("name").value_or("");
    });
    MutableArray items = MutableArray::make();
    for (const MutableDictionary& item : featured) items.addObject(Value(item.copy()));
    // The others follow as one run, in the order they were read.
    items.addObjectsFromArray(others);
    return items.copy();
}

void SonyTVAppListFeedback::reportAppList(const FeedbackReply& reply, FeedbackContext& context) {
    const Array items = appItems(*context.scanner);
    // An empty list is not reported at all, so a reply without complete app blocks sends no
    // feedback.
    if (items.count() == 0) return;
    context.parser.incFeedbackType(Value(items), FeedbackBrowserPlaylists, reply.command, reply.params, Value(reply.device));
}

void SonyTVAppListFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    if (reply.command == ".CHANNELS STATUS") reportAppList(reply, context);
}
