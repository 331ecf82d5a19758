/*
 * Sends the guide's requests to a VLC player and turns its answers into parser feedback. Requests
 * leave through two helpers, one using the shadow device's HTTP connection and one the primary
 * device's remote-control connection. A browse request records its folder in DeviceStatus, and the
 * browse reply reads it back to decide which entries to show and how to name them. Remote-control
 * replies are dropped until the interface's generation is known, which is kept in the parser's
 * family state. The reply handlers take effect through install(), and the saved browse root is the
 * device record's "filebrowserroot".
 */
#include "medialibrary/VLCMediaLibrary.h"

#include <algorithm>
#include <charconv>

#include "codesets/TovrinCodeSet.h"
#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackFamily.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Scanner.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/VLCLibraryReplies.h"

namespace {

constexpr const char* kVLCDefaultBrowseRoot = "file:///";
constexpr double kVLCRemoteControlDelay = 0.1;
constexpr double kVLCRebrowseDelay = 0.5;

// The remote-control interface's generation, learned once per parser.
struct VLCRemoteControlState {
    // Empty until the answer to ".IS OLDRC STATUS" has been read; once set, it is not asked for or
    // changed again for this parser.
    std::optional<bool> isOldRC;
};

// An HTTP command of the primary device's code set, sent on the shadow device's connection.
void sendVLCHTTPCommand(CommandParser& parser, const std::string& name, const std::optional<Dictionary>& params = std::nullopt) {
    const std::optional<Dictionary> primary = parser.device().asDictionary(), shadow = parser.shadowDevice().asDictionary();
    if (!primary || !shadow) return;
    // The name is resolved in the primary device's code set but the connection is the shadow
    // device's, so the code itself is looked up here and sent raw. A missing code set leaves the
    // code nil and ends in the same warning as an unknown name.
    const std::shared_ptr<TovrinCodeSet> codeSet = parser.ta().codeSetLookup(*primary);
    const Value code = codeSet ? codeSet->codeWithName(name) : Value();
    const auto controller = parser.ta().controllerForDevice(Value(*shadow));
    if (code.isNil() || !controller) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "VLC: no %@ to send on the HTTP interface", name);
        return;
    }
    controller->sendRawCommand(code, Value(), Value(), name, *shadow, CommandSendOptions{}, params);
}

// A command of the remote-control interface, on the primary device.
void sendVLCNamedCommand(CommandParser& parser, const std::string& name, const std::optional<Dictionary>& params = std::nullopt) {
    const std::optional<Dictionary> primary = parser.device().asDictionary();
    if (!primary) return;
    // The delay travels with the command as its postDelay. Without a controller the command is
    // dropped with no log line, unlike on the HTTP side.
    if (const auto controller = parser.ta().controllerForDevice(Value(*primary)))
        controller->sendCommand(name, *primary, CommandSendOptions{.postDelay = kVLCRemoteControlDelay}, params);
}

// A nil root forgets the saved one. The record is updated before the activity's device is
// refreshed, because the other methods read the root from parser.device() and would go on using
// the old value without the refresh.
void setVLCBrowserRoot(CommandParser& parser, const Value& root) {
    const std::string uuid = parser.device().objectForKey("uuid").asString().value_or("");
    if (uuid.empty()) return;
    TovrinGranule::updateDeviceUUID(uuid, root, "filebrowserroot");
    refreshActivityDevice(parser, uuid);
}

// The extension after the last "." of a name; nothing without one.
std::optional<std::string> vlcExtension(const std::string& name) {
    // Only the last dot counts: "a.tar.gz" gives "gz", ".profile" gives "profile", and a trailing
    // dot gives an empty extension rather than nothing.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    return name.substr(dot + 1);
}

// A missing key and a value that is not text both read as "", so callers need no separate nil
// check.
std::string vlcElementText(const Value& element, const char* key) { return element.objectForKey(key).asString().value_or(""); }

