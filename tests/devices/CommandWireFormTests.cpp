// What a command puts on the wire: keyword substitution, escape decoding, the bytes each connection
// type writes to a loopback peer, HTTP requests against real servers, the WebSocket opening against
// the npm ws server, the frame encoders against published vectors, and Wake-on-LAN inside a network
// namespace of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "FakeDevices.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "devices/DeviceCookies.h"
#include "devices/CommandKeywords.h"
#include "devices/FrameEncoders.h"
#include "foundation/DataHelpers.h"
#include "foundation/StringEscaping.h"
#include "net/TovrinNetwork.h"
#include "net/TovrinWebSocketConnection.h"
#include "net/URLConnection.h"
#include "platform/Format.h"
#include "platform/JSONSerialization.h"
#include "platform/Keychain.h"
#include "support/LocalServers.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"

namespace {


// Dereferences the parse result without a check, so text must be well-formed hex, as the literals
// in these tests are.
Bytes hex(std::string_view text) { return *dataWithHexBytesString(text); }
std::string bytesText(const Bytes& bytes) { return stringFromBytes(bytes); }

// Deletes the service's item before adding the new one, so a value left by an earlier test does
// not stand beside or in place of this one. Neither call's result is checked here; a failed store
// would show up in the expectations of the calling test.
void storeKeychainText(const char* service, const std::string& text) {
    Keychain::shared().deleteItems(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, service}}));
    Keychain::shared().add(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, service},
                                             {Keychain::valueData, Value(bytesFromString(text))}}));
}

// Gives each test two code sets with the same codes, LINE-CS and SLASH-CS, which differ only in
// the "encoding" entry. A test that compares the two sees the effect of that entry alone.
class WireFormTest : public ::testing::Test {
protected:
    // defaultTimings() hands out shared state, so the short timeouts set here hold for every
    // controller made until TearDown puts the defaults back. A fatal failure in SetUp, such as a
    // code set that does not load, keeps the test body from running.
    void SetUp() override {
        CommandControllerTimings timings;
        timings.connectTimeoutAddress = 0.5;
        timings.idleTimeout = 1.0;
        CommandController::defaultTimings() = timings;
        // The backslashes are doubled for C++, so the codes hold escapes as text: RAW is "A", then
        // the characters \x0d and \x0a, then "B". Turning them into bytes is left to the
        // controller.
        const Dictionary lineCodes = Dictionary::make({{"POWER", "PWR"}, {"VOLUME", "MV##"}, {"RAW", "A\\x0d\\x0aB"},
                                                       {"BROKEN", "\\x4G\\x"}, {"SAY", "SAY \"##\""}, {"TOGGLE", "T$LGTOGGLE$"},
                                                       {"HEOS", "heos://player?pid=$HEOSPID$"}, {"SONY", "\\x02##"},
                                                       {"SONYPLAIN", "\\x02\\x10"}, {"JSON", "{\"text\":\"##\"}"}});
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({
            Value(ipCodeSet("LINE-CS", lineCodes)),
            Value(ipCodeSet("SLASH-CS", lineCodes, Dictionary::make({{"encoding", "slash"}}))),
        }))));
    }
    // Controllers are closed first and the loop then gets a short turn for whatever the closing
    // left to do, while the test timings still apply. Restoring the defaults last keeps the short
    // timeouts out of later tests.
    void TearDown() override {
        TovrinApplication::shared().closeAllControllers();
        runFor(0.01);
        CommandController::defaultTimings() = CommandControllerTimings();
    }

    // Builds the usual loopback record. Tests that only substitute text or build wire forms pass
    // port 1, since they send no command; the ones that talk to a peer pass the port it was given.
    static Dictionary device(const char* method, std::int64_t port, Dictionary extra = Dictionary::make()) {
        MutableDictionary record = MutableDictionary::make({{"uuid", "DEV-W"}, {"method", method}, {"address", "127.0.0.1"}, {"port", port},
                                                            {"codesetuuid", "LINE-CS"}});
        // Extra entries are set after the defaults and so replace them: an extra {"codesetuuid",
        // "SLASH-CS"} takes the place of LINE-CS, while {"zone", "Zone2"} is simply added.
        for (const auto& [key, value] : extra) record.setObject(value, key);
        return record.copy();
    }

    // What one raw command of a controller of `method` writes to a loopback peer.
    std::string wireBytes(const char* method, const Value& command, Dictionary params = Dictionary::make(),
                          Dictionary extra = Dictionary::make(), Dictionary controlKeys = Dictionary::make()) {
        // Each call has its own peer and its own controller, so the bytes returned belong to this
        // command alone. The delegate is the fixture's, though, and keeps its events from one call
        // to the next.
        FakeDevice fake;
        const Dictionary record = device(method, fake.port(), extra);
        auto controller = CommandController::initWithDevice(record, &delegate);
        controller->sendRawCommand(command, Value(), Value(), std::string("CMD"), record, {}, params, controlKeys);
        // Ends when something has arrived and the controller is idle, or after the 2 second limit.
        // A refused command writes nothing, so that case runs to the limit and gives an empty
        // string.
        runUntil([&] { return !fake.received().empty() && !controller->isBusy(); }, 2.0);
        // The first bytes may be only part of what is sent. This extra turn picks up a late or
        // surplus write, so a comparison with the exact text also catches too many bytes.
        runFor(0.05);
        controller->detach();
        return fake.received();
    }

    // Shared by all wireBytes calls of one test, so its event counts add up: two refused commands
    // that are both reported leave a count of 2, not 1.
    RecordingDelegate delegate;
};

// --- Keyword substitution ------------------------------------------------------------------------------

TEST_F(WireFormTest, ParametersAreEscapedOnlyWhenAskedAndCounted) {
    auto controller = CommandController::initWithDevice(device("lineio", 1));
    const Dictionary entry = Dictionary::make({{"param", "a b&c/d"}, {"param2", "x/y"}});
    struct Case {
        const char* code;
        bool escape;
        const char* expected;
        std::int64_t count;
    };
    // The count covers each occurrence filled, not each parameter: "##|##|$$" gives 2 for "##" and
    // 1 for "$$", so 3. Escaping turns the blank into %20 and "&" into %26 but leaves "/" alone
    // with this code set. Without param3 "^^" stays and counts 0.
    const Case cases[] = {
        {"v=##", true, "v=a%20b%26c/d", 1},
        {"v=##", false, "v=a b&c/d", 1},
        {"##|##|$$", true, "a%20b%26c/d|a%20b%26c/d|x/y", 3},
        {"^^ stays", true, "^^ stays", 0},
    };
    for (const Case& c : cases) {
        std::string text = c.code;
        bool reject = false;
        EXPECT_EQ(controller->substituteCommandKeywords(text, entry, c.escape, &reject), c.count) << c.code;
        EXPECT_EQ(text, c.expected) << c.code;
        EXPECT_FALSE(reject);
    }
    // A missing param2 leaves "$$" in place even between two filled placeholders, and only the two
    // "##" are counted. The reject pointer may be null when the caller does not need the answer.
    std::string withoutSecond = "##$$##";
    EXPECT_EQ(controller->substituteCommandKeywords(withoutSecond, Dictionary::make({{"param", "p"}}), true, nullptr), 2);
    EXPECT_EQ(withoutSecond, "p$$p");

    // The same parameter under the code set with "encoding" set to "slash": now "/" becomes %2F as
    // well. The second parameter goes in unescaped although escaping is on, so "x/y" keeps its
    // slash.
    auto slash = CommandController::initWithDevice(device("lineio", 1, Dictionary::make({{"codesetuuid", "SLASH-CS"}})));
    std::string text = "##|$$";
    slash->substituteCommandKeywords(text, entry, true, nullptr);
    EXPECT_EQ(text, "a%20b%26c%2Fd|x/y");
}

