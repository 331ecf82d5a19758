// The command endpoints: request checks and their exact replies (through the API, on the test
// thread), the action records they build, and button presses end to end: curl on loopback, the
// hub's web service, a command session, and the bytes arriving at a line device on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

#include "CommandSessionFixture.h"
#include "activities/ActivityControllerManager.h"
#include "platform/JSONSerialization.h"
#include "platform/Timer.h"
#include "support/LocalServers.h"
#include "webservice/TovrinWebServiceCommandHandlers.h"
#include "webservice/TovrinWebServiceCommandManager.h"
#include "webservice/TovrinWebServiceHandler.h"

namespace {

constexpr const char* kSend = "/api/v1/sendcommands";
constexpr const char* kRefresh = "/api/v1/refreshcommands";
constexpr const char* kStop = "/api/v1/stopcommands";

Value json(const std::string& text) { return JSONSerialization::JSONObjectWithData(Bytes(text.begin(), text.end())); }

std::string command(const std::string& params) { return R"({"type": "command", "params": )" + params + "}"; }
std::string commands(const std::string& entries) { return R"({"commands": [)" + entries + "]}"; }
const std::string kPowerOn = command(R"({"command": "POWER ON", "device": "D-BOX"})");
const std::string kCursorUpHeld = command(R"({"command": "CURSOR UP", "device": "D-BOX", "repeat": "constant"})");

bool isSessionIdentifier(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (dash ? c != '-' : !(std::isdigit(c) || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// An expected refusal whose "message" is the documented text and whose "detail" says what in
// particular: the two joined by a line break.
std::string withDetail(const std::string& message, const std::string& detail) { return message + "\n" + detail; }
std::string invalidCommands(const std::string& detail) { return withDetail("Invalid command(s)", detail); }
const std::string kNotJSONOnSend = withDetail("Missing command array", "The request body is not a JSON object");

class SendCommandsEndpointTest : public SendCommandsTest {
protected:
    // `expected` is the "message", or withDetail(message, detail); without a detail the reply has none.
    void expectFailure(const Reply& reply, const std::string& expected, bool cors, const std::string& what) {
        const std::size_t split = expected.find('\n');
        const std::string message = expected.substr(0, split);
        const Value detail = split == std::string::npos ? Value() : Value(expected.substr(split + 1));
        EXPECT_EQ(reply.status, 400) << what;
        EXPECT_EQ(reply.json.objectForKey("data"), Value("BadParams")) << what;
        EXPECT_EQ(reply.json.objectForKey("code"), Value(400)) << what;
        EXPECT_EQ(reply.json.objectForKey("status"), Value("fail")) << what;
        EXPECT_EQ(reply.json.objectForKey("message"), Value(message)) << what << "\n" << reply.body;
        EXPECT_EQ(reply.json.objectForKey("detail"), detail) << what << "\n" << reply.body;
        EXPECT_EQ(reply.cors, cors) << what;
    }
    void expectSuccess(const Reply& reply, const std::string& session) {
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json, json(R"({"data": {"session": ")" + session + R"("}, "code": 200, "status": "success"})").asDictionary().value())
            << reply.body;
        EXPECT_TRUE(reply.cors);
    }
    static std::optional<double> repeatTimeout(const std::string& session) {
        return TovrinWebServiceCommandManager::shared().commandRepeatTimeoutForSession(session);
    }
};

// Every failure of the send endpoint, with its exact reply: raised errors come back through the
// API's envelope without the CORS header, the handler's own replies with it. None of them makes
// or touches a session, and nothing reaches a device.
TEST_F(SendCommandsEndpointTest, EveryFailureHasItsReplyAndMakesNoSession) {
    const std::string repeatMessage =
        "Invalid repeat value specified %@. Must be a positive number of milliseconds, or one of \"none\", \"constant\", \"progressive\"";
    const auto repeatError = [&](const std::string& shown) {
        std::string text = repeatMessage;
        return text.replace(text.find("%@"), 2, shown);
    };
    struct Case {
        std::string body;
        std::string message;
        bool cors;
    } cases[] = {
        // Prepared by the handler.
        {"{}", "Missing command array", true},
        {R"({"commands": []})", "Missing command array", true},
        {R"({"commands": {"type": "command"}})", "Missing command array", true},
        {"[" + kPowerOn + "]", kNotJSONOnSend, true},
        {"not json", kNotJSONOnSend, true},
        {commands(kPowerOn + "," + kPowerOn), "Command arrays are limited to a single command currently", true},
        {R"({"session": "B1A5B1A5-0000-4000-8000-000000000000", "commands": [)" + kPowerOn + "]}", "Invalid session", true},
        {R"({"session": "", "commands": [)" + kPowerOn + "]}", "Invalid session", true},
        {commands(command(R"({"command": "POWER ON", "device": "D-NONE"})")), invalidCommands("missing device D-NONE"), true},
        {commands(R"({"type": "activity", "params": {"activity_uuid": "A-NONE"}})"), invalidCommands("missing activity A-NONE"), true},
        // Raised while reading.
        {commands(kPowerOn + R"(, {"type": "macro", "params": {}})"), "Invalid command type macro", false},
        {R"({"delay": "-5", "commands": []})", "Invalid delay -5", false},
        {R"({"delay": 250, "commands": [)" + kPowerOn + "]}", "Invalid delay (null)", false},
        {R"({"delay": "soon", "commands": [)" + kPowerOn + "]}", "Invalid delay soon", false},
        {R"({"delay": "∞", "commands": [)" + kPowerOn + "]}", "Invalid delay ∞", false},
        {R"({"delay": "NaN", "commands": [)" + kPowerOn + "]}", "Invalid delay NaN", false},
        {commands(R"("POWER ON")"), "Invalid command entry. Each command must be an object", false},
        {commands(R"({"type": "MACRO", "params": {}})"), "Invalid command type macro", false},
        {commands(R"({"params": {}})"), "Invalid command type (null)", false},
        {commands(R"({"type": 1, "params": {}})"), "Invalid command type (null)", false},
        {commands(R"({"type": "command"})"), "Missing command parameter dictionary", false},
        {commands(R"({"type": "command", "params": ["POWER ON"]})"), "Missing command parameter dictionary", false},
        {commands(R"({"type": "command", "delay": "-1", "params": {}})"), "Invalid delay -1", false},
        {commands(R"({"type": "command", "delay": 10, "params": {}})"), "Invalid delay (null)", false},
        {commands(command(R"({"device": "D-BOX"})")), "Missing command", false},
        {commands(command(R"({"command": "", "device": "D-BOX"})")), "Missing command", false},
        {commands(command(R"({"command": 7, "device": "D-BOX"})")), "Missing command", false},
        {commands(command(R"({"command": "POWER ON"})")), "Missing device uuid", false},
        {commands(command(R"({"command": "POWER ON", "device": ""})")), "Missing device uuid", false},
        {commands(command(R"({"command": "POWER ON", "device": "D-BOX", "condition": "A-1"})")), "Invalid condition dictionary A-1", false},
        {commands(command(R"({"command": "POWER ON", "device": "D-BOX", "condition": {"toggle_state": "on"}})")),
         "Missing conditional activity uuid", false},
        {commands(command(R"({"command": "POWER ON", "device": "D-BOX", "condition": {"activity_uuid": "A-1", "toggle_state": "Maybe"}})")),
         "Invalid conditional toggle state maybe. Must be on or off", false},
        {commands(command(R"({"command": "POWER ON", "device": "D-BOX", "condition": {"activity_uuid": "A-1"}})")),
         "Invalid conditional toggle state (null). Must be on or off", false},
        {commands(command(R"({"command": "POWER ON", "device": "D-BOX", "power_delay": "-3"})")), "Invalid power delay -3", false},
        {commands(command(R"({"command": "POWER ON", "device": "D-BOX", "power_delay": 3})")), "Invalid power delay (null)", false},
        {commands(command(R"({"command": "POWER ON", "device": "D-BOX", "delay_all": "Sometimes"})")),
         "Invalid delay all value sometimes. Must be yes or no", false},
        {commands(command(R"({"command": "POWER ON", "device": "D-BOX", "repeat": "fast"})")), repeatError("fast"), false},
        {commands(command(R"({"command": "POWER ON", "device": "D-BOX", "repeat": 250})")), repeatError("(null)"), false},
        {commands(command(R"({"command": "POWER ON", "device": "D-BOX", "params": []})")),
         "Invalid params array. Up to three string parameters may be specified", false},
        {commands(command(R"({"command": "POWER ON", "device": "D-BOX", "params": ["a", "b", "c", "d"]})")),
         "Invalid params array. Up to three string parameters may be specified", false},
        {commands(command(R"({"command": "POWER ON", "device": "D-BOX", "params": "a"})")),
         "Invalid params array. Up to three string parameters may be specified", false},
        {commands(command(R"({"command": "POWER ON", "device": "D-BOX", "params": ["a", 2]})")), "Invalid param string 2", false},
        {commands(R"({"type": "activity", "params": {}})"), "Invalid activity uuid (null)", false},
        {commands(R"({"type": "activity", "params": {"activity_uuid": 4}})"), "Invalid activity uuid (null)", false},
        {commands(R"({"type": "activity", "params": {"activity_uuid": "A-1", "toggle_state": "Dim"}})"),
         "Invalid toggle state dim. Must be on or off", false},
        {commands(R"({"type": "url", "params": {}})"), "Missing url", false},
        {commands(R"({"type": "url", "params": {"url": "http://127.0.0.1/x", "opens": "browser"}})"),
         "Invalid open style specified. Only \"silently\" is supported", false},
        {commands(R"({"type": "url", "params": {"url": "http://203.0.113.9/lights"}})"),
         "Invalid url. Only http and https addresses on the home network are supported", false},
        {commands(R"({"type": "url", "params": {"url": "file:///etc/passwd"}})"),
         "Invalid url. Only http and https addresses on the home network are supported", false},
    };
    for (const Case& c : cases) expectFailure(send(kSend, c.body), c.message, c.cors, c.body);

    EXPECT_TRUE(ActivityControllerManager::shared().activityControllers().empty());
    runFor(0.1);
    EXPECT_TRUE(box.lines().empty());
}

// A press the box has no code for, or for a device the home lacks, is refused with what is
// missing, on a new session and on an existing one; nothing reaches the box.
TEST_F(SendCommandsEndpointTest, APressThatSendsNothingIsRefusedWithWhatIsMissing) {
    const std::string missingCommand = command(R"({"command": "VOLUME UPP", "device": "D-BOX"})");
    expectFailure(send(kSend, commands(missingCommand)), invalidCommands("missing command VOLUME UPP for device D-BOX"), true, "new");
    const std::string session = sessionOf(send(kSend, commands(kPowerOn)));
    ASSERT_TRUE(isSessionIdentifier(session));
    expectFailure(send(kSend, R"({"session": ")" + session + R"(", "commands": [)" + missingCommand + "]}"),
                  invalidCommands("missing command VOLUME UPP for device D-BOX"), true, "existing");
    expectFailure(send(kSend, R"({"session": ")" + session + R"(", "commands": [)" + command(R"({"command": "POWER ON", "device": "nope"})") + "]}"),
                  invalidCommands("missing device nope"), true, "existing, no such device");
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 1; }));
    runFor(0.1);
    EXPECT_EQ(box.lines(), (std::vector<std::string>{"PWON"}));
    expectSuccess(send(kSend, R"({"session": ")" + session + R"(", "commands": [)" + kPowerOn + "]}"), session);
}

// A press body in every form a client may write it is read as the full JSON reading reads it:
// keys in any order and any case of the type, escapes, a byte order mark, repeated keys (the last
// one counts), keys the handler does not know, and a session that is no text (a new session);
// and the near misses get the answers the full reading gives them.
TEST_F(SendCommandsEndpointTest, PressBodiesAreReadAsTheFullReadingReadsThem) {
    const std::string session = sessionOf(send(kSend, commands(kPowerOn)));
    ASSERT_TRUE(isSessionIdentifier(session));
    const auto on = [&](const std::string& rest) { return R"({"session": ")" + session + R"(", )" + rest; };
    const std::string press = R"("commands": [)" + kPowerOn + "]";
    enum class Outcome { SameSession, NewSession, Refused };
    struct Case {
        std::string body;
        Outcome outcome;
        std::string message = "";
        bool cors = true;
    } cases[] = {
        {on(press + "}"), Outcome::SameSession},
        {R"({"commands": [{"params": {"device": "D-BOX", "command": "POWER ON"}, "type": "Command"}], "session": ")" + session + "\"}",
         Outcome::SameSession},
        {"\n{\t\"session\":\"" + session + R"(","commands":[{"type":"COMMAND","params":{"command":"POWER ON","device":"D-BOX"}}]} )" + "\r\n",
         Outcome::SameSession},
        {R"({"sess\u0069on": ")" + session +
             R"(", "commands": [{"type": "comm\u0061nd", "params": {"command": "POWER\u0020ON", "device": "D-\u0042OX"}}]})",
         Outcome::SameSession},
        {on(R"("commands": [{"type": "command", "params": {"command": "POWER O\u004E", "device": "\u0044-BOX"}}]})"), Outcome::SameSession},
        {on(R"("commands": [{"type": "command", "params": {"command": "POWER ON", "device": "D-NONE", "device": "D-BOX"}}]})"),
         Outcome::SameSession},
        {on(R"("extra": [1, {"a": null}], "commands": [{"type": "command", "x": true, )"
            R"("params": {"command": "POWER ON", "device": "D-BOX", "y": "z"}}]})"),
         Outcome::SameSession},
        {"\xEF\xBB\xBF" + on(press + "}"), Outcome::SameSession},
        // Longer than a body the request keeps in place, and cut across reads in either place.
        {on(R"("note": ")" + std::string(600, 'n') + R"(", )" + press + "}"), Outcome::SameSession},
        {on(R"("note": ")" + std::string(600, 'n') + R"(", )" + press + "} x"), Outcome::Refused, kNotJSONOnSend},
        {"{" + press + "}", Outcome::NewSession},
        {R"({"session": 42, )" + press + "}", Outcome::NewSession},
        {R"({"session": null, )" + press + "}", Outcome::NewSession},
        {on(R"("commands": [{"type": "command", "params": {"command": "POWER ON", "device": "D-BOX", "device": "D-NONE"}}]})"),
         Outcome::Refused, invalidCommands("missing device D-NONE")},
        {on(press + R"(, "commands": []})"), Outcome::Refused, "Missing command array"},
        {on(R"("commands": []})"), Outcome::Refused, "Missing command array"},
        {on(R"("commands": [)" + kPowerOn + ", " + kPowerOn + "]}"), Outcome::Refused, "Command arrays are limited to a single command currently"},
        {on(press + "} x"), Outcome::Refused, kNotJSONOnSend},
        {on(press + ",}"), Outcome::Refused, kNotJSONOnSend},
        {on(press + "} // pressed"), Outcome::Refused, kNotJSONOnSend},
        {on(press), Outcome::Refused, kNotJSONOnSend},
        {on(R"("commands": [{"type": "command", "params": {"command": "POWER \xFF", "device": "D-BOX"}}]})"), Outcome::Refused,
         kNotJSONOnSend},
        {on(R"("commands": [{"type": "command ", "params": {"command": "POWER ON", "device": "D-BOX"}}]})"), Outcome::Refused,
         "Invalid command type command ", false},
        {on(R"("commands": [{"type": "command", "params": {"command": "", "device": "D-BOX"}}]})"), Outcome::Refused, "Missing command", false},
        {on(R"("commands": [{"type": "command", "params": {"command": "POWER ON", "device": 5}}]})"), Outcome::Refused, "Missing device uuid",
         false},
        {on(R"("commands": [{"type": "command", "params": {"command": "POWER ON", "device": "D-BOX"}, "params": {}}]})"), Outcome::Refused,
         "Missing command", false},
        {R"({"session": "", )" + press + "}", Outcome::Refused, "Invalid session"},
    };
    std::size_t presses = 1;
    for (const Case& c : cases) {
        const Reply reply = send(kSend, c.body);
        switch (c.outcome) {
            case Outcome::SameSession:
                expectSuccess(reply, session);
                ++presses;
                break;
            case Outcome::NewSession: {
                const std::string made = sessionOf(reply);
                EXPECT_TRUE(isSessionIdentifier(made)) << c.body << "\n" << reply.body;
                EXPECT_NE(made, session) << c.body;
                expectSuccess(reply, made);
                ++presses;
                break;
            }
            case Outcome::Refused:
                expectFailure(reply, c.message, c.cors, c.body);
                break;
        }
    }
    EXPECT_TRUE(runUntil([&] { return boxCount("PWON") == presses; })) << boxCount("PWON") << " of " << presses;
    runFor(0.1);
    EXPECT_EQ(boxCount("PWON"), presses);
}

