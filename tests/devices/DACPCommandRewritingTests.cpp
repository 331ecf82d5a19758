// DACP command rewriting for an Apple TV: the entries inserted behind a navigation, menu, text or
// gesture command, their DMAP bodies, the deferral without a prompt id, and the service-name
// escaping; one swipe is followed onto the wire of a loopback device.
#include <gtest/gtest.h>

#include "FakeDevices.h"
#include "codesets/TovrinCodeSet.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "foundation/DataHelpers.h"
#include "platform/Format.h"

namespace {

// Builds one DMAP record: the tag, a four-byte big-endian length, then the text without a
// terminator. The length counts bytes, not characters, so field("cmcc", "0") ends in 00 00 00 01
// 30, and an accented letter encoded in UTF-8 adds two.
Bytes field(const std::string& tag, const std::string& text) {
    Bytes bytes(tag.begin(), tag.end());
    const auto length = static_cast<std::uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// Lays two records back to back: cmcc holding "0", then cmbe holding the touch as text, for
// example "touchDown&time=0&point=64,56". The coordinates are signed here, so a value above the
// int range has to be written out by hand.
Bytes gesture(const std::string& status, int time, int x, int y) {
    Bytes bytes = field("cmcc", "0");
    const Bytes text = field("cmbe", stringWithFormat("%@&time=%d&point=%d,%d", status, time, x, y));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// Same layout as a gesture body, but cmbe carries a bare word such as "menu".
Bytes prompt(const std::string& word) {
    Bytes bytes = field("cmcc", "0");
    const Bytes text = field("cmbe", word);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// The parts of a queued entry that the tests compare. The index is checked separately, because it
// depends on the controller's counter.
struct Rewrite {
    std::string name;
    std::string param;
    Bytes body;
};

class DACPRewriteTest : public ::testing::Test {
protected:
    // Each test starts with a code set holding just these entries, so a command with no matching
    // rewrite here has nothing to insert.
    void SetUp() override {
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(ipCodeSet(
            kCodeSetAppleTVDACP, Dictionary::make({{".CURSOR REWRITE", "POST /ctrl-int/1/controlpromptentry?prompt-id=##\n\n$HTTP_BODY_DATA$"},
                                        {".MENU REWRITE", "POST /ctrl-int/1/controlpromptentry?prompt-id=##\n\n$HTTP_BODY_DATA$"},
                                        {".KEY STRING REWRITE", "POST /ctrl-int/1/controlpromptentry?prompt-id=##\n\n$HTTP_BODY_DATA$"},
                                        {"CURSOR LEFT", "GET /left"}, {"MENU TOP", "GET /top"},
                                        {".PLAYLIST PROXY SET", "GET /proxy?id=##&service=$$"}})))}))));
        record = Dictionary::make({{"uuid", "ATV-1"}, {"method", "dacp"}, {"address", "127.0.0.1"}, {"port", 1}, {"codesetuuid", kCodeSetAppleTVDACP}});
        // DeviceStatus is shared by the whole process. Both ids are cleared so that a value set by
        // an earlier test can't turn an expected deferral into a rewrite.
        DeviceStatus::shared().setStatusObject(Value(), "ATV-1", "keyboardControlPromptID");
        DeviceStatus::shared().setStatusObject(Value(), "ATV-1", "keyboardSessionID");
        controller = CommandController::initWithDevice(record, &delegate);
    }
    // The controller was given the address of the fixture's delegate, so it is detached while that
    // delegate still exists. The short run lets the loop handle work that is already due.
    void TearDown() override {
        controller->detach();
        TovrinApplication::shared().closeAllControllers();
        runFor(0.01);
    }

    // What rewriting one entry inserts into an empty queue.
    std::vector<Rewrite> rewrite(const std::string& name, Dictionary params = Dictionary::make()) {
        // This entry is handed straight to the rewriter and never queued, so whatever is found in
        // the queue afterwards was inserted. Entries stay there: a second call on the same
        // controller would also return those of the first.
        MutableDictionary head = MutableDictionary::make({{"name", name}, {"command", "GET /x"}, {"device", Value(record)}});
        for (const auto& [key, value] : params) head.setObject(value, key);
        controller->dacpRewriteCommandWithOutputDict(head, TovrinApplication::shared().codeSetLookup(record));
        std::vector<Rewrite> inserted;
        for (const Value& entry : controller->outputArray()) {
            const Dictionary dictionary = *entry.asDictionary();
            // A missing param becomes "?", which no expected entry uses, so it fails the
            // comparison. A missing body becomes empty bytes.
            inserted.push_back({dictionary.stringForKey("name").value_or(""), dictionary.stringForKey("param").value_or("?"),
                                dictionary.objectForKey("body").asData() ? *dictionary.objectForKey("body").asData() : Bytes()});
            // Gesture commands arrive with coordinates in param2 and param3. These belong in the
            // body, and param2 must not be carried over into the inserted entry.
            EXPECT_FALSE(dictionary.containsKey("param2"));
        }
        return inserted;
    }

    Dictionary record = Dictionary::make();
    RecordingDelegate delegate;
    // Declared after the delegate, so this reference is released before the delegate is destroyed.
    std::shared_ptr<CommandController> controller;
};

