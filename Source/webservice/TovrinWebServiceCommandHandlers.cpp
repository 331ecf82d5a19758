#include "webservice/TovrinWebServiceCommandHandlers.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "activities/ActivityController.h"
#include "foundation/StringValidation.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "platform/JSONSerialization.h"
#include "webservice/TovrinWebServiceCommandManager.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

template <class... Args>
[[noreturn]] void raiseBadParams(std::string_view format, const Args&... args) {
    throw TovrinWebServiceException::exceptionWithStatusCode(400, "BadParams", format, args...);
}

// What a message shows for a value that should have been a text: the text, or "(null)".
Value textOrNull(const Value& value) { return value.asString() ? value : Value(); }
Value textOrNull(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

std::optional<std::string> lowercased(const Value& value) {
    const std::optional<std::string> text = value.asString();
    return text ? std::optional<std::string>(lowercaseString(*text)) : std::nullopt;
}

bool isNonEmptyText(const Value& value) {
    const std::string* text = value.stringPointer();
    return text && !text->empty();
}

std::optional<std::string> nonEmptyText(const Value& value) {
    std::optional<std::string> text = value.asString();
    return text && !text->empty() ? text : std::nullopt;
}

// Numbers travel as texts; a JSON number where a text belongs counts as no number.
std::optional<Value> numberFromText(const Value& value) {
    const std::optional<std::string> text = value.asString();
    return text ? numberFromDecimalString(*text) : std::nullopt;
}

std::optional<Value> nonNegativeNumberFromText(const Value& value) {
    std::optional<Value> number = numberFromText(value);
    return number && number->asDouble().value_or(-1) >= 0 ? number : std::nullopt;
}

// A container this handler made and still holds alone, made immutable in place rather than copied.
Array frozen(const MutableArray& array) { return *Value(array).freeze().asArray(); }
Dictionary frozen(const MutableDictionary& dictionary) { return *Value(dictionary).freeze().asDictionary(); }

// "on" / "off" (any case) as 1 / 0.
std::optional<std::int64_t> toggleState(const std::optional<std::string>& lower) {
    if (lower == "on") return 1;
    if (lower == "off") return 0;
    return std::nullopt;
}

// A handset names its session in every press, and the answer is the same each time: its body is
// made once per session (the sessions answered last are kept), not written out again after each
// press's command has gone.
TovrinWebServiceHandler::ResponsePointer sessionResponse(const std::string& session) {
    struct SessionBodies {
        std::mutex mutex;
        std::deque<std::pair<std::string, Bytes>> recent;  // the latest first
    };
    static constexpr std::size_t kKeptSessionBodies = 16;
    static SessionBodies* const bodies = new SessionBodies();
    {
        std::lock_guard lock(bodies->mutex);
        for (auto entry = bodies->recent.begin(); entry != bodies->recent.end(); ++entry) {
            if (entry->first != session) continue;
            std::rotate(bodies->recent.begin(), entry, std::next(entry));
            return TovrinWebServiceResponse::responseWithData(bodies->recent.front().second, 200);
        }
    }
    const Dictionary envelope =
        TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value(Dictionary::make({{"session", session}})), 200, std::nullopt);
    std::optional<Bytes> body;
    try {
        body = JSONSerialization::dataWithJSONObject(Value(envelope), 0, nullptr);
    } catch (const std::exception&) {
    }
    if (!body) return TovrinWebServiceResponse::responseWithJSONDictionary(envelope, 200);  // it says why
    {
        std::lock_guard lock(bodies->mutex);
        bodies->recent.emplace_front(session, *body);
        if (bodies->recent.size() > kKeptSessionBodies) bodies->recent.pop_back();
    }
    return TovrinWebServiceResponse::responseWithData(std::move(*body), 200);
}

// Handsets show or match "message": it stays the documented text, and what went wrong in
// particular goes into "detail".
TovrinWebServiceHandler::ResponsePointer badParamsResponse(const std::string& message, const std::string& detail) {
    MutableDictionary envelope = TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value("BadParams"), 400, message).mutableCopy();
    envelope.setObject(detail, "detail");
    return TovrinWebServiceResponse::responseWithJSONDictionary(envelope, 400);
}