// A Windows listing gets its drive's ".." first when the listed folder sits right under a drive.
void vlcAddWindowsParent(MutableArray& elements, bool& windows) {
    // The loop walks a copy because the body inserts into the original. Only the first element
    // with a drive path is examined, since the return after it ends the search; it alone settles
    // whether the listing is a Windows one.
    for (const Value& element : elements.copy()) {
        const std::string path = vlcElementText(element, "path"), name = vlcElementText(element, "name");
        if (path.size() < 2 || path[1] != ':') continue;
        windows = true;
        if (path.size() > name.size() + 1) {
            // Cutting the name off the path leaves the listed folder. "C:\Users" with the name
            // "Users" leaves "C:\", three characters, so ".." is inserted; "C:\Users\me" with "me"
            // leaves "C:\Users\", which gets no extra entry.
            const std::string parent = path.substr(0, path.size() - name.size());
            if (parent.size() == 3 && parent[1] == ':' && parent[2] == '\\') {
                const char drive = vlcElementText(elements.objectAtIndex(0), "path").front();
                const std::string letter(1, drive);
                elements.insertObject(Value(Dictionary::make({{"name", ".."},
                                                              {"path", letter + ":\\.."},
                                                              {"type", "dir"},
                                                              {"size", "0"},
                                                              {"uri", "file:///" + letter + ":/.."}})),
                                      0);
            }
        }
        return;
    }
}

Dictionary vlcBrowserItem(const Value& element, bool windows, bool atRoot) {
    const std::string type = vlcElementText(element, "type"), name = vlcElementText(element, "name");
    // Any type other than "dir" or "file" becomes 0 and gets neither a trailing separator nor a
    // size or extension.
    const std::int64_t kind = type == "dir" ? 1 : type == "file" ? 2 : 0;
    const std::string suffix = kind == 1 ? (windows ? "\\" : "/") : "";
    std::string displayName;
    // A folder "Music" shows as "/Music/" at the default root and as "…/Music/" below it; on
    // Windows it shows as "Music" at the root and "…\Music\" below. The name ".." stays bare in
    // the branches that can meet it.
    if (windows)
        displayName = atRoot || name == ".." ? name : "\u2026\\" + name + suffix;
    else if (atRoot)
        displayName = "/" + name + suffix;
    else
        displayName = name == ".." ? name : "\u2026/" + name + suffix;
    MutableDictionary item = MutableDictionary::make({{"type", kind}, {"path", vlcElementText(element, "path")}, {"name", name},
                                                      {"uri", vlcElementText(element, "uri")}, {"displayName", displayName}});
    if (kind == 2) {
        // A file without a size text gets none.
        if (const std::optional<std::string> size = element.objectForKey("size").asString()) {
            // VLC writes sizes past 2 GB as negative numbers.
            std::uint64_t bytes = 0;
            // Parsing into an unsigned number stops at once on a minus sign and leaves bytes at 0,
            // which is why the sign is tested separately below. Text that does not start with a
            // digit also gives 0.
            std::from_chars(size->data(), size->data() + size->size(), bytes);
            item.setObject(size->starts_with("-") ? Value("> 2 GB") : Value(bytes), "size");
        }
        if (auto extension = vlcExtension(name)) item.setObject(Value(*extension), "extension");
    }
    return item.copy();
}

// Splits on CR LF and drops a final bare "> " prompt. "1\r\n> " gives just "1", while "1\r\n"
// gives "1" and an empty line. The result is empty only when the whole text is "> ", since an
// empty text still yields one empty line.
std::vector<std::string> vlcReplyLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    if (!lines.empty() && lines.back() == "> ") lines.pop_back();
    return lines;
}

