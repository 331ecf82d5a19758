// Two marks a line sets on queue entries after they were queued: a stop that ends an IR gateway's
// repeat on an entry that waits, and the power toggle an entry gives up when it is reported. An
// entry not written yet is marked where it waits; the last entry written may be held by other
// loops (lastCommand()), so a mark on it goes to a copy that takes its place.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeDevices.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"

namespace {

// Keeps the entries reported unsent, as the delegate was handed them, and whether the line said
// it was flushing then.
class KeepingDelegate : public RecordingDelegate {
public:
    void commandControllerDidHandleCommand(CommandController& controller, const MutableDictionary& command, bool sent) override {
        RecordingDelegate::commandControllerDidHandleCommand(controller, command, sent);
        if (sent) return;
        unsent.push_back(command);
        flushing.push_back(controller.dumpInProgress());
    }
    std::vector<MutableDictionary> unsent;
    std::vector<bool> flushing;
};

class CommandControllerMarksTest : public ::testing::Test {
protected:
    // The product's intervals: nothing here waits for one but the flushing close, whose line sets its own.
    void SetUp() override {
        const Dictionary lineCodes = Dictionary::make({{"POWER", "PWR"}, {"MUTE", "MU"}, {"VOL UP", "UP"}, {"VOL UP$", "UPEND"},
                                                       {"TOGGLE", "T$LGTOGGLE$"}, {"LONG", Value(std::string(600, 'L'))}});
        // "%d" takes the gateway's repeat count.
        const Dictionary irCodes = Dictionary::make({{"POWER", "38000,%d,1,PWR"}, {"VOL UP", "38000,%d,1,IRUP"}});
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(
            Value(Array::make({Value(ipCodeSet("MARKS-CS", lineCodes)), Value(ipCodeSet("MARKS-IR-CS", irCodes))}))));
    }

    static Dictionary device(const char* method, std::int64_t port, const char* uuid = "DEV-MARKS") {
        return Dictionary::make({{"uuid", uuid}, {"method", method}, {"address", "127.0.0.1"}, {"port", port}, {"codesetuuid", "MARKS-CS"}});
    }
    // A gateway whose single presses go out 3 times.
    static Dictionary gateway(const char* controller, std::int64_t port) {
        return Dictionary::make({{"uuid", "DEV-MARKS-IR"}, {"method", "gc"}, {"controller", controller}, {"address", "127.0.0.1"},
                                 {"port", port}, {"module", "1:1"}, {"retransmit", 3}, {"codesetuuid", "MARKS-IR-CS"}});
    }
    static std::string sendir(std::uint64_t index, const char* count, const char* code) {
        return "sendir,1:1," + std::to_string(index) + ",38000," + count + ",1," + code + "\r\n";
    }
    static std::string completeir(std::uint64_t index) { return "completeir,1:1," + std::to_string(index) + "\r"; }
    static bool powerState(const Dictionary& record) { return TovrinConfiguration::shared().powerStateForDevice(Value(record)); }

    // The record the reader took is still as it was taken, with `key` as it was then.
    static void expectUnchanged(LastCommandReader& reader, const char* key, const Value& whenTaken) {
        const std::string text = reader.textWhenTaken();
        const std::optional<Dictionary>& taken = reader.stop();
        ASSERT_TRUE(taken);
        EXPECT_EQ(Value(*taken).description(), text);
        EXPECT_EQ(taken->objectForKey(key), whenTaken) << key;
    }

    RecordingDelegate delegate;
};

struct GatewayCase {
    const char* controller;
    CommandController::Type type;
    const char* heldCount;  // the repeat count of a held press
};
const GatewayCase kGateways[] = {
    {"GC-100", CommandController::TypeGCGateway, "0"},
    {"iTach", CommandController::TypeGCGateway2, "9"},
};

