// Command controllers against fake devices on loopback: connecting, time-outs, the output queue,
// held commands, closing and the mended faults. Intervals are shortened; the product's stay as
// defaults.
#include <cerrno>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FakeDevices.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "foundation/DataHelpers.h"
#include "platform/Format.h"
#include "platform/Keychain.h"
#include "devices/CommandController.h"
#include "devices/HeldFollowUps.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"

namespace {


// The code table shared by most tests. A key ending in "$" holds the end code of the command
// before it, so a send of MENU queues MENU and then MENUEND. The "##" in a code is the slot for
// the "param" value: "TYPE ##" with "abc" goes out as "TYPE abc".
Dictionary lineCodes() {
    return Dictionary::make({{"POWER", "PWR"}, {"MUTE", "MU"}, {"VOL UP", "UP"}, {"VOL UP$", "UPEND"}, {"VOL UP#", "UPREF"},
                             {"MENU", "MENU"}, {"MENU$", "MENUEND"}, {".KEY STRING", "TYPE ##"}});
}

// The fixture owns the timings and the delegate that its controllers report to. Controllers get
// the delegate by address, so they have to be closed before the fixture goes; TearDown sees to
// that, also for a test that stopped at a failed assertion.
class CommandControllerTest : public ::testing::Test {
protected:
    // The shortened intervals go into the shared defaults before a test makes its controller. A
    // test that needs other values changes `timings` and assigns it to defaultTimings() again
    // before calling make; changing `timings` alone has no effect on a controller.
    void SetUp() override {
        timings.connectTimeoutAddress = 0.05;
        timings.connectTimeoutHost = 0.05;
        timings.idleTimeout = 0.15;
        timings.reconnectSpacing = 0.05;
        timings.minimumHoldTime = 0.05;
        // Deferred entries are looked at every 10 ms here and given up after 100 ms, so that
        // DeferredEntriesExpire can see one run out quickly.
        timings.deferredInterval = 0.01;
        timings.deferredExpiry = 0.1;
        CommandController::defaultTimings() = timings;
        installCodeSets({});
    }
    // The order matters: the controllers are closed while the delegate still exists, the loop gets
    // 10 ms for whatever the close left on it, and then the defaults are put back. The defaults
    // are shared by the whole process, so short intervals left there would reach later tests.
    void TearDown() override {
        TovrinApplication::shared().closeAllControllers();
        runFor(0.01);
        CommandController::defaultTimings() = CommandControllerTimings();
    }

    // Sends the standard sets and the extra ones together in one sync, so a test that adds a set
    // of its own still has LINE-CS and the others afterwards. ASSERT_TRUE needs a function that
    // returns void, hence no result.
    void installCodeSets(std::vector<Value> extra) {
        // Each set serves a particular behaviour: AUTH-CS queues login entries on connecting,
        // IR-CS has two codes for POWER that alternate from press to press, NOCLOSE-CS keeps an
        // idle line open, and BADHOP-CS asks for port hopping from base port 0, which is refused.
        std::vector<Value> sets = {
            Value(ipCodeSet("LINE-CS", lineCodes())),
            Value(ipCodeSet("AUTH-CS", Dictionary::make({{"POWER", "PWR"}, {".AUTH 1 STATUS", "A1"}, {".AUTH 2 STATUS", "A2"},
                                                       {".LOGIN FORMAT", "LOGIN"}}))),
            Value(ipCodeSet("IR-CS", Dictionary::make({{"POWER", "ALT1;ALT2"}, {"VOL UP", "IRUP"}}))),
            Value(ipCodeSet("NOCLOSE-CS", lineCodes(), Dictionary::make({{"noAutoClose", true}}))),
            Value(ipCodeSet("BADHOP-CS", lineCodes(), Dictionary::make({{"hasPortHop", true}, {"altPortBase", 0}, {"altPortIncrements", 2}}))),
        };
        // The extra sets go behind the standard ones, in the order given.
        sets.insert(sets.end(), extra.begin(), extra.end());
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make(sets))));
    }

    // Builds the record that is passed both when a controller is made and with each send. The uuid
    // is fixed, which is why error texts in the tests end in "for device DEV-1".
    static Dictionary device(const char* method, std::int64_t port, const char* codeSetUUID = "LINE-CS", const char* address = "127.0.0.1") {
        return Dictionary::make({{"uuid", "DEV-1"}, {"method", method}, {"address", address}, {"port", port}, {"codesetuuid", codeSetUUID}});
    }

    // Hands over the address of the fixture's delegate. Reports from every controller made here
    // therefore land in the same event list, in the order in which they happen.
    std::shared_ptr<CommandController> make(const Dictionary& record) {
        auto controller = CommandController::initWithDevice(record, &delegate);
        return controller;
    }

    // A controller whose line to `fake` is open and idle: its first POWER is written.
    std::shared_ptr<CommandController> openIdleLine(const FakeDevice& fake, const Dictionary& record) {
        // The bytes "PWR\r\n" and the events of this first POWER stay recorded. Tests using this
        // helper either clear the events or count the leading "PWR\r\n" in what they expect.
        auto controller = make(record);
        controller->sendCommand("POWER", record, std::nullopt);
        // Both conditions are needed: the device can hold the bytes before the controller has
        // stepped past the command. EXPECT is used because ASSERT cannot stand in a function that
        // returns a value.
        EXPECT_TRUE(runUntil([&] { return fake.received() == "PWR\r\n" && !controller->isBusy(); }));
        return controller;
    }

    // The test's working copy, not the values in force: it takes effect through defaultTimings(),
    // or through setTimings on a controller that already exists.
    CommandControllerTimings timings;
    // Events are plain strings: "will:NAME" before a write, "did:NAME:1" for sent and "did:NAME:0"
    // for not sent, "received:NAME:REPLY", "connectfailed:CODE" and "timedout:ADDRESS". count() is
    // given the beginning of such a string, so "did:" covers both outcomes.
    RecordingDelegate delegate;
};

// The type follows from the method, and for "gc" also from the "controller" entry: GC-100 gives 1,
// while iTach and a missing entry both give 2. An empty record and a method in the wrong case both
// give 0.
TEST(CommandControllerType, FollowsTheMethodTable) {
    struct Case {
        Dictionary record;
        std::int32_t type;
    };
    const Case cases[] = {
        {Dictionary::make({{"method", "gc"}, {"controller", "GC-100"}}), 1},
        {Dictionary::make({{"method", "gc"}, {"controller", "iTach"}}), 2},
        {Dictionary::make({{"method", "gc"}}), 2},
        {Dictionary::make({}), 0},
        {Dictionary::make({{"method", "hk"}}), 19},
        {Dictionary::make({{"method", "lineio-crlf"}}), 8},
        {Dictionary::make({{"method", "HTTP"}}), 0},  // exact comparison
        {Dictionary::make({{"method", "gcast"}}), 20},
        {Dictionary::make({{"method", "sio"}}), 17},
    };
    // The record is printed on a mismatch, since the loop would otherwise not show which row
    // failed.
    for (const Case& test : cases) EXPECT_EQ(CommandController::getControllerType(test.record), test.type) << Value(test.record).description();
}

// Errors in the name table come back by name, others as their decimal number. ENOSPC stands for
// the second group; its expected text is built from the constant because the number belongs to the
// platform.
TEST(CommandControllerErrors, SocketErrorsAreNamedOrNumbered) {
    EXPECT_EQ(CommandController::socketErrorName(ECONNRESET), "ECONNRESET");
    EXPECT_EQ(CommandController::socketErrorName(EPIPE), "EPIPE");
    EXPECT_EQ(CommandController::socketErrorName(ENOTCONN), "ENOTCONN");
    EXPECT_EQ(CommandController::socketErrorName(EADDRNOTAVAIL), "EADDRNOTAVAIL");
    EXPECT_EQ(CommandController::socketErrorName(ENOSPC), std::to_string(ENOSPC));
}

// Runs two single presses to completion and then a held one. The POWER code "ALT1;ALT2" gives ALT1
// to the first press and ALT2 to the second. The held VOL UP stays until endRepeat, and its
// "stopir" may go out only once the minimum hold time has passed.
TEST_F(CommandControllerTest, GatewayAlternatesAndAHeldPressLastsTheMinimumBeforeItsStop) {
    FakeDevice fake;
    // A held IR press completes only when stopped: the gateway answers the single presses alone,
    // naming the connector and the index of "sendir,<connector>,<index>,<code>".
    fake.reply = [](const std::string& text) {
        // An empty string means no answer, so neither the held IRUP nor the "stopir" is completed
        // by the device.
        if (text.find(",ALT") == std::string::npos) return std::string();
        // For "sendir,1:1,0,ALT1" the commas are at 6, 10 and 12. The index is the text between
        // the last two: one character from position 11, "0", which gives the answer
        // "completeir,1:1,0\r".
        const std::size_t first = text.find(',');
        const std::size_t second = text.find(',', first + 1);
        const std::size_t third = text.find(',', second + 1);
        return "completeir,1:1," + text.substr(second + 1, third - second - 1) + "\r";
    };
    // The "module" value becomes the connector in "sendir,1:1,..." and in "stopir,1:1".
    auto record = Dictionary::make({{"uuid", "IR-1"}, {"method", "gc"}, {"controller", "GC-100"}, {"address", "127.0.0.1"},
                                    {"port", fake.port()}, {"module", "1:1"}, {"codesetuuid", "IR-CS"}});
    // The hold time is long enough to be seen between press and stop. The idle timeout is ten
    // times as long, so it does not run out while the test waits for the stop.
    timings.minimumHoldTime = 0.1;
    timings.idleTimeout = 1.0;
    CommandController::defaultTimings() = timings;
    auto controller = make(record);
    EXPECT_EQ(controller->controllerType(), CommandController::TypeGCGateway);
    // The index returned by the send is written into the gateway command, and the answer must
    // carry the same number. Dereferencing it assumes that the command was queued.
    const std::uint64_t first = *controller->sendCommand("POWER", record, std::nullopt).index;
    const std::uint64_t second = *controller->sendCommand("POWER", record, std::nullopt).index;
    const std::string presses = stringWithFormat("sendir,1:1,%llu,ALT1\r\nsendir,1:1,%llu,ALT2\r\n", first, second);
    ASSERT_TRUE(runUntil([&] { return fake.received() == presses; }));
    // The line has to be idle first, so that the held press is written straight away and not
    // behind an unfinished one.
    ASSERT_TRUE(runUntil([&] { return !controller->isBusy(); }));

    // A repeat of -1 marks a held command: it stays at the head of the queue until endRepeat is
    // called with its index or something else ends it.
    const std::uint64_t held = *controller->sendCommand("VOL UP", record, {.repeat = -1}, std::nullopt).index;
    const std::string withHeld = presses + stringWithFormat("sendir,1:1,%llu,IRUP\r\n", held);
    ASSERT_TRUE(runUntil([&] { return fake.received() == withHeld; }));
    // The clock starts when the fake has the press, which is a little later than the write the
    // controller counts from.
    const auto pressed = std::chrono::steady_clock::now();
    controller->endRepeat(held);
    EXPECT_EQ(fake.received(), withHeld);  // released early: the stop waits for the minimum
    ASSERT_TRUE(runUntil([&] { return fake.received() == withHeld + "stopir,1:1\r\n"; }));
    // The limit is 0.08 and not the full 0.1 because the measurement starts late: the controller's
    // hold time was already running when the fake's bytes were noticed.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count(), 0.08);
    ASSERT_TRUE(runUntil([&] { return !controller->isBusy(); }));  // type 1 steps on at once
}