// Presses on one session in any order of repeats: a body sent again, a body of the same length
// that differs in one byte, one refused between two alike, and the same bytes on another session
// each act for themselves, with their own answer, and the box gets each command in turn.
TEST_F(SendCommandsEndpointTest, RepeatedAndAlternatingBodiesEachActForThemselves) {
    const std::string first = sessionOf(send(kSend, commands(kPowerOn)));
    const std::string second = sessionOf(send(kSend, commands(kPowerOn)));
    ASSERT_TRUE(isSessionIdentifier(first) && isSessionIdentifier(second));
    const auto on = [](const std::string& session, const char* params) {
        return R"({"session": ")" + session + R"(", "commands": [)" + command(params) + "]}";
    };
    const char* power = R"({"command": "POWER ON", "device": "D-BOX"})";
    const char* cursor = R"({"command": "CURSOR UP", "device": "D-BOX"})";
    const char* unknown = R"({"command": "POWER ON", "device": "D-BOY"})";  // power's length
    struct Press {
        std::string body;
        std::string session;  // the answer's, "" for a refusal
        const char* line;
    } presses[] = {
        {on(first, power), first, "PWON"},  {on(first, power), first, "PWON"},   {on(first, cursor), first, "CU"},
        {on(first, power), first, "PWON"},  {on(first, unknown), "", nullptr},  {on(first, power), first, "PWON"},
        {on(second, power), second, "PWON"}, {on(first, power), first, "PWON"}, {on(first, cursor), first, "CU"},
        {on(first, cursor), first, "CU"},
    };
    std::vector<std::string> expected = {"PWON", "PWON"};  // the two opening presses
    for (const Press& press : presses) {
        const Reply reply = send(kSend, press.body);
        if (press.session.empty()) {
            expectFailure(reply, invalidCommands("missing device D-BOY"), true, press.body);
            continue;
        }
        expectSuccess(reply, press.session);
        expected.push_back(press.line);
        ASSERT_TRUE(runUntil([&] { return box.lines().size() == expected.size(); })) << press.body;
    }
    EXPECT_EQ(box.lines(), expected);
}