// A body that is there but is no JSON object is refused as such, not read as an empty request:
// with the message of what the request lacks.
TovrinWebServiceHandler::ResponsePointer refusalOfBody(TovrinWebServiceRequest& request, const std::string& message) {
    if (request.jsonDictionary()) return nullptr;
    const std::shared_ptr<const Bytes> body = request.bodyData();
    if (!body || body->empty()) return nullptr;
    return badParamsResponse(message, "The request body is not a JSON object");
}

// The body almost every press has:
//   {"session": "S", "commands": [{"type": "command", "params": {"command": "C", "device": "D"}}]}
// keys in any order, "session" optional, the type in any case. It is read in one pass into the
// texts its action needs, without a tree of the body. Anything else (another key or type, a
// repeated key, a delay, a session that is no text, no JSON) is left to the full reading, which
// judges and answers it. Command and device are views into the body (or into the reader, for a
// text that came with escapes), valid while the body and the reader live: a repeated press copies
// neither.
struct PlainPress {
    std::optional<std::string> session;
    std::string_view command;
    std::string_view device;
};

class PlainPressReader {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    PlainPress& press() { return press_; }
    // The body about to be read.
    void setInput(std::string_view input) { input_ = input; }

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_object_begin(boost::json::error_code& ec) {
        if (place_ == Place::Outside) place_ = Place::Body;
        else if (place_ == Place::Commands) place_ = Place::Entry;
        else if (place_ == Place::Entry && key_ == kParams) place_ = Place::Params;
        else return other(ec);
        return true;
    }
    bool on_object_end(std::size_t, boost::json::error_code& ec) {
        switch (place_) {
            case Place::Params:
                if (!has(kCommand | kDevice)) return other(ec);
                place_ = Place::Entry;
                return true;
            case Place::Entry:
                if (!has(kType | kParams)) return other(ec);
                place_ = Place::Commands;
                return true;
            case Place::Body:
                if (!has(kCommands)) return other(ec);
                place_ = Place::Outside;
                return true;
            default: return other(ec);
        }
    }
    bool on_array_begin(boost::json::error_code& ec) {
        if (place_ != Place::Body || key_ != kCommands) return other(ec);
        place_ = Place::Commands;
        return true;
    }
    bool on_array_end(std::size_t count, boost::json::error_code& ec) {
        if (count != 1) return other(ec);
        place_ = Place::Body;
        return true;
    }

    bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_key(boost::json::string_view part, std::size_t, boost::json::error_code& ec) {
        const std::string_view key = whole(part);
        key_ = 0;
        if (place_ == Place::Body) key_ = key == "session" ? kSession : key == "commands" ? kCommands : 0;
        else if (place_ == Place::Entry) key_ = key == "type" ? kType : key == "params" ? kParams : 0;
        else if (place_ == Place::Params) key_ = key == "command" ? kCommand : key == "device" ? kDevice : 0;
        text_.clear();
        if (key_ == 0 || has(key_)) return other(ec);
        seen_ |= key_;
        return true;
    }

    bool on_string_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_string(boost::json::string_view part, std::size_t, boost::json::error_code& ec) {
        const bool plain = place_ != Place::Commands && takeText(whole(part));
        text_.clear();
        return plain || other(ec);
    }

    bool on_number_part(boost::json::string_view, boost::json::error_code& ec) { return other(ec); }
    bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code& ec) { return other(ec); }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code& ec) { return other(ec); }
    bool on_double(double, boost::json::string_view, boost::json::error_code& ec) { return other(ec); }
    bool on_bool(bool, boost::json::error_code& ec) { return other(ec); }
    bool on_null(boost::json::error_code& ec) { return other(ec); }
    bool on_comment_part(boost::json::string_view, boost::json::error_code& ec) { return other(ec); }
    bool on_comment(boost::json::string_view, boost::json::error_code& ec) { return other(ec); }