// Follows two commands from send to report over one connection. Numbers are given out from 0 at
// the time of sending, "\r\n" is added to each code by the method, and the line counts as busy
// until both have been reported.
TEST_F(CommandControllerTest, SendsALineAndReportsItSent) {
    FakeDevice fake;
    auto controller = make(device("lineio-crlf", fake.port()));
    EXPECT_FALSE(controller->isBusy());
    const std::uint64_t first = *controller->sendCommand("POWER", device("lineio-crlf", fake.port()), std::nullopt).index;
    const std::uint64_t second = *controller->sendCommand("MUTE", device("lineio-crlf", fake.port()), std::nullopt).index;
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 1u);
    EXPECT_TRUE(controller->isBusy());
    ASSERT_TRUE(runUntil([&] { return fake.received() == "PWR\r\nMU\r\n"; }));
    ASSERT_TRUE(runUntil([&] { return !controller->isBusy(); }));
    // The order shows that commands are handled one at a time: MUTE is not announced before POWER
    // has been reported.
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"will:POWER", "did:POWER:1", "will:MUTE", "did:MUTE:1"}));
    EXPECT_EQ(fake.accepted(), 1);
    // No code: nothing is sent or queued, and the caller learns why.
    LogCapture log;
    const CommandController::SendResult missing = controller->sendCommand("NO SUCH", device("lineio-crlf", fake.port()), std::nullopt);
    EXPECT_FALSE(missing.index);
    // A missing error would make the next line dereference an empty optional, so this check has to
    // end the test.
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->description, "missing command NO SUCH for device DEV-1");
    EXPECT_TRUE(log.logged("cc: NO SUCH not sent: missing command NO SUCH for device DEV-1"));
    EXPECT_FALSE(controller->isBusy());
}

// While a HeldFollowUps scope is open (the answer to the request that caused a write is still to
// go), the written command's report and the step to the next entry wait: until the outermost
// scope closes, or until the queue changes, whichever comes first.
TEST_F(CommandControllerTest, AWriteInsideAHoldingScopeReportsAndStepsWhenTheScopeCloses) {
    FakeDevice fake;
    const Dictionary record = device("lineio-crlf", fake.port());
    auto controller = openIdleLine(fake, record);
    // Removes the two events of the first POWER, so that the lists below start with MUTE.
    delegate.events.clear();
    // Queued only, as a walk queues: serviceDueOutput writes the head.
    const Dictionary queued = Dictionary::make({{"forceQueue", true}});

    // With forceQueue the entries are only placed in the queue, even on an idle line. MUTE becomes
    // the head and POWER waits behind it, and nothing is written until serviceDueOutput.
    controller->sendCommand("MUTE", record, queued);
    controller->sendCommand("POWER", record, queued);
    {
        const HeldFollowUps outer;
        {
            const HeldFollowUps inner;
            // Writes MUTE and announces it, but the report that it was sent is held back by the
            // two open scopes.
            controller->serviceDueOutput();
        }
        EXPECT_EQ(delegate.events, (std::vector<std::string>{"will:MUTE"}));  // an inner scope's close runs nothing
    }
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"will:MUTE", "did:MUTE:1"}));
    // The first "PWR\r\n" comes from openIdleLine. The second proves that closing the outer scope
    // also let the queue step on to POWER.
    ASSERT_TRUE(runUntil([&] { return !controller->isBusy() && fake.received() == "PWR\r\nMU\r\nPWR\r\n"; }));
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"will:MUTE", "did:MUTE:1", "will:POWER", "did:POWER:1"}));

    // Servicing or changing the queue settles the held step first; nothing goes out twice, and a
    // new entry queues behind the next one.
    for (const bool servicing : {true, false}) {
        // The fake's received text keeps growing over the passes, so each pass notes where it
        // started and compares with that text plus its own bytes.
        delegate.events.clear();
        const std::string before = fake.received();
        controller->sendCommand("MUTE", record, queued);
        controller->sendCommand("POWER", record, queued);
        {
            const HeldFollowUps scope;
            controller->serviceDueOutput();
            // Two ways of settling the held step while the scope is still open: servicing the
            // queue, or adding to it. The second adds another MUTE, which makes three commands to
            // report instead of two.
            if (servicing) controller->serviceOutput();
            else controller->sendCommand("MUTE", record, queued);
            // Checked inside the scope: MUTE is already reported sent, although the scope has not
            // closed. POWER has not been announced yet.
            EXPECT_EQ(delegate.events, (std::vector<std::string>{"will:MUTE", "did:MUTE:1"})) << servicing;
        }
        const std::string expected = before + (servicing ? "MU\r\nPWR\r\n" : "MU\r\nPWR\r\nMU\r\n");
        ASSERT_TRUE(runUntil([&] { return !controller->isBusy() && fake.received() == expected; })) << fake.received();
        EXPECT_EQ(delegate.count("did:"), servicing ? 2 : 3);
    }

    // Detached before the scope closes, the written command is reported sent, once; a controller
    // gone leaves nothing behind to run.
    delegate.events.clear();
    controller->sendCommand("POWER", record, queued);
    {
        const HeldFollowUps scope;
        controller->serviceDueOutput();
        // The scope still holds POWER's report at this point. Detaching delivers it, and the
        // scope's close afterwards has to cope with a controller that the test has already let go.
        controller->detach();
        controller.reset();
    }
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"will:POWER", "did:POWER:1"}));
}

// A zero-delay step left to the caller has no timer: the loop turning does not write it; the
// caller's serviceDueOutput writes it in that call (the step after it goes to the timer as ever),
// or armDueOutput hands it to the timer when the caller cannot service it.
TEST_F(CommandControllerTest, AZeroDelayStepLeftToTheCallerWaitsForTheCaller) {
    FakeDevice fake;
    const Dictionary record = device("lineio-crlf", fake.port());
    auto controller = openIdleLine(fake, record);
    const Dictionary queued = Dictionary::make({{"forceQueue", true}});
    using DueStep = CommandController::DueStep;

    // The first pass services the step itself; the second leaves it to the timer through
    // armDueOutput. Both must end with the same bytes and the same events.
    for (const bool servicing : {true, false}) {
        delegate.events.clear();
        const std::string before = fake.received();
        // DueStep::caller makes the sender responsible for the next step: without serviceDueOutput
        // or armDueOutput the entry would stay where it is.
        ASSERT_TRUE(controller->sendCommand("MUTE", record, {}, std::nullopt, queued, DueStep::caller).index);
        ASSERT_TRUE(controller->sendCommand("POWER", record, {}, std::nullopt, queued, DueStep::caller).index);
        // Fifty milliseconds of loop time are ample for a timer due at once. The missing events
        // show that no such timer exists, while the line still counts as busy because of the two
        // entries.
        runFor(0.05);
        EXPECT_TRUE(delegate.events.empty()) << servicing;
        EXPECT_TRUE(controller->isBusy());
        if (servicing) {
            controller->serviceDueOutput();
            // One call writes one command: MUTE is out and reported, while POWER waits for the
            // loop.
            EXPECT_EQ(delegate.events, (std::vector<std::string>{"will:MUTE", "did:MUTE:1"}));
        } else {
            controller->armDueOutput();
            controller->armDueOutput();  // once only
        }
        // Exactly one MUTE and one POWER are expected, so arming the step twice must not write
        // anything twice.
        ASSERT_TRUE(runUntil([&] { return !controller->isBusy() && fake.received() == before + "MU\r\nPWR\r\n"; })) << fake.received();
        EXPECT_EQ(delegate.events, (std::vector<std::string>{"will:MUTE", "did:MUTE:1", "will:POWER", "did:POWER:1"})) << servicing;
    }

    // Behind a running post delay the caller has nothing to service: the delay's timer steps on.
    delegate.events.clear();
    const std::string before = fake.received();
    // Sent without forceQueue on an idle line, MUTE is written at once and its 0.05 s post delay
    // starts. POWER then queues behind that delay.
    controller->sendCommand("MUTE", record, {.postDelay = 0.05}, std::nullopt);
    controller->sendCommand("POWER", record, {}, std::nullopt, queued, DueStep::caller);
    // Must not cut the delay short: the events after it still show MUTE alone. POWER follows from
    // the delay's own timer once the loop runs.
    controller->serviceDueOutput();
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"will:MUTE", "did:MUTE:1"}));
    ASSERT_TRUE(runUntil([&] { return !controller->isBusy() && fake.received() == before + "MU\r\nPWR\r\n"; })) << fake.received();
}

// The step after a written command waits for the loop to turn, as a timer due at once would: the
// line stays busy until then, and a caller servicing due output meanwhile takes the step at once,
// with what was queued behind it.
TEST_F(CommandControllerTest, TheStepAfterAWriteWaitsForTheLoopOrACallerServicingDueOutput) {
    FakeDevice fake;
    const Dictionary record = device("lineio-crlf", fake.port());
    auto controller = openIdleLine(fake, record);
    const Dictionary queued = Dictionary::make({{"forceQueue", true}});
    using DueStep = CommandController::DueStep;

    // Part one: MUTE is written inside the call and reported, yet the controller stays busy
    // because the step past it has not been taken. Letting the loop turn is enough to free it.
    delegate.events.clear();
    ASSERT_TRUE(controller->sendCommand("MUTE", record, {}, std::nullopt, queued, DueStep::caller).index);
    controller->serviceDueOutput();
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"will:MUTE", "did:MUTE:1"}));
    EXPECT_TRUE(controller->isBusy());  // its step is owed
    ASSERT_TRUE(runUntil([&] { return !controller->isBusy() && fake.received() == "PWR\r\nMU\r\n"; })) << fake.received();

    delegate.events.clear();
    ASSERT_TRUE(controller->sendCommand("MUTE", record, {}, std::nullopt, queued, DueStep::caller).index);
    controller->serviceDueOutput();
    // Here MUTE has been written but its step is still owed, so POWER is only queued. Nothing but
    // the next serviceDueOutput, or a turn of the loop, moves the queue on.
    ASSERT_TRUE(controller->sendCommand("POWER", record, {}, std::nullopt, queued, DueStep::caller).index);
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"will:MUTE", "did:MUTE:1"}));  // behind the owed step
    // This one call does two things: it takes the step owed for MUTE and then writes POWER, which
    // is now the head. The loop has not turned in between.
    controller->serviceDueOutput();
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"will:MUTE", "did:MUTE:1", "will:POWER", "did:POWER:1"}));
    // MUTE appears twice because both parts of the test sent it to the same fake; the count of
    // reports covers the second part only.
    ASSERT_TRUE(runUntil([&] { return !controller->isBusy() && fake.received() == "PWR\r\nMU\r\nMU\r\nPWR\r\n"; })) << fake.received();
    EXPECT_EQ(delegate.count("did:"), 2);
}