class VLCMediaLibraryReplies final : public VLCLibraryReplies {
public:
    void browseReply(CommandParser& parser, const FeedbackReply& reply, const Array& elements) const override {
        const Value device(reply.device);
        // The folder fetchFileBrowserListForURI stored for the device it was given. It is compared
        // with the default root as exact text.
        const std::string listed = DeviceStatus::shared().statusObjectForDevice(device, "fileBrowserPath").asString().value_or("");
        const bool atRoot = listed == kVLCDefaultBrowseRoot;
        if (elements.empty()) {
            // The saved root is forgotten before the retry is scheduled, so that
            // fetchFileBrowserListForDevice can fall back to the default root instead of asking
            // for the same folder again.
            VLCMediaLibrary::removeCurrentBrowserRoot(parser);
            // Listing the default root again would fail the same way, every half second.
            if (atRoot) {
                TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "VLC: the listing of %@ is empty", listed);
                return;
            }
            // A weak pointer lets the parser go away during the delay, in which case the retry
            // does nothing. The device is copied into the closure because the reply is only a
            // reference held for this call.
            std::weak_ptr<CommandParser> weakParser = parser.shared_from_this();
            parser.performAfterDelay(kVLCRebrowseDelay, [weakParser, device = reply.device] {
                if (const auto strong = weakParser.lock()) VLCMediaLibrary::fetchFileBrowserListForDevice(*strong, device);
            });
            return;
        }
        MutableArray listing = elements.mutableCopy();
        bool windows = false;
        vlcAddWindowsParent(listing, windows);
        MutableArray items = MutableArray::make();
        for (const Value& element : listing) {
            const std::string name = vlcElementText(element, "name");
            // At the default root there is nothing above to go to, so ".." is left out. Windows
            // names starting with "$", such as "$Recycle.Bin", are hidden too.
            if ((atRoot && name == "..") || (windows && name.starts_with("$"))) continue;
            items.addObject(Value(vlcBrowserItem(element, windows, atRoot)));
        }
        // When filtering leaves no entry, no feedback is sent, and the empty-listing retry above
        // does not run either.
        if (!items.empty()) parser.incFeedbackType(Value(items.copy()), FeedbackBrowserTracks, reply.command, reply.params, device);
    }

    void remoteControlReply(CommandParser& parser, const FeedbackReply& reply) const override {
        const std::vector<std::string> lines = vlcReplyLines(reply.text);
        const Value device(reply.device);
        std::optional<bool>& isOldRC = parser.familyState<VLCRemoteControlState>().isOldRC;
        // The first reply of any other kind only triggers the generation question and is itself
        // discarded. Each further reply asks again until the answer arrives.
        if (!isOldRC) {
            if (reply.command == ".IS OLDRC STATUS") {
                isOldRC = std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.find("`description'") != std::string::npos; });
            } else {
                reply.controller.sendCommand(".IS OLDRC STATUS", reply.device, CommandSendOptions{.postDelay = kVLCRemoteControlDelay}, std::nullopt);
            }
            return;
        }
        // The newer interface's replies are dropped whole if a line starts with a prompt. The bare
        // prompt at the very end has already been removed by vlcReplyLines, so it does not count
        // here.
        if (!*isOldRC && std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("> "); })) return;
        if (reply.command == ".CHAPTER STATUS") {
            // A reply holding nothing but the prompt has no lines, and front() below needs one.
            if (lines.empty()) return;
            std::string line = lines.front();
            // The sentence form is cut back to its first digit so the scanner can read it:
            // "Currently playing chapter 2/10" becomes "2/10". A newer interface's line without
            // that prefix is scanned as it stands.
            if (*isOldRC || line.starts_with("Currently playing chapter ")) {
                const auto digit = line.find_first_of("0123456789");
                if (digit != std::string::npos) line.erase(0, digit);
            }
            std::int64_t chapter = 0;
            // The scanned number is raised by one, so 2 is reported as chapter 3 and 0 as chapter
            // 1; a player that is not playing reports 0 below.
            if (Scanner(line).scanInteger(&chapter)) parser.incProgressChapter(chapter + 1, device);
            return;
        }
        if (reply.command != ".IS PLAYING STATUS") return;
        bool playing = false;
        // One line starting with a non-zero integer is enough to count as playing; lines without a
        // number are ignored.
        for (const std::string& line : lines) {
            std::int64_t value = 0;
            if (Scanner(line).scanInteger(&value) && value != 0) playing = true;
        }
        // Both HTTP requests go out whether or not the player plays. Only the chapter question
        // depends on it, and its answer comes back through this same method.
        for (const char* request : {".HTTP STATUS", ".HTTP PLAYLIST STATUS"}) sendVLCHTTPCommand(parser, request);
        if (playing)
            reply.controller.sendCommand(".CHAPTER STATUS", reply.device, CommandSendOptions{.postDelay = kVLCRemoteControlDelay}, std::nullopt);
        else
            parser.incProgressChapter(0, device);
    }
};

}  // namespace

// One handler object serves all parsers, so it must stay free of state; whatever is remembered
// between replies belongs in the parser's family state.
void VLCMediaLibrary::install() { VLCLibraryReplies::install(std::make_shared<const VLCMediaLibraryReplies>()); }

void VLCMediaLibrary::fetchPlaylists(CommandParser& parser) { sendVLCHTTPCommand(parser, ".HTTP PLAYLIST STATUS"); }

void VLCMediaLibrary::playPlaylistItem(CommandParser& parser, const Dictionary& entry) {
    const std::optional<std::int64_t> index = integerFromValue(entry.objectForKey("index"));
    // An entry without a usable index sends nothing.
    if (!index) return;
    sendVLCHTTPCommand(parser, ".HTTP PLAYLIST ITEM SET", Dictionary::make({{"param", std::to_string(static_cast<std::uint32_t>(*index))}}));
}

void VLCMediaLibrary::clearPlaylist(CommandParser& parser) { sendVLCNamedCommand(parser, ".PLAYLIST CLEAR SET"); }

