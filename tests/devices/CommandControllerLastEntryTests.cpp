// The last entry a command controller wrote, as other threads take it (lastCommand()): the marks
// the controller's loop sets afterwards (a held press going out and let go, a duplicate, a power
// toggle, a chunked reply, a digest retry, diagnostics, a second write) never reach a record
// already taken. A thread reads the taken record all along (LastCommandReader), so
// ThreadSanitizer sees any change made to it in place.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "FakeDevices.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "support/LogCapture.h"

namespace {

// Hands the line's last entry to a LastCommandReader at the first report of `name`: the entry was
// just written and the controller's loop has yet to finish with it.
class TakingDelegate : public RecordingDelegate {
public:
    void commandControllerDidHandleCommand(CommandController& controller, const MutableDictionary& command, bool sent) override {
        RecordingDelegate::commandControllerDidHandleCommand(controller, command, sent);
        if (!reader && command.stringForKey("name") == std::optional<std::string>(name)) reader = std::make_unique<LastCommandReader>(controller);
    }
    std::string name;
    std::unique_ptr<LastCommandReader> reader;
};

class LastEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        CommandControllerTimings timings;
        timings.connectTimeoutAddress = 1.0;
        timings.idleTimeout = 5.0;
        timings.reconnectSpacing = 0.05;
        timings.minimumHoldTime = 0.05;
        CommandController::defaultTimings() = timings;
        const Dictionary codes = Dictionary::make({{"POWER", "PWR"}, {"VOL UP", "UP"}, {"VOL UP$", "UPEND"}, {"TOGGLE", "T$LGTOGGLE$"}});
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(ipCodeSet("LAST-CS", codes))}))));
    }
    void TearDown() override {
        TovrinApplication::shared().closeAllControllers();
        runFor(0.01);
        CommandController::defaultTimings() = CommandControllerTimings();
    }

    static Dictionary device(const char* method, std::int64_t port) {
        return Dictionary::make({{"uuid", "DEV-LAST"}, {"method", method}, {"address", "127.0.0.1"}, {"port", port}, {"codesetuuid", "LAST-CS"}});
    }

    // The record the reader took is still as it was taken, and holds `key` or not as it did then.
    static void expectUnchanged(LastCommandReader& reader, const char* key, bool heldWhenTaken) {
        const std::string text = reader.textWhenTaken();
        const std::optional<Dictionary>& taken = reader.stop();
        ASSERT_TRUE(taken);
        EXPECT_EQ(Value(*taken).description(), text);
        EXPECT_EQ(taken->containsKey(key), heldWhenTaken) << key;
    }

    TakingDelegate delegate;
};