// Each key of a caller's params is dropped (reserved for the hub), takes the place of the hub's own
// (preset) or is appended; near misses of the known names are appended like any other.
TEST_F(CommandControllerTest, EachParamKeyIsDroppedReplacedInPlaceOrAppended) {
    // The connection to this device does not complete, so entries stay in outputArray where the
    // test can look at them.
    BlackHole hole;
    const Dictionary record = device("binary", hole.port());
    auto controller = make(record);
    // Joins the keys in the order in which the entry holds them, so one string comparison covers
    // which keys are there, how often and in which place.
    const auto keysOf = [](const Value& entry) {
        std::string keys;
        for (const auto& [key, value] : *entry.asDictionary()) keys += key + ";";
        return keys;
    };
    // What should happen to a caller's key: `reserved` is dropped, `preset` overwrites the value
    // in the place the hub's key already has, `other` is added after the hub's keys.
    enum Kind { reserved, preset, other };
    struct Case {
        const char* key;
        Kind kind;
    };
    // The rows of kind `other` include names one letter longer, shorter or different in case, such
    // as "indexx", "priorit" and "Name". They would be treated wrongly if names were matched by
    // prefix or without regard to case.
    const Case cases[] = {
        {"command", reserved},  {"noescape", reserved}, {"fraw", reserved},     {"priority", reserved}, {"exectime", reserved},
        {"index", reserved},    {"end", reserved},      {"sent", reserved},     {"plugin", reserved},   {"raw", reserved},
        {"dupe", reserved},     {"ptoggle", reserved},  {"attempts", reserved}, {"name", preset},       {"module", preset},
        {"retransmit", preset}, {"delay", preset},      {"repeat", preset},     {"refresh", preset},    {"device", preset},
        {"Name", other},        {"names", other},       {"nam", other},         {"en", other},          {"ends", other},
        {"rawx", other},        {"indexx", other},      {"plugins", other},     {"commands", other},    {"priorit", other},
        {"retransmiT", other},  {"retransmits", other}, {"forceQueue", other},  {"param", other},      {"body", other},
    };
    // These keys appear because of what the send passes: "refresh" from the refresh code, "delay"
    // from postDelay and "repeat" from the options. "exectime" comes from the control keys and
    // "index" from the controller, so both follow the caller's own keys.
    const std::string hubKeys = "command;name;retransmit;delay;repeat;refresh;device;";
    // Due in an hour: every entry stays queued.
    const Dictionary later = Dictionary::make({{"exectime", Value(Date::now().dateByAddingTimeInterval(3600))}});
    for (const Case& c : cases) {
        const Dictionary params = Dictionary::make({{c.key, "X"}});
        ASSERT_TRUE(controller
                        ->sendRawCommand(Value("PWR"), Value("REF"), Value(), std::string("POWER"), record, {.postDelay = 0.5, .repeat = 2},
                                         params, later)
                        .index)
            << c.key;
        // The count is unsigned: on an empty queue, count() - 1 would wrap round to a huge index,
        // so the test has to stop here.
        ASSERT_GT(controller->outputArray().count(), 0u);
        const Value entry = controller->outputArray().objectAtIndex(controller->outputArray().count() - 1);
        const std::string key = c.key;
        // "module" is a known key, but this record has none, so there is no place to take over and
        // the key goes to the end like an unknown one.
        const bool appended = c.kind == other || (c.kind == preset && key == "module");  // no module of its own
        // For "Name" the keys are
        // "command;name;retransmit;delay;repeat;refresh;device;Name;exectime;index;". For
        // "plugin", a reserved key, the same string is expected without the extra entry.
        EXPECT_EQ(keysOf(entry), hubKeys + (appended ? key + ";" : "") + "exectime;index;") << key;
        // "exectime", "index" and "command" are present even though the caller's value is dropped.
        // The test is therefore that their value is not the caller's "X", not that the key is
        // missing.
        EXPECT_EQ(entry.objectForKey(key) == Value("X"), c.kind != reserved) << key;
    }
    // Gives up the entries that are due in an hour, which would otherwise still be queued when the
    // test ends.
    controller->detach();
}

// A raw command that cannot go out names itself (or says it has no name) in its refusal, and
// nothing reaches the device.
TEST_F(CommandControllerTest, ARefusedRawCommandNamesItselfInTheLog) {
    // The rows combine the two causes of refusal, no code and a closed line, with a command that
    // has a name and one that has none.
    struct Case {
        std::optional<std::string> name;
        bool detached;
        std::string logged;
    };
    const Case cases[] = {
        {"POWER", false, "cc: POWER not sent: missing code"},
        {std::nullopt, false, "cc: (unnamed command) not sent: missing code"},
        {"MUTE", true, "cc: MUTE not sent: the line to the device was closed"},
        {std::nullopt, true, "cc: (unnamed command) not sent: the line to the device was closed"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.logged);
        FakeDevice fake;
        auto controller = make(device("lineio-crlf", fake.port()));
        if (test.detached) controller->detach();
        LogCapture log;
        // In the detached rows a usable code is passed, so the refusal can only come from the
        // closed line and not from a missing code.
        const Value code = test.detached ? Value("PWR") : Value();
        const CommandController::SendResult refused =
            controller->sendRawCommand(code, Value(), Value(), test.name, device("lineio-crlf", fake.port()), {}, std::nullopt);
        EXPECT_FALSE(refused.index);
        ASSERT_TRUE(refused.error);
        EXPECT_TRUE(log.logged(test.logged));
        // A byte written by mistake would need a moment to arrive; without this wait the empty
        // result would prove little.
        runFor(0.02);
        EXPECT_EQ(fake.received(), "");
        EXPECT_FALSE(controller->isBusy());
    }
}

// The queued command's log line shows its parameters, unless the caller marked them secret or they
// are typed text (a keyboard's, a password field's); the device gets them all the same.
TEST_F(CommandControllerTest, TheSendLineHidesSecretParameters) {
    // Three ways a parameter can meet the log: shown, hidden because the caller marked it, and
    // hidden because the command is .KEY STRING. The last row is not marked and must be hidden all
    // the same.
    const struct {
        const char* name;
        const char* command;
        bool marked;
        const char* param;  // each pass its own: a late line of another pass must not read as a leak
        const char* wire;
        bool hidden;
    } cases[] = {
        {"plain", "POWER", false, "4321", "PWR\r\n", false},
        {"marked secret", "POWER", true, "8765", "PWR\r\n", true},
        {"typed text", ".KEY STRING", false, "hunter2-typed", "TYPE hunter2-typed\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice fake;
        auto controller = make(device("lineio-crlf", fake.port()));
        LogCapture log;
        // The mark travels in the control keys and not in the params, as it is an instruction to
        // the controller and not a value for the code's slots.
        const Dictionary controlKeys = c.marked ? Dictionary::make({{CommandController::secretControlKey, true}}) : Dictionary::make();
        ASSERT_TRUE(controller->sendCommand(c.command, device("lineio-crlf", fake.port()), {}, Dictionary::make({{"param", c.param}}), controlKeys)
                        .index);
        // Hiding concerns the log alone: "TYPE ##" still reaches the device with the real text in
        // its slot. POWER has no slot, so its parameter does not show on the wire.
        ASSERT_TRUE(runUntil([&] { return fake.received() == c.wire; }));
        EXPECT_TRUE(log.contains("cc: sendCommand("));
        // When the value is hidden, "<redacted>" stands directly after the command name. When it
        // is shown, that text must be missing, and the next check looks for the value itself.
        EXPECT_EQ(log.contains(std::string(c.command) + " <redacted>"), c.hidden);
        EXPECT_EQ(log.contains(c.param), !c.hidden) << log.text();
    }
}

// With a method that waits for an answer, the second command may not follow the first on the
// strength of the write alone. The fake stays silent at first, which must leave MUTE in the queue
// and POWER pending.
TEST_F(CommandControllerTest, AcknowledgedTypesWaitForTheReplyBeforeTheNextCommand) {
    FakeDevice fake;
    bool answer = false;
    // `answer` is captured by reference, so setting it later changes how the fake reacts to the
    // next bytes it reads.
    fake.reply = [&](const std::string&) { return answer ? std::string("OK") : std::string(); };
    auto record = device("binary-ack", fake.port());
    auto controller = make(record);
    controller->sendCommand("POWER", record, std::nullopt);
    controller->sendCommand("MUTE", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received() == "PWR"; }));
    // Shorter than the 0.15 s idle timeout, so the line is still open and MUTE is being held back
    // by the missing answer alone.
    runFor(0.05);
    EXPECT_EQ(fake.received(), "PWR");  // MUTE waits for the answer
    EXPECT_TRUE(controller->commandPending());
    answer = true;
    fake.closeAll();  // force a reconnect so the fake's next read answers
    // Searches rather than compares, because the fake's text covers both connections and still
    // begins with the earlier "PWR".
    ASSERT_TRUE(runUntil([&] { return fake.received().find("MU") != std::string::npos; }));
}

TEST_F(CommandControllerTest, ReplyGoesToTheDelegateWithTheLastCommand) {
    FakeDevice fake;
    // The comparison is exact because "binary-ack" adds no line ending to the code.
    fake.reply = [](const std::string& line) { return line == "PWR" ? std::string("PWR=1") : std::string(); };
    auto record = device("binary-ack", fake.port());
    auto controller = make(record);
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return delegate.count("received:") == 1; }));
    // The event joins the name of the command awaiting the answer with the reply text: POWER and
    // "PWR=1". Once it has arrived the command is no longer pending.
    EXPECT_EQ(delegate.events.back(), "received:POWER:PWR=1");
    EXPECT_FALSE(controller->commandPending());
}

// Six attempts of 0.05 s each run out before the controller gives up. Both queued commands are
// then reported not sent, the address is reported once, and the attempt counter is back at 0 for
// the next send.
TEST_F(CommandControllerTest, ConnectTimesOutSixTimesThenFlushesWithOneReport) {
    LogCapture log;
    BlackHole hole;
    auto record = device("binary", hole.port());
    auto controller = make(record);
    controller->sendCommand("POWER", record, std::nullopt);
    controller->sendCommand("MUTE", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return delegate.count("timedout:") > 0; }, 5));
    // Leaves time for a seventh attempt or a second report, which the counts below would show.
    runFor(0.2);
    EXPECT_EQ(delegate.count("timedout:127.0.0.1"), 1);
    EXPECT_EQ(delegate.count("did:POWER:0"), 1);
    EXPECT_EQ(delegate.count("did:MUTE:0"), 1);
    EXPECT_FALSE(controller->isBusy());
    EXPECT_EQ(controller->openAttempts(), 0);
    // The attempts are numbered from 0 in the log, so six of them give "#0" to "#5", and a line
    // with "#6" must not appear.
    for (int attempt = 0; attempt < 6; ++attempt) {
        EXPECT_TRUE(log.logged("cc: timeout: exceeded 127.0.0.1:" + std::to_string(hole.port()) + "(4), #" + std::to_string(attempt)));
    }
    EXPECT_FALSE(log.logged("cc: timeout: exceeded 127.0.0.1:" + std::to_string(hole.port()) + "(7), #6"));
}