// Plain presses of other buttons and devices in turn on one session: each sends its own command
// (none is taken for the one before), and those naming what the home lacks are refused by name.
TEST_F(SendCommandsEndpointTest, PlainPressesOfOtherButtonsInTurnEachSendTheirOwn) {
    const std::string session = sessionOf(send(kSend, commands(kPowerOn)));
    ASSERT_TRUE(isSessionIdentifier(session));
    const auto press = [&](const std::string& command, const std::string& device) {
        return send(kSend, R"({"session": ")" + session + R"(", "commands": [{"type": "command", "params": {"command": ")" + command +
                               R"(", "device": ")" + device + R"("}}]})");
    };
    expectSuccess(press("CURSOR UP", "D-BOX"), session);
    expectFailure(press("CURSOR UP", "D-NONE"), invalidCommands("missing device D-NONE"), true, "no such device");
    expectFailure(press("CURSOR UP", "D-BÖX"), invalidCommands("missing device D-BÖX"), true, "no such device, UTF-8");
    expectFailure(press("CURSOR UPP", "D-BOX"), invalidCommands("missing command CURSOR UPP for device D-BOX"), true, "no such command");
    expectSuccess(press("POWER ON", "D-BOX"), session);
    expectSuccess(press("CURSOR UP", "D-BOX"), session);
    expectSuccess(press("CURSOR UP", "D-BOX"), session);
    ASSERT_TRUE(runUntil([&] { return box.lines().size() >= 5; }));
    runFor(0.1);
    EXPECT_EQ(box.lines(), (std::vector<std::string>{"PWON", "CU", "PWON", "CU", "CU"}));
}

