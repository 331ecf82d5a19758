// DACP command rewriting: an Apple TV takes cursor keys as swipes, menus as control-prompt replies
// and text as keyboard-prompt replies, each a request whose DMAP body carries the device's prompt id.
#include <array>
#include <functional>

#include "codesets/TovrinCodeSet.h"
#include "config/DeviceStatus.h"
#include "devices/CommandController.h"
#include "foundation/DebugBreak.h"
#include "foundation/FormatNumbers.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"

namespace {

// Expands a command into follow-up entries that carry finished DMAP bodies.
// dacpRewriteCommandWithOutputDict() chooses a rewrite code by the command's name, then one of
// four body forms: a swipe made of four of these steps, a prompt word, keyboard text or a single
// touch. It needs the prompt id from the shared DeviceStatus and defers the command while there is
// none. Marks kept in the entry itself stop a second pass from queuing or escaping twice.
// dacpEscapeServiceName() works apart from this and escapes an entry's parameters in place.
struct SwipeStep {
    const char* status;
    std::uint32_t x, y;
};
using Swipe = std::array<SwipeStep, 4>;

// A swipe starts at (64, 56) and moves 17 units a step along one axis.
constexpr Swipe swipeFrom(int dx, int dy) {
    // Upwards, swipeFrom(0, -17), the points are (64, 56), (64, 39), (64, 22) and (64, 5).
    // Coordinates are unsigned, so three steps must not pass zero: 19 units upwards would give 56
    // - 57 = -1 and wrap to a huge number.
    return {{{"touchDown", 64, 56},
             {"touchMove", static_cast<std::uint32_t>(64 + dx), static_cast<std::uint32_t>(56 + dy)},
             {"touchMove", static_cast<std::uint32_t>(64 + 2 * dx), static_cast<std::uint32_t>(56 + 2 * dy)},
             {"touchUp", static_cast<std::uint32_t>(64 + 3 * dx), static_cast<std::uint32_t>(56 + 3 * dy)}}};
}

const Swipe* swipeForName(const std::string& name) {
    // The table is static because the caller receives a pointer into it. Names must match exactly,
    // so "CURSOR ENTER" gives null here and falls through to the control-prompt words.
    static constexpr std::pair<const char*, Swipe> kSwipes[] = {
        {"CURSOR UP", swipeFrom(0, -17)},
        {"CURSOR DOWN", swipeFrom(0, 17)},
        {"CURSOR LEFT", swipeFrom(-17, 0)},
        {"CURSOR RIGHT", swipeFrom(17, 0)},
    };
    for (const auto& [swipeName, swipe] : kSwipes) {
        if (name == swipeName) return &swipe;
    }
    return nullptr;
}

const char* controlPromptWordForName(const std::string& name) {
    static constexpr std::pair<const char*, const char*> kWords[] = {
        {"CURSOR ENTER", "select"}, {"MENU", "menu"}, {"MENU HOME", "topmenu"}, {"MENU TOP", "contextmenu"}};
    for (const auto& [wordName, word] : kWords) {
        if (name == wordName) return word;
    }
    return nullptr;
}

const char* gestureStatusForName(const std::string& name) {
    if (name == ".GESTURE TOUCH DOWN SET") return "touchDown";
    if (name == ".GESTURE TOUCH MOVE SET") return "touchMove";
    if (name == ".GESTURE TOUCH UP SET") return "touchUp";
    return nullptr;
}

// The rewrite code goes by the start of the name, not by the kind of body: "CURSOR ENTER" shares
// ".CURSOR REWRITE" with the swipes although its body is a prompt word. rfind with position 0
// tests the beginning only.
std::optional<std::string> rewriteCodeName(const std::string& name) {
    if (name.rfind("CURSOR", 0) == 0 || name.rfind(".GESTURE TOUCH ", 0) == 0) return ".CURSOR REWRITE";
    if (name.rfind("MENU", 0) == 0) return ".MENU REWRITE";
    if (name == ".KEY STRING") return ".KEY STRING REWRITE";
    if (name == ".KEY STRING END") return ".KEY STRING END REWRITE";
    return std::nullopt;
}

void appendDMAPField(Bytes& body, const char* tag, const std::string& text) {
    // Copies exactly four characters, so a tag must have at least that many.
    body.insert(body.end(), tag, tag + 4);
    const auto length = static_cast<std::uint32_t>(text.size());
    // The length follows in four bytes, highest first. The field "cmcc" with text "0" is thus 63
    // 6D 63 63, 00 00 00 01, 30: nine bytes in all.
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(length >> shift));
    body.insert(body.end(), text.begin(), text.end());
}

// Status values and parameters come as text or as numbers.
std::optional<std::string> dacpText(const Value& value) {
    if (std::optional<std::string> text = value.asString()) return text;
    if (std::optional<std::int64_t> number = value.asInteger()) return std::to_string(*number);
    return std::nullopt;
}

std::uint32_t unsignedParameter(const MutableDictionary& entry, const char* key) {
    return static_cast<std::uint32_t>(integerValueOfObject(entry.objectForKey(key)));
}

}  // namespace

Bytes CommandController::dacpGestureBodyWithStatus(const std::string& status, std::uint32_t time, std::uint32_t x, std::uint32_t y) {
    Bytes body;
    appendDMAPField(body, "cmcc", "0");
    // For the first step of a swipe the text is "touchDown&time=0&point=64,56".
    appendDMAPField(body, "cmbe", stringWithFormat("%@&time=%u&point=%u,%u", status, time, x, y));
    return body;
}

Bytes CommandController::dacpControlPromptBodyWithStatus(const std::string& word) {
    Bytes body;
    appendDMAPField(body, "cmcc", "0");
    appendDMAPField(body, "cmbe", word);
    return body;
}