// The two limits are set far apart so that the log tells which was chosen: an address in dotted
// form takes 0.01, a name takes 0.07, even though "localhost" is the same machine.
TEST_F(CommandControllerTest, AHostNameGetsTheLongerConnectTimeout) {
    LogCapture log;
    BlackHole hole;
    timings.connectTimeoutAddress = 0.01;
    timings.connectTimeoutHost = 0.07;
    CommandController::defaultTimings() = timings;
    for (const char* address : {"127.0.0.1", "localhost"}) {
        auto record = device("binary", hole.port(), "LINE-CS", address);
        auto controller = make(record);
        EXPECT_EQ(controller->isLocalAddress(), std::string(address) == "127.0.0.1");
        controller->sendCommand("POWER", record, std::nullopt);
        const double expected = std::string(address) == "localhost" ? 0.07 : 0.01;
        // "%f" prints six decimals, so the texts are "reset to 0.010000" and "reset to 0.070000".
        // The log covers both passes, but the second value cannot be found in the first pass's
        // lines.
        EXPECT_TRUE(log.text().find(stringWithFormat("reset to %f", expected)) != std::string::npos) << address;
        controller->detach();
    }
}

// Compares two devices that differ in their code set. The first is closed by the controller after
// the 0.15 s idle timeout; the second has "noAutoClose" and must stay connected.
TEST_F(CommandControllerTest, IdleConnectionClosesUnlessTheCodeSetKeepsItOpen) {
    FakeDevice fake;
    auto record = device("binary", fake.port());
    auto controller = make(record);
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.closedByPeer() == 1; }, 10));
    EXPECT_FALSE(controller->isOpen());

    FakeDevice keeping;
    auto kept = device("binary", keeping.port(), "NOCLOSE-CS");
    auto other = make(kept);
    EXPECT_TRUE(other->noAutoClose());
    other->sendCommand("POWER", kept, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return keeping.received() == "PWR"; }));
    // More than twice the idle timeout, so a line still open here was not merely waiting for it.
    runFor(0.4);
    EXPECT_EQ(keeping.closedByPeer(), 0);
    EXPECT_TRUE(other->isOpen());
}

TEST_F(CommandControllerTest, TheIdleTimeoutCountsFromTheLastWrite) {
    // Each write moves the idle deadline; writes spaced closer than it keep one connection open
    // well past a single timeout, and the last one still closes it once the timeout has passed.
    timings.idleTimeout = 0.5;
    CommandController::defaultTimings() = timings;
    FakeDevice fake;
    auto record = device("binary", fake.port());
    auto controller = make(record);
    std::string expected;
    // Eight writes with 0.15 s of waiting after each take at least 1.2 s, over twice the 0.5 s
    // timeout. A timeout counted from the first write would close the line during the loop.
    for (int write = 0; write < 8; ++write) {
        controller->sendCommand(write % 2 ? "MUTE" : "POWER", record, std::nullopt);
        expected += write % 2 ? "MU" : "PWR";
        ASSERT_TRUE(runUntil([&] { return fake.received() == expected; }));
        runFor(0.15);
    }
    EXPECT_EQ(fake.closedByPeer(), 0);
    EXPECT_EQ(fake.accepted(), 1);
    EXPECT_TRUE(controller->isOpen());
    // After the last write nothing moves the deadline any more, so the same connection is now
    // closed by the controller.
    ASSERT_TRUE(runUntil([&] { return fake.closedByPeer() == 1; }, 10));
    EXPECT_FALSE(controller->isOpen());
    // A write after the close opens a new connection, with its own timeout.
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received() == expected + "PWR"; }));
    // The second connection must carry the new command, and the wait after it shows that this one
    // gets an idle timeout as well.
    EXPECT_EQ(fake.accepted(), 2);
    ASSERT_TRUE(runUntil([&] { return fake.closedByPeer() == 2; }, 10));
}

// A device that refuses every connection: a port-hopping device moves on after every third refusal
// in a row, and after six attempts the queue is dropped with one report; the next command goes on
// from the port reached. Ports: the device's own, then a base with one increment.
TEST_F(CommandControllerTest, RefusedConnectsHopEveryThirdAndEndAtTheAttemptLimit) {
    LogCapture log;
    // Nothing listens on these ports, so the connects are refused at once and do not run into the
    // connect timeout.
    const std::uint16_t own = LocalServers::freeLoopbackPort();
    const std::uint16_t base = LocalServers::freeLoopbackPort();
    // A base with one increment gives two alternative ports, base and base + 1. Together with the
    // device's own port, three ports are tried in turn.
    installCodeSets({Value(ipCodeSet("HOP-CS", lineCodes(), Dictionary::make({{"hasPortHop", true}, {"altPortBase", base}, {"altPortIncrements", 1}})))});
    // Six attempts are needed per command; a spacing of 10 ms keeps them well inside the 3 s limit
    // used below.
    timings.reconnectSpacing = 0.01;
    CommandController::defaultTimings() = timings;
    auto record = device("binary", own, "HOP-CS");
    auto controller = make(record);
    ASSERT_TRUE(controller->hasPortHop());
    // Counts how often a text occurs in the log so far. The log is kept for the whole test, so the
    // results are totals and not per command.
    const auto count = [&](const std::string& text) {
        std::size_t found = 0;
        const std::string all = log.text();
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++found;
        return found;
    };

    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return delegate.count("did:POWER:0") == 1; }, 3));
    // Six refusals lead to a single failure report, with code 11, and not to one report for each
    // attempt.
    EXPECT_EQ(delegate.count("connectfailed:11"), 1);
    EXPECT_FALSE(controller->isBusy());
    EXPECT_EQ(count("connect: socket"), 6u);
    EXPECT_EQ(count("cc: connect socket error: ECONNREFUSED"), 6u);
    EXPECT_EQ(count("hopPort"), 2u);  // after the third and the sixth
    runFor(0.1);
    EXPECT_EQ(count("connect: socket"), 6u);  // given up: no further attempt

    // The second command starts at the port reached by the first. Attempts 1 to 3 use the own
    // port, 4 to 6 the base, 7 to 9 base + 1 and 10 to 12 the own port again, with a hop after
    // each group of three.
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return delegate.count("did:POWER:0") == 2; }, 3));
    const std::string text = log.text();
    // The line break is part of the searched text so that a port cannot match the beginning of a
    // longer number: "hopPort 4000" would also be found in "hopPort 40001".
    const auto first = text.find("hopPort " + std::to_string(base) + "\n");
    const auto second = text.find("hopPort " + std::to_string(base + 1) + "\n");
    const auto third = text.find("hopPort " + std::to_string(own) + "\n");
    // The base port occurs twice in the sequence, so this search starts behind the hop back to the
    // own port to find the second one.
    const auto fourth = text.find("hopPort " + std::to_string(base) + "\n", third);
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(third, std::string::npos);
    ASSERT_NE(fourth, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

// A device that takes the command and closes without answering: the command is reported not sent
// and dropped, never written again, and nothing hops; what was queued behind it goes on.
TEST_F(CommandControllerTest, ARemoteCloseWithoutAnAnswerDropsThePendingCommandOnce) {
    LogCapture log;
    FakeDevice fake;
    auto record = device("binary-ack", fake.port());
    auto controller = make(record);
    controller->sendCommand("POWER", record, std::nullopt);
    controller->sendCommand("MUTE", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received() == "PWR"; }));
    fake.closeAll();
    // The fake's text runs across connections: "PWR" came on the first and "MU" on the second. A
    // repeated POWER would give "PWRPWR..." and fail this comparison.
    ASSERT_TRUE(runUntil([&] { return fake.received() == "PWRMU"; }));
    fake.closeAll();
    ASSERT_TRUE(runUntil([&] { return delegate.count("did:MUTE:0") == 1; }));
    // Gives a further connection or a resend time to show up before the final comparison.
    runFor(0.2);
    EXPECT_EQ(fake.received(), "PWRMU");
    EXPECT_EQ(delegate.count("did:POWER:0"), 1);
    EXPECT_FALSE(controller->isBusy());
    EXPECT_EQ(log.text().find("hopPort"), std::string::npos);
    EXPECT_TRUE(log.logged("cc: remote closed without answering POWER"));
}

// A device that reads nothing for a while: what the socket cannot take at once waits and follows,
// whole and in order, once it reads.
TEST_F(CommandControllerTest, BytesTheSocketCannotTakeAtOnceFollowInOrder) {
    // A plain socket replaces FakeDevice here, because the test has to decide when the device
    // begins to read.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096, smallSegments = 536;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // the accepted socket's too
    // Small segments keep the controller's send buffer small: most of each command waits.
    ::setsockopt(listener, IPPROTO_TCP, TCP_MAXSEG, &smallSegments, sizeof smallSegments);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes the handshake for a listening socket before accept is called. The
    // controller can therefore connect and write while this side reads nothing.
    ASSERT_EQ(::listen(listener, 1), 0);
    // Port 0 was bound, so the kernel picked one. It is read back here for the device record.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    timings.idleTimeout = 5;  // the line stays open while the device reads nothing
    CommandController::defaultTimings() = timings;
    const Dictionary record = device("lineio-crlf", ntohs(address.sin_port));
    auto controller = make(record);
    std::string expected;
    for (const char letter : {'a', 'b'}) {
        // Each command is 400,000 bytes of one letter, far more than the small buffers hold. With
        // different letters, bytes mixed or out of order would show.
        const std::string command(400000, letter);
        controller->sendRawCommand(Value(command), Value(), Value(), std::string(1, letter), record, {}, std::nullopt);
        expected += command + "\r\n";
    }
    runFor(0.2);  // connected and writing; the device has not read a byte
    // The accepted socket must not block: the loop below calls recv until nothing is left, and a
    // blocking call would stop the run loop that the controller needs to send the rest.
    const int device = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GE(device, 0);
    std::string received;
    char buffer[65536];
    ASSERT_TRUE(runUntil([&] {
        // Takes what has arrived and ends when recv returns 0 or -1. The controller gets its turn
        // between two calls of this condition.
        for (ssize_t n; (n = ::recv(device, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
        return received.size() >= expected.size();
    }));
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print two texts of 800,004 bytes
    // each.
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(delegate.count("did:"), 2);
    ::close(device);
    ::close(listener);
}

// An HTTP device that closes without a response: the queue steps past the request, once.
TEST_F(CommandControllerTest, AnHTTPRequestClosedWithoutAResponseIsNotResent) {
    FakeDevice fake;
    auto record = device("http", fake.port());
    auto controller = make(record);
    controller->sendRawCommand(Value("GET /a"), Value(), Value(), std::string("A"), record, {}, std::nullopt);
    controller->sendRawCommand(Value("GET /b"), Value(), Value(), std::string("B"), record, {}, std::nullopt);
    // The connection is closed only once the request has arrived; closing earlier would test a
    // failed connection and not a missing response.
    ASSERT_TRUE(runUntil([&] { return fake.received().find("GET /a") != std::string::npos; }));
    fake.closeAll();
    ASSERT_TRUE(runUntil([&] { return fake.received().find("GET /b") != std::string::npos; }));
    fake.closeAll();
    ASSERT_TRUE(runUntil([&] { return !controller->isBusy(); }));
    runFor(0.2);
    // Looks at each connection separately: two connections, each beginning with its own request. A
    // repeated "GET /a" would make a third connection or stand at the start of the second.
    const std::vector<std::string> connections = fake.receivedPerConnection();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].find("GET /a"), 0u);
    EXPECT_EQ(connections[1].find("GET /b"), 0u);
}

// Every retry path ends at the attempt limit: a device that redirects a request to itself forever
// gets it six times, then the command is reported not sent.
TEST_F(CommandControllerTest, AResendLoopEndsAtTheAttemptLimit) {
    FakeDevice fake;
    // The Location names the fake's own port and the same path, so following it leads straight
    // back here. A Content-Length of 0 completes the response without closing the connection.
    const std::string redirect = "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:" + std::to_string(fake.port()) +
                                 "/a\r\nContent-Length: 0\r\n\r\n";
    fake.reply = [redirect](const std::string&) { return redirect; };
    auto record = device("http", fake.port());
    auto controller = make(record);
    controller->sendRawCommand(Value("GET /a"), Value(), Value(), std::string("A"), record, {}, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return delegate.count("did:A:0") == 1; }));
    runFor(0.2);
    // Each of the six writes is reported as sent, since the request did go out. The single
    // "did:A:0" that the wait above looks for comes on top when the limit is reached.
    EXPECT_EQ(delegate.count("did:A:1"), 6);
    std::size_t requests = 0;
    const std::string received = fake.received();
    // Counts the requests in the received bytes too, so that the limit is proved on the wire and
    // not just by the reports.
    for (std::size_t at = received.find("GET /a"); at != std::string::npos; at = received.find("GET /a", at + 1)) ++requests;
    EXPECT_EQ(requests, 6u);
    EXPECT_FALSE(controller->isBusy());
}