// A press whose body repeats the one before byte for byte is answered as that one was, and a body
// that differs from it by a byte, a cut or an addition is answered for itself: each row in turn,
// after the row before it.
TEST_F(SendCommandsEndpointTest, ABodyLikeThePressBeforeIsReadForItself) {
    const std::string session = sessionOf(send(kSend, commands(kPowerOn)));
    const std::string other = sessionOf(send(kSend, commands(kPowerOn)));
    ASSERT_TRUE(isSessionIdentifier(session) && isSessionIdentifier(other) && session != other);
    const auto body = [](const std::string& named, const std::string& command, const std::string& device) {
        return R"({"session": ")" + named + R"(", "commands": [{"type": "command", "params": {"command": ")" + command +
               R"(", "device": ")" + device + R"("}}]})";
    };
    const std::string press = body(session, "CURSOR UP", "D-BOX");
    struct Row {
        std::string body;
        std::string session;  // the answer's; none: refused with `message`
        std::string message = "";
        const char* line = nullptr;  // what the box receives
    } rows[] = {
        {press, session, "", "CU"},
        {press, session, "", "CU"},
        {body(session, "CURSOR UP", "D-BOY"), "", invalidCommands("missing device D-BOY")},
        {press, session, "", "CU"},
        {body(session, "POWER ON", "D-BOX"), session, "", "PWON"},
        {press, session, "", "CU"},
        {body(other, "CURSOR UP", "D-BOX"), other, "", "CU"},
        {press, session, "", "CU"},
        {press.substr(0, press.size() - 1), "", kNotJSONOnSend},
        {press + " ", session, "", "CU"},
        {press + " x", "", kNotJSONOnSend},
        {press, session, "", "CU"},
        {body(session.substr(0, 35) + (session.back() == '0' ? "1" : "0"), "CURSOR UP", "D-BOX"), "", "Invalid session"},
        {press, session, "", "CU"},
    };
    std::vector<std::string> sent;
    for (const Row& row : rows) {
        const Reply reply = send(kSend, row.body);
        if (row.session.empty()) {
            expectFailure(reply, row.message, true, row.body);
        } else {
            expectSuccess(reply, row.session);
        }
        if (row.line) sent.push_back(row.line);
    }
    ASSERT_TRUE(runUntil([&] { return box.lines().size() >= sent.size() + 2; }));
    runFor(0.1);
    std::vector<std::string> expected{"PWON", "PWON"};
    expected.insert(expected.end(), sent.begin(), sent.end());
    EXPECT_EQ(box.lines(), expected);
}