// Every parameter key finds its placeholder wherever it stands in the entry; keys that only look
// like one, and values that are neither text nor a number, fill nothing.
TEST_F(WireFormTest, EachParameterFillsItsOwnPlaceholder) {
    auto controller = CommandController::initWithDevice(device("lineio", 1));
    struct Case {
        Dictionary entry;
        const char* expected;
        std::int64_t count;
    };
    // The placeholders belong to the keys in this order: "##" to param, "$$" to param2, "^^" to
    // param3, "~~" to param4 and "@@5" to param5. The first entry lists its keys out of order and
    // with a stray "name", and still gives a|b|c|4|e. In the fourth, true goes in as 1 and 1.5 is
    // cut to 1.
    const Case cases[] = {
        {Dictionary::make({{"param5", "e"}, {"name", "X"}, {"param3", "c"}, {"param", "a"}, {"param4", 4}, {"param2", "b"}}),
         "a|b|c|4|e", 5},
        {Dictionary::make({{"params", "no"}, {"param6", "no"}, {"param22", "no"}, {"paramx", "no"}, {"param2", "b"}}),
         "##|b|^^|~~|@@5", 1},
        {Dictionary::make({{"param", Value(Dictionary::make({{"k", "v"}}))}, {"param2", Value(Array::make({}))}}), "##|$$|^^|~~|@@5", 0},
        {Dictionary::make({{"param3", true}, {"param4", 1.5}}), "##|$$|1|1|@@5", 2},  // numbers go in as integers
        {Dictionary::make({}), "##|$$|^^|~~|@@5", 0},
    };
    for (const Case& c : cases) {
        std::string text = "##|$$|^^|~~|@@5";
        EXPECT_EQ(controller->substituteCommandKeywords(text, c.entry, false, nullptr), c.count) << c.expected;
        EXPECT_EQ(text, c.expected);
    }
}

TEST_F(WireFormTest, AParameterNeverExpandsIntoAKeywordOrASecret) {
    const Dictionary record = device("lineio", 1, Dictionary::make({{"auth2", "hunter2"}, {"zone", "Zone2"}, {"cookie", "c=1"}}));
    auto controller = CommandController::initWithDevice(record);
    // Each text is a keyword or a placeholder that would expand if inserted text were scanned
    // again. For "$$" the entry even has a param2, "P2", that could fill it. The parameter must
    // come out as it went in, while the $ZONE$ written in the code itself still becomes Zone2.
    for (const char* hostile : {"$AUTH2$", "$ATOKEN$", "$ZONE$", "$COOKIE$", "$$", "##"}) {
        std::string text = "set ## in $ZONE$";
        const Dictionary entry = Dictionary::make({{"param", hostile}, {"param2", "P2"}, {"device", Value(record)}});
        controller->substituteCommandKeywords(text, entry, false, nullptr);
        EXPECT_EQ(text, std::string("set ") + hostile + " in Zone2") << hostile;
    }
}

TEST_F(WireFormTest, KeywordsOfTheHubAndTheDevice) {
    storeKeychainText(CommandController::localMACService, "AA:BB:CC:DD:EE:FF");
    const Dictionary bare = device("lineio", 1);
    const Dictionary full = device("lineio", 1, Dictionary::make({{"serial", "S1"}, {"zone", "Zone2"}, {"cookie", "sid=9"}, {"heospid", 42}}));
    // The controller is made with the bare record, yet the cases with the full one get its serial,
    // zone and cookie. Keywords are thus read from the record under the entry's "device" key, not
    // from the record the controller was started with.
    auto controller = CommandController::initWithDevice(bare);
    struct Case {
        const char* code;
        const Dictionary* record;
        const char* expected;
        bool rejects;
    };
    // One stored address gives three spellings: as stored, lower case with dashes, and lower case
    // without separators. Missing values have defaults for some keywords ("01" for $KSN$, "main"
    // for $ZONE$, nothing for $COOKIE$), while $HEOSPID$ and $PLAYERID$ set reject and stay in the
    // text. In "$a$COUNT$" the "$" that closes "$a$" does not also open $COUNT$, so the whole text
    // stays.
    const Case cases[] = {
        {"$MAC$ $DMAC$ $LMAC$", &bare, "AA:BB:CC:DD:EE:FF aa-bb-cc-dd-ee-ff aabbccddeeff", false},
        {"$KSN$|$COOKIE$|$ZONE$", &bare, "01||main", false},
        {"$KSN$|$COOKIE$|$ZONE$", &full, "#S1|sid=9|Zone2", false},
        {"$NOSUCH$ stays", &bare, "$NOSUCH$ stays", false},
        {"$a$COUNT$", &bare, "$a$COUNT$", false},
        {"pid=$HEOSPID$", &bare, "pid=$HEOSPID$", true},
        {"pid=$HEOSPID$", &full, "pid=42", false},
        {"$SERIAL$/$SERIAL$", &full, "S1/S1", false},
        // No player known: the request is refused rather than sent with the keyword as its player.
        {R"({"playerid":$PLAYERID$})", &bare, R"({"playerid":$PLAYERID$})", true},
    };
    for (const Case& c : cases) {
        std::string text = c.code;
        bool reject = false;
        controller->substituteCommandKeywords(text, Dictionary::make({{"device", Value(*c.record)}}), false, &reject);
        EXPECT_EQ(text, c.expected) << c.code;
        EXPECT_EQ(reject, c.rejects) << c.code;
    }
    // Once the player is known it goes in.
    DeviceStatus::shared().setStatusObject(Value(1), "DEV-W", "xbmcActivePlayerID");
    std::string player = R"({"playerid":$PLAYERID$})";
    bool playerRejected = false;
    controller->substituteCommandKeywords(player, Dictionary::make({{"device", Value(bare)}}), false, &playerRejected);
    // The status store is shared and keyed by DEV-W, the uuid device() gives its records. The
    // player is taken out before the checks, so a failing one cannot leave it behind for a later
    // test that expects $PLAYERID$ to be refused.
    DeviceStatus::shared().setStatusObject(Value(), "DEV-W", "xbmcActivePlayerID");
    EXPECT_EQ(player, R"({"playerid":1})");
    EXPECT_FALSE(playerRejected);
    // A cookie kept as a secret wins over one an older record still carries.
    DeviceCookies::setCookie("sid=kept", "DEV-W");
    std::string cookie = "$COOKIE$";
    controller->substituteCommandKeywords(cookie, Dictionary::make({{"device", Value(full)}}), false, nullptr);
    EXPECT_EQ(cookie, "sid=kept");
    DeviceCookies::setCookie("", "DEV-W");
    // "$$" without its parameter stays, and its second "$" may open a keyword.
    std::string counted = "$$COUNT$";
    controller->substituteCommandKeywords(counted, Dictionary::make(), false, nullptr);
    EXPECT_EQ(counted, "$" + std::to_string(controller->commandID()));
    // $COUNT9$ is the command ID reduced to one digit, the remainder of a division by 10: an ID of
    // 23 gives 3, and an ID of 20 gives 0.
    std::string nine = "$COUNT9$";
    controller->substituteCommandKeywords(nine, Dictionary::make(), false, nullptr);
    EXPECT_EQ(nine, std::to_string(controller->commandID() % 10));
}

