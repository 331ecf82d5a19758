#include "webservice/TovrinWebServiceCommandHandlers.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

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
Dictionary frozen(const MutableDictionary& dictionary) { return *Value(dictionary).freeze().asDictionary(); }

// "on" / "off" (any case) as 1 / 0.
std::optional<std::int64_t> toggleState(const std::optional<std::string>& lower) {
    if (lower == "on") return 1;
    if (lower == "off") return 0;
    return std::nullopt;
}

// The answer names only the session. Its body around the session is written once by the JSON
// writer (from the envelope with a stand-in session) and a session the writer would not escape
// goes between the two parts as it is: no envelope, no writer, per press or per new session.
struct SessionBodyFrame {
    std::string before;  // {"data":{"session":"
    std::string after;   // "},"code":200,"status":"success"}
};

Dictionary sessionEnvelope(const std::string& session) {
    return TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value(Dictionary::make({{"session", session}})), 200, std::nullopt);
}

const std::optional<SessionBodyFrame>& sessionBodyFrame() {
    static const std::optional<SessionBodyFrame> frame = []() -> std::optional<SessionBodyFrame> {
        static constexpr std::string_view kStandIn = "00000000-0000-0000-0000-000000000000";
        std::optional<Bytes> body;
        try {
            body = JSONSerialization::dataWithJSONObject(Value(sessionEnvelope(std::string(kStandIn))), 0, nullptr);
        } catch (const std::exception&) {
        }
        if (!body) return std::nullopt;
        const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
        const std::size_t at = text.find(kStandIn);
        if (at == std::string_view::npos || text.find(kStandIn, at + 1) != std::string_view::npos) return std::nullopt;
        return SessionBodyFrame{std::string(text.substr(0, at)), std::string(text.substr(at + kStandIn.size()))};
    }();
    return frame;
}

// Letters, digits and '-' (what session ids are made of): the writer puts them out as they are.
bool isPlainSessionText(std::string_view session) {
    return std::all_of(session.begin(), session.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    });
}

TovrinWebServiceHandler::ResponsePointer sessionResponse(const std::string& session) {
    const std::optional<SessionBodyFrame>& frame = sessionBodyFrame();
    if (!frame || !isPlainSessionText(session)) return TovrinWebServiceResponse::responseWithJSONDictionary(sessionEnvelope(session));
    Bytes body;
    body.reserve(frame->before.size() + session.size() + frame->after.size());
    for (const std::string* part : {&frame->before, &session, &frame->after}) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(part->data());
        body.insert(body.end(), bytes, bytes + part->size());
    }
    return TovrinWebServiceResponse::responseWithData(std::move(body), 200);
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
// The message is made into a text only for a refusal.
TovrinWebServiceHandler::ResponsePointer refusalOfBody(TovrinWebServiceRequest& request, const char* message) {
    if (request.jsonDictionary()) return nullptr;
    const std::shared_ptr<const Bytes> body = request.bodyData();
    if (!body || body->empty()) return nullptr;
    return badParamsResponse(message, "The request body is not a JSON object");
}