Bytes CommandController::dacpKeyboardPromptBodyWithKeyboardState(const std::string& state, const std::string& text, const std::string& sessionID) {
    Bytes body;
    // Unlike the other two bodies, which send "0" here, the keyboard reply names the device's
    // keyboard session, and the typed text gets a third field of its own.
    appendDMAPField(body, "cmcc", sessionID);
    appendDMAPField(body, "cmbe", state);
    appendDMAPField(body, "cmte", text);
    return body;
}

void CommandController::dacpRewriteCommandWithOutputDict(MutableDictionary& head, const std::shared_ptr<TovrinCodeSet>& codeSet) {
    // The head is written again after a reset connection; its rewrites are queued once.
    if (head.objectForKey("dacpRewritten")) return;
    const Value prompt = DeviceStatus::shared().statusObjectForDeviceWithUUID(deviceUUID_, "keyboardControlPromptID");
    // Without a prompt id no request can be numbered. The head is deferred before it is marked, so
    // the rewrite can still happen when it comes round again.
    if (prompt.isNil() || prompt.isNull()) {
        deferCommand(head);
        return;
    }
    const std::int64_t promptID = integerValueOfObject(prompt);
    const std::string name = head.stringForKey("name").value_or("");
    const std::optional<std::string> codeName = rewriteCodeName(name);
    const Value code = codeName && codeSet ? codeSet->codeWithName(*codeName) : Value();
    if (!codeName || code.isNil()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: dacp: no rewrite code for %@", description(), name);
        DebugBreak::debugBreak();
        return;
    }
    head.setObject(true, "dacpRewritten");
    // Counts up with each insertion. Using the same position for all four swipe steps would queue
    // them in reverse, with the touch ending before it began.
    std::size_t position = 1;
    auto insertRewrite = [&](std::int64_t param, Bytes body, const std::function<void(MutableDictionary&)>& adjust = nullptr) {
        MutableDictionary rewrite = head.mutableCopy();
        // The copy was taken after the head was marked and would otherwise carry the mark along.
        rewrite.removeObjectForKey("dacpRewritten");
        rewrite.setObject(*codeName, "name");
        rewrite.setObject(code, "command");
        // Each request gets a number of its own instead of sharing the head's.
        rewrite.setObject(static_cast<std::int64_t>(++commandID_), "index");
        rewrite.setObject(std::to_string(param), "param");
        rewrite.setObject(Value(std::move(body)), "body");
        if (adjust) adjust(rewrite);
        insertEntry(rewrite, position++);
    };

    if (const Swipe* swipe = swipeForName(name)) {
        for (std::uint32_t step = 0; step < swipe->size(); ++step) {
            const SwipeStep& at = (*swipe)[step];
            // The step number serves twice, as the offset to the prompt id and as the time in the
            // body. With prompt id 7 the four requests carry the parameters 7, 8, 9 and 10 and the
            // times 0, 1, 2 and 3.
            insertRewrite(promptID + step, dacpGestureBodyWithStatus(at.status, step, at.x, at.y));
        }
    } else if (const char* word = controlPromptWordForName(name)) {
        insertRewrite(promptID, dacpControlPromptBodyWithStatus(word));
    } else if (name == ".KEY STRING" || name == ".KEY STRING END") {
        if (!keyboardControlPromptID_) return;
        const std::string session =
            dacpText(DeviceStatus::shared().statusObjectForDeviceWithUUID(deviceUUID_, "keyboardSessionID")).value_or("");
        if (session.empty()) {
            deferCommand(head);
            return;
        }
        const std::string text = dacpText(head.objectForKey("param")).value_or("");
        insertRewrite(*keyboardControlPromptID_,
                      dacpKeyboardPromptBodyWithKeyboardState(name == ".KEY STRING" ? "PromptUpdate" : "PromptDone", text, session));
        // Keyboard replies are numbered by the controller's own counter, not by promptID. Moving
        // it on gives the next text a new number: after one sent with 3 comes 4.
        keyboardControlPromptID_ = *keyboardControlPromptID_ + 1;
    } else if (const char* status = gestureStatusForName(name)) {
        const std::uint32_t time = unsignedParameter(head, "param");
        const std::uint32_t x = unsignedParameter(head, "param2");
        const std::uint32_t y = unsignedParameter(head, "param3");
        // A single touch brings its own time, which is added to the prompt id: time 5 with prompt
        // id 7 gives parameter 12. The coordinates are already in the body, so the copy drops
        // param2 and param3.
        insertRewrite(time + promptID, dacpGestureBodyWithStatus(status, time, x, y), [](MutableDictionary& rewrite) {
            rewrite.removeObjectForKey("param2");
            rewrite.removeObjectForKey("param3");
        });
    }
}

void CommandController::dacpEscapeServiceName(MutableDictionary& entry) const {
    if (entry.objectForKey("dacpEscaped")) return;  // the head may be built again
    // The escaped values replace the originals, so a second pass would escape the percent signs
    // again and turn "%20" into "%2520".
    entry.setObject(true, "dacpEscaped");
    if (std::optional<std::string> name = dacpText(entry.objectForKey("param2"))) {
        const std::string escaped = percentEscapedDAAPServiceName(*name);
        entry.setObject(escaped, "param2");
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "DACP service name \"%@\" escaped \"%@\"", *name, escaped);
    }
    // param2 is left out because it was handled above with the escaping for service names. Numbers
    // are stored back as text; absent parameters stay absent.
    for (const char* key : {"param", "param3", "param4", "param5"}) {
        if (std::optional<std::string> value = dacpText(entry.objectForKey(key))) entry.setObject(percentEscaped(*value), key);
    }
}