// A handset opens a session, presses on it, opens the next: bodies of both shapes in turn, each the
// same bytes as the one two presses before. Every opening press makes its own session, and every
// press on a session answers with that session.
TEST_F(SendCommandsEndpointTest, OpeningPressesAndPressesOnASessionInTurnEachActForThemselves) {
    const std::string opening = commands(kPowerOn);
    const std::string session = sessionOf(send(kSend, opening));
    ASSERT_TRUE(isSessionIdentifier(session));
    const std::string onSession = R"({"session": ")" + session + R"(", "commands": [)" + kPowerOn + "]}";
    std::set<std::string> opened{session};
    for (int i = 0; i < 3; ++i) {
        expectSuccess(send(kSend, onSession), session);
        const std::string made = sessionOf(send(kSend, opening));
        EXPECT_TRUE(isSessionIdentifier(made));
        EXPECT_TRUE(opened.insert(made).second) << "session handed out twice: " << made;
    }
    expectSuccess(send(kSend, onSession), session);
    ASSERT_TRUE(runUntil([&] { return box.lines().size() >= 8; }));
    runFor(0.1);
    EXPECT_EQ(box.lines(), std::vector<std::string>(8, "PWON"));
}

// With many sessions pressing in turn, each twice in a row, every answer names the session that
// pressed.
TEST_F(SendCommandsEndpointTest, EveryAnswerNamesItsOwnSessionWhenManySessionsPressInTurn) {
    std::vector<std::string> sessions;
    for (int i = 0; i < 20; ++i) {
        sessions.push_back(sessionOf(send(kSend, commands(kPowerOn))));
        ASSERT_TRUE(isSessionIdentifier(sessions.back()));
    }
    for (int round = 0; round < 2; ++round) {
        for (const std::string& session : sessions) {
            for (int press = 0; press < 2; ++press)
                expectSuccess(send(kSend, R"({"session": ")" + session + R"(", "commands": [)" + kPowerOn + "]}"), session);
        }
    }
}