private:
    enum class Place { Outside, Body, Commands, Entry, Params };
    // The keys, as bits of seen_.
    static constexpr unsigned kSession = 1, kCommands = 2, kType = 4, kParams = 8, kCommand = 16, kDevice = 32;

    // The value of the key read last, when a plain press has that key with a text.
    bool takeText(std::string_view text) {
        switch (key_) {
            case kSession: press_.session.emplace(text); return true;
            case kType: return boost::beast::iequals(text, "command");
            case kCommand: press_.command = kept(text, command_); return !text.empty();
            case kDevice: press_.device = kept(text, device_); return !text.empty();
            default: return false;
        }
    }
    // A text with escapes comes from the parser's own buffers (or text_), which later texts reuse:
    // it is kept apart. Any other lies in the body.
    std::string_view kept(std::string_view text, std::string& owned) {
        const auto at = reinterpret_cast<std::uintptr_t>(text.data());
        const auto begin = reinterpret_cast<std::uintptr_t>(input_.data());
        if (at >= begin && at - begin <= input_.size() && text.size() <= input_.size() - (at - begin)) return text;
        owned = text;
        return owned;
    }
    bool has(unsigned keys) const { return (seen_ & keys) == keys; }
    // Not a plain press: the parse stops here and the full reading takes the body.
    static bool other(boost::json::error_code& ec) {
        ec = boost::json::error::syntax;
        return false;
    }
    // A string or key whole: what arrived in parts (around escapes) before, and its last part.
    std::string_view whole(boost::json::string_view part) {
        if (text_.empty()) return std::string_view(part.data(), part.size());
        text_.append(part.data(), part.size());
        return text_;
    }

    Place place_ = Place::Outside;
    unsigned key_ = 0;   // the key the next value belongs to
    unsigned seen_ = 0;  // every key read so far (each may come once)
    std::string_view input_;
    std::string text_;
    std::string command_;  // command and device when they came with escapes
    std::string device_;
    PlainPress press_;
};

using PlainPressParser = boost::json::basic_parser<PlainPressReader>;

// The press read by `parser` (whose views it holds), or nothing.
const PlainPress* plainPress(PlainPressParser& parser, std::span<const std::uint8_t> body) {
    if (body.empty()) return nullptr;
    const std::string_view input(reinterpret_cast<const char*>(body.data()), body.size());
    parser.handler().setInput(input);
    boost::json::error_code error;
    const std::size_t used = parser.write_some(false, input.data(), input.size(), error);
    if (error || used != body.size()) return nullptr;
    return &parser.handler().press();
}

// The actions of a plain press: what the full reading makes of it (see
// commandDictionaryFromDictionary). A handset presses the same button again and again, so the last
// one made on this thread is handed out again (it is immutable) while command and device match.
Array plainPressCommands(std::string_view command, std::string_view device) {
    struct Last {
        std::string command;
        std::string device;
        std::optional<Array> commands;
    };
    thread_local Last last;
    if (last.commands && last.command == command && last.device == device) return *last.commands;
    std::vector<DictionaryEntry> action;
    action.reserve(2);
    action.push_back({"command", Value(command)});
    action.push_back({"deviceuuid", Value(device)});
    std::vector<Value> commands;
    commands.emplace_back(Dictionary::make(std::move(action)));
    const Array made = Array::make(std::move(commands));
    last.commands.reset();  // kept only once both texts match it
    last.command = command;
    last.device = device;
    last.commands = made;
    return made;
}

// A handset presses the same button again and again, each time with the same body: the last plain
// press read on this thread is kept with the bytes it was read from, and a body of the same bytes
// is not read again. Presses come in two shapes, the one that opens a session and those on one, often
// in turn: the last of each shape is kept. A new record replaces the kept one (never changed in place),
// so a caller holding one keeps what it read.
struct KeptPlainPress {
    Bytes body;
    std::optional<std::string> session;
    Array commands;
    bool repeating = false;  // whether an action of commands has "repeat"
};