void VLCMediaLibrary::fetchFileBrowserListForDevice(CommandParser& parser, const Dictionary& device) {
    const std::string root = parser.device().objectForKey("filebrowserroot").asString().value_or("");
    fetchFileBrowserListForURI(parser, root.empty() ? kVLCDefaultBrowseRoot : root, device);
}

std::optional<std::string> VLCMediaLibrary::normalisedBrowseURI(const std::string& uri) {
    std::string normalised = uri;
    if (normalised.ends_with("..")) {
        // The separator before ".." may be written as "/", "%2F" or "/%2F", and the longest form
        // has to be tested first because "/%2F.." also ends with "%2F..".
        const std::string separator = normalised.ends_with("/%2F..") ? "/%2F" : normalised.ends_with("%2F..") ? "%2F" : "/";
        const auto cut = normalised.rfind(separator);
        if (cut == std::string::npos) return std::nullopt;
        normalised.resize(cut);
        const auto slash = normalised.rfind('/');
        if (slash == std::string::npos) return std::nullopt;
        normalised.resize(slash + 1);
    }
    // Only file URIs: another scheme's "//" belongs to it.
    if (normalised.size() >= 9 && normalised.starts_with(kVLCDefaultBrowseRoot)) {
        std::string rest = normalised.substr(8);
        // Searching from the start after each erase also collapses longer runs, so "a///b" becomes
        // "a/b". The scheme's own slashes are outside rest and stay untouched.
        for (auto at = rest.find("//"); at != std::string::npos; at = rest.find("//")) rest.erase(at, 1);
        normalised = kVLCDefaultBrowseRoot + rest;
    }
    return normalised;
}

void VLCMediaLibrary::fetchFileBrowserListForURI(CommandParser& parser, const std::string& uri, const Dictionary& device) {
    const std::optional<std::string> normalised = normalisedBrowseURI(uri);
    if (!normalised) return;
    sendVLCHTTPCommand(parser, ".HTTP BROWSE STATUS", Dictionary::make({{"param", *normalised}}));
    DeviceStatus::shared().setStatusObjectForDevice(Value(*normalised), Value(device), "fileBrowserPath");
}

void VLCMediaLibrary::playBrowserItemWithURI(CommandParser& parser, const std::string& uri) {
    if (!uri.empty()) sendVLCNamedCommand(parser, ".BROWSER ADD ITEM SET", Dictionary::make({{"param", uri}}));
}

void VLCMediaLibrary::enqueueBrowserItemWithURI(CommandParser& parser, const std::string& uri) {
    if (!uri.empty()) sendVLCNamedCommand(parser, ".BROWSER ENQUEUE ITEM SET", Dictionary::make({{"param", uri}}));
}

bool VLCMediaLibrary::isCurrentBrowserRoot(const CommandParser& parser, const Dictionary& item) {
    const std::optional<std::string> uri = item.stringForKey("uri");
    // The uri is tested first because two empty optionals compare equal: without the test, an item
    // with no uri would match a device with no saved root.
    return uri && parser.device().objectForKey("filebrowserroot").asString() == uri;
}

bool VLCMediaLibrary::toggleCurrentBrowserRoot(CommandParser& parser, const Dictionary& item) {
    const std::optional<std::string> uri = item.stringForKey("uri");
    // Choosing the current root again clears it, and so does an item without a uri; both return
    // false.
    const bool becomesRoot = !isCurrentBrowserRoot(parser, item) && uri;
    setVLCBrowserRoot(parser, becomesRoot ? Value(*uri) : Value());
    return becomesRoot;
}

void VLCMediaLibrary::removeCurrentBrowserRoot(CommandParser& parser) { setVLCBrowserRoot(parser, Value()); }

// A missing index compares unequal to 3 and gives false.
bool VLCMediaLibrary::isMediaLibraryRoot(const Dictionary& entry) { return integerFromValue(entry.objectForKey("index")) == 3; }

std::map<std::string, bool> VLCMediaLibrary::parseTableValues(const std::vector<std::string>& lines) {
    std::map<std::string, bool> entries;
    for (const std::string& line : lines) {
        if (!line.starts_with("| ")) continue;
        std::string entry = line.substr(2);
        // "| Intro *" gives "Intro" with true and "| Intro" gives it with false. If a name occurs
        // twice, the later line decides.
        const bool selected = entry.ends_with(" *");
        if (selected) entry.resize(entry.size() - 2);
        entries[entry] = selected;
    }
    return entries;
}