// The action record of each entry type, keys and values as the action walk reads them, and only
// the keys the request gave.
TEST_F(SendCommandsEndpointTest, EntriesBecomeTheActionRecordsTheWalkRuns) {
    struct Case {
        const char* entry;
        const char* action;
    } cases[] = {
        {R"({"type": "Command", "delay": "250", "params": {"command": "CURSOR UP", "device": "D-BOX", "extra": "ignored",
             "condition": {"activity_uuid": "A-1", "toggle_state": "ON"}, "power_delay": "1500", "delay_all": "No",
             "repeat": "Constant", "params": ["a", "b"]}})",
         R"({"command": "CURSOR UP", "deviceuuid": "D-BOX", "condition": {"activityuuid": "A-1", "state": 1}, "powerdelay": 1500,
             "gdelay": 0, "repeat": -1, "param1": "a", "param2": "b", "delay": 250})"},
        {R"({"type": "command", "params": {"command": "POWER ON", "device": "D-BOX"}})", R"({"command": "POWER ON", "deviceuuid": "D-BOX"})"},
        {R"({"type": "command", "params": {"command": "X", "device": "D", "repeat": "-1", "delay_all": "YES", "condition": {"activity_uuid": "A", "toggle_state": "off"}}})",
         R"({"command": "X", "deviceuuid": "D", "repeat": -1, "gdelay": 1, "condition": {"activityuuid": "A", "state": 0}})"},
        {R"({"type": "command", "params": {"command": "X", "device": "D", "repeat": "none", "params": ["1", "2", "3"]}})",
         R"({"command": "X", "deviceuuid": "D", "repeat": 0, "param1": "1", "param2": "2", "param3": "3"})"},
        {R"({"type": "command", "params": {"command": "X", "device": "D", "repeat": "PROGRESSIVE"}})",
         R"({"command": "X", "deviceuuid": "D", "repeat": -2})"},
        {R"({"type": "command", "params": {"command": "X", "device": "D", "repeat": "350"}})", R"({"command": "X", "deviceuuid": "D", "repeat": 350})"},
        {R"({"type": "command", "delay": "12.5", "params": {"command": "X", "device": "D"}})",
         R"({"command": "X", "deviceuuid": "D", "delay": 12.5})"},
        {R"({"type": "activity", "delay": "5", "params": {"activity_uuid": "A-1", "toggle_state": "Off"}})",
         R"({"runuuid": "A-1", "runmode": 0, "rundelay": 5})"},
        {R"({"type": "activity", "params": {"activity_uuid": "A-1"}})", R"({"runuuid": "A-1"})"},
        {R"({"type": "URL", "delay": "0", "params": {"url": "http://192.168.1.20/scene?on", "opens": "Silently"}})",
         R"({"url": "http://192.168.1.20/scene?on", "opens": 0, "delay": 0})"},
        {R"({"type": "url", "params": {"url": "http://192.168.1.20/x", "opens": 1}})", R"({"url": "http://192.168.1.20/x", "opens": 0})"},
    };
    for (const Case& c : cases) {
        const Dictionary built = TovrinWebServiceSendCommandsHandler::parsedCommandDictionaryFromDictionary(json(c.entry));
        EXPECT_EQ(Value(built), json(c.action)) << c.entry << "\n" << Value(built).description();
    }
}

// A button press through the real API: curl posts, the session runs the command, the box gets
// its bytes; the same session takes the next press.
TEST_F(SendCommandsEndpointTest, AButtonPressFromCurlReachesTheDeviceAndTheSessionTakesTheNextOne) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const Reply first = curl(kSend, commands(kPowerOn));
    const std::string session = sessionOf(first);
    ASSERT_TRUE(isSessionIdentifier(session)) << first.body;
    expectSuccess(first, session);
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 1; }));
    EXPECT_TRUE(sessionController(session));
    EXPECT_FALSE(repeatTimeout(session));  // no "repeat": nothing held

    const Reply second = curl(kSend, R"({"session": ")" + session + R"(", "commands": [)" + kPowerOn + "]}");
    expectSuccess(second, session);
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 2; }));
    EXPECT_EQ(ActivityControllerManager::shared().activityControllers().size(), 1u);
}

// Presses look their code set up from what the hub keeps loaded: codes synced between two presses
// of one session are the ones the second press sends.
TEST_F(SendCommandsEndpointTest, ThePressAfterTheCodesChangedSendsTheNewCode) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const std::string session = sessionOf(curl(kSend, commands(kPowerOn)));
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 1; }));
    const std::string again = R"({"session": ")" + session + R"(", "commands": [)" + kPowerOn + "]}";
    expectSuccess(curl(kSend, again), session);
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 2; }));

    installCodeSets({codeSet("BOX-CS", Dictionary::make({{"CURSOR UP", "CU"}, {"POWER ON", "PW2"}}))});
    expectSuccess(curl(kSend, again), session);
    ASSERT_TRUE(runUntil([&] { return boxCount("PW2") == 1; }));
    EXPECT_EQ(boxCount("PWON"), 2u);
}

