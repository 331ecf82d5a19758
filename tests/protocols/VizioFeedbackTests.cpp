// Vizio TV replies through the dispatcher: PIN pairing, the input list and refused input changes.
#include <gtest/gtest.h>

#include "RequestingFamilyHarness.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "devices/DeviceCookies.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"

namespace {

// The port is picked anew on each call, so two records made here need not be equal. A test that
// compares or changes a record must keep the one it installed.
MutableDictionary vizioTV() {
    return MutableDictionary::make({{"uuid", "VIZIO-1"}, {"type", 23}, {"method", "http"}, {"brand", "Vizio"}, {"codesetuuid", kCodeSetVizio},
                                    {"address", "127.0.0.1"},
                                    {"port", static_cast<std::int64_t>(LocalServers::freeLoopbackPort())}});
}

// A Vizio TV already present in the hub configuration, with a harness around it. The four commands
// handed to the base are the ones the tests below expect to find in sentCommands().
struct Vizio : RequestingFamilyHarness {
    explicit Vizio(MutableDictionary record = vizioTV())
        : RequestingFamilyHarness(installed(record), {".PAIR CANCEL STATUS", ".PAIR STATUS", ".INPUT STATUS", ".CHANNEL SET"}) {}
    // Runs while the base class arguments are being evaluated, so the configuration already holds
    // the TV when the harness is built. Returns a copy taken from the same record, which keeps the
    // harness's device and the configured one alike at the start.
    static Dictionary installed(MutableDictionary record) {
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({record})}})}));
        return record.copy();
    }
    void reply(const std::string& text, const std::string& command) { deliver(text, command, Dictionary::make()); }
};

}  // namespace

// Pairing takes two replies with the user's PIN between them, and the order matters: the token of
// the first reply has to be remembered until the PIN is entered.
TEST(VizioFeedback, PairingKeepsTheTokenOutOfTheConfigurationAndTheLog) {
    LogCapture log;
    MutableDictionary record = vizioTV();
    // An old cookie is planted in the record so that the nil check further down shows a removal;
    // without it the check would pass on a record that never had a cookie.
    record.setObject(Value("older-token-in-record"), "cookie");
    Vizio h(record);
    h.reply(R"({"STATUS":{"RESULT":"SUCCESS","DETAIL":"Success"},"ITEM":{"PAIRING_REQ_TOKEN":718263,"CHALLENGE_TYPE":1}})", ".PAIR START STATUS");
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"45=(null)"}));
    // The device sits under "d" in the second argument. The command that results joins the PIN as
    // param with the remembered request token as param2, so 718263 from the reply comes back
    // unchanged.
    h.parser->userEnteredPIN("4321", Value(Dictionary::make({{"d", Dictionary::make({{"uuid", "VIZIO-1"}})}})));
    EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{".PAIR STATUS param=4321 param2=718263"}));

    h.reply(R"({"STATUS":{"RESULT":"SUCCESS"},"ITEM":{"AUTH_TOKEN":"Zmx3c2VjcmV0dG9rZW4"}})", ".PAIR STATUS");
    EXPECT_EQ(DeviceCookies::cookieForDeviceUUID("VIZIO-1"), "Zmx3c2VjcmV0dG9rZW4");
    // The new token lives in DeviceCookies under the device's UUID. The configuration must lose
    // its old cookie as well as not gain the new one.
    EXPECT_TRUE(TovrinConfiguration::shared().deviceByUUID("VIZIO-1").objectForKey("cookie").isNil());
    ASSERT_FALSE(h.activity->updatedDevices.empty());
    // The activity is still handed a device with the cookie in it, since it no longer finds one in
    // the configuration.
    EXPECT_EQ(h.activity->updatedDevices.back().objectForKey("cookie"), Value("Zmx3c2VjcmV0dG9rZW4"));
    EXPECT_FALSE(log.contains("Zmx3c2VjcmV0dG9rZW4"));
    // Searched as a whole word, because four digits could also turn up inside a longer number in
    // the log.
    EXPECT_FALSE(log.containsWord("4321"));
}