std::shared_ptr<const KeptPlainPress> keptPlainPress(std::span<const std::uint8_t> body) {
    // A body longer than this is no handset's press; it is read each time, not kept.
    static constexpr std::size_t kKeptBodyLength = 512;
    thread_local std::shared_ptr<const KeptPlainPress> lastOpening, lastOnSession;
    for (const std::shared_ptr<const KeptPlainPress>* last : {&lastOnSession, &lastOpening})
        if (*last && std::equal(body.begin(), body.end(), (*last)->body.begin(), (*last)->body.end())) return *last;
    PlainPressParser parser{boost::json::parse_options()};
    const PlainPress* press = plainPress(parser, body);
    if (!press) return nullptr;
    const Array commands = plainPressCommands(press->command, press->device);
    auto read = std::make_shared<const KeptPlainPress>(KeptPlainPress{
        Bytes(body.begin(), body.end()), press->session, commands,
        TovrinWebServiceCommandManager::commandArrayContainsRepeatingCommand(Value(commands))});
    (read->session ? lastOnSession : lastOpening) = body.size() <= kKeptBodyLength ? read : nullptr;
    return read;
}

// A command that did not go out is named in "detail": "missing device D-1".
// `repeating` is commandArrayContainsRepeatingCommand(commands).
TovrinWebServiceHandler::ResponsePointer sendCommands(const Array& commands, bool repeating, const std::optional<std::string>& session,
                                                      double delay) {
    TovrinWebServiceCommandManager& manager = TovrinWebServiceCommandManager::shared();
    std::string problem;
    const auto invalidCommands = [&problem] {
        return problem.empty() ? TovrinWebServiceResponse::badParamsResponseWithMessage("Invalid command(s)")
                               : badParamsResponse("Invalid command(s)", problem);
    };
    if (session) {
        if (!manager.executeCommands(Value(commands), repeating, *session, delay, &problem))
            return problem.empty() ? TovrinWebServiceResponse::badParamsResponseWithMessage("Invalid session") : invalidCommands();
        return sessionResponse(*session);
    }
    const std::optional<std::string> created = manager.createNewSessionForCommands(Value(commands), repeating, delay, &problem);
    if (!created) return invalidCommands();
    return sessionResponse(*created);
}

// Refresh and stop differ only in the manager operation.
TovrinWebServiceHandler::ResponsePointer handleSessionRequest(TovrinWebServiceRequest& request,
                                                              bool (TovrinWebServiceCommandManager::*operation)(const std::string&)) {
    if (auto refused = refusalOfBody(request, "Missing session")) return refused;
    const std::optional<Dictionary> body = request.jsonDictionary();
    const std::optional<std::string> session = body ? body->stringForKey("session") : std::nullopt;
    if (!session) return TovrinWebServiceResponse::badParamsResponseWithMessage("Missing session");
    if (!(TovrinWebServiceCommandManager::shared().*operation)(*session))
        return TovrinWebServiceResponse::badParamsResponseWithMessage("Invalid session");
    return sessionResponse(*session);
}

}  // namespace

// --- Send ---

std::optional<Array> TovrinWebServiceSendCommandsHandler::commandArrayFromRequest(const RequestPointer& request) {
    const std::optional<Dictionary> body = request ? request->jsonDictionary() : std::nullopt;
    const std::optional<Array> entries = body ? body->objectForKey("commands").asArray() : std::nullopt;
    if (!entries || entries->count() == 0) return std::nullopt;
    MutableArray actions = MutableArray::make();
    for (const Value& entry : *entries) actions.addObject(Value(parsedCommandDictionaryFromDictionary(entry)));
    return frozen(actions);
}

Dictionary TovrinWebServiceSendCommandsHandler::parsedCommandDictionaryFromDictionary(const Value& entry) {
    const std::optional<Dictionary> fields = entry.asDictionary();
    if (!fields) raiseBadParams("Invalid command entry. Each command must be an object");
    const std::optional<std::string> type = lowercased(fields->objectForKey("type"));
    if (type != "activity" && type != "command" && type != "url") raiseBadParams("Invalid command type %@", textOrNull(type));
    const std::optional<Dictionary> params = fields->objectForKey("params").asDictionary();
    if (!params) raiseBadParams("Missing command parameter dictionary");
    std::optional<Value> delay;
    if (const Value given = fields->objectForKey("delay"); !given.isNil()) {
        delay = nonNegativeNumberFromText(given);
        if (!delay) raiseBadParams("Invalid delay %@", textOrNull(given));
    }
    if (type == "command") return commandDictionaryFromDictionary(*params, delay);
    if (type == "activity") return activityDictionaryFromDictionary(*params, delay);
    return urlDictionaryFromDictionary(*params, delay);
}