TEST_F(LastEntryTest, AMarkOnALineEntryAfterItsWriteNeverReachesTheRecordAnotherThreadTook) {
    struct Case {
        const char* what;
        const char* name;
        CommandSendOptions options;
        const char* key;
        bool heldWhenTaken;  // the key, in the record taken at the write
        bool heldLater;      // the key, in the line's last entry once it marked it
    };
    const Case cases[] = {
        {"a held press goes out", "VOL UP", {.repeat = -1}, "sent", false, true},
        {"a duplicate", "TOGGLE", {}, "dupe", false, true},
        {"a power toggle", "POWER", {.togglePower = true}, "ptoggle", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice fake;
        const Dictionary record = device("binary", fake.port());
        delegate.name = c.name;
        delegate.reader.reset();
        auto line = CommandController::initWithDevice(record, &delegate);
        const std::uint64_t index = *line->sendCommand(c.name, record, c.options, std::nullopt).index;
        ASSERT_TRUE(runUntil([&] { return !fake.received().empty() && line->lastCommand() && line->lastCommand()->containsKey(c.key) == c.heldLater; }));
        ASSERT_TRUE(delegate.reader);
        if (c.options.repeat == -1) {
            // Let go: the held entry loses its end code, which goes out in an entry of its own.
            line->endRepeat(index);
            ASSERT_TRUE(runUntil([&] { return fake.received().find("UPEND") != std::string::npos && line->outputArray().count() == 0; }));
            expectUnchanged(*delegate.reader, "end", true);
        }
        expectUnchanged(*delegate.reader, c.key, c.heldWhenTaken);
        line->detach();
    }
}

TEST_F(LastEntryTest, AReplyThatMarksAnHTTPEntryNeverReachesTheRecordAnotherThreadTook) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> reply;
        const char* key;
        bool heldWhenTaken;
        bool heldLater;
        std::int64_t attemptsLater;  // the writes the line's last entry counts
        bool diagnostics = false;
    };
    const Case cases[] = {
        {"a chunked reply", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"); },
         "chunked", false, true, 1},
        // The retry drops "retransmit" and counts a second attempt, on the entry sent again.
        {"a digest retry",
         [](const std::string& request) {
             if (request.find("Authorization: Digest ") != std::string::npos) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
             return std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"\r\n"
                                "Content-Length: 0\r\n\r\n");
         },
         "retransmit", true, false, 2},
        {"diagnostics of a reply", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); },
         "diagLoggedHeadersKey", false, true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<LogCapture> log;  // collects diagnostics while it lives
        if (c.diagnostics) log.emplace();
        FakeDevice fake;
        fake.reply = c.reply;
        MutableDictionary record = device("http", fake.port()).mutableCopy();
        record.setObject("user", "auth1");
        record.setObject("pw", "auth2");
        delegate.name = "GET";
        delegate.reader.reset();
        delegate.events.clear();
        auto line = CommandController::initWithDevice(record.copy(), &delegate);
        line->sendRawCommand(Value("GET /a"), Value(), Value(), std::string("GET"), record.copy(), {}, std::nullopt);
        ASSERT_TRUE(runUntil([&] { return delegate.count("received:GET:ok") == 1; }));
        ASSERT_TRUE(delegate.reader);
        const std::optional<Dictionary> later = line->lastCommand();
        ASSERT_TRUE(later);
        EXPECT_EQ(later->containsKey(c.key), c.heldLater);
        EXPECT_EQ(later->objectForKey("attempts"), Value(c.attemptsLater));
        expectUnchanged(*delegate.reader, c.key, c.heldWhenTaken);
        line->detach();
    }
}

// An entry written, then put behind another one before its reply came (a priority entry here; a
// login on a new connection does the same), is written again later: the record taken at its first
// write still counts one attempt.
TEST_F(LastEntryTest, AnEntryWrittenAgainAfterAnotherOneLeavesTheRecordTakenAtItsFirstWrite) {
    FakeDevice fake;
    const Dictionary record = device("binary-ack", fake.port());
    delegate.name = "POWER";
    auto line = CommandController::initWithDevice(record, &delegate);
    line->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received() == "PWR"; }));
    ASSERT_TRUE(delegate.reader);
    line->sendRawCommand("URG", Value(), Value(), std::string("URGENT"), record, {}, std::nullopt, Dictionary::make({{"priority", 100}}));
    ASSERT_EQ(line->outputArray().count(), 2u);
    fake.send("OK");  // the reply to POWER, which now waits behind URGENT
    ASSERT_TRUE(runUntil([&] { return fake.received() == "PWRURG"; }));
    fake.send("OK");
    ASSERT_TRUE(runUntil([&] { return fake.received() == "PWRURGPWR"; }));
    const std::optional<Dictionary> later = line->lastCommand();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->objectForKey("name"), Value("POWER"));
    EXPECT_EQ(later->objectForKey("attempts"), Value(2));
    expectUnchanged(*delegate.reader, "attempts", true);
    EXPECT_EQ(delegate.reader->stop()->objectForKey("attempts"), Value(1));
    line->detach();
}

}  // namespace