// The first expectation is spelled out in hex rather than built with the helpers above, so the
// byte layout is checked independently of them.
TEST(DACPBodies, DMAPRecordsFieldByField) {
    // cmcc, length 1, "0", cmbe, length 6, "select".
    EXPECT_EQ(CommandController::dacpControlPromptBodyWithStatus("select"),
              *dataWithHexBytesString("636d63630000000130636d62650000000673656c656374"));
    // A keyboard body puts the session id in cmcc, where gestures and prompts put "0", and adds a
    // third record, cmte, with the text. The order of the records counts, since whole bodies are
    // compared.
    Bytes keyboard = field("cmcc", "77");
    for (const Bytes& more : {field("cmbe", "PromptUpdate"), field("cmte", "Zoë")}) keyboard.insert(keyboard.end(), more.begin(), more.end());
    EXPECT_EQ(CommandController::dacpKeyboardPromptBodyWithKeyboardState("PromptUpdate", "Zoë", "77"), keyboard);
    // 4294967295 is the largest 32-bit unsigned value. It must be printed as such and not as -1,
    // which a signed format would give.
    Bytes unsignedGesture = field("cmcc", "0");
    const Bytes text = field("cmbe", "touchUp&time=3&point=4294967295,0");
    unsignedGesture.insert(unsignedGesture.end(), text.begin(), text.end());
    EXPECT_EQ(CommandController::dacpGestureBodyWithStatus("touchUp", 3, 4294967295u, 0), unsignedGesture);
}