// Two sessions of one box press in turn across a change of the box's record: the session made
// after the change presses with the new record and is logged with it, and every press, whichever
// record it carries, is logged once as the box's and sends the handsets one status event for it.
TEST_F(SendCommandsEndpointTest, SessionsMadeBeforeAndAfterTheBoxRecordChangedPressInTurnEachLoggedAndReported) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    ActivityControllerManager& manager = ActivityControllerManager::shared();
    const auto latest = [&manager](const char* key) { return manager.commandLog().objectAtIndex(0).objectForKey("device").objectForKey(key); };
    const auto boxEvents = [this] {
        std::size_t count = 0;
        for (const auto& event : events(7)) count += event.params.objectForKey("device_uuid") == Value("D-BOX") ? 1 : 0;
        return count;
    };
    const std::string before = sessionOf(curl(kSend, commands(kPowerOn)));
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 1 && latest("name") == Value("Box"); }));
    installHome({Value(MutableDictionary::make({{"uuid", "D-BOX"}, {"name", "Box 2"}, {"brand", "Test"}, {"cat", "Box"}, {"type", 23},
                                                {"method", "lineio-crlf"}, {"address", "127.0.0.1"},
                                                {"port", static_cast<std::int64_t>(box.port())}, {"codesetuuid", "BOX-CS"}}))});
    const std::string after = sessionOf(curl(kSend, commands(kPowerOn)));
    ASSERT_NE(after, before);
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 2 && latest("name") == Value("Box 2"); }));
    for (const std::string* session : {&before, &after, &after, &before, &after}) {
        SCOPED_TRACE(*session == after ? "the session made after the change" : "the session made before it");
        const std::size_t sent = boxCount("PWON"), events = boxEvents(), logged = manager.commandLog().count();
        expectSuccess(curl(kSend, R"({"session": ")" + *session + R"(", "commands": [)" + kPowerOn + "]}"), *session);
        ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == sent + 1 && boxEvents() == events + 1; }));
        runFor(0.05);
        EXPECT_EQ(boxCount("PWON"), sent + 1);
        EXPECT_EQ(boxEvents(), events + 1);
        EXPECT_EQ(manager.commandLog().count(), std::min<std::size_t>(logged + 1, 25));
        EXPECT_EQ(latest("uuid"), Value("D-BOX"));
        if (*session == after) {
            EXPECT_EQ(latest("name"), Value("Box 2"));
        }
    }
}

// A held button: it repeats at the device until the handset's stop; refresh and stop name the
// session the send returned. The repeat time-out is stretched here so that only stop ends it.
TEST_F(SendCommandsEndpointTest, AHeldButtonRepeatsUntilStopAndRefreshAndStopActOnTheSameSession) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    setRepeatScale(1000);
    const std::string session = sessionOf(curl(kSend, commands(kCursorUpHeld)));
    ASSERT_TRUE(isSessionIdentifier(session));
    ASSERT_TRUE(runUntil([&] { return boxCount("CU") >= 3; }));  // the first press and repeats
    EXPECT_EQ(repeatTimeout(session), 0.33);

    expectSuccess(curl(kRefresh, R"({"session": ")" + session + R"("})"), session);
    EXPECT_EQ(repeatTimeout(session), 0.33);
    const auto controller = sessionController(session);
    ASSERT_TRUE(controller);
    EXPECT_TRUE(controller->buttonTimer());

    expectSuccess(curl(kStop, R"({"session": ")" + session + R"("})"), session);
    EXPECT_FALSE(repeatTimeout(session));
    ASSERT_TRUE(runUntil([&] { return !controller->buttonTimer(); }));
    const std::size_t afterStop = boxCount("CU");
    runFor(0.5);
    EXPECT_EQ(boxCount("CU"), afterStop);

    // The session lingers after a stop: a second stop and a refresh still find it.
    expectSuccess(curl(kStop, R"({"session": ")" + session + R"("})"), session);
    expectSuccess(curl(kRefresh, R"({"session": ")" + session + R"("})"), session);
    EXPECT_EQ(repeatTimeout(session), 0.33);
}

// Whether a press holds its button is judged for each press, in a session that exists too and for
// a body read before: a held press arms the session's repeat time-out, a plain one never does.
TEST_F(SendCommandsEndpointTest, APressInAnExistingSessionHoldsItsButtonOnlyWhenItRepeats) {
    setRepeatScale(1000);
    const std::string session = sessionOf(send(kSend, commands(kPowerOn)));
    ASSERT_TRUE(isSessionIdentifier(session));
    const std::string plain = R"({"session": ")" + session + R"(", "commands": [)" + kPowerOn + "]}";
    const std::string held = R"({"session": ")" + session + R"(", "commands": [)" + kCursorUpHeld + "]}";
    for (int round = 0; round < 2; ++round) {
        expectSuccess(send(kSend, plain), session);
        EXPECT_FALSE(repeatTimeout(session)) << round;
        expectSuccess(send(kSend, held), session);
        EXPECT_EQ(repeatTimeout(session), 0.33) << round;
        expectSuccess(send(kStop, R"({"session": ")" + session + R"("})"), session);
        ASSERT_TRUE(runUntil([&] { return !repeatTimeout(session); })) << round;
    }
}