TEST_F(CommandControllerTest, ReconnectsAfterARefusalAreSpaced) {
    const std::uint16_t refused = LocalServers::freeLoopbackPort();
    timings.reconnectSpacing = 0.1;
    CommandController::defaultTimings() = timings;
    LogCapture log;
    auto record = device("binary", refused);
    auto controller = make(record);
    controller->sendCommand("POWER", record, std::nullopt);
    // With 0.1 s between attempts, about four fit into 0.35 s, at roughly 0, 0.1, 0.2 and 0.3 s.
    // The limits of 2 and 5 leave room for a slow machine while still telling spaced attempts from
    // a busy loop.
    runFor(0.35);
    std::size_t connects = 0;
    for (std::size_t at = log.text().find("connect: socket"); at != std::string::npos; at = log.text().find("connect: socket", at + 1)) ++connects;
    EXPECT_GE(connects, 2u);
    EXPECT_LE(connects, 5u);  // not a spin
}

// BADHOP-CS asks for hopping with base port 0. The controller is still made, but with hopping
// switched off. The log capture has to exist first, as the message comes while the controller is
// being made.
TEST_F(CommandControllerTest, InvalidPortHopConfigurationIsLoggedAndOff) {
    LogCapture log;
    auto controller = make(device("binary", 1234, "BADHOP-CS"));
    EXPECT_FALSE(controller->hasPortHop());
    EXPECT_TRUE(log.logged("cc: invalid port hop configuration"));
}

// The send makes the connection queue its own entries ahead of POWER. The loop does not run in
// this test, so the queue can be read exactly as it was built.
TEST_F(CommandControllerTest, AuthenticationAndLoginEntriesLeadTheQueueAfterConnect) {
    BlackHole hole;
    auto record = device("binary", hole.port(), "AUTH-CS").mutableCopy();
    // The "login" entry in the record goes with the set's ".LOGIN FORMAT" code; an entry with that
    // name leads the queue below.
    record.setObject("secret-user", "login");
    auto controller = make(record.copy());
    controller->sendCommand("POWER", record.copy(), std::nullopt);
    // A reference to the controller's own array and not a copy, so the checks after close() see
    // the changed queue.
    const MutableArray& queue = controller->outputArray();
    ASSERT_EQ(queue.count(), 4u);
    // Place in the queue and number differ: the two AUTH entries were numbered first, 0 and 1, and
    // the login entry got 2 but stands in front of them. POWER comes last in both, with 3.
    EXPECT_EQ(queue.objectAtIndex(0).objectForKey("name"), Value(".LOGIN FORMAT"));
    EXPECT_EQ(queue.objectAtIndex(0).objectForKey("index"), Value(2));
    EXPECT_EQ(queue.objectAtIndex(1).objectForKey("name"), Value("AUTH 1"));
    EXPECT_EQ(queue.objectAtIndex(1).objectForKey("index"), Value(0));
    EXPECT_EQ(queue.objectAtIndex(2).objectForKey("name"), Value("AUTH 2"));
    EXPECT_EQ(queue.objectAtIndex(2).objectForKey("index"), Value(1));
    EXPECT_EQ(queue.objectAtIndex(2).objectForKey("priority"), Value(100));
    EXPECT_EQ(queue.objectAtIndex(3).objectForKey("name"), Value("POWER"));
    EXPECT_EQ(queue.objectAtIndex(3).objectForKey("index"), Value(3));
    // Four numbers, 0 to 3, have been given out, so the next one is 4.
    EXPECT_EQ(controller->commandID(), 4u);

    // Closing and keeping the queue drops only what the connection queued for itself.
    controller->close(true);
    ASSERT_EQ(queue.count(), 1u);
    EXPECT_EQ(queue.objectAtIndex(0).objectForKey("name"), Value("POWER"));
    controller->close(false);  // no socket: nothing happens
    EXPECT_EQ(queue.count(), 1u);
}

// The queue holds three entries, POWER, MENU and MENU's end code, but two reports come out. The
// end code belongs to its press and is not reported separately.
TEST_F(CommandControllerTest, FlushingCloseReportsEveryNamedEntryNotSent) {
    BlackHole hole;
    auto record = device("binary", hole.port());
    auto controller = make(record);
    controller->sendCommand("POWER", record, std::nullopt);
    controller->sendCommand("MENU", record, std::nullopt);  // with its end code: two entries
    EXPECT_EQ(controller->outputArray().count(), 3u);
    controller->close(false);
    EXPECT_EQ(controller->outputArray().count(), 0u);
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"did:POWER:0", "did:MENU:0"}));
}

TEST_F(CommandControllerTest, QueueOrderEndCodesAndPriorities) {
    BlackHole hole;
    auto record = device("binary", hole.port());
    auto controller = make(record);
    const MutableArray& queue = controller->outputArray();
    controller->sendCommand("MENU", record, {.postDelay = 0.5}, std::nullopt);
    ASSERT_EQ(queue.count(), 2u);
    // MENU has an end code, so the delay is moved from the press to the end code: the pause has to
    // follow the whole command, not come between its two halves.
    EXPECT_EQ(queue.objectAtIndex(0).objectForKey("delay"), Value());
    EXPECT_EQ(queue.objectAtIndex(1).objectForKey("command"), Value("MENUEND"));
    EXPECT_EQ(queue.objectAtIndex(1).objectForKey("delay"), Value(0.5));
    // Press and end code share one number, so the caller needs a single index for both.
    EXPECT_EQ(queue.objectAtIndex(1).objectForKey("index"), queue.objectAtIndex(0).objectForKey("index"));

    // Three entries of equal priority go in front of the waiting MENU and keep the order in which
    // they were sent: A, B, C, not the reverse.
    const Dictionary urgent = Dictionary::make({{"priority", 100}});
    controller->sendRawCommand("A", Value(), Value(), std::string("A"), record, {}, std::nullopt, urgent);
    controller->sendRawCommand("B", Value(), Value(), std::string("B"), record, {}, std::nullopt, urgent);
    controller->sendRawCommand("C", Value(), Value(), std::string("C"), record, {}, std::nullopt, urgent);
    EXPECT_EQ(queue.objectAtIndex(0).objectForKey("name"), Value("A"));
    EXPECT_EQ(queue.objectAtIndex(1).objectForKey("name"), Value("B"));
    EXPECT_EQ(queue.objectAtIndex(2).objectForKey("name"), Value("C"));
    EXPECT_EQ(queue.objectAtIndex(3).objectForKey("name"), Value("MENU"));
}

// Sets the options one at a time and then together, so that a value written to a neighbour's key
// is noticed. An option that was not set must leave its key out of the entry.
TEST_F(CommandControllerTest, EachSendOptionLandsOnItsOwnKeyOfTheQueuedEntry) {
    BlackHole hole;
    auto record = device("binary", hole.port());
    struct Case {
        CommandSendOptions options;
        Value delay, repeat, ptoggle;
    };
    const Case cases[] = {
        {{}, Value(), Value(), Value()},
        {{.postDelay = 0.5}, Value(0.5), Value(), Value()},
        {{.repeat = 2}, Value(), Value(2.0), Value()},
        {{.togglePower = true}, Value(), Value(), Value(true)},
        {{.postDelay = 0.25, .repeat = 3, .togglePower = true}, Value(0.25), Value(3.0), Value(true)},
    };
    // A new controller for each row keeps the entry under test at position 0.
    for (const Case& c : cases) {
        auto controller = make(record);
        ASSERT_TRUE(controller->sendCommand("POWER", record, c.options, std::nullopt).index);
        const Value entry = controller->outputArray().objectAtIndex(0);
        EXPECT_EQ(entry.objectForKey("delay"), c.delay);
        EXPECT_EQ(entry.objectForKey("repeat"), c.repeat);
        EXPECT_EQ(entry.objectForKey("ptoggle"), c.ptoggle);
        controller->detach();
    }
}

TEST_F(CommandControllerTest, CallerParamsFillSlotsButNeverReplaceCodeEscapingOrTiming) {
    BlackHole hole;
    auto record = device("binary", hole.port());
    auto controller = make(record);
    // Mixes keys that only the hub may set with two that belong to the caller, "param" and "body".
    // The first group has to vanish from the entry; the other two must arrive unchanged.
    const Dictionary params = Dictionary::make({{"command", "EVIL"}, {"noescape", true}, {"fraw", true}, {"priority", 100},
                                                {"exectime", Value(Date::now())}, {"param", "7"}, {"body", "text"}});
    controller->sendCommand("POWER", record, params);
    const Value entry = controller->outputArray().objectAtIndex(0);
    // The code still comes from the code set; the caller's "command" has no influence on what is
    // sent.
    EXPECT_EQ(entry.objectForKey("command"), Value("PWR"));
    for (const char* key : {"noescape", "fraw", "priority", "exectime"}) EXPECT_TRUE(entry.objectForKey(key).isNil()) << key;
    EXPECT_EQ(entry.objectForKey("param"), Value("7"));
    EXPECT_EQ(entry.objectForKey("body"), Value("text"));
    // The hub's own keys go through controlKeys.
    controller->sendCommand("MUTE", record, {}, std::nullopt, Dictionary::make({{"noescape", true}}));
    EXPECT_EQ(controller->outputArray().objectAtIndex(1).objectForKey("noescape"), Value(true));
}