Dictionary TovrinWebServiceSendCommandsHandler::commandDictionaryFromDictionary(const Dictionary& params, const std::optional<Value>& delay) {
    // The texts go into the action as they are (shared, not copied).
    const Value command = params.objectForKey("command");
    if (!isNonEmptyText(command)) raiseBadParams("Missing command");
    const Value device = params.objectForKey("device");
    if (!isNonEmptyText(device)) raiseBadParams("Missing device uuid");
    MutableDictionary action = MutableDictionary::make({{"command", command}, {"deviceuuid", device}});

    if (const Value condition = params.objectForKey("condition"); !condition.isNil()) {
        const std::optional<Dictionary> fields = condition.asDictionary();
        if (!fields) raiseBadParams("Invalid condition dictionary %@", condition);
        const std::optional<std::string> activity = nonEmptyText(fields->objectForKey("activity_uuid"));
        if (!activity) raiseBadParams("Missing conditional activity uuid");
        const std::optional<std::string> lower = lowercased(fields->objectForKey("toggle_state"));
        const std::optional<std::int64_t> state = toggleState(lower);
        if (!state) raiseBadParams("Invalid conditional toggle state %@. Must be %@ or %@", textOrNull(lower), "on", "off");
        action.setObject(Value(Dictionary::make({{"activityuuid", *activity}, {"state", *state}})), "condition");
    }
    if (const Value powerDelay = params.objectForKey("power_delay"); !powerDelay.isNil()) {
        const std::optional<Value> number = nonNegativeNumberFromText(powerDelay);
        if (!number) raiseBadParams("Invalid power delay %@", textOrNull(powerDelay));
        action.setObject(*number, "powerdelay");
    }
    if (const Value delayAll = params.objectForKey("delay_all"); !delayAll.isNil()) {
        const std::optional<std::string> lower = lowercased(delayAll);
        if (lower != "yes" && lower != "no") raiseBadParams("Invalid delay all value %@. Must be %@ or %@", textOrNull(lower), "yes", "no");
        action.setObject(Value(std::int64_t(lower == "yes" ? 1 : 0)), "gdelay");
    }
    if (const Value repeat = params.objectForKey("repeat"); !repeat.isNil()) {
        const std::optional<std::string> lower = lowercased(repeat);
        std::optional<Value> mode;
        if (lower == "none") mode = Value(std::int64_t(0));
        else if (lower == "constant") mode = Value(std::int64_t(-1));
        else if (lower == "progressive") mode = Value(std::int64_t(-2));
        else mode = numberFromText(repeat);
        if (!mode)
            raiseBadParams("Invalid repeat value specified %@. Must be a positive number of milliseconds, or one of \"none\", \"constant\", "
                           "\"progressive\"",
                           textOrNull(repeat));
        action.setObject(*mode, "repeat");
    }
    if (const Value strings = params.objectForKey("params"); !strings.isNil()) {
        const std::optional<Array> list = strings.asArray();
        const std::size_t count = list ? list->count() : 0;
        if (count < 1 || count > 3) raiseBadParams("Invalid params array. Up to three string parameters may be specified");
        static constexpr const char* kKeys[] = {"param1", "param2", "param3"};
        for (std::size_t i = 0; i < count; ++i) {
            const Value element = list->objectAtIndex(i);
            if (!element.asString()) raiseBadParams("Invalid param string %@", element);
            action.setObject(element, kKeys[i]);
        }
    }
    if (delay) action.setObject(*delay, "delay");
    return frozen(action);
}