// The user a Hue bridge issued to the hub is filled in for a device of the Hue code set alone: a
// code of any other device naming it keeps the keyword.
TEST_F(WireFormTest, TheHubsHueUserGoesToAHueBridgeAlone) {
    // The user name is kept in the application's document and not in any device record, so all
    // three cases could see it. Only the record's code set decides whether it is filled in. It is
    // cleared at the end because the document outlives the test.
    setDocumentValue(Value("hue-user-1"), "hueUsername");
    auto controller = CommandController::initWithDevice(device("lineio", 1));
    // The last record is written out by hand because device() puts a codesetuuid into every record
    // it makes. It shows that a missing code set counts as "not Hue" and does not fall back to
    // filling the keyword.
    const struct {
        const char* name;
        Dictionary record;
        const char* expected;
    } cases[] = {
        {"a Hue bridge", device("http", 1, Dictionary::make({{"codesetuuid", kCodeSetHue}})), "/api/hue-user-1/lights"},
        {"a receiver", device("lineio", 1), "/api/$HUEID$/lights"},
        {"a device without a code set", Dictionary::make({{"uuid", "DEV-N"}, {"address", "127.0.0.1"}}), "/api/$HUEID$/lights"},
    };
    for (const auto& c : cases) {
        std::string text = "/api/$HUEID$/lights";
        controller->substituteCommandKeywords(text, Dictionary::make({{"device", Value(c.record)}}), false, nullptr);
        EXPECT_EQ(text, c.expected) << c.name;
    }
    setDocumentValue(Value(), "hueUsername");
}

// The digest in the WS-Security username token is the Base64 text of SHA-1 over nonce, creation
// time and password. With the nonce bytes 0 to 19 and a fixed time it comes out the same on every
// run and can be compared as text. The nonce itself travels in Base64, where 20 bytes make 28
// characters.
TEST_F(WireFormTest, WebServicesSecurityDigestAndFreshNonces) {
    Bytes nonce;
    for (std::uint8_t byte = 0; byte < 20; ++byte) nonce.push_back(byte);
    const std::string header = webServicesSecurityHeader("admin", "secret", nonce, "2021-03-04T05:06:07Z");
    EXPECT_NE(header.find("<Username>admin</Username>"), std::string::npos);
    EXPECT_NE(header.find("#PasswordDigest\">qKTQDArcRhz+OY7wi8uiGgZdhhs=</Password>"), std::string::npos) << header;
    EXPECT_NE(header.find("#Base64Binary\">AAECAwQFBgcICQoLDA0ODxAREhM=</Nonce>"), std::string::npos);
    EXPECT_NE(header.find(">2021-03-04T05:06:07Z</Created>"), std::string::npos);
    EXPECT_EQ(header.find(' ' + std::string("<")), std::string::npos);  // one line, nothing between elements
    EXPECT_TRUE(std::regex_match(webServicesSecurityCreatedNow(), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));

    // Here the user comes from auth1 and the password from auth2. The user contains "<", which
    // must go into the XML as &lt; or it would open an element of its own.
    const Dictionary record = device("lineio", 1, Dictionary::make({{"auth1", "a<b"}, {"auth2", "pw"}}));
    auto controller = CommandController::initWithDevice(record);
    const Dictionary entry = Dictionary::make({{"device", Value(record)}});
    // The same keyword with the same entry, filled twice by one controller. The nonces must
    // differ, because a receiver that remembers nonces may turn down a token whose nonce it has
    // already seen.
    std::string first = "$WSSUSERTOKEN$";
    std::string second = "$WSSUSERTOKEN$";
    controller->substituteCommandKeywords(first, entry, false, nullptr);
    controller->substituteCommandKeywords(second, entry, false, nullptr);
    const std::regex nonceText("<Nonce[^>]*>([^<]+)</Nonce>");
    std::smatch a, b;
    ASSERT_TRUE(std::regex_search(first, a, nonceText));
    ASSERT_TRUE(std::regex_search(second, b, nonceText));
    EXPECT_NE(a[1].str(), b[1].str());
    EXPECT_NE(first.find("<Username>a&lt;b</Username>"), std::string::npos);
}

// --- Escape decoding ----------------------------------------------------------------------------------

TEST(CommandTextTest, EscapesDecodeInTheCodeOnly) {
    struct Case {
        const char* code;
        const char* expectedHex;
    };
    // An escape needs all its characters. "\x4G" is complete but not hex, so its four characters
    // are copied as 5c 78 34 47; "ab\x4" ends inside the escape, so only "ab" is left. Hex digits
    // may be in either case, and an unknown letter, as in "\q", keeps its backslash.
    const Case cases[] = {
        {"\\x0d\\x0a", "0d0a"},
        {"\\x4G", "5c783447"},      // not two hex digits: copied
        {"a\\r", "610d"},
        {"ab\\x4", "6162"},         // cut off at the end: dropped
        {"ab\\", "6162"},
        {"\\q", "5c71"},
        {"\\xFF\\xfe", "fffe"},
    };
    for (const Case& c : cases) EXPECT_EQ(hexString(CommandText(c.code).decodedBytes()), c.expectedHex) << c.code;

    // The text remembers which parts came from the code and which from a parameter. The parameter
    // here is the six characters \x41\r, not the bytes they describe. Plain decoding copies them
    // unchanged between the angle brackets, and only decodedBytes(true) turns them into "A" and a
    // carriage return.
    CommandText text("<##>");
    text.replaceInCode("##", "\\x41\\r", CommandText::Kind::Parameter);
    EXPECT_EQ(bytesText(text.decodedBytes()), "<\\x41\\r>");
    // Decoding parameters too, the text is decoded as one: an escape may span code and parameter.
    EXPECT_EQ(bytesText(text.decodedBytes(true)), "<A\r>");
    CommandText spanning("\\x##");
    spanning.replaceInCode("##", "41", CommandText::Kind::Parameter);
    EXPECT_EQ(bytesText(spanning.decodedBytes(true)), "A");
}

// --- Bytes on the wire per connection type ----------------------------------------------------------

TEST_F(WireFormTest, LineAndBinaryTypesWriteTheExactBytes) {
    struct Case {
        const char* method;
        const char* code;
        Dictionary params;
        // A std::string and not a C string, because an expected text may hold a zero byte. The
        // binary-ack case passes its length, 4, for that reason; without it the text would end
        // after "MV".
        std::string expected;
    };
    // The line types add their own ending, CR or CR LF, and the binary types add nothing. In
    // "\x4G\x" the first escape is copied because G is no hex digit, and the cut-off "\x" at the
    // end is dropped, which leaves four characters.
    const Case cases[] = {
        {"lineio", "PWR", Dictionary::make(), "PWR\r"},
        {"lineio-crlf", "PWR", Dictionary::make(), "PWR\r\n"},
        {"binary", "PWR", Dictionary::make(), "PWR"},
        {"binary", "A\\x0d\\x0aB", Dictionary::make(), "A\r\nB"},
        {"binary", "\\x4G\\x", Dictionary::make(), "\\x4G"},
        // On a binary connection a parameter is decoded like the code: a byte cannot add a command there.
        {"binary", "MV##", Dictionary::make({{"param", "\\x0d"}}), "MV\r"},
        {"binary-ack", "MV##", Dictionary::make({{"param", "\\x00\\x1E"}}), std::string("MV\x00\x1E", 4)},
        // On a line connection it is not: a decoded line end would start another command.
        {"lineio", "MV##", Dictionary::make({{"param", "\\x0d"}}), "MV\\x0d\r"},
        {"lineio", "SAY \"##\"", Dictionary::make({{"param", "hi"}}), "SAY \"hi\"\r"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wireBytes(c.method, Value(c.code), c.params), c.expected) << c.method << " " << c.code;
    }
}