// A command that did not go out is named in "detail": "missing device D-1".
TovrinWebServiceHandler::ResponsePointer sendCommands(const Array& commands, const std::string* session, double delay) {
    TovrinWebServiceCommandManager& manager = TovrinWebServiceCommandManager::shared();
    std::string problem;
    const auto invalidCommands = [&problem] {
        return problem.empty() ? TovrinWebServiceResponse::badParamsResponseWithMessage("Invalid command(s)")
                               : badParamsResponse("Invalid command(s)", problem);
    };
    if (session) {
        if (!manager.executeCommands(Value(commands), *session, delay, &problem))
            return problem.empty() ? TovrinWebServiceResponse::badParamsResponseWithMessage("Invalid session") : invalidCommands();
        return sessionResponse(*session);
    }
    const std::optional<std::string> created = manager.createNewSessionForCommands(Value(commands), delay, &problem);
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

namespace {

// A repeated press's body shares the document read before (TovrinWebServiceRequest::jsonDictionary),
// so its command list is the very same immutable node: the actions made of it then are its
// actions. The last lists this thread read (as many as the documents kept), and what each made.
struct RecentCommandLists {
    static constexpr std::size_t kLists = 8;
    struct Made {
        Array entries, actions;
    };
    boost::container::small_vector<Made, kLists> made;
    std::size_t next = 0;

    const Array* find(const Array& entries) const {
        for (const Made& list : made)
            if (list.entries.isIdenticalTo(entries)) return &list.actions;
        return nullptr;
    }
    void keep(const Array& entries, const Array& actions) {
        if (made.size() < kLists) {
            made.push_back({entries, actions});
            return;
        }
        made[next] = {entries, actions};
        next = (next + 1) % kLists;
    }
};

RecentCommandLists& recentCommandLists() {
    thread_local RecentCommandLists recent;
    return recent;
}

}  // namespace

std::optional<Array> TovrinWebServiceSendCommandsHandler::commandArrayFromRequest(const RequestPointer& request) {
    const std::optional<Dictionary> body = request ? request->jsonDictionary() : std::nullopt;
    const std::optional<Array> entries = body ? body->objectForKey("commands").asArray() : std::nullopt;
    if (!entries || entries->count() == 0) return std::nullopt;
    RecentCommandLists& recent = recentCommandLists();
    if (const Array* known = recent.find(*entries)) return *known;
    std::vector<Value> actions;
    actions.reserve(entries->count());
    for (const Value& entry : *entries) actions.push_back(Value(parsedCommandDictionaryFromDictionary(entry)));
    Array made = Array::make(std::move(actions));
    // Kept only once every entry was read (a refused list raises before this), and without a url
    // entry, whose check reads the home network of the moment.
    const bool readAlone = std::none_of(made.begin(), made.end(), [](const Value& action) { return action.objectForKey("url").isString(); });
    if (readAlone) recent.keep(*entries, made);
    return made;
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

namespace {

// What a command entry's parameters hold, read in one pass over their entries rather than a
// lookup by name for each key. Each points into the parameters, or at nil when absent.
struct CommandParams {
    static inline const Value nil{};
    const Value *command = &nil, *device = &nil, *condition = &nil, *powerDelay = &nil, *delayAll = &nil, *repeat = &nil, *strings = &nil;

    explicit CommandParams(const Dictionary& params) {
        static constexpr std::pair<std::string_view, const Value* CommandParams::*> kKeys[] = {
            {"command", &CommandParams::command},        {"device", &CommandParams::device},     {"condition", &CommandParams::condition},
            {"power_delay", &CommandParams::powerDelay}, {"delay_all", &CommandParams::delayAll}, {"repeat", &CommandParams::repeat},
            {"params", &CommandParams::strings},
        };
        for (const DictionaryEntry& entry : params) {
            for (const auto& [key, field] : kKeys) {
                if (entry.key == key) {
                    this->*field = &entry.value;
                    break;
                }
            }
        }
    }
};

}  // namespace

Dictionary TovrinWebServiceSendCommandsHandler::commandDictionaryFromDictionary(const Dictionary& params, const std::optional<Value>& delay) {
    const CommandParams fields(params);
    // The texts go into the action as they are (shared, not copied).
    if (!isNonEmptyText(*fields.command)) raiseBadParams("Missing command");
    if (!isNonEmptyText(*fields.device)) raiseBadParams("Missing device uuid");
    // Built in its final order with distinct keys, then made immutable once.
    std::vector<DictionaryEntry> action;
    action.reserve(4);
    action.push_back({"command", *fields.command});
    action.push_back({"deviceuuid", *fields.device});

    if (const Value& condition = *fields.condition; !condition.isNil()) {
        const std::optional<Dictionary> conditionFields = condition.asDictionary();
        if (!conditionFields) raiseBadParams("Invalid condition dictionary %@", condition);
        const std::optional<std::string> activity = nonEmptyText(conditionFields->objectForKey("activity_uuid"));
        if (!activity) raiseBadParams("Missing conditional activity uuid");
        const std::optional<std::string> lower = lowercased(conditionFields->objectForKey("toggle_state"));
        const std::optional<std::int64_t> state = toggleState(lower);
        if (!state) raiseBadParams("Invalid conditional toggle state %@. Must be %@ or %@", textOrNull(lower), "on", "off");
        action.push_back({"condition", Value(Dictionary::make({{"activityuuid", *activity}, {"state", *state}}))});
    }
    if (const Value& powerDelay = *fields.powerDelay; !powerDelay.isNil()) {
        const std::optional<Value> number = nonNegativeNumberFromText(powerDelay);
        if (!number) raiseBadParams("Invalid power delay %@", textOrNull(powerDelay));
        action.push_back({"powerdelay", *number});
    }
    if (const Value& delayAll = *fields.delayAll; !delayAll.isNil()) {
        const std::optional<std::string> lower = lowercased(delayAll);
        if (lower != "yes" && lower != "no") raiseBadParams("Invalid delay all value %@. Must be %@ or %@", textOrNull(lower), "yes", "no");
        action.push_back({"gdelay", Value(std::int64_t(lower == "yes" ? 1 : 0))});
    }
    if (const Value& repeat = *fields.repeat; !repeat.isNil()) {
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
        action.push_back({"repeat", *mode});
    }
    if (const Value& strings = *fields.strings; !strings.isNil()) {
        const std::optional<Array> list = strings.asArray();
        const std::size_t count = list ? list->count() : 0;
        if (count < 1 || count > 3) raiseBadParams("Invalid params array. Up to three string parameters may be specified");
        static constexpr const char* kKeys[] = {"param1", "param2", "param3"};
        for (std::size_t i = 0; i < count; ++i) {
            const Value element = list->objectAtIndex(i);
            if (!element.asString()) raiseBadParams("Invalid param string %@", element);
            action.push_back({kKeys[i], element});
        }
    }
    if (delay) action.push_back({"delay", *delay});
    return Dictionary::make(std::move(action));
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
    // The session's text is read where the body holds it.
    const Value session = body ? body->objectForKey("session") : Value();
    if (refusal) return TovrinWebServiceResponse::badParamsResponseWithMessage(refusal);
    return sendCommands(*commands, session.stringPointer(), delay);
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