TEST_F(CommandControllerTest, AQueuedEntryKeepsTheOrderOfItsKeysAndTheLastValueOfARepeatedOne) {
    // A parameter or control key that names a key the controller set already takes its place with
    // the new value; an end code of a press that is not held drops every "delay", also a caller's.
    BlackHole hole;
    const Dictionary record = device("binary", hole.port());
    // Both dictionaries share keys with each other and with what the controller sets itself:
    // "name" and "delay" meet preset keys, while "param" and "forceQueue" occur in both.
    const Dictionary params = Dictionary::make({{"name", "RENAMED"}, {"param", "7"}, {"forceQueue", true}, {"delay", 9}});
    const Dictionary control = Dictionary::make({{"forceQueue", false}, {"param", "8"}, {"priority", 100}});
    const auto keysOf = [](const Value& entry) {
        std::string keys;
        for (const auto& [key, value] : *entry.asDictionary()) keys += key + "=" + value.description() + ";";
        return keys;
    };
    auto controller = make(record);
    ASSERT_TRUE(controller->sendRawCommand(Value("PWR"), Value(), Value(), std::string("POWER"), record, {.postDelay = 0.5, .repeat = 2},
                                           params, control)
                    .index);
    const Value entry = controller->outputArray().objectAtIndex(0);
    // Traced: "name" becomes RENAMED and "delay" goes from 0.5 to 9, both in their old places.
    // "param" is appended as 7 and then overwritten with 8, "forceQueue" likewise goes from 1 to
    // 0, and "priority" is new and follows them.
    EXPECT_EQ(keysOf(entry), "command=PWR;name=RENAMED;retransmit=1;delay=9;repeat=2;device=" + Value(record).description() +
                                 ";param=8;forceQueue=0;priority=100;index=0;");
    EXPECT_EQ(entry.objectForKey("forceQueue"), Value(false));

    // An end code is passed and nothing is held, so the send adds two entries. The press must lose
    // its delay, both the 0.5 of the options and the caller's 9.
    ASSERT_TRUE(controller->sendRawCommand(Value("UP"), Value(), Value("UPEND"), std::string("VOL UP"), record, {.postDelay = 0.5}, params,
                                           Dictionary::make({{"forceQueue", true}}))
                    .index);
    const std::size_t count = controller->outputArray().count();
    // The entry from before plus press and end code make three; the positions below are counted
    // back from the end and rely on that.
    ASSERT_GE(count, 3u);
    const Value press = controller->outputArray().objectAtIndex(count - 2);
    EXPECT_EQ(keysOf(press), "command=UP;name=RENAMED;retransmit=1;device=" + Value(record).description() +
                                 ";param=7;forceQueue=1;index=1;");
    EXPECT_EQ(controller->outputArray().objectAtIndex(count - 1).objectForKey("delay"), Value(0.5));  // the end code's own

    // A control key "index" keeps its place and takes the controller's number; a caller's is dropped.
    ASSERT_TRUE(controller->sendRawCommand(Value("PWR"), Value(), Value(), std::string("POWER"), record, {},
                                           Dictionary::make({{"index", 98}}), Dictionary::make({{"index", 99}, {"forceQueue", true}}))
                    .index);
    // "index" stands before "forceQueue" because the control keys list it first. Its value is 2,
    // the controller's next number after 0 and 1, and neither the 98 nor the 99 that was passed
    // in.
    EXPECT_EQ(keysOf(controller->outputArray().objectAtIndex(controller->outputArray().count() - 1)),
              "command=PWR;name=POWER;retransmit=1;device=" + Value(record).description() + ";index=2;forceQueue=1;");
    controller->detach();
}

TEST_F(CommandControllerTest, OneDictionaryAsParamsAndControlKeysLeavesTheEntryItWouldAsTwo) {
    // A walk hands its queue mark as both. A reserved key of the params is taken from the control
    // keys only, after the params' own keys, as with two separate dictionaries of the same entries.
    BlackHole hole;
    const Dictionary record = device("binary", hole.port());
    const auto keysOf = [](const Value& entry) {
        std::string keys;
        for (const auto& [key, value] : *entry.asDictionary()) keys += key + "=" + value.description() + ";";
        return keys;
    };
    struct Case {
        Dictionary keys;
        std::string expected;
    };
    const std::string head = "command=PWR;name=POWER;retransmit=1;device=" + Value(record).description() + ";";
    // In the last row "exectime" is listed first but comes out last. As a reserved key it is
    // skipped among the params, so "param" and "forceQueue" are placed first, and it is added when
    // the control keys are read.
    const Case cases[] = {
        {Dictionary::make({{"forceQueue", true}}), head + "forceQueue=1;"},
        {Dictionary::make({{"name", "MARKED"}, {"forceQueue", true}}),
         "command=PWR;name=MARKED;retransmit=1;device=" + Value(record).description() + ";forceQueue=1;"},
        {Dictionary::make({{"exectime", 0}, {"param", "9"}, {"forceQueue", true}}), head + "param=9;forceQueue=1;exectime=0;"},
    };
    auto controller = make(record);
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const Case& c = cases[index];
        // A dictionary with equal entries that is not the same one as c.keys, to compare with
        // passing one dictionary twice.
        const Dictionary separate = c.keys.mutableCopy().copy();
        ASSERT_TRUE(controller->sendRawCommand(Value("PWR"), Value(), Value(), std::string("POWER"), record, {}, c.keys, c.keys).index);
        ASSERT_TRUE(controller->sendRawCommand(Value("PWR"), Value(), Value(), std::string("POWER"), record, {}, c.keys, separate).index);
        const std::size_t count = controller->outputArray().count();
        ASSERT_GE(count, 2u);
        // Each row makes two sends, so row 0 gets the numbers 0 and 1, row 1 gets 2 and 3, and row
        // 2 gets 4 and 5. Apart from the number, both entries must be identical.
        EXPECT_EQ(keysOf(controller->outputArray().objectAtIndex(count - 2)), c.expected + "index=" + std::to_string(2 * index) + ";");
        EXPECT_EQ(keysOf(controller->outputArray().objectAtIndex(count - 1)), c.expected + "index=" + std::to_string(2 * index + 1) + ";");
    }
    controller->detach();
}

TEST_F(CommandControllerTest, AnEntryTakesTheRetransmitOfTheRecordItIsSentWith) {
    // Each send reads the record it is given: another record, or a mutable one changed since, has its own say.
    BlackHole hole;
    const Dictionary plain = device("binary", hole.port());
    MutableDictionary withCount = plain.mutableCopy();
    withCount.setObject(3, "retransmit");
    // The copy is taken while the value is 3; setting 5 afterwards changes withCount alone.
    const Dictionary three = withCount.copy();
    withCount.setObject(5, "retransmit");
    auto controller = make(plain);
    // Sends with the given record and returns the "retransmit" of the entry just added. The
    // controller was made with `plain`, so any other value must come from the record in the call.
    const auto sendWith = [&controller](const Dictionary& record) {
        EXPECT_TRUE(controller->sendRawCommand(Value("PWR"), Value(), Value(), std::string("POWER"), record, {}, std::nullopt).index);
        return controller->outputArray().objectAtIndex(controller->outputArray().count() - 1).objectForKey("retransmit");
    };
    // Alternates between the two records so that a value remembered from the previous send would
    // be noticed. A record without the key gives 1.
    EXPECT_EQ(sendWith(plain), Value(1));
    EXPECT_EQ(sendWith(three), Value(3));
    EXPECT_EQ(sendWith(plain), Value(1));
    EXPECT_EQ(sendWith(three), Value(3));
    EXPECT_EQ(sendWith(withCount), Value(5));
    // The value is passed on as it stands: a string stays a string and is not turned into a
    // number.
    withCount.setObject("2", "retransmit");
    EXPECT_EQ(sendWith(withCount), Value("2"));
    // Without the key the same record falls back to 1, although its previous sends gave 5 and "2".
    withCount.removeObjectForKey("retransmit");
    EXPECT_EQ(sendWith(withCount), Value(1));
    EXPECT_EQ(sendWith(three), Value(3));
    controller->detach();
}

// The result is built from a fixed list of keys and not by walking through the entry, so the order
// in the entry does not matter. An entry without "param", "body" and "relay" gives no params at
// all.
TEST(CommandControllerEntries, ParamsOfAnEntryAreItsSlotsBodyNameAndRelayInAFixedOrder) {
    const auto keysOf = [](const std::optional<Dictionary>& params) {
        if (!params) return std::string("none");
        std::string keys;
        for (const auto& [key, value] : *params) keys += key + "=" + value.description() + ";";
        return keys;
    };
    struct Case {
        Dictionary entry;
        std::string expected;
    };
    // The last row lists its keys out of order and adds near misses. "param1", "param5", "params"
    // and "Param2" must not be taken, and "name" appears here because other params are present.
    const Case cases[] = {
        {Dictionary::make(), "none"},
        // Without "param", "body" or "relay" there are none, whatever else the entry holds.
        {Dictionary::make({{"command", "PWR"}, {"name", "POWER"}, {"param2", "2"}, {"param4", "4"}, {"index", 3}}), "none"},
        {Dictionary::make({{"relay", true}}), "relay=1;"},
        {Dictionary::make({{"body", "text"}, {"device", "D"}}), "body=text;"},
        {Dictionary::make({{"relay", true}, {"param5", "5"}, {"name", "POWER"}, {"param1", "1"}, {"body", "b"}, {"param3", "3"},
                           {"params", "x"}, {"param", "p"}, {"Param2", "no"}, {"param2", "2"}, {"param4", "4"}, {"index", 0}}),
         "param=p;param2=2;param3=3;param4=4;body=b;name=POWER;relay=1;"},
    };
    for (const Case& c : cases) EXPECT_EQ(keysOf(CommandController::paramsFromOutputDict(c.entry)), c.expected) << Value(c.entry).description();
}

TEST_F(CommandControllerTest, HeldCommandStaysUntilReleasedThenItsEndCodeGoesOut) {
    FakeDevice fake;
    auto record = device("binary", fake.port());
    auto controller = make(record);
    // A repeat of -1 keeps the command held. Its index is needed later to release this very
    // command.
    const std::uint64_t held = *controller->sendCommand("VOL UP", record, {.repeat = -1}, std::nullopt).index;
    ASSERT_TRUE(runUntil([&] { return fake.received() == "UP"; }));
    // Unlike an ordinary command, the held one remains at the head after its write. It is marked
    // "sent", so it is not written again while it waits for the release.
    ASSERT_EQ(controller->outputArray().count(), 1u);
    EXPECT_EQ(controller->outputArray().objectAtIndex(0).objectForKey("sent"), Value(true));
    EXPECT_TRUE(controller->commandNeedsRefresh());
    // Nothing may follow while the command is held, neither a second UP nor the end code.
    runFor(0.05);
    EXPECT_EQ(fake.received(), "UP");
    controller->endRepeat(held);
    ASSERT_TRUE(runUntil([&] { return fake.received() == "UPUPEND"; }));
    // The entry leaves the queue only after the end code has gone out, so this is waited for
    // separately.
    ASSERT_TRUE(runUntil([&] { return controller->outputArray().count() == 0; }));
}