Dictionary TovrinWebServiceSendCommandsHandler::activityDictionaryFromDictionary(const Dictionary& params, const std::optional<Value>& delay) {
    const Value uuid = params.objectForKey("activity_uuid");
    const std::optional<std::string> activity = nonEmptyText(uuid);
    if (!activity) raiseBadParams("Invalid activity uuid %@", textOrNull(uuid));
    MutableDictionary action = MutableDictionary::make({{"runuuid", *activity}});
    if (const Value toggle = params.objectForKey("toggle_state"); !toggle.isNil()) {
        const std::optional<std::string> lower = lowercased(toggle);
        const std::optional<std::int64_t> mode = toggleState(lower);
        if (!mode) raiseBadParams("Invalid toggle state %@. Must be %@ or %@", textOrNull(lower), "on", "off");
        action.setObject(Value(*mode), "runmode");
    }
    // Unchanged: the action walk hands it to the trigger controller, which counts seconds.
    if (delay) action.setObject(*delay, "rundelay");
    return frozen(action);
}

Dictionary TovrinWebServiceSendCommandsHandler::urlDictionaryFromDictionary(const Dictionary& params, const std::optional<Value>& delay) {
    const std::optional<std::string> url = nonEmptyText(params.objectForKey("url"));
    if (!url) raiseBadParams("Missing url");
    if (const std::optional<std::string> opens = lowercased(params.objectForKey("opens")); opens && *opens != "silently")
        raiseBadParams("Invalid open style specified. Only \"silently\" is supported");
    // The action walk refuses other addresses too; saying so here tells the handset why nothing
    // happened, and no session is made for a fetch that would never run.
    if (!ActivityController::isHomeNetworkURL(*url))
        raiseBadParams("Invalid url. Only http and https addresses on the home network are supported");
    MutableDictionary action = MutableDictionary::make({{"url", *url}, {"opens", std::int64_t(0)}});
    if (delay) action.setObject(*delay, "delay");
    return frozen(action);
}

TovrinWebServiceHandler::ResponsePointer TovrinWebServiceSendCommandsHandler::handle() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%@: received sendcommands request", "handle");
    if (auto refused = TovrinWebServiceHandler::handle()) return refused;
    if (const std::shared_ptr<const KeptPlainPress> press = keptPlainPress(request()->bodyView()))
        return sendCommands(press->commands, press->repeating, press->session, 0);
    if (auto refused = refusalOfBody(*request(), "Missing command array")) return refused;

    const std::optional<Array> commands = commandArrayFromRequest(request());
    std::optional<std::string> refusal;
    if (!commands) refusal = "Missing command array";
    else if (commands->count() > 1) refusal = "Command arrays are limited to a single command currently";

    // A bad delay wins over a refusal of the command array.
    const std::optional<Dictionary> body = request()->jsonDictionary();
    double delay = 0;
    if (const Value given = body ? body->objectForKey("delay") : Value(); !given.isNil()) {
        const std::optional<Value> number = nonNegativeNumberFromText(given);
        if (!number) raiseBadParams("Invalid delay %@", textOrNull(given));
        delay = number->asDouble().value_or(0);
    }
    const std::optional<std::string> session = body ? body->stringForKey("session") : std::nullopt;
    if (refusal) return TovrinWebServiceResponse::badParamsResponseWithMessage(refusal);
    return sendCommands(*commands, TovrinWebServiceCommandManager::commandArrayContainsRepeatingCommand(Value(*commands)), session, delay);
}

// --- Refresh and stop ---

TovrinWebServiceHandler::ResponsePointer TovrinWebServiceRefreshCommandsHandler::handle() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%@: received refreshcommands request", "handle");
    if (auto refused = TovrinWebServiceHandler::handle()) return refused;
    return handleSessionRequest(*request(), &TovrinWebServiceCommandManager::refreshCommandSession);
}

TovrinWebServiceHandler::ResponsePointer TovrinWebServiceStopCommandsHandler::handle() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%@: received stopcommands request", "handle");
    if (auto refused = TovrinWebServiceHandler::handle()) return refused;
    return handleSessionRequest(*request(), &TovrinWebServiceCommandManager::endCommandSession);
}