// A held press queued behind a single one and let go before its turn goes out as a single press:
// the stop marks the entry where it waits, and publishes nothing.
TEST_F(CommandControllerMarksTest, AGatewayPressLetGoBeforeItsWriteIsMarkedWhereItWaits) {
    for (const GatewayCase& c : kGateways) {
        SCOPED_TRACE(c.controller);
        FakeDevice fake;
        const Dictionary record = gateway(c.controller, fake.port());
        auto line = CommandController::initWithDevice(record, &delegate);
        ASSERT_EQ(line->controllerType(), c.type);
        const std::uint64_t power = *line->sendCommand("POWER", record, std::nullopt).index;
        const std::string first = sendir(power, "3", "PWR");
        ASSERT_TRUE(runUntil([&] { return fake.received() == first; }));
        const std::uint64_t held = *line->sendCommand("VOL UP", record, {.repeat = -1}, std::nullopt).index;
        ASSERT_EQ(line->outputArray().count(), 2u);  // behind POWER, which waits for its completion
        const std::optional<Dictionary> published = line->lastCommand();
        ASSERT_TRUE(published);
        const Value waiting = line->outputArray().objectAtIndex(1);

        line->endRepeat(held);
        EXPECT_TRUE(line->outputArray().objectAtIndex(1).isIdenticalTo(waiting));
        EXPECT_EQ(waiting.objectForKey("repeat"), Value(0.0));
        EXPECT_TRUE(Value(*line->lastCommand()).isIdenticalTo(Value(*published)));

        fake.send(completeir(power));
        ASSERT_TRUE(runUntil([&] { return fake.received() == first + sendir(held, "3", "IRUP"); }));
        fake.send(completeir(held));  // a single press completes by itself: nothing holds the line
        ASSERT_TRUE(runUntil([&] { return !line->isBusy(); }));
        EXPECT_EQ(fake.received(), first + sendir(held, "3", "IRUP"));
        line->detach();
    }
}

// A held press written, then kept when its line closed (as a reset write keeps it), and let go
// before it goes again: the stop marks a copy, which takes its place and goes out as a single
// press, while the record another thread took at the write keeps its repeat.
TEST_F(CommandControllerMarksTest, AGatewayPressLetGoWhileItWaitsToGoAgainLeavesTheRecordAnotherThreadTook) {
    for (const GatewayCase& c : kGateways) {
        SCOPED_TRACE(c.controller);
        FakeDevice fake;
        const Dictionary record = gateway(c.controller, fake.port());
        auto line = CommandController::initWithDevice(record, &delegate);
        const std::uint64_t held = *line->sendCommand("VOL UP", record, {.repeat = -1}, std::nullopt).index;
        const std::string heldText = sendir(held, c.heldCount, "IRUP");
        // An iTach sends the same text again while the press is held.
        ASSERT_TRUE(runUntil([&] { return fake.received().rfind(heldText, 0) == 0; }));
        LastCommandReader reader(*line);
        line->close(/*keep=*/true);
        ASSERT_EQ(line->outputArray().count(), 1u);

        line->endRepeat(held);
        const std::optional<Dictionary> marked = line->lastCommand();
        ASSERT_TRUE(marked);
        EXPECT_EQ(marked->objectForKey("repeat"), Value(0.0));
        EXPECT_TRUE(line->outputArray().objectAtIndex(0).isIdenticalTo(Value(*marked)));
        expectUnchanged(reader, "repeat", Value(-1.0));

        line->serviceOutput();
        const std::string again = sendir(held, "3", "IRUP");
        ASSERT_TRUE(runUntil([&] { return fake.receivedPerConnection().size() == 2 && fake.receivedPerConnection()[1] == again; }));
        fake.send(completeir(held));
        ASSERT_TRUE(runUntil([&] { return !line->isBusy(); }));
        EXPECT_EQ(fake.receivedPerConnection()[1], again);
        line->detach();
    }
}