// A code with nothing to fill in or decode goes out as its own bytes, beside codes whose lone
// placeholder characters fill in nothing: each type frames both alike, whatever parameters the
// entry holds, and the trace shows what went out.
TEST_F(WireFormTest, CodesWithoutPlaceholdersGoOutAsTheyAre) {
    struct Case {
        const char* type;
        const char* code;
        std::string expected;
    };
    // All entries carry the parameter "7", but only "MV##" has a place for it. An empty code on a
    // line connection still sends its line end, so the device gets a lone CR. The last case has no
    // placeholder but does have an escape: "A\x41" goes out as "AA".
    const Case cases[] = {
        {"lineio", "PWR ON", "PWR ON\r"},
        {"lineio", "", "\r"},
        {"lineio-crlf", "a b%c{}", "a b%c{}\r\n"},
        {"binary", "PWR", "PWR"},
        {"binary-ack", "P", "P"},
        {"websocket", "{\"button\":\"OK\"}", "{\"button\":\"OK\"}"},  // not upgraded yet: unframed
        // A lone placeholder character fills in nothing; a placeholder does.
        {"lineio", "A#B $5 @@ x~y^z", "A#B $5 @@ x~y^z\r"},
        {"lineio", "MV##", "MV7\r"},
        {"binary", "A\\x41", "AA"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        auto controller = CommandController::initWithDevice(device(c.type, 1));
        MutableDictionary entry = MutableDictionary::make({{"command", c.code}, {"param", "7"}, {"name", "CMD"}});
        // The wire form is asked for directly, so no connection is opened and port 1 is never
        // used. This reaches the trace and the reject and pop flags, which the bytes at a peer
        // would not show.
        const CommandController::WireForm form = controller->wireFormForEntry(entry);
        EXPECT_EQ(bytesText(form.out), c.expected) << c.type << " " << c.code;
        EXPECT_FALSE(form.reject || form.pop) << c.type << " " << c.code;
        EXPECT_TRUE(form.traced);
        EXPECT_EQ(form.trace, c.expected) << c.type << " " << c.code;
        // The entry is passed in a mutable form, so the count checks that building the wire form
        // added no key to it and removed none.
        EXPECT_EQ(entry.count(), 3u) << "the entry is left as it was";
        controller->detach();
    }
}

TEST_F(WireFormTest, ParametersInJSONTextsStayInsideTheirString) {
    auto controller = CommandController::initWithDevice(device("websocket", 1));
    MutableDictionary entry = MutableDictionary::make({{"command", "{\"text\":\"##\"}"}, {"param", "a\",\"x\":\"1\n"}});
    const CommandController::WireForm form = controller->wireFormForEntry(entry);  // not upgraded yet: unframed
    EXPECT_EQ(bytesText(form.out), "{\"text\":\"a\\\",\\\"x\\\":\\\"1\\u000a\"}");
    EXPECT_TRUE(JSONSerialization::JSONObjectWithData(form.out).asDictionary());
}

TEST_F(WireFormTest, ALineEndInAParameterOfALineProtocolIsRefused) {
    // The delegate is set to ask for abandoned commands before anything is sent. That makes the
    // refusal visible as an event, where the empty wire alone could also mean that nothing was
    // tried.
    delegate.answersAbandoned = true;
    delegate.logAbandoned = {"CMD"};
    // The parameter holds a real carriage return. On a line connection the device would read
    // "MV50" and then "PWROFF" as two commands, so the whole entry is refused and not sent in
    // part. The four characters \x0d typed as text are a different case: they go out literally on
    // this type.
    const std::string received = wireBytes("lineio", Value("MV##"), Dictionary::make({{"param", "50\rPWROFF"}}));
    EXPECT_EQ(received, "");
    EXPECT_EQ(delegate.count("did:CMD:1"), 1);  // reported as abandoned, as the delegate asked
}

TEST_F(WireFormTest, SonyChecksumOnlyWithAParameter) {
    // The brand in the device record is what brings in the checksum. The binary-ack case of the
    // wire-byte test above has no brand and sends its parameter without an extra byte.
    const Dictionary sony = Dictionary::make({{"brand", "Sony"}});
    FakeDevice fake;
    fake.reply = [](const std::string&) { return std::string("\x03", 1); };
    const Dictionary record = device("binary-ack", fake.port(), sony);
    auto controller = CommandController::initWithDevice(record, &delegate);
    // The parameter is two raw bytes here. The leading 0x02 is left out of the sum: 0x10 + 0x20 =
    // 0x30, and 0x100 - 0x30 = 0xD0 follows as the fourth byte. Command B passes no parameters and
    // stays at two bytes, which makes the 6 bytes awaited below.
    controller->sendRawCommand(Value("\\x02##"), Value(), Value(), std::string("A"), record, {}, Dictionary::make({{"param", "\x10\x20"}}));
    controller->sendRawCommand(Value("\\x02\\x10"), Value(), Value(), std::string("B"), record, {}, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received().size() >= 6; }));
    // 0x02 0x10 0x20 and the two's complement of 0x10 + 0x20; then 0x02 0x10 without a checksum.
    EXPECT_EQ(hexString(bytesFromString(fake.received())), "021020d00210");
}

// A volume in the binary parameter formats is a pair of escapes ("\x00\x1E" for 30): the device
// gets the two bytes, and the checksum covers them.
TEST_F(WireFormTest, SonyBinaryParametersArriveAsBytes) {
    const Dictionary sony = Dictionary::make({{"brand", "Sony"}});
    FakeDevice fake;
    fake.reply = [](const std::string&) { return std::string("\x03", 1); };
    const Dictionary record = device("binary-ack", fake.port(), sony);
    auto controller = CommandController::initWithDevice(record, &delegate);
    // The parameter is eight characters of text that stand for two bytes. It has to be decoded
    // before the checksum is formed: a sum over the characters would give another last byte, and
    // the device would get the backslashes themselves.
    controller->sendRawCommand(Value("\\x02\\x03\\xA0##"), Value(), Value(), std::string("V"), record, {},
                               Dictionary::make({{"param", "\\x00\\x1E"}}));
    ASSERT_TRUE(runUntil([&] { return fake.received().size() >= 6; }));
    // 0x03 + 0xA0 + 0x00 + 0x1E = 0xC1, whose two's complement is 0x3F.
    EXPECT_EQ(hexString(bytesFromString(fake.received())), "0203a0001e3f");
}

TEST_F(WireFormTest, DuplicateModeSendsTheEntryTwiceWithItsToggleBytes) {
    // One call gives two writes. $LGTOGGLE$ is filled in separately for each: "T" with 0x02 goes
    // first, then "T" with 0x01, so the keyword cannot be replaced once and the result sent twice.
    const std::string received = wireBytes("binary", Value("T$LGTOGGLE$"));
    EXPECT_EQ(hexString(bytesFromString(received)), "54025401");
}

TEST_F(WireFormTest, RejectedKeywordWritesNothingAndReportsOnlyWhenAsked) {
    // The fixture's record has no heospid, so the keyword cannot be filled and the command is
    // dropped before any byte is written. Until answersAbandoned is set the delegate hears nothing
    // of it; afterwards each refusal is reported once.
    EXPECT_EQ(wireBytes("binary", Value("heos://player?pid=$HEOSPID$")), "");
    EXPECT_EQ(delegate.count("did:CMD"), 0);
    delegate.answersAbandoned = true;
    delegate.logAbandoned = {"CMD"};
    EXPECT_EQ(wireBytes("binary", Value("heos://player?pid=$HEOSPID$")), "");
    EXPECT_EQ(delegate.count("did:CMD:1"), 1);
    // Refused for the missing player, as no status holds one for this device. The count is now 2
    // because the delegate still has the event of the call before.
    EXPECT_EQ(wireBytes("binary", Value(R"({"jsonrpc":"2.0","method":"Player.PlayPause","params":{"playerid":$PLAYERID$}})")), "");
    EXPECT_EQ(delegate.count("did:CMD:1"), 2);
}

TEST_F(WireFormTest, EISCPFramesOnTheWire) {
    const std::string received = wireBytes("onkyo", Value("!1PWR01"));
    // The eISCP header is 16 bytes: "ISCP", the header size 0x10, the data size, then version 1
    // and three reserved bytes, with numbers in big-endian order. The data size is 9 because the 7
    // characters of "!1PWR01" are counted together with the CR LF behind them, and 16 + 9 gives
    // the 25 bytes checked below.
    EXPECT_EQ(hexString(bytesFromString(received)), "49534350" "00000010" "00000009" "01000000" + hexString(bytesFromString("!1PWR01")) + "0d0a");
    EXPECT_EQ(received.size(), 25u);
}