TEST_F(CommandControllerTest, ANewCommandEndsAHeldOneFirst) {
    FakeDevice fake;
    auto record = device("binary", fake.port());
    auto controller = make(record);
    controller->sendCommand("VOL UP", record, {.repeat = -1}, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received() == "UP"; }));
    // There is no endRepeat here: the new command itself releases the held one. UPEND must
    // therefore stand between UP and PWR on the wire.
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received() == "UPUPENDPWR"; }));
}

TEST_F(CommandControllerTest, RefreshWithoutARefreshCodeSendsNothing) {
    BlackHole hole;
    auto record = device("binary", hole.port());
    auto controller = make(record);
    const CommandController::SendResult nothingHeld = controller->sendCommand("MENU", record, {.refresh = true}, std::nullopt);
    EXPECT_FALSE(nothingHeld.index);  // empty queue: nothing to refresh, and no failure either
    EXPECT_FALSE(nothingHeld.error);
    const std::uint64_t held = *controller->sendCommand("MENU", record, {.repeat = -1}, std::nullopt).index;
    controller->sendCommand("POWER", record, std::nullopt);
    // The held MENU was ended by POWER: head is MENU's end code now, whose index is MENU's.
    EXPECT_EQ(controller->sendCommand("MENU", record, {.refresh = true}, std::nullopt).index, held);
}

// With an empty queue no entry has the number 42. The call falls back to 0, finds nothing to stop
// there and logs both facts instead of failing.
TEST_F(CommandControllerTest, EndRepeatWithAnUnknownIndexStopsTheHead) {
    LogCapture log;
    BlackHole hole;
    auto controller = make(device("binary", hole.port()));
    controller->endRepeat(42);
    EXPECT_TRUE(log.logged("cc: endRepeat: MISSING STOP for 0, defaulting to 0"));
    EXPECT_TRUE(log.logged("cc: stopCommand: already stopped for 0"));
}

TEST_F(CommandControllerTest, RemoteCloseKeepsTheQueueForTheNextConnection) {
    FakeDevice fake;
    auto record = device("binary", fake.port());
    auto controller = make(record);
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received() == "PWR"; }));
    fake.closeAll();
    // The controller has to notice the close first; otherwise MUTE would be written to the old
    // line.
    ASSERT_TRUE(runUntil([&] { return !controller->isOpen(); }));
    controller->sendCommand("MUTE", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received() == "PWRMU"; }));
    // Two connections in total: the controller opened the second by itself when MUTE was sent.
    EXPECT_EQ(fake.accepted(), 2);
}

// A device that resets its line while the controller is idle: the next command's write fails at
// once, and the command reaches the device on a new line, once.
TEST_F(CommandControllerTest, ALineResetBetweenCommandsSendsTheNextOnANewLineOnce) {
    FakeDevice fake;
    auto record = device("binary", fake.port());
    auto controller = make(record);
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received() == "PWR" && !controller->isBusy(); }));
    fake.resetAll();  // the loop has not run since: the controller has not read the reset
    controller->sendCommand("MUTE", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received() == "PWRMU"; }));
    // Time for a second copy of MUTE to arrive, which the comparison per connection would then
    // show.
    runFor(0.2);
    EXPECT_EQ(fake.receivedPerConnection(), (std::vector<std::string>{"PWR", "MU"}));
    EXPECT_EQ(delegate.count("did:MUTE:1"), 1);
    EXPECT_EQ(delegate.count("did:MUTE:0"), 0);
    // Counts both outcomes of POWER together: the failed line must not bring a second report for a
    // command that was finished before.
    EXPECT_EQ(delegate.count("did:POWER"), 1);
    EXPECT_FALSE(controller->isBusy());
}

TEST_F(CommandControllerTest, StaleBytesNeverReachTheNextConnection) {
    FakeDevice fake;
    auto record = device("binary", fake.port());
    auto controller = make(record);
    // 921,600 bytes, too many to be on the wire at the moment the line is closed.
    const std::string big(900 << 10, 'x');  // under the pending cap
    controller->sendRawCommand(big, Value(), Value(), std::string("BIG"), record, {}, std::nullopt);
    // The first bytes have arrived, so the close below falls in the middle of the write.
    ASSERT_TRUE(runUntil([&] { return !fake.received().empty(); }));
    controller->close(true);  // most of the bytes are still on their way
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.receivedPerConnection().size() == 2 && !fake.receivedPerConnection()[1].empty(); }));
    runFor(0.05);
    // The second connection must begin and end with POWER's code: no "x" left over from the first
    // line, and no new start of the large command.
    EXPECT_EQ(fake.receivedPerConnection()[1], "PWR");
}

TEST_F(CommandControllerTest, BadSettingsAreReportedAndNothingIsQueued) {
    struct Case {
        Dictionary record;
        std::int64_t code;
    };
    // Port 0 and port 70000 both lie outside the valid range and give code 3, a missing address
    // gives 2, and an unknown method gives 1.
    const Case cases[] = {
        {Dictionary::make({{"uuid", "B1"}, {"method", "lineio"}, {"address", "127.0.0.1"}, {"port", 0}, {"codesetuuid", "LINE-CS"}}), 3},
        {Dictionary::make({{"uuid", "B2"}, {"method", "lineio"}, {"address", "127.0.0.1"}, {"port", 70000}, {"codesetuuid", "LINE-CS"}}), 3},
        {Dictionary::make({{"uuid", "B3"}, {"method", "lineio"}, {"port", 23}, {"codesetuuid", "LINE-CS"}}), 2},
        {Dictionary::make({{"uuid", "B4"}, {"method", "carrier-pigeon"}, {"address", "127.0.0.1"}, {"port", 23}, {"codesetuuid", "LINE-CS"}}), 1},
    };
    for (const Case& test : cases) {
        LogCapture log;
        delegate.events.clear();
        auto controller = make(test.record);
        const CommandController::SendResult failed = controller->sendCommand("POWER", test.record, std::nullopt);
        EXPECT_FALSE(failed.index);
        EXPECT_EQ(failed.error ? failed.error->code : 0, test.code);
        // One failure report with the code, then the command as not sent. The order is part of
        // what is tested, and both arrive within the send, as the loop has not run.
        EXPECT_EQ(delegate.events, (std::vector<std::string>{"connectfailed:" + std::to_string(test.code), "did:POWER:0"}));
        EXPECT_FALSE(controller->isBusy());
        EXPECT_NE(log.text().find("cc: cannot connect"), std::string::npos);
        // Still usable: the next send reports the same way.
        EXPECT_TRUE(controller->sendCommand("POWER", test.record, std::nullopt).error);
        EXPECT_EQ(delegate.count("did:POWER:0"), 2);
    }
}

TEST_F(CommandControllerTest, AFailedLookupFailsTheCommandAndTheNextSendLooksUpAgain) {
    // Inside an empty namespace the resolver cannot reach anything: lookups fail at once and
    // nothing leaves the machine.
    RUN_INSIDE_OWN_NETWORK();
    LogCapture log;
    // Names under ".invalid" are reserved and do not resolve, so the lookup fails whatever the
    // machine's settings are.
    auto record = device("binary", 23, "LINE-CS", "device.invalid");
    auto controller = make(record);
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return delegate.count("did:POWER:0") == 1; }, 20));
    // The code differs from that of a refused connection, 11 in the port hopping test, so a caller
    // can tell a bad name from a device that is switched off.
    EXPECT_EQ(delegate.count("connectfailed:5"), 1);
    EXPECT_FALSE(controller->dottedAddress());
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return delegate.count("did:POWER:0") == 2; }, 20));
    std::size_t lookups = 0;
    for (std::size_t at = log.text().find("resolving host device.invalid"); at != std::string::npos;
         at = log.text().find("resolving host device.invalid", at + 1)) {
        ++lookups;
    }
    // Exactly two: one for each send. The failed result is not kept, and a single send does not
    // look the name up again.
    EXPECT_EQ(lookups, 2u);
}

TEST_F(CommandControllerTest, AHostNameIsLookedUpOnceAndKept) {
    FakeDevice fake;
    auto record = device("binary", fake.port(), "LINE-CS", "localhost");
    auto controller = make(record);
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received() == "PWR"; }));
    // After the connection the address found for the name is kept by the controller, in dotted
    // form.
    EXPECT_EQ(controller->dottedAddress(), std::optional<std::string>("127.0.0.1"));
}

TEST_F(CommandControllerTest, RefusedByTheDelegateIsNotWrittenAndReportedOnlyWhenAsked) {
    FakeDevice fake;
    auto record = device("binary", fake.port());
    auto controller = make(record);
    // POWER and MUTE are turned down before the write, but MUTE is also marked for a report. VOL
    // UP is accepted and shows that the queue moved past the two others.
    delegate.refused = {"POWER", "MUTE"};
    delegate.answersAbandoned = true;
    delegate.logAbandoned = {"MUTE"};
    controller->sendCommand("POWER", record, std::nullopt);
    controller->sendCommand("MUTE", record, std::nullopt);
    controller->sendCommand("VOL UP", record, std::nullopt);
    // Neither PWR nor MU may be on the wire. VOL UP is not held, so its end code follows directly.
    ASSERT_TRUE(runUntil([&] { return fake.received() == "UPUPEND"; }));
    EXPECT_EQ(delegate.count("did:POWER"), 0);
    // Reported as sent although it was not written, because the delegate asked for that. POWER,
    // which it did not ask for, has no report.
    EXPECT_EQ(delegate.count("did:MUTE:1"), 1);
    EXPECT_EQ(delegate.count("did:VOL UP:1"), 1);

    delegate.answersAbandoned = false;  // no answer: nothing is reported
    controller->sendCommand("MUTE", record, std::nullopt);
    controller->sendCommand("VOL UP", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received() == "UPUPENDUPUPEND"; }));
    // Still the one report from the first round: without an answer from the delegate, the second
    // refused MUTE goes unreported.
    EXPECT_EQ(delegate.count("did:MUTE"), 1);
}

TEST_F(CommandControllerTest, DeferredEntriesExpire) {
    auto record = Dictionary::make({{"uuid", "DEF-1"}, {"method", "dacp"}, {"address", "127.0.0.1"}, {"port", 3689},
                                    {"codesetuuid", kCodeSetAppleTVDACP}});
    auto controller = make(record);
    // An entry without a "device" is not accepted; the same entry with the record is. The accepted
    // one is reported not sent once its 0.1 s have passed.
    EXPECT_FALSE(controller->deferCommand(MutableDictionary::make({{"name", ".KEY STRING"}})));
    EXPECT_TRUE(controller->deferCommand(MutableDictionary::make({{"name", ".KEY STRING"}, {"device", Value(record)}})));
    ASSERT_TRUE(runUntil([&] { return delegate.count("did:.KEY STRING:0") == 1; }, 10));
}