// The power state flips with each entry that goes out with a power toggle, once, however often it
// is written, and never with one that could not go out.
TEST_F(CommandControllerMarksTest, AnEntryWithAPowerToggleFlipsThePowerStateOnceWhenSentAndNeverWhenNot) {
    struct Case {
        const char* what;
        const char* method;
        const char* name;
        CommandSendOptions options;
        const char* report;
        std::string written;  // the bytes the device got
        bool flips;
    };
    const Case cases[] = {
        {"a press", "binary", "POWER", {.togglePower = true}, "did:POWER:1", "PWR", true},
        {"a press written twice (its duplicate)", "binary", "TOGGLE", {.togglePower = true}, "did:TOGGLE:1", "T\x02T\x01", true},
        {"a held press, then its end code", "binary", "VOL UP", {.repeat = -1, .togglePower = true}, "did:VOL UP:1", "UPUPEND", true},
        {"a code too long for its frame", "onkyo", "LONG", {.togglePower = true}, "did:LONG:0", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice fake;
        const Dictionary record = device(c.method, fake.port());
        delegate.events.clear();
        auto line = CommandController::initWithDevice(record, &delegate);
        const bool before = powerState(record);
        const std::uint64_t index = *line->sendCommand(c.name, record, c.options, std::nullopt).index;
        if (c.options.repeat == -1) {
            ASSERT_TRUE(runUntil([&] { return fake.received() == "UP"; }));
            line->endRepeat(index);
            ASSERT_TRUE(runUntil([&] { return fake.received() == "UPUPEND"; }));
        }
        ASSERT_TRUE(runUntil([&] { return delegate.count(c.report) == 1 && !line->isBusy() && fake.received() == c.written; }));
        EXPECT_EQ(delegate.count("did:"), 1);
        EXPECT_EQ(powerState(record), before != c.flips);
        line->detach();
    }
}

// A line that closes with entries left reports each named one unsent: it gives up its power toggle
// and its device's power state stays as it was; the entry written, held by another thread, is left
// as taken. One line serves several device records here, so that each entry's toggle shows apart.
TEST_F(CommandControllerMarksTest, AFlushingCloseReportsTheEntriesLeftUnsentWithoutTheirPowerToggle) {
    FakeDevice fake;  // never acknowledges
    const Dictionary sent = device("binary-ack", fake.port());
    const Dictionary amplifier = device("binary-ack", fake.port(), "DEV-MARKS-AMP");
    const Dictionary television = device("binary-ack", fake.port(), "DEV-MARKS-TV");
    KeepingDelegate keeping;
    auto line = CommandController::initWithDevice(sent, &keeping);
    CommandControllerTimings timings = line->timings();
    timings.idleTimeout = 0.2;
    line->setTimings(timings);
    const bool before[] = {powerState(sent), powerState(amplifier), powerState(television)};
    line->sendCommand("POWER", sent, {.togglePower = true}, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received() == "PWR" && keeping.count("did:POWER:1") == 1; }));
    EXPECT_NE(powerState(sent), before[0]);
    LastCommandReader reader(*line);  // POWER, waiting for its acknowledgement
    line->sendCommand("MUTE", amplifier, {.togglePower = true}, std::nullopt);
    line->sendCommand("VOL UP", television, {.repeat = -1, .togglePower = true}, std::nullopt);
    ASSERT_EQ(line->outputArray().count(), 3u);

    // No acknowledgement comes: the idle time-out closes the line with all three left.
    ASSERT_TRUE(runUntil([&] { return line->outputArray().count() == 0; }));
    EXPECT_EQ(fake.received(), "PWR");
    EXPECT_EQ(keeping.events, (std::vector<std::string>{"will:POWER", "did:POWER:1", "did:POWER:0", "did:MUTE:0", "did:VOL UP:0"}));
    EXPECT_EQ(keeping.flushing, (std::vector<bool>{true, true, true}));
    for (const MutableDictionary& entry : keeping.unsent) EXPECT_FALSE(entry.containsKey("ptoggle")) << Value(entry).description();
    EXPECT_NE(powerState(sent), before[0]);
    EXPECT_EQ(powerState(amplifier), before[1]);
    EXPECT_EQ(powerState(television), before[2]);
    expectUnchanged(reader, "ptoggle", Value());
}

}  // namespace