// A handset that stops refreshing (lost connection): the repeat time-out ends the held button.
TEST_F(SendCommandsEndpointTest, AHeldButtonThatIsNoLongerRefreshedEndsAtTheDevice) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const std::string session = sessionOf(curl(kSend, commands(kCursorUpHeld)));
    ASSERT_TRUE(isSessionIdentifier(session));
    const auto controller = sessionController(session);
    ASSERT_TRUE(controller);
    ASSERT_TRUE(runUntil([&] { return !controller->buttonTimer() && !repeatTimeout(session); }, 5.0));
    const std::size_t ended = boxCount("CU");
    EXPECT_GE(ended, 1u);
    runFor(0.5);
    EXPECT_EQ(boxCount("CU"), ended);
}

// Sessions expire 5 s after their last use (scaled here); then every endpoint says so.
TEST_F(SendCommandsEndpointTest, AnExpiredSessionIsInvalidEverywhere) {
    setCleanupScale(0.02);  // 5 s -> 100 ms
    const std::string session = sessionOf(send(kSend, commands(kPowerOn)));
    ASSERT_TRUE(isSessionIdentifier(session));
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 1; }));
    ASSERT_TRUE(runUntil([&] { return !ActivityControllerManager::shared().managedEntryInfo(session); }, 5.0));

    const std::string named = R"({"session": ")" + session + R"("})";
    expectFailure(send(kRefresh, named), "Invalid session", true, "refresh");
    expectFailure(send(kStop, named), "Invalid session", true, "stop");
    expectFailure(send(kSend, R"({"session": ")" + session + R"(", "commands": [)" + kPowerOn + "]}"), "Invalid session", true, "send");
    EXPECT_TRUE(ActivityControllerManager::shared().activityControllers().empty());
    runFor(0.1);
    EXPECT_EQ(boxCount("PWON"), 1u);
}

TEST_F(SendCommandsEndpointTest, RefreshAndStopNeedAnExistingSessionText) {
    const std::string live = sessionOf(send(kSend, commands(kPowerOn)));
    ASSERT_TRUE(isSessionIdentifier(live));
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "Missing session"},
        {R"({"session": 5})", "Missing session"},
        {R"({"session": null})", "Missing session"},
        {"not json", withDetail("Missing session", "The request body is not a JSON object")},
        {R"(["session"])", withDetail("Missing session", "The request body is not a JSON object")},
        {R"({"session": ""})", "Invalid session"},
        {R"({"session": ")" + live + R"(x"})", "Invalid session"},
        {R"({"session": ")" + std::string(live).replace(0, 1, live[0] == '0' ? "1" : "0") + R"("})", "Invalid session"},
    };
    for (const char* path : {kRefresh, kStop})
        for (const auto& [body, message] : cases) expectFailure(send(path, body), message, true, std::string(path) + " " + body);
    // The live session was not touched by any of them.
    EXPECT_FALSE(repeatTimeout(live));
    expectSuccess(send(kRefresh, R"({"session": ")" + live + R"("})"), live);
}

// A URL entry on the home network is fetched by the session; the request never leaves loopback.
TEST_F(SendCommandsEndpointTest, AURLEntryOnTheHomeNetworkIsFetched) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    LineDevice web;
    web.reply = [](const std::string& line) {
        return line.rfind("GET ", 0) == 0 ? std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n") : std::string();
    };
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/scene?on=1";
    const Reply reply = curl(kSend, commands(R"({"type": "url", "params": {"url": ")" + url + R"(", "opens": "silently"}})"));
    EXPECT_TRUE(isSessionIdentifier(sessionOf(reply))) << reply.body;
    EXPECT_TRUE(runUntil([&] { return web.count("GET /scene?on=1 HTTP/1.1") == 1; }));
}

// Handsets press buttons at once: each request gets its own session and every press arrives.
TEST_F(SendCommandsEndpointTest, ConcurrentPressesGetTheirOwnSessions) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    constexpr int kClients = 8;
    std::vector<std::string> outputs(kClients);
    std::atomic<int> done{0};
    std::vector<std::thread> clients;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + kSend;
    const std::string body = commands(kCursorUpHeld);
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            LocalServers::run({"curl", "-s", "--max-time", "20", "-X", "POST", "--data-binary", body, url}, &outputs[static_cast<std::size_t>(i)]);
            ++done;
        });
    RunLoop::current()->runUntil([&] { return done.load() == kClients; }, 30.0);
    for (auto& client : clients) client.join();
    std::set<std::string> sessions;
    for (const std::string& output : outputs)
        sessions.insert(json(output).objectForKey("data").objectForKey("session").asString().value_or(""));
    EXPECT_EQ(sessions.size(), static_cast<std::size_t>(kClients));
    for (const std::string& session : sessions) EXPECT_TRUE(isSessionIdentifier(session)) << session;
    EXPECT_TRUE(runUntil([&] { return boxCount("CU") >= static_cast<std::size_t>(kClients); }));
    // Every held button ends through its own time-out.
    for (const std::string& session : sessions)
        EXPECT_TRUE(runUntil([&] { return !repeatTimeout(session); }, 5.0)) << session;
}

}  // namespace
