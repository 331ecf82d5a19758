// DACP send hooks: an iTunes library's AirPlay and playlist selections by name wait for the list
// that resolves them; an Apple TV's navigation, text and touch commands go out only as the
// rewrites the connection queued behind them. Also the installer that hands the library to the
// feedback parser.
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/DACPLibraryHooks.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "medialibrary/DACPGuideLibrary.h"
#include "medialibrary/DACPLibrary.h"

namespace {

bool dacpSendHookStartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Held selections wait for one list reply each; a handset that keeps sending them without a
// library answering must not grow the queue without end.
constexpr std::size_t kDACPMaximumHeldCommands = 16;

void dacpHold(std::deque<Dictionary>& queue, const MutableDictionary& command) {
    if (queue.size() >= kDACPMaximumHeldCommands) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "dacp: too many held commands, dropping %@", Value(queue.front()));
        queue.pop_front();
    }
    queue.push_back(command.copy());
}

bool dacpIsRewrittenForAppleTV(const std::string& name) {
    return dacpSendHookStartsWith(name, "CURSOR") || dacpSendHookStartsWith(name, "MENU") || name == ".KEY STRING" ||
           name == ".KEY STRING END" || dacpSendHookStartsWith(name, ".GESTURE TOUCH ");
}

class DACPMediaLibraryHooks final : public DACPLibraryHooks {
public:
    void dacpFeedback(CommandParser& parser, const Bytes& data, const std::string& command, const Dictionary& params,
                      CommandController& controller, const Dictionary& device) const override {
        DACPLibrary(parser).dacpFeedback(data, command, params, controller, device);
    }
    bool dacpWillSendCommand(CommandParser& parser, const MutableDictionary& command, CommandController&) const override {
        return DACPLibrary(parser).dacpWillSendCommand(command);
    }
    bool dacpShouldLogAbandonedCommand(CommandParser& parser, const MutableDictionary& command, CommandController&) const override {
        return DACPLibrary(parser).dacpShouldLogAbandonedCommand(command);
    }
};

}  // namespace

Value DACPListingItem::valueForTag(std::uint32_t tag) const {
    for (const auto& [key, value] : tags) {
        if (key == tag) return value;
    }
    return Value();
}

void DACPListingItem::setValueForTag(Value value, std::uint32_t tag) {
    for (auto& [key, stored] : tags) {
        if (key == tag) {
            stored = std::move(value);
            return;
        }
    }
    tags.emplace_back(tag, std::move(value));
}

DACPLibrary::DACPLibrary(CommandParser& parser) : parser_(parser) {}

DACPLibraryState& DACPLibrary::state() { return parser_.familyState<DACPLibraryState>(); }

bool DACPLibrary::isAirPlaySpeakerIdList(const std::string& text) {
    // Only the forms the hub itself sends are ids: a speaker called "Cafe" or "Deaf" is a name.
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view part = std::string_view(text).substr(start, comma - start);
        const bool hex = part.size() > 2 && (part.substr(0, 2) == "0x" || part.substr(0, 2) == "0X") &&
                         part.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
        if (!hex && part != "0") return false;
        if (comma == text.size()) return true;
        start = comma + 1;
    }
}

bool DACPLibrary::dacpWillSendCommand(const MutableDictionary& command) {
    const Value main = parser_.device();
    const std::string name = command.stringForKey("name").value_or("");
    if (dacpIsiTunes(main)) {
        DACPLibraryState& library = state();
        if (name == ".AIRPLAY SET") {
            const std::string param = command.stringForKey("param").value_or("");
            if (isAirPlaySpeakerIdList(param)) return true;
            dacpHold(library.dacpAirPlayCommandQueue, command);
            return false;
        }
        if (name == ".AIRPLAY TOGGLE SET") {
            dacpHold(library.dacpAirPlayCommandQueue, command);
            return false;
        }
        if (name == ".PLAYLIST SET" && command.objectForKey("param") && !command.objectForKey("param2")) {
            dacpHold(library.dacpPlaylistCommandQueue, command);
            return false;
        }
        return true;
    }
    if (dacpIsAppleTV(main)) return !dacpIsRewrittenForAppleTV(name);
    return true;
}

bool DACPLibrary::dacpShouldLogAbandonedCommand(const MutableDictionary& command) {
    if (!dacpIsAppleTV(parser_.device())) return false;
    const std::string name = command.stringForKey("name").value_or("");
    return dacpSendHookStartsWith(name, "CURSOR") || dacpSendHookStartsWith(name, "MENU");
}

void DACPMediaLibrary::installIntoLowerLayers() {
    DACPLibraryHooks::install(std::make_shared<DACPMediaLibraryHooks>());
    installGuideMediaLibrary(std::make_shared<DACPGuideLibrary>());
}