TEST_F(DACPRewriteTest, EachCommandBecomesItsGesturesOrPromptReplies) {
    // The first inserted entry takes this id and each further one adds one, so a swipe of four
    // touches uses 40 to 43.
    DeviceStatus::shared().setStatusObject(40, "ATV-1", "keyboardControlPromptID");
    struct Case {
        std::string name;
        Dictionary params;
        std::vector<Rewrite> inserted;
    };
    // A swipe starts at 64,56 and moves 17 points per step along one axis. Left gives x = 47, 30,
    // 13 and right 81, 98, 115; up gives y = 39, 22, 5 and down 73, 90, 107. The time runs from 0
    // to 3 with the steps.
    const Case cases[] = {
        {"CURSOR LEFT", Dictionary::make(),
         {{".CURSOR REWRITE", "40", gesture("touchDown", 0, 64, 56)}, {".CURSOR REWRITE", "41", gesture("touchMove", 1, 47, 56)},
          {".CURSOR REWRITE", "42", gesture("touchMove", 2, 30, 56)}, {".CURSOR REWRITE", "43", gesture("touchUp", 3, 13, 56)}}},
        {"CURSOR UP", Dictionary::make(),
         {{".CURSOR REWRITE", "40", gesture("touchDown", 0, 64, 56)}, {".CURSOR REWRITE", "41", gesture("touchMove", 1, 64, 39)},
          {".CURSOR REWRITE", "42", gesture("touchMove", 2, 64, 22)}, {".CURSOR REWRITE", "43", gesture("touchUp", 3, 64, 5)}}},
        {"CURSOR DOWN", Dictionary::make(),
         {{".CURSOR REWRITE", "40", gesture("touchDown", 0, 64, 56)}, {".CURSOR REWRITE", "41", gesture("touchMove", 1, 64, 73)},
          {".CURSOR REWRITE", "42", gesture("touchMove", 2, 64, 90)}, {".CURSOR REWRITE", "43", gesture("touchUp", 3, 64, 107)}}},
        {"CURSOR RIGHT", Dictionary::make(),
         {{".CURSOR REWRITE", "40", gesture("touchDown", 0, 64, 56)}, {".CURSOR REWRITE", "41", gesture("touchMove", 1, 81, 56)},
          {".CURSOR REWRITE", "42", gesture("touchMove", 2, 98, 56)}, {".CURSOR REWRITE", "43", gesture("touchUp", 3, 115, 56)}}},
        {"CURSOR ENTER", Dictionary::make(), {{".CURSOR REWRITE", "40", prompt("select")}}},
        {"MENU", Dictionary::make(), {{".MENU REWRITE", "40", prompt("menu")}}},
        {"MENU HOME", Dictionary::make(), {{".MENU REWRITE", "40", prompt("topmenu")}}},
        {"MENU TOP", Dictionary::make(), {{".MENU REWRITE", "40", prompt("contextmenu")}}},
        {".GESTURE TOUCH MOVE SET", Dictionary::make({{"param", 2}, {"param2", 70}, {"param3", 60}}),
         {{".CURSOR REWRITE", "12", gesture("touchMove", 2, 70, 60)}}},
        {".GESTURE TOUCH DOWN SET", Dictionary::make({{"param", "0"}, {"param2", "10"}, {"param3", "20"}}),
         {{".CURSOR REWRITE", "10", gesture("touchDown", 0, 10, 20)}}},
        // Names without a rewrite, and a rewrite the code set lacks, insert nothing.
        {"CURSOR PAGE", Dictionary::make(), {}},
        {"MENU EXTRA", Dictionary::make(), {}},
        {".KEY STRING END", Dictionary::make(), {}},  // no code, and no keyboard prompt on the controller
    };
    for (const Case& test : cases) {
        // A single gesture adds its own time to the prompt id: with 10 stored, time 2 gives 12 and
        // time 0 gives 10. The two cases pass their parameters once as numbers and once as
        // strings, and both forms must work.
        if (test.name.rfind(".GESTURE", 0) == 0) DeviceStatus::shared().setStatusObject(10, "ATV-1", "keyboardControlPromptID");
        // Read before the rewrite, because inserting entries advances the counter.
        const std::uint64_t before = controller->commandID();
        const std::vector<Rewrite> inserted = rewrite(test.name, test.params);
        // Stops the test on a different count, since the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(inserted.size(), test.inserted.size()) << test.name;
        for (std::size_t index = 0; index < inserted.size(); ++index) {
            EXPECT_EQ(inserted[index].name, test.inserted[index].name) << test.name;
            EXPECT_EQ(inserted[index].param, test.inserted[index].param) << test.name << " " << index;
            EXPECT_EQ(inserted[index].body, test.inserted[index].body) << test.name << " " << index;
            // Inserted entries are numbered one after another in queue order, starting just after
            // the old counter value.
            EXPECT_EQ(controller->outputArray().objectAtIndex(index).objectForKey("index"), Value(static_cast<std::int64_t>(before + index + 1)));
        }
        controller->detach();  // a fresh queue for the next case
        controller = CommandController::initWithDevice(record, &delegate);
    }
}

TEST_F(DACPRewriteTest, TextWaitsForTheKeyboardSessionAndAdvancesThePrompt) {
    // Without a prompt id at all the entry waits.
    EXPECT_TRUE(rewrite("MENU").empty());
    DeviceStatus::shared().setStatusObject(5, "ATV-1", "keyboardControlPromptID");
    // The status holds 5 and the controller 9. The expected param is "9", so text entries follow
    // the controller's own id.
    controller->setKeyboardControlPromptID(9);
    // The deferral must not use up a prompt id either: the later rewrite still gets 9.
    EXPECT_TRUE(rewrite(".KEY STRING", Dictionary::make({{"param", "abc"}})).empty());  // no session yet: deferred
    DeviceStatus::shared().setStatusObject("3F", "ATV-1", "keyboardSessionID");
    // The session id goes into cmcc as the text it was stored as, "3F", without being converted to
    // a number.
    Bytes body = field("cmcc", "3F");
    for (const Bytes& more : {field("cmbe", "PromptUpdate"), field("cmte", "abc")}) body.insert(body.end(), more.begin(), more.end());
    const std::vector<Rewrite> inserted = rewrite(".KEY STRING", Dictionary::make({{"param", "abc"}}));
    ASSERT_EQ(inserted.size(), 1u);
    EXPECT_EQ(inserted[0].name, ".KEY STRING REWRITE");
    EXPECT_EQ(inserted[0].param, "9");
    EXPECT_EQ(inserted[0].body, body);
    // One text entry was sent with 9, so the next one has to use 10.
    EXPECT_EQ(controller->keyboardControlPromptID(), std::optional<std::int64_t>(10));
}