TEST_F(WireFormTest, DataCommandsGoUnframed) {
    const Bytes data = {0x00, 0x01, 0xFF};
    // The same connection type wraps text in an eISCP frame, but a command given as bytes passes
    // through without header or line end. The expected string states its length because it starts
    // with a zero byte.
    EXPECT_EQ(wireBytes("onkyo", Value(data)), std::string("\x00\x01\xFF", 3));
    EXPECT_EQ(wireBytes("websocket", Value(data)).substr(0, 4), "GET ");  // the opening request goes first
}

// Two commands give three messages: the identification once, then the key press once for each
// command. The first key message differs from the second in its type byte and application name, so
// the order of sending matters for the comparison.
TEST_F(WireFormTest, SamsungIdentifiesOnTheFirstCommandOnly) {
    storeKeychainText(CommandController::localMACService, "00:11:22:33:44:55");
    FakeDevice fake;
    const Dictionary record = device("samsungdtv", fake.port());
    auto controller = CommandController::initWithDevice(record, &delegate);
    controller->sendRawCommand(Value("KEY_VOLUP"), Value(), Value(), std::string("A"), record, {}, std::nullopt);
    controller->sendRawCommand(Value("KEY_VOLUP"), Value(), Value(), std::string("B"), record, {}, std::nullopt);
    // The address is looked up the way the running machine reports it. Where none is found the
    // expected part is empty, with a length byte of 0, and the test does not depend on the machine
    // having one.
    const std::string ip = base64String(std::string_view(TovrinNetwork::getIPAddress().value_or("")));
    // The stored address uses colons, but the identification carries it with dashes. The Base64
    // text would differ if the separators were not changed first.
    const std::string mac = base64String(std::string_view("00-11-22-33-44-55"));
    const std::string name = base64String(std::string_view("TovrinAgent"));
    std::string payload = std::string("\x64\x00", 2);
    // Every part is a length byte, a zero byte and then the Base64 text, and the length is that of
    // the Base64 text and not of the original. KEY_VOLUP has 9 characters, which make 12 in
    // Base64, hence the 0x0c in the key part below.
    for (const std::string& part : {ip, mac, name}) payload += std::string(1, static_cast<char>(part.size())) + std::string(1, '\0') + part;
    const std::string keyPart = std::string("\x00\x00\x00", 3) + "\x0c" + std::string(1, '\0') + "S0VZX1ZPTFVQ";
    // A message is the type byte, the application name with its length and a zero byte, then the
    // payload with its length and a zero byte. The casts to char matter: they append the size as
    // one byte, and not as digits.
    auto message = [](char type, const std::string& application, const std::string& rest) {
        return std::string(1, type) + static_cast<char>(application.size()) + std::string(1, '\0') + application +
               static_cast<char>(rest.size()) + std::string(1, '\0') + rest;
    };
    const std::string expected = message('\x01', "iphone..iapp.samsung", payload) + message('\x00', "UNXXX000", keyPart) +
                                 message('\x01', "iphone..iapp.samsung", keyPart);
    ASSERT_TRUE(runUntil([&] { return fake.received().size() >= expected.size(); }));
    EXPECT_EQ(hexString(bytesFromString(fake.received())), hexString(bytesFromString(expected)));
}

TEST(FrameEncoderTest, SamsungKeyboardFormAndBounds) {
    const std::optional<Bytes> keyboard = encodeSamsungPacket(bytesFromString("hello"), true, std::nullopt);
    ASSERT_TRUE(keyboard);
    const std::string text = bytesText(*keyboard);
    // Offset 25 is the start of the payload: 1 type byte, 2 for the name's length, 20 for the
    // application name and 2 for the payload's length. "hello" becomes 8 characters of Base64, so
    // the payload opens with 01 00 and then 08 00.
    EXPECT_EQ(hexString(bytesFromString(text.substr(25, 4))), "01000800");  // 01 00, len("aGVsbG8="), 00
    // A key whose Base64 text needs more than one length byte is refused, not wrapped.
    EXPECT_FALSE(encodeSamsungPacket(Bytes(200, 'a'), true, std::nullopt));
    // The bound also covers the identification parts. 200 characters become 268 in Base64, more
    // than the 255 a single length byte can hold, so the packet is refused although the key itself
    // is short.
    EXPECT_FALSE(encodeSamsungPacket(bytesFromString("KEY_1"), false, SamsungIdentification{std::string(200, '1'), "m"}));
}

// The maximum itself is still allowed and one byte more is not. An empty command is refused and
// does not become a bare header.
TEST(FrameEncoderTest, EISCPBounds) {
    EXPECT_FALSE(encodeOnkyoPacket(Bytes()));
    EXPECT_TRUE(encodeOnkyoPacket(Bytes(kOnkyoMaximumCommandLength, 'a')));
    EXPECT_FALSE(encodeOnkyoPacket(Bytes(kOnkyoMaximumCommandLength + 1, 'a')));
}

TEST(FrameEncoderTest, ADBMessages) {
    // ADB numbers are little-endian. After "CNXN" come the version, the largest payload (0x1000)
    // and the length, 7 because the zero byte behind "host::" is counted. The checksum is the
    // plain sum of the payload bytes, 0x232, sent as 32 02 00 00. The last header field is the
    // command with every bit flipped.
    const Bytes connect = encodeADBPacket(bytesFromString("host::"), true);
    EXPECT_EQ(hexString(connect), "434e584e" "00000001" "00100000" "07000000" + hexString(Bytes{0x32, 0x02, 0, 0}) + "bcb1a7b1" +
                                      hexString(bytesFromString("host::")) + "00");
    const Bytes open = encodeADBPacket(bytesFromString("shell:ls"), false);
    // "OPEN" carries the sender's stream number 1 and 0 for the other side, which is not known
    // yet. The length is 9: 8 characters of "shell:ls" and the closing zero byte. With the 24 byte
    // header that makes 33 bytes.
    EXPECT_EQ(hexString(Bytes(open.begin(), open.begin() + 16)), "4f50454e" "01000000" "00000000" "09000000");
    EXPECT_EQ(open.size(), 24u + 8 + 1);
    EXPECT_EQ(open.back(), 0);
}

TEST(FrameEncoderTest, AES128ECBMatchesNISTVectors) {
    // NIST SP 800-38A, F.1.1 ECB-AES128.Encrypt, blocks 1 and 2.
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const std::optional<Bytes> cipher = aes128ECBEncrypt(plain, key);
    ASSERT_TRUE(cipher);
    // Only the first 32 bytes can be compared with the published values. The third block is the
    // cipher text of the padding, which the vectors do not contain.
    EXPECT_EQ(hexString(Bytes(cipher->begin(), cipher->begin() + 32)), "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf");
    EXPECT_EQ(cipher->size(), 48u);  // PKCS#7 adds a whole block to whole blocks
    EXPECT_EQ(aes128ECBDecrypt(*cipher, key), plain);
    // AES-128 takes a key of exactly 16 bytes. A key of 15 gives no result and is not filled up to
    // the right size.
    EXPECT_FALSE(aes128ECBEncrypt(plain, Bytes(15, 1)));
}