TEST_F(CommandControllerTest, IsBusyIsSafeFromAnotherThread) {
    BlackHole hole;
    auto record = device("binary", hole.port());
    auto controller = make(record);
    controller->sendCommand("POWER", record, std::nullopt);
    bool busy = false;
    // The main thread is blocked in join here, so isBusy has to answer without the loop turning.
    // `busy` needs no lock, because it is read only after the join.
    std::thread reader([&] { busy = controller->isBusy(); });
    reader.join();
    EXPECT_TRUE(busy);
    controller->detach();
    std::thread again([&] { busy = controller->isBusy(); });
    again.join();
    EXPECT_FALSE(busy);
}

TEST_F(CommandControllerTest, DetachOnceEndsEverything) {
    LogCapture log;
    FakeDevice fake;
    auto record = device("binary", fake.port());
    auto controller = make(record);
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received() == "PWR"; }));
    controller->detach();
    // The second call must have no effect; the single "cc: detach" line in the log at the end
    // proves it.
    controller->detach();
    EXPECT_FALSE(controller->connect());
    // Sending after detach is refused with an error and not queued, since no line will be opened
    // any more.
    const CommandController::SendResult afterDetach = controller->sendCommand("MUTE", record, std::nullopt);
    EXPECT_FALSE(afterDetach.index);
    EXPECT_TRUE(afterDetach.error);
    ASSERT_TRUE(runUntil([&] { return fake.closedByPeer() == 1; }));
    std::size_t lines = 0;
    for (std::size_t at = log.text().find("cc: detach"); at != std::string::npos; at = log.text().find("cc: detach", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u);
}

TEST_F(CommandControllerTest, HomeDevicesTakeAnyCertificateAndOutsideServicesMustProveThemselves) {
    struct Case {
        const char* address;
        bool verifies;
    };
    // No check of the certificate for private and loopback addresses, names without a dot, and
    // names under ".local" and "home.arpa". A public name and a public address are checked.
    const Case cases[] = {{"192.168.1.20", false}, {"10.0.0.1", false}, {"127.0.0.1", false}, {"receiver", false},
                          {"tv.local", false},     {"hub.home.arpa", false}, {"api.example.com", true}, {"8.8.8.8", true}};
    for (const Case& test : cases) {
        auto record = Dictionary::make({{"uuid", "T"}, {"method", "http"}, {"address", test.address}, {"port", 443}});
        EXPECT_EQ(CommandController::initWithDevice(record)->verifiesPeer(), test.verifies) << test.address;
    }
}

TEST_F(CommandControllerTest, TLSToAHomeDeviceWithASelfMadeCertificate) {
    std::string whyNot;
    // The certificates may be unavailable on a machine. The test is then skipped with the reason
    // and not failed.
    const TestCertificates* certificates = LocalServers::certificates(&whyNot);
    if (!certificates) GTEST_SKIP() << whyNot;
    // The handshake runs under the idle timeout: a loaded sanitizer build can take longer than the short one.
    timings.connectTimeoutAddress = 5;
    timings.idleTimeout = 5;
    CommandController::defaultTimings() = timings;
    // The "ssl" entry of the code set switches on TLS; the "binary" method is the same as for
    // plain connections.
    installCodeSets({Value(ipCodeSet("TLS-CS", lineCodes(), Dictionary::make({{"ssl", true}})))});
    FakeDevice fake(FakeDevice::TLS{certificates->selfSignedCertificate, certificates->selfSignedKey});
    auto record = device("binary", fake.port(), "TLS-CS");
    auto controller = make(record);
    EXPECT_TRUE(controller->sslStream());
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received() == "PWR"; }, 20));
}

}  // namespace

namespace {

// A plug-in that says hello, waits for the device's welcome, then wraps commands and unwraps replies.
class GreetingPlugin : public CommandControllerPlugin {
public:
    explicit GreetingPlugin(Dictionary device) : device_(std::move(device)) {}
    // Leaves a mark that the test reads after detaching the controller.
    void pluginDetach() override { detached = true; }
    bool pluginRequiresProbe() override { return true; }
    bool pluginRequiresPairing() override { return false; }
    bool pluginRequiresLogin() override { return false; }
    bool pluginRequiresConfig() override { return false; }
    bool pluginWantsWrite() override { return false; }
    double pluginCommandTimeoutDuration() override { return 0; }
    Dictionary device() override { return device_; }
    // Ready as soon as the welcome has been seen; until then the controller holds commands back.
    bool pluginIsProbeComplete() override { return welcomed; }
    // Called without input to begin and then with what the device sent. The first call produces
    // HELLO, the welcome completes the probe without further output, and anything else returns
    // false with an error.
    bool pluginHandleProbeExchange(const Value& input, Value* out, Error* error) override {
        const auto bytes = input.asData();
        // `greeted` lets HELLO go out once. A later call without input falls through to the error,
        // which says that the welcome is still awaited.
        if (!bytes && !greeted) {
            greeted = true;
            *out = Value(bytesFromString("HELLO"));
            return true;
        }
        if (bytes && stringFromBytes(*bytes) == "WELCOME") {
            welcomed = true;
            return true;
        }
        *error = Error("GreetingPlugin", 1, "waiting for the welcome");
        return false;
    }
    // Replaces the command by a list with one entry whose code has "X:" in front, so "PWR" becomes
    // "X:PWR". A missing code is treated as empty text.
    std::optional<bool> pluginHandleControllerToHostCommand(const MutableDictionary& command, Array* out, Error*) override {
        *out = Array::make({Value(Dictionary::make({{"command", "X:" + command.stringForKey("command").value_or("")}}))});
        return true;
    }
    // Cuts off the first two characters, so "R:ON" becomes "ON". The input must be data of at
    // least two bytes, as substr throws when the start lies beyond the end.
    std::optional<bool> pluginHandleHostToControllerData(const Value& input, Value* out, Error*) override {
        *out = Value(stringFromBytes(*input.asData()).substr(2));
        return true;
    }
    // Public, so that the test can follow the plug-in's progress from outside.
    bool greeted = false;
    bool welcomed = false;
    bool detached = false;

private:
    Dictionary device_;
};

// Follows one command through the plug-in: HELLO goes out, the welcome opens the way, "PWR" is
// wrapped as "X:PWR", and the reply "R:ON" reaches the delegate as "ON".
TEST_F(CommandControllerTest, APlugInProbesFirstThenTranslatesCommandsAndReplies) {
    FakeDevice fake;
    fake.reply = [](const std::string& text) { return text == "HELLO" ? std::string("WELCOME") : text == "X:PWR" ? std::string("R:ON") : std::string(); };
    auto record = device("plugin", fake.port());
    // The test keeps its own reference, so the plug-in's marks can still be read after the
    // controller has been detached.
    auto plugin = std::make_shared<GreetingPlugin>(record);
    auto controller = CommandController::initWithDevice(record, plugin);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->controllerType(), CommandController::TypePlugin);
    EXPECT_TRUE(plugin->greeted);  // the probe starts at creation
    EXPECT_FALSE(controller->pluginIsReadyForCommands());
    controller->setTimings(timings);
    // A controller made with a plug-in is given no delegate of its own, so the reports reach the
    // fixture through the shared one.
    CommandController::setSharedDelegate(&delegate);
    controller->sendCommand("POWER", record, std::nullopt);
    // POWER was sent before the welcome had arrived. It has to wait in the queue and come after
    // HELLO on the wire.
    ASSERT_TRUE(runUntil([&] { return fake.received() == "HELLOX:PWR"; }));
    ASSERT_TRUE(runUntil([&] { return delegate.count("received:") == 1; }));
    EXPECT_EQ(delegate.events.back(), "received:-:ON");
    EXPECT_EQ(delegate.count("did:POWER:1"), 1);
    controller->detach();
    EXPECT_TRUE(plugin->detached);
    // The shared delegate outlives the test while the fixture does not, so it must be taken back
    // before the fixture is destroyed. Without a plug-in, as the next check shows, no controller
    // is made.
    CommandController::setSharedDelegate(nullptr);
    EXPECT_EQ(CommandController::initWithDevice(record, std::shared_ptr<CommandControllerPlugin>()), nullptr);
}

}  // namespace

namespace {

// The two commands must arrive as two datagrams and without line endings. UDP keeps the boundaries
// of each send, so joined commands would come out as one longer entry.
TEST_F(CommandControllerTest, DatagramDevicesGetEachCommandAsOneDatagram) {
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Reads back the port that the kernel chose, since port 0 was bound; the record needs the real
    // number.
    socklen_t length = sizeof address;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
    auto record = device("udp", ntohs(address.sin_port));
    auto controller = make(record);
    controller->sendCommand("POWER", record, std::nullopt);
    controller->sendCommand("MUTE", record, std::nullopt);
    std::vector<std::string> datagrams;
    ASSERT_TRUE(runUntil([&] {
        char buffer[256];
        // MSG_DONTWAIT returns at once when nothing is there, so the loop keeps turning and the
        // controller can send. One call takes one datagram, and the condition is asked again for
        // the next.
        const ssize_t got = ::recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) datagrams.emplace_back(buffer, static_cast<std::size_t>(got));
        return datagrams.size() == 2;
    }));
    EXPECT_EQ(datagrams, (std::vector<std::string>{"PWR", "MU"}));
    EXPECT_EQ(delegate.count("did:POWER:1") + delegate.count("did:MUTE:1"), 2);
    ::close(receiver);
}

}  // namespace

namespace {

// Checks both states of the setting: no stored secret gives no token at all, and a stored one
// gives the Base64 form of the client id and the secret joined by a colon.
TEST(CommandControllerSecrets, TheCloudTokenComesFromASettingOnly) {
    const Dictionary query = Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                               {Keychain::attrService, CommandController::honeywellClientSecretService}});
    // An entry left from an earlier run would make the first check fail, so it is removed
    // beforehand.
    Keychain::shared().deleteItems(query);
    EXPECT_EQ(CommandController::honeywellBase64Token(), std::nullopt);
    MutableDictionary item = query.mutableCopy();
    // The secret is stored as bytes under the same class and service that the query names, which
    // is where the controller looks for it.
    item.setObject(Value(bytesFromString("s3cret")), Keychain::valueData);
    ASSERT_EQ(Keychain::shared().add(item.copy()), errSecSuccess);
    EXPECT_EQ(CommandController::honeywellBase64Token(),
              std::optional<std::string>(base64EncodedString(bytesFromString("5f0c8e27-b4a9-4d61-93e2-7a1d6c05b8f4:s3cret"))));
    // The store is shared beyond this test, so the entry is removed again.
    Keychain::shared().deleteItems(query);
}

}  // namespace