TEST_F(DACPRewriteTest, ADeferredMenuGoesOutOnceThePromptIsKnown) {
    FakeDevice fake;
    // The answer has no body and says so in its length, so the client can finish each request at
    // once and go on to the next.
    fake.reply = [](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"); };
    CommandControllerTimings timings;
    timings.deferredInterval = 0.02;
    // The defaults are shared by all controllers. They are set before this test's controller is
    // created and put back at the end.
    CommandController::defaultTimings() = timings;
    record = Dictionary::make({{"uuid", "ATV-1"}, {"method", "dacp"}, {"address", "127.0.0.1"}, {"port", fake.port()}, {"codesetuuid", kCodeSetAppleTVDACP}});
    controller = CommandController::initWithDevice(record, &delegate);
    delegate.refused = {"MENU TOP", "CURSOR LEFT"};  // the feedback parser keeps the originals back
    controller->sendCommand("MENU TOP", record, std::nullopt);
    // Five deferral intervals of 0.02 seconds pass here without a prompt id, and no prompt request
    // may go out in that time.
    runFor(0.1);
    EXPECT_EQ(fake.received().find("controlpromptentry"), std::string::npos);
    // The command isn't sent again after this. The waiting entry itself has to notice the id and
    // go out with it.
    DeviceStatus::shared().setStatusObject(21, "ATV-1", "keyboardControlPromptID");
    ASSERT_TRUE(runUntil([&] { return fake.received().find("contextmenu") != std::string::npos; })) << fake.received();
    EXPECT_NE(fake.received().find("POST /ctrl-int/1/controlpromptentry?prompt-id=21 HTTP/1.1\r\n"), std::string::npos) << fake.received();
    EXPECT_EQ(fake.received().find("GET /top"), std::string::npos);

    controller->sendCommand("CURSOR LEFT", record, std::nullopt);
    // Waits for the last of the four touches, so that the whole swipe has arrived before the ids
    // are looked up.
    ASSERT_TRUE(runUntil([&] { return fake.received().find("touchUp&time=3&point=13,56") != std::string::npos; })) << fake.received();
    // The space after each number is the one before HTTP/1.1 in the request line. It keeps "21"
    // from matching a longer id such as 210.
    for (const char* id : {"prompt-id=21 ", "prompt-id=22 ", "prompt-id=23 ", "prompt-id=24 "}) EXPECT_NE(fake.received().find(id), std::string::npos) << id;
    EXPECT_EQ(fake.received().find("GET /left"), std::string::npos);
    CommandController::defaultTimings() = CommandControllerTimings();
}

TEST_F(DACPRewriteTest, ServiceNamesAreEscapedForTheRequestTarget) {
    FakeDevice fake;
    fake.reply = [](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"); };
    record = Dictionary::make({{"uuid", "ATV-1"}, {"method", "dacp"}, {"address", "127.0.0.1"}, {"port", fake.port()}, {"codesetuuid", kCodeSetAppleTVDACP}});
    controller = CommandController::initWithDevice(record, &delegate);
    // The first parameter has a space and an ampersand that would break the query apart; they
    // become %20 and %26, while the equals sign stays. In the second, the apostrophe gets an
    // escaped backslash (%5C) in front, and the slash and question mark become %2f and %3f.
    controller->sendCommand(".PLAYLIST PROXY SET", record, Dictionary::make({{"param", "7 & x=1"}, {"param2", "Kid's Mac/Den?"}}));
    ASSERT_TRUE(runUntil([&] { return fake.received().find("\r\n\r\n") != std::string::npos; })) << fake.received();
    // Searching backwards from position 0 matches only at the very start, so this must be the
    // first request received. The case of the hex digits is compared too.
    EXPECT_EQ(fake.received().rfind("GET /proxy?id=7%20%26%20x=1&service=Kid%5C's%20Mac%2fDen%3f HTTP/1.1\r\n", 0), 0u) << fake.received();
}

}  // namespace