TEST(FrameEncoderTest, SocketIOEventsAreEncipheredAndReadBack) {
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes message = bytesFromString("5:::{\"name\":\"callCommon\",\"args\":[{\"key\":\"KEY_MUTE\"}]}");
    const std::optional<Bytes> encoded = encodeSocketIOPacket(message, "77", key);
    ASSERT_TRUE(encoded);
    const std::string text = bytesText(*encoded);
    // The event's args are replaced by a single string that is itself JSON text, which is why the
    // quotes inside it carry backslashes. The blanks after the brace are part of the expected
    // text, so the inner object cannot simply be written by the compact JSON writer.
    ASSERT_EQ(text.rfind("5:::{\"args\":[\"{    \\\"body\\\":\\\"[", 0), 0u) << text;
    EXPECT_NE(text.find("\\\",    \\\"Session_Id\\\":77}\"],\"name\":\"callCommon\"}"), std::string::npos) << text;
    // The body's numbers are the cipher text of the compact args and 16 blanks.
    const std::size_t open = text.find("[", 20);
    const std::size_t close = text.find("]", open);
    const Value numbers = JSONSerialization::JSONObjectWithData(bytesFromString(text.substr(open, close - open + 1)));
    Bytes cipher;
    // The list has one number for each cipher byte. The compact args are 20 characters, 16 blanks
    // make 36, and padding brings that to 48, so 48 numbers are read back here.
    for (std::size_t index = 0; index < numbers.count(); ++index) cipher.push_back(static_cast<std::uint8_t>(*numbers.objectAtIndex(index).asInteger()));
    EXPECT_EQ(bytesText(*aes128ECBDecrypt(cipher, key)), "[{\"key\":\"KEY_MUTE\"}]" + std::string(16, ' '));

    // A reply whose args are the numbers, as an array or as the text of one, reads back the same.
    const std::string numbersText = text.substr(open, close - open + 1);
    for (const std::string& reply : {"5:::{\"name\":\"x\",\"args\":" + numbersText + "}", "5:::{\"name\":\"x\",\"args\":\"" + numbersText + "\"}"}) {
        const std::optional<Bytes> plain = decodeSocketIOPacket(bytesFromString(reply), key);
        ASSERT_TRUE(plain) << reply;
        EXPECT_EQ(bytesText(*plain), "[{\"key\":\"KEY_MUTE\"}]" + std::string(16, ' '));
    }
    EXPECT_FALSE(encodeSocketIOPacket(bytesFromString("no brace"), "77", key));
    EXPECT_FALSE(encodeSocketIOPacket(message, "", key));
    EXPECT_FALSE(decodeSocketIOPacket(bytesFromString("{\"args\":[1,2,3]}"), key));  // not a whole block
}

TEST(FrameEncoderTest, MindRPCFrameCountsBytes) {
    // The input is the request type, optional header lines, a blank line and the JSON body. <TSN>
    // is replaced with the given name, and the same body ID also appears as a header. The é is
    // written as two UTF-8 bytes, so a length counted in characters would be one too small.
    const std::string frame = mindRPCFrame("keyEventSend\n\n{\"keyName\":\"caf\xc3\xa9\",\"bodyId\":\"tsn:<TSN>\"}", 7, "TSN1", 0x2AB);
    const std::string body = "{\"keyName\":\"caf\xc3\xa9\",\"bodyId\":\"tsn:TSN1\"}\n";
    const std::string header = "Type: request\r\nRpcId: 7\r\nSchemaVersion: 7\r\nContent-Type: application/json\r\nRequestType: keyEventSend\r\n"
                               "ResponseCount: single\r\nBodyId: tsn:TSN1\r\nX-ApplicationName: Tovrin\r\nX-ApplicationVersion: 3.0\r\n"
                               "X-ApplicationSessionId: 0x27c2ab\r\n\r\n";
    // The first line holds two lengths in bytes. The first includes the blank line that ends the
    // headers, and the second includes the line feed added behind the body, so both must be taken
    // after those are in place.
    EXPECT_EQ(frame, "MRPC/2 " + std::to_string(header.size()) + " " + std::to_string(body.size()) + "\r\n" + header + body);
    // A header line placed between the request type and the blank line of the input must turn up
    // among the headers of the frame.
    EXPECT_NE(mindRPCFrame("a\nResponseCount: multiple\n\n{}", 1, "T", 0).find("\r\nResponseCount: multiple\r\n"), std::string::npos);
}

TEST_F(WireFormTest, UDPDatagramReachesALoopbackPeer) {
    const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The address was bound with port 0, so the system picked a free port. getsockname writes it
    // back into the same structure, and the device record can only be made after that.
    socklen_t length = sizeof(address);
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length);
    const Dictionary record = device("udp", ntohs(address.sin_port));
    auto controller = CommandController::initWithDevice(record, &delegate);
    // UDP adds no line end of its own, so the one carriage return at the peer comes from the \x0d
    // in the code. The code is decoded while the parameter is filled in, which gives "MV40" and
    // CR.
    controller->sendRawCommand(Value("MV##\\x0d"), Value(), Value(), std::string("V"), record, {}, Dictionary::make({{"param", "40"}}));
    char buffer[64];
    ssize_t got = -1;
    runUntil([&] {
        // Must not block: the predicate runs between turns of the loop that sends the datagram,
        // and a waiting recv would hold that loop up.
        got = ::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
        return got > 0;
    });
    ::close(peer);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), "MV40\r");
    EXPECT_FALSE(controller->commandPending());
}

TEST_F(WireFormTest, ASlowReaderGetsEveryByteOnceAndInOrder) {
    // The listener does not block, so the accept in the predicate below returns at once with -1
    // until the controller's connection is there.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const Dictionary record = device("binary", ntohs(address.sin_port));
    auto controller = CommandController::initWithDevice(record, &delegate);
    Bytes large(512 * 1024);
    // The first term alone repeats every 256 bytes. The slowly growing index / 251 shifts it: byte
    // 0 is 0, but byte 256 is 1. A block that is lost, doubled or swapped therefore changes the
    // data and not just its length.
    for (std::size_t index = 0; index < large.size(); ++index) large[index] = static_cast<std::uint8_t>(index * 7 + index / 251);
    controller->sendRawCommand(Value(large), Value(), Value(), std::string("BIG"), record, {}, std::nullopt);
    // Queued behind the large write while that is still waiting. Its three bytes must come after
    // the last byte of the block, which shows that a partly written entry is finished before the
    // next one starts.
    controller->sendRawCommand(Value("END"), Value(), Value(), std::string("END"), record, {}, std::nullopt);
    int peer = -1;
    std::string received;
    // The device reads 32 KiB per loop turn, so the socket refuses much of each write and the rest waits.
    const bool complete = runUntil(
        [&] {
            if (peer < 0) {
                peer = ::accept(listener, nullptr, nullptr);
                return false;
            }
            char buffer[32768];
            const ssize_t got = ::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
            return received.size() >= large.size() + 3;
        },
        20.0);
    runFor(0.05);
    char extra[16];
    // One more read after an extra turn of the loop. A result of -1 means no data and 0 means a
    // closed connection; a positive count would be bytes sent beyond the expected ones.
    const ssize_t more = peer >= 0 ? ::recv(peer, extra, sizeof(extra), MSG_DONTWAIT) : -1;
    // The sockets are closed before the first ASSERT, since a failed one returns from the test at
    // once and would leave them open.
    if (peer >= 0) ::close(peer);
    ::close(listener);
    ASSERT_TRUE(complete) << received.size();
    EXPECT_LE(more, 0);  // nothing sent twice
    // Compared as a plain truth value, so a mismatch does not print two texts of half a megabyte.
    EXPECT_TRUE(received == bytesText(large) + "END");
    EXPECT_EQ(delegate.count("did:BIG:1"), 1);
}

// --- HTTP ----------------------------------------------------------------------------------------------

TEST_F(WireFormTest, HTTPRequestIsBuiltFromItsParts) {
    // The code's first line is method and path, the lines up to the blank one are headers, and the
    // rest is the body. Line feeds in the body go out as CR LF, so the length is 5 + 2 + 5 = 12
    // and has to be counted after that change.
    const std::string received = wireBytes("http", Value("POST /api?x=##\nContent-Type: text/plain\n\nline1\nline2"),
                                           Dictionary::make({{"param", "a b"}}));
    const std::string host = "Host: 127.0.0.1:";
    ASSERT_EQ(received.rfind("POST /api?x=a%20b HTTP/1.1\r\nContent-Type: text/plain\r\nConnection: close\r\nAccept: */*\r\n", 0), 0u)
        << received << [&] { std::string all; for (auto& e : delegate.events) all += e + "|"; return all; }();
    // The expected text stops at the colon behind the address, because the port is a different one
    // in each run.
    EXPECT_NE(received.find("\r\nAccept-Language: en-us\r\nAccept-Encoding: gzip\r\n" + host), std::string::npos);
    EXPECT_NE(received.find("\r\nUser-Agent: " + TovrinApplication::shared().userAgentSimple() + "\r\n"), std::string::npos);
    EXPECT_NE(received.find("\r\nContent-Length: 12\r\n\r\nline1\r\nline2"), std::string::npos) << received;
    EXPECT_EQ(received.find("application/x-www-form-urlencoded"), std::string::npos);
}