// One reply per row, each with the command it answers. The command decides how a reply is read:
// the empty item list appears under two commands and must stay silent under both.
TEST(VizioFeedback, RepliesByCommand) {
    struct Case {
        const char* name;
        const char* command;
        const char* reply;
        std::vector<std::string> feedback;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"pairing blocked", ".PAIR START STATUS", R"({"STATUS":{"RESULT":"BLOCKED"}})", {}, {".PAIR CANCEL STATUS"}},
        {"pairing refused", ".PAIR STATUS", R"({"STATUS":{"RESULT":"INVALID_PIN"}})", {}, {}},
        {"two current inputs change nothing", ".INPUT STATUS",
         R"({"STATUS":{"RESULT":"SUCCESS"},"ITEMS":[{"CNAME":"current_input","HASHVAL":1},{"CNAME":"current_input","HASHVAL":2}]})", {}, {}},
        {"a current input without a pending change sends nothing", ".INPUT STATUS",
         R"({"STATUS":{"RESULT":"SUCCESS"},"ITEMS":[{"CNAME":"current_input","HASHVAL":3}]})", {}, {}},
        {"an empty input list emits nothing", ".CHANNELS STATUS", R"({"STATUS":{"RESULT":"SUCCESS"},"ITEMS":[]})", {}, {}},
        {"another command is ignored", ".VOLUME STATUS", R"({"STATUS":{"RESULT":"SUCCESS"},"ITEMS":[]})", {}, {}},
        {"a result of the wrong kind", ".PAIR START STATUS", R"({"STATUS":{"RESULT":1}})", {}, {}},
        {"a status of the wrong kind", ".PAIR START STATUS", R"({"STATUS":"SUCCESS"})", {}, {}},
        {"not an object", ".PAIR START STATUS", R"(["SUCCESS"])", {}, {}},
        {"empty object", ".PAIR START STATUS", "{}", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // A new harness per row keeps a pairing token or pending input left by one reply from
        // affecting the next.
        Vizio h;
        h.reply(c.reply, c.command);
        EXPECT_EQ(h.delegate.summaries(), c.feedback);
        EXPECT_EQ(h.sentCommands(), c.sent);
    }
    // The rows above only show that malformed replies have no effect. This shows that one whose
    // status has the wrong kind still leaves a trace in the log.
    LogCapture log;
    Vizio h;
    h.reply(R"({"STATUS":"SUCCESS"})", ".PAIR START STATUS");
    EXPECT_TRUE(log.contains("Vizio reply")) << log.text();
}

// The reply lists TV, HDMI-2, Apps and the report must list Apps, HDMI-2, TV. Each hash has to
// move with its name, so Apps keeps 13 as its userData.
TEST(VizioFeedback, InputListIsSortedByName) {
    Vizio h;
    h.reply(R"({"STATUS":{"RESULT":"SUCCESS"},"ITEMS":[{"NAME":"TV","HASHVAL":11},{"NAME":"HDMI-2","HASHVAL":12},{"NAME":"Apps","HASHVAL":13}]})",
            ".CHANNELS STATUS");
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackBrowserServicePlaylists);
    EXPECT_EQ(h.delegate.feedback[0].value,
              Value(Array::make({Dictionary::make({{"chname", "Apps"}, {"userData", 13}}), Dictionary::make({{"chname", "HDMI-2"}, {"userData", 12}}),
                                 Dictionary::make({{"chname", "TV"}, {"userData", 11}})})));
}

TEST(VizioFeedback, RefusedInputChangeIsRetriedWithTheCurrentHash) {
    Vizio h;
    // The refusal carries the wanted input, HDMI-2, together with a hash the TV did not accept.
    // The name is kept as the pending change and the current hash is asked for before trying
    // again.
    h.reply(R"({"STATUS":{"RESULT":"HASHVAL_ERROR"},"PARAMETERS":{"VALUE":"HDMI-2","HASHVAL":5}})", "INPUT HDMI 2");
    EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{".INPUT STATUS"}));
    h.reply(R"({"STATUS":{"RESULT":"SUCCESS"},"ITEMS":[{"CNAME":"current_input","HASHVAL":2847162}]})", ".INPUT STATUS");
    // sentCommands() accumulates, so the earlier request is still in the list in front of the
    // retry.
    EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{".INPUT STATUS", ".CHANNEL SET param=HDMI-2"}));
    // The hash arrives as the number 2847162 and is stored as text, so the comparison is with a
    // string.
    EXPECT_EQ(DeviceStatus::shared().statusObjectForDevice(Value(h.device), "currentInputHash"), Value("2847162"));
    // The pending change is used once.
    h.reply(R"({"STATUS":{"RESULT":"SUCCESS"},"ITEMS":[{"CNAME":"current_input","HASHVAL":2847162}]})", ".INPUT STATUS");
    EXPECT_EQ(h.sentCommands().size(), 2u);
}

// A reply cut short anywhere gives nothing and sends nothing.
TEST(VizioFeedback, TruncatedRepliesReportNothing) {
    const std::string body = R"({"STATUS":{"RESULT":"SUCCESS"},"ITEMS":[{"NAME":"TV","HASHVAL":11},{"NAME":"Apps","HASHVAL":13}]})";
    Vizio h;
    // Runs from the empty string up to one character short of the whole body, which would be a
    // valid list. The same harness takes both commands throughout, so anything left behind by one
    // fragment would show up by the end.
    for (std::size_t length = 0; length < body.size(); ++length) {
        h.reply(body.substr(0, length), ".CHANNELS STATUS");
        h.reply(body.substr(0, length), "INPUT HDMI 1");
    }
    EXPECT_TRUE(h.delegate.feedback.empty());
    EXPECT_TRUE(h.sentCommands().empty());
}