TEST_F(WireFormTest, HTTPParametersCannotAddHeadersOrRequests) {
    delegate.answersAbandoned = true;
    delegate.logAbandoned = {"CMD"};
    // Passed as a control key, it switches escaping off, so the parameters reach the request line
    // exactly as given and the refusal cannot be due to escaping.
    const Dictionary noEscape = Dictionary::make({{"noescape", true}});
    // CR LF, a lone line feed and a zero byte are each enough for a refusal. The last text needs
    // its explicit length of 3, or it would end at the zero byte and be a plain "x".
    for (const std::string& hostile : {std::string("x HTTP/1.1\r\nX-Evil: 1"), std::string("x\nX-Evil: 1"), std::string("x\0y", 3)}) {
        const std::string received =
            wireBytes("http", Value("GET /a?q=##"), Dictionary::make({{"param", Value(hostile)}}), Dictionary::make(), noEscape);
        EXPECT_EQ(received, "") << hostile;
    }
    EXPECT_EQ(delegate.count("did:CMD:1"), 3);
    // Escaping does not touch line ends either: refused the same way.
    EXPECT_EQ(wireBytes("http", Value("GET /a?q=##"), Dictionary::make({{"param", "a\r\nX-Evil: 1"}})), "");
    // In the body a line end is content.
    const std::string body = wireBytes("http", Value("POST /a\n\nv=##"), Dictionary::make({{"param", "1\n2"}}));
    EXPECT_NE(body.find("\r\n\r\nv=1\r\n2"), std::string::npos) << body;
    // Neither the hub's secrets nor keywords come from a parameter.
    const std::string plain = wireBytes("http", Value("GET /a?q=##&p=$$"), Dictionary::make({{"param", "$AUTH2$"}, {"param2", "$ATOKEN$"}}),
                                        Dictionary::make({{"auth2", "hunter2"}}));
    EXPECT_NE(plain.find("GET /a?q=$AUTH2$&p=$ATOKEN$ HTTP/1.1"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("hunter2"), std::string::npos);
}

class HTTPPeerTest : public WireFormTest {
protected:
    // Sends one GET through a controller and returns what the server answered.
    std::string exchange(const Dictionary& record, const std::string& path, const std::function<void(CommandController&)>& prepare = {}) {
        // A recorder of its own for each exchange, so an answer to an earlier request cannot
        // satisfy the wait below.
        RecordingDelegate replies;
        auto controller = CommandController::initWithDevice(record, &replies);
        // Runs after the controller exists but before the first command is queued, the only moment
        // at which a token can be in place for the very first request.
        if (prepare) prepare(*controller);
        controller->sendRawCommand(Value("GET " + path), Value(), Value(), std::string("GET"), record, {}, std::nullopt);
        runUntil([&] { return replies.count("received:") > 0; }, 5.0);
        runFor(0.1);
        std::string all;
        for (const std::string& event : replies.events) {
            // Other events, such as the reports of finished commands, are left out. An answer
            // delivered in several pieces is joined in the order it came.
            if (event.rfind("received:", 0) == 0) all += event;
        }
        controller->detach();
        return all;
    }
};

TEST_F(HTTPPeerTest, BasicAndDigestAuthorizationAgainstLighttpd) {
    std::string whyNot;
    const std::string root = LocalServers::makeDirectory("www");
    std::filesystem::create_directories(root + "/protected");
    std::filesystem::create_directories(root + "/basic");
    std::ofstream(root + "/protected/x.txt") << "digest ok";
    std::ofstream(root + "/basic/x.txt") << "basic ok";
    // The password contains a blank, so both schemes are checked with a character that would be
    // changed if the credentials were escaped or split on their way.
    auto server = LocalServers::startLighttpd(root, "user", "pa ss", &whyNot);
    if (!server) GTEST_SKIP() << whyNot;
    const Dictionary record = device("http", server->port(), Dictionary::make({{"auth1", "user"}, {"auth2", "pa ss"}}));

    EXPECT_NE(exchange(record, "/basic/x.txt").find("basic ok"), std::string::npos);

    // The challenge is answered by a request whose Authorization carries the digest (qop=auth).
    const std::string answered = exchange(record, "/protected/x.txt");
    EXPECT_NE(answered.find("digest ok"), std::string::npos) << answered;
    // A token made from a challenge, installed ahead of the first request, is used as it is.
    const Value token = URLConnection::generateDigestAuthTokenFromChallengeHeaders(
        Value(Dictionary::make({{"WWW-Authenticate", "Digest realm=\"tovrin\", nonce=\"stale\", qop=\"auth\", algorithm=MD5"}})), "user", "pa ss");
    ASSERT_TRUE(token);
    EXPECT_NE(exchange(record, "/protected/x.txt", [&](CommandController& controller) { controller.setDigestAuthToken(token); }).find("digest ok"),
              std::string::npos);
}

TEST_F(HTTPPeerTest, PlainRequestAgainstNginx) {
    std::string whyNot;
    const std::string root = LocalServers::makeDirectory("www");
    std::filesystem::create_directories(root + "/nogzip");
    // The file name has a blank. The parameter is escaped to a%20b in the request line and the
    // server turns it back, so the content is found only if the escaping is right.
    std::ofstream(root + "/nogzip/a b.txt") << "spaced";
    auto server = LocalServers::startNginx(root, std::nullopt, &whyNot);
    if (!server) GTEST_SKIP() << whyNot;
    const Dictionary record = device("http", server->port());
    RecordingDelegate replies;
    auto controller = CommandController::initWithDevice(record, &replies);
    controller->sendRawCommand(Value("GET /nogzip/##.txt"), Value(), Value(), std::string("GET"), record, {},
                               Dictionary::make({{"param", "a b"}}));
    ASSERT_TRUE(runUntil([&] { return replies.count("received:") > 0; }));
    runFor(0.1);
    std::string all;
    for (const std::string& event : replies.events) all += event;
    EXPECT_NE(all.find("received:GET:spaced"), std::string::npos) << all;
}

// --- Traces ------------------------------------------------------------------------------------------

TEST_F(WireFormTest, WriteTracesMaskCredentials) {
    LogCapture log;
    wireBytes("http", Value("GET /a?token=tok123\nCookie: sid=cookie456"), Dictionary::make(), Dictionary::make({{"auth1", "u"}, {"auth2", "pw789"}}));
    EXPECT_NE(log.text().find("Authorization: Basic <masked>"), std::string::npos) << log.text();
    // A credential filled in by a keyword of a line protocol goes out whole and is masked in the trace.
    {
        FakeDevice fake;
        const Dictionary record = device("lineio", fake.port());
        // The controller is started with a record that has no secrets, and the command brings one
        // that does. The keywords are filled from the command's record, and masking must cover
        // values the controller did not have when it was made.
        const Dictionary withSecrets = device("lineio", fake.port(), Dictionary::make({{"auth2", "line-secret"}, {"cookie", "c00kie"}}));
        auto controller = CommandController::initWithDevice(record, &delegate);
        controller->sendRawCommand(Value("PASS $AUTH2$ $COOKIE$"), Value(), Value(), std::string("PASS"), withSecrets, {}, std::nullopt);
        EXPECT_TRUE(runUntil([&] { return fake.received() == "PASS line-secret c00kie\r"; })) << fake.received();
        controller->detach();
    }
    EXPECT_TRUE(log.text().find("W-A 127.0.0.1") != std::string::npos);
    const std::string text = log.text();
    EXPECT_NE(text.find("PASS <masked> <masked>"), std::string::npos) << text;
    // Each secret is looked for as text and as hex digits, because a trace can show bytes in
    // either form. The Basic credentials are looked for in their Base64 form, the one in which
    // they travel.
    for (const std::string& secret : {std::string("tok123"), std::string("cookie456"), base64String(std::string_view("u:pw789")), std::string("line-secret"),
                                      std::string("c00kie")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        EXPECT_EQ(text.find(hexString(bytesFromString(secret))), std::string::npos) << secret;
    }
}

// --- WebSocket opening ------------------------------------------------------------------------------

TEST(WebSocketAcceptTest, RFC6455SampleKey) {
    // RFC 6455, 1.3.
    EXPECT_EQ(base64SHA1String(bytesFromString(std::string("dGhlIHNhbXBsZSBub25jZQ==") + webSocketAcceptGUID)),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(FrameEncoderTest, OpeningRequestText) {
    WebSocketOpening opening;
    opening.path = "/api/v2/channels/samsung.remote.control";
    opening.host = "tv";
    opening.port = 8001;
    opening.withOrigin = true;
    // A fixed key of 16 bytes, 0 to 15, makes the whole request predictable. It is sent in Base64,
    // where 16 bytes make 24 characters. With withOrigin set, the origin repeats the host and port
    // of the Host header.
    opening.key = hex("000102030405060708090a0b0c0d0e0f");
    opening.userAgent = "UA/1";
    EXPECT_EQ(webSocketOpeningRequest(opening),
              "GET /api/v2/channels/samsung.remote.control HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nHost: tv:8001\r\n"
              "Origin: http://tv:8001/\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nSec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\n"
              "Sec-WebSocket-Version: 13\r\nUser-Agent: UA/1\r\n\r\n");
}

TEST_F(WireFormTest, OpeningRequestQueuesAuthenticationBehindIt) {
    auto controller = CommandController::initWithDevice(device("websocket", 1, Dictionary::make({{"auth1", "PIN"}})));
    const std::uint64_t before = controller->commandID();
    controller->addWSConnect(false);
    ASSERT_EQ(controller->outputArray().count(), 1u);  // the device is not in the configuration: no AUTH entry
    // The command ID moves on by 2 although only one entry is queued, so the ID must not be used
    // to tell how many entries are waiting.
    EXPECT_EQ(controller->commandID(), before + 2);
    EXPECT_EQ(controller->outputArray().objectAtIndex(0).objectForKey("command").asString()->rfind("GET / HTTP/1.1\r\n", 0), 0u);
}

TEST_F(WireFormTest, WebSocketServerAcceptsTheOpeningAndReadsFramedCommands) {
    std::string whyNot;
    auto server = LocalServers::startWebSocketServer(&whyNot);
    if (!server) GTEST_SKIP() << whyNot;
    const Dictionary record = device("websocket", server->port());
    auto controller = CommandController::initWithDevice(record, &delegate);
    // The first command connects: the opening request goes first, the command framed once upgraded.
    controller->sendRawCommand(Value("{\"cmd\":\"##\"}"), Value(), Value(), std::string("A"), record, {},
                               Dictionary::make({{"param", "vol\"up"}}));
    ASSERT_TRUE(runUntil([&] { return server->output().find("MESSAGE {\"cmd\":\"vol\\\"up\"}") != std::string::npos; })) << server->output();
    const std::string output = server->output();
    // Node gives header names in lower case, so the names are looked up that way in the server's
    // output and not as the request spells them.
    EXPECT_NE(output.find("\"sec-websocket-version\":\"13\""), std::string::npos);
    EXPECT_NE(output.find("\"user-agent\":\"" + TovrinApplication::shared().userAgentSimple() + "\""), std::string::npos);
    // The server's answer is read as a masked-free text frame and reaches the delegate.
    EXPECT_TRUE(runUntil([&] { return delegate.count("received:A:ok:{\"cmd\":\"vol\\\"up\"}") > 0; }));
}

// --- Wake-on-LAN ----------------------------------------------------------------------------------------

TEST(WakeOnLANTest, PacketLayoutAndRefusals) {
    // Six bytes of FF and then the address 16 times, 6 + 16 * 6 = 102 bytes. Only 12 hex digits
    // without separators are taken: the refused forms have colons, two digits too few, a letter
    // that is not hex, or nothing at all.
    const std::optional<Bytes> packet = wakeOnLANPacket("001122334455");
    ASSERT_TRUE(packet);
    std::string expected = "ffffffffffff";
    for (int copy = 0; copy < 16; ++copy) expected += "001122334455";
    EXPECT_EQ(hexString(*packet), expected);
    for (const char* bad : {"00:11:22:33:44:55", "0011223344", "00112233445G", ""}) EXPECT_FALSE(wakeOnLANPacket(bad)) << bad;

    LogCapture log;
    CommandController::sendWOL("10.0.0.9", "00:11:22:33:44:55");
    EXPECT_TRUE(log.logged("cc: sendWOL: invalid MAC 00:11:22:33:44:55 or destIP 10.0.0.9"));
}

TEST(WakeOnLANTest, BroadcastMatchesTheWakeonlanTool) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"wakeonlan"}, &whyNot)) GTEST_SKIP() << whyNot;
    auto ns = NetworkNamespace::create(&whyNot);
    if (!ns) GTEST_SKIP() << whyNot;
    // A veth pair with a default route, both ends inside: the limited broadcast has a way out that
    // leads nowhere but the namespace.
    ASSERT_TRUE(ns->ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
    // "brd +" lets the ip tool derive the broadcast address from the /24 prefix, which gives
    // 10.77.0.255.
    ASSERT_TRUE(ns->ip({"addr", "add", "10.77.0.1/24", "brd", "+", "dev", "v0"}));
    ASSERT_TRUE(ns->ip({"link", "set", "v0", "up"}));
    ASSERT_TRUE(ns->ip({"link", "set", "v1", "up"}));
    ASSERT_TRUE(ns->ip({"route", "add", "default", "dev", "v0"}));
    std::string ours, theirs;
    std::string error;
    ASSERT_TRUE(ns->runInside(
        [&] {
            const int listener = ::socket(AF_INET, SOCK_DGRAM, 0);
            // An ASSERT inside the lambda leaves only the lambda, not the test. The texts then
            // stay empty, and the size check after the run still fails.
            ASSERT_GE(listener, 0);
            const int on = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(9);
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            // The reads below block, so the limit of 2 seconds turns a packet that does not arrive
            // into an empty text and not into a test that hangs.
            timeval wait{2, 0};
            ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
            char buffer[256];
            CommandController::sendWOL("10.77.0.5", "0011223344AA");
            ssize_t got = ::recv(listener, buffer, sizeof(buffer), 0);
            if (got > 0) ours.assign(buffer, static_cast<std::size_t>(got));
            // The tool takes the address with colons and in lower case, while sendWOL gets bare
            // digits in upper case. Both name the same six bytes, so the packets must be equal.
            const NetworkNamespace::CommandResult tool = ns->exec({"wakeonlan", "-i", "255.255.255.255", "-p", "9", "00:11:22:33:44:aa"});
            EXPECT_TRUE(tool.succeeded()) << tool.output;
            got = ::recv(listener, buffer, sizeof(buffer), 0);
            if (got > 0) theirs.assign(buffer, static_cast<std::size_t>(got));
            ::close(listener);
        },
        &error))
        << error;
    ASSERT_EQ(ours.size(), 102u);
    EXPECT_EQ(hexString(bytesFromString(ours)), hexString(bytesFromString(theirs)));
}

}  // namespace
