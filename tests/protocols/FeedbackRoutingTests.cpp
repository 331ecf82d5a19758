/*
 * Checks which row of the feedback routing table takes a reply, and what the parser does with
 * bytes that are incomplete, unwanted or garbage. RouteRecorder copies the table and puts a
 * recording family into its rows, so order and conditions stay as they are while no family decodes
 * anything. Rig joins one device with an activity state, a parser and a controller; a test swaps
 * its table in with setFeedbackRoutes before the first feed. Tests that check decoded values or
 * missing families work with the table's own families instead.
 */
#include <gtest/gtest.h>

#include <map>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/CommandParserRoutes.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/RecordingParserDelegate.h"
#include "support/ConfigurationFixtures.h"
#include "support/FakeFeedbackActivityState.h"
#include "support/LogCapture.h"

namespace {

// One UUID serves all records, and the parser's buffers are looked up by it.
const char* kRoutedDeviceUUID = "3A4B5C6D-7E8F-4091-A2B3-C4D5E6F70819";

// Maps a connection type back to the method string of a device record. The tests below often give
// the type as a number: 6 yields "http" and 8 "lineio-crlf". Types not listed, 0 included, become
// "lineio".
const char* methodFor(std::int32_t type) {
    switch (type) {
    case CommandController::TypeBinary: return "binary";
    case CommandController::TypeHTTP: return "http";
    case CommandController::TypeLine: return "lineio";
    case CommandController::TypeLineCRLF: return "lineio-crlf";
    case CommandController::TypeMindRPC: return "mindrpc";
    case CommandController::TypeWebSocket: return "websocket";
    case CommandController::TypeSocketIO: return "sio";
    case CommandController::TypeGCGateway2: return "gc";
    case CommandController::TypeDACP: return "dacp";
    case CommandController::TypePlugin: return "plugin";
    default: return "lineio";
    }
}

// A family that only records which row a reply reached (and the controller it was given).
class RecordingFamily final : public FeedbackFamily {
public:
    // Keeps references to both vectors, so their owner must outlive the family.
    RecordingFamily(std::vector<std::string>& reached, std::vector<CommandController*>& controllers, std::string name, bool goOn)
        : reached_(reached), controllers_(controllers), name_(std::move(name)), goOn_(goOn) {}
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override {
        reached_.push_back(name_);
        controllers_.push_back(&reply.controller);
        // Not every reply comes with a buffer. Where there is one, emptying it marks the bytes as
        // consumed, so the parser neither offers them again nor keeps them for the next delivery.
        if (context.buffer) context.buffer->clear();
        context.goOn = goOn_;
    }

private:
    std::vector<std::string>& reached_;
    std::vector<CommandController*>& controllers_;
    std::string name_;
    bool goOn_;
};

// The routing table with a recording family in every row, built or not.
struct RouteRecorder {
    explicit RouteRecorder(bool answer = true) {
        // Works on a copy, because the table returned by feedbackRoutingTable is shared with the
        // other tests.
        auto routes = std::make_shared<FeedbackRoutes>(*feedbackRoutingTable());
        for (auto& route : *routes) {
            if (route.handOnTo) continue;  // the HTTP hand-over row
            // With answer false only these three rows answer no; the rest still answer yes, so a
            // test can compare both kinds using one recorder.
            const bool goOn = answer || (route.name != "honeywell" && route.name != "dish" && route.name != "honeywell-not-found");
            families.push_back(std::make_unique<RecordingFamily>(reached, controllers, route.name, goOn));
            // The row holds a plain pointer to a family owned by this recorder. A recorder
            // therefore has to outlive the rigs that use its table, which is why the tests declare
            // it first.
            route.family = families.back().get();
        }
        table = routes;
    }
    // The families refer to the reached and controllers vectors of this very object. Deleting the
    // copies also rules out moves, after which those references would point at the old object.
    RouteRecorder(const RouteRecorder&) = delete;
    RouteRecorder& operator=(const RouteRecorder&) = delete;
    std::vector<std::unique_ptr<RecordingFamily>> families;
    std::shared_ptr<const FeedbackRoutes> table;
    std::vector<std::string> reached;
    std::vector<CommandController*> controllers;
};

// A table whose one row for the named brand's binary family is the given family.
std::shared_ptr<const FeedbackRoutes> withBinaryFamily(const std::string& rowName, const FeedbackFamily& family) {
    auto routes = std::make_shared<FeedbackRoutes>(*feedbackRoutingTable());
    // A name that matches no row leaves the copy unchanged. The family remains the caller's and
    // has to outlive the table.
    for (auto& route : *routes)
        if (route.name == rowName) route.family = &family;
    return routes;
}

// The parser is created without an activity controller and gets one in the constructor body, after
// the state knows its device. A test can still empty the device list afterwards to make the device
// unknown.
struct Rig {
    explicit Rig(Dictionary record) : device(std::move(record)) {
        ac->setDevices(Array::make({device}));
        ac->setDevice(device);
        parser->setActivityController(ac);
    }
    bool feed(const Bytes& bytes, const char* command = "") {
        // An empty command is passed as nil and not as an empty string, so the parser sees a reply
        // without a command.
        return parser->parseReceived(Value(bytes), *controller, device, command[0] ? Value(command) : Value(), Value());
    }
    // Declared first because the controller is built from it. The delegate likewise stands before
    // the parser that takes its address, and so is destroyed after the rig's hold on the parser is
    // gone.
    Dictionary device;
    RecordingParserDelegate delegate;
    std::shared_ptr<FakeFeedbackActivityState> ac = std::make_shared<FakeFeedbackActivityState>();
    std::shared_ptr<CommandParser> parser = CommandParser::commandParserWithDelegate(&delegate, {}, feedbackRoutingTable());
    std::shared_ptr<CommandController> controller = CommandController::initWithDevice(device);
};

Dictionary record(std::int32_t connectionType, std::int64_t deviceType, const std::string& codeSet, const std::string& brand,
                  const std::string& cat = "Model", const std::string& family = "") {
    auto d = MutableDictionary::make({{"uuid", kRoutedDeviceUUID}, {"method", methodFor(connectionType)}, {"address", "127.0.0.1"}, {"port", 8080},
                                      {"type", deviceType}, {"codesetuuid", codeSet}, {"brand", brand}, {"cat", cat}});
    // Without a family the key is left out altogether instead of being stored as an empty string.
    if (!family.empty()) d.setObject(family, "family");
    return d.copy();
}

}  // namespace

// Each row of the table gets a reply made from the row's own tests and must be the row that takes
// it: no earlier row shadows it, and its family parser is the one called.
TEST(FeedbackRouting, EveryRowReachesItsParser) {
    RouteRecorder recorder;
    int rows = 0;
    for (const auto& route : *recorder.table) {
        // A hand-over row has no recording family to reach. The not-found rows need a device that
        // the parser does not know, which ParserThatAnswersNoStopsTheChain sets up.
        if (route.handOnTo || route.stage == FeedbackStage::NotFound) continue;
        // 0 means that the row names no connection type. The stage may then replace it, since the
        // binary, HTTP and line stages are reached only over a matching connection.
        std::int32_t type = route.connectionTypes.empty() ? 0 : route.connectionTypes.front();
        Bytes data = bytesFromString("reply\r\n");
        switch (route.stage) {
        case FeedbackStage::Binary: type = CommandController::TypeBinary; break;
        case FeedbackStage::Undecodable:
            if (!type) type = CommandController::TypeLine;
            // These bytes are not valid UTF-8, so decoding them as text fails and the reply takes
            // the undecodable stage.
            data = Bytes{0xFF, 0xFE, 0x00, 0x80};
            break;
        case FeedbackStage::HTTP: type = CommandController::TypeHTTP; break;
        case FeedbackStage::Line: type = CommandController::TypeLineCRLF; break;
        default: break;
        }
        // A row without a code set or brand condition gets a neutral value that should match no
        // other row. An earlier row that takes the reply anyway is then a true case of shadowing.
        const std::string codeSet = route.codeSets.empty() ? "NEUTRAL-CS" : route.codeSets.front();
        const std::string brand = route.brands.empty() ? "NeutralBrand" : route.brands.front();
        // This row also tests the cat text. With an ordinary model name the reply would go to the
        // plain marantz row, as the SR6011 case in the next test shows.
        const std::string cat = route.name == "marantz-older" ? "Older Models 2004" : "Model";
        const std::string family = route.name == "yamaha-yxc" ? kDeviceFamilyMusicCast : "";
        // A negative device type in a row means that it accepts any type; 99 is then used.
        Rig rig(record(type, route.deviceType < 0 ? 99 : route.deviceType, codeSet, brand, cat, family));
        rig.parser->setFeedbackRoutes(recorder.table);
        // These rows have conditions on the activity's state as well as on the device, so the
        // state is set to satisfy them. The two commands below do the same for rows that look at
        // the command.
        if (route.name == "set-top-box-json" || route.name == "player-xml") rig.ac->setShowMediaDisplay(true);
        if (route.name == "oppo-lines" || route.name == "position-lines") rig.ac->setProgressDevice(rig.device);
        const char* command = route.name == "html-list-volume"       ? ".VOLUME STATUS"
                              : route.name == "tv-channels-app-list" ? ".CHANNELS STATUS"
                                                                       : "";
        recorder.reached.clear();
        EXPECT_TRUE(rig.feed(data, command)) << route.name;
        ASSERT_FALSE(recorder.reached.empty()) << route.name << " reached no row";
        // Only the first row reached is compared, because a text row may hand the reply on to
        // later stages, where another row can take it too.
        EXPECT_EQ(recorder.reached.front(), route.name);
        ++rows;
    }
    // Guards against a table that is empty or wholly skipped, for which the loop would pass
    // without checking anything.
    EXPECT_NE(rows, 0);
}

TEST(FeedbackRouting, RowsWithAConditionFallThroughWhenItFails) {
    RouteRecorder recorder;
    // Each case misses one condition of a row and lists the rows that take the reply instead. An
    // empty list means that none does. Marantz with cat "SR6011", for example, is not an older
    // model, so "marantz" is expected and not "marantz-older".
    struct Case {
        const char* name;
        Dictionary device;
        const char* command;
        bool showMedia, progress;
        std::vector<std::string> reached;
    };
    const Case cases[] = {
        // Set-top box JSON only while the source shows media; otherwise the next test (DISH) runs and misses.
        {"set-top box", record(6, 18, kCodeSetDirecTV, "X"), "", false, false, {}},
        {"player xml", record(6, 1, kCodeSetSonyBluRayExtension, "X"), "", false, false, {}},
        {"volume reply needs its command", record(6, 13, "NEUTRAL-CS", "X"), ".STATUS", false, false, {}},
        {"oppo lines only for the progress device", record(8, 2, kCodeSetOppoLines, "X"), "", false, false, {}},
        {"newer marantz is denon", record(8, 16, "CS", "Marantz", "SR6011"), "", false, false, {"marantz"}},
        {"yamaha without its family is plain http", record(6, 16, "CS", "Yamaha"), "", false, false, {"receiver-xml-status"}},
        {"projector over http does nothing", record(6, 15, "CS", "Epson"), "", false, false, {}},
        {"IR gateway replies are not feedback", record(2, 16, "CS", "Denon"), "", false, false, {}},
    };
    for (const auto& c : cases) {
        Rig rig(c.device);
        rig.parser->setFeedbackRoutes(recorder.table);
        rig.ac->setShowMediaDisplay(c.showMedia);
        recorder.reached.clear();
        // A reply that no row takes still answers yes, so further parsers in a chain would get to
        // see it.
        EXPECT_TRUE(rig.feed(bytesFromString("reply\r"), c.command)) << c.name;
        EXPECT_EQ(recorder.reached, c.reached) << c.name;
    }
}

TEST(FeedbackRouting, ParserThatAnswersNoStopsTheChain) {
    RouteRecorder recorder(false);
    // A chain of parsers as the activity controller manager runs them: the first NO ends it.
    auto runChain = [&](const Dictionary& device, bool knownToParser) {
        std::vector<std::unique_ptr<Rig>> chain;
        for (int i = 0; i < 3; ++i) {
            chain.push_back(std::make_unique<Rig>(device));
            chain.back()->parser->setFeedbackRoutes(recorder.table);
            // An empty device list sends the parser to its search in the configuration, which does
            // not hold the device either.
            if (!knownToParser) chain.back()->ac->setDevices(Array::make());
        }
        int ran = 0;
        for (auto& rig : chain) {
            // Counted before the feed, so the parser that answers no is included: 1 means that the
            // first one stopped the chain, 3 that none did.
            ++ran;
            if (!rig->feed(bytesFromString("{}"))) break;
        }
        return ran;
    };
    recorder.reached.clear();
    EXPECT_EQ(runChain(record(6, 29, kCodeSetHoneywell, "Honeywell"), true), 1);
    EXPECT_EQ(recorder.reached, std::vector<std::string>{"honeywell"});
    recorder.reached.clear();
    EXPECT_EQ(runChain(record(6, 18, kCodeSetDISH, "DISH"), true), 1);
    EXPECT_EQ(recorder.reached, std::vector<std::string>{"dish"});
    // Missing from the parser's devices (and from the configuration): still the thermostat family.
    recorder.reached.clear();
    EXPECT_EQ(runChain(record(6, 29, kCodeSetHoneywell, "Honeywell"), false), 1);
    EXPECT_EQ(recorder.reached, std::vector<std::string>{"honeywell-not-found"});
    // Families that answer YES let every parser see the reply.
    recorder.reached.clear();
    EXPECT_EQ(runChain(record(6, 12, kCodeSetHue, "Hue"), true), 3);
    EXPECT_EQ(recorder.reached.size(), 3u);
}

TEST(FeedbackRouting, UnknownDeviceIsLoggedAndDropped) {
    LogCapture log;
    RouteRecorder recorder;
    Rig rig(record(7, 16, "CS", "Denon"));
    rig.ac->setDevices(Array::make());  // a throw-away parser: the configuration does not know it either
    rig.parser->setFeedbackRoutes(recorder.table);
    // Dropping the reply still answers yes, so an unknown device does not keep other parsers from
    // seeing it.
    EXPECT_TRUE(rig.feed(bytesFromString("MV50\r"), "VOLUME UP"));
    EXPECT_TRUE(recorder.reached.empty());
    EXPECT_TRUE(log.logged("parseReceived: DEVICE NOT FOUND, FEEDBACK DROPPED: 127.0.0.1 - VOLUME UP"));
}

TEST(FeedbackRouting, ChildControllerIsReportedAsItsParent) {
    RouteRecorder recorder;
    Rig rig(record(7, 16, "CS", "Denon"));
    rig.parser->setFeedbackRoutes(recorder.table);
    auto child = CommandController::initWithDevice(rig.device);
    child->setParentController(rig.controller);
    // Called directly, because feed always passes the rig's own controller and here the reply has
    // to arrive through the child.
    EXPECT_TRUE(rig.parser->parseReceived(Value(bytesFromString("MV50\r")), *child, rig.device, Value(), Value()));
    ASSERT_EQ(recorder.controllers.size(), 1u);
    // The family must be handed the parent, so that whatever it sends or looks up goes through the
    // device's main controller.
    EXPECT_EQ(recorder.controllers[0], rig.controller.get());
}

TEST(FeedbackRouting, IRGatewayRepliesOnlyLogTheirArrival) {
    LogCapture log;
    // Keeps the table's own families, unlike the tests around it, so a message about an
    // unsupported reply would show up in the log.
    Rig rig(record(2, 16, "CS", "Denon"));
    EXPECT_TRUE(rig.feed(bytesFromString("completeir,1:1,1\r")));
    EXPECT_NE(log.text().find("parseReceived: "), std::string::npos);
    EXPECT_EQ(log.text().find("not supported"), std::string::npos);
    // Not even an empty buffer entry is created for the device.
    EXPECT_TRUE(rig.parser->dBuffers().empty());
}

TEST(FeedbackRouting, TextRowsThatGoOnToTheLineBuffer) {
    RouteRecorder recorder;
    Rig rig(record(7, 12, kCodeSetSomfy, "Somfy"));
    rig.parser->setFeedbackRoutes(recorder.table);
    // The text has no line end. The row takes it at once, and it is also added to the line buffer,
    // where it waits for the rest of its line.
    rig.feed(bytesFromString("partial"));
    EXPECT_EQ(recorder.reached, std::vector<std::string>{"somfy"});
    EXPECT_EQ(rig.parser->dBuffers().at(kRoutedDeviceUUID).text, "partial");
}

TEST(FeedbackRouting, LineLoopWaitsForTheEndOfALine) {
    RouteRecorder recorder;
    Rig rig(record(8, 16, "CS", "Pioneer"));
    rig.parser->setFeedbackRoutes(recorder.table);
    // The first delivery holds one whole line, PWR0, and the start of another. VOL12 stays in the
    // buffer until the second delivery completes it as VOL121, which makes the second pass;
    // nothing is left over then.
    rig.feed(bytesFromString("PWR0\r\nVOL12"));
    EXPECT_EQ(recorder.reached.size(), 1u);
    rig.feed(bytesFromString("1\r\n"));
    EXPECT_EQ(recorder.reached.size(), 2u);
    EXPECT_TRUE(rig.parser->dBuffers().at(kRoutedDeviceUUID).text.empty());
}

TEST(FeedbackRouting, BinaryBuffersWaitAreCappedAndUnwantedBytesAreDropped) {
    LogCapture log;
    {
        // A family that needs more bytes keeps them for the next delivery, up to the cap.
        struct ThirtyByteFrames final : FeedbackFamily {
            std::vector<std::size_t>& seen;
            // Holds a reference to the vector of sizes, which is therefore declared before the
            // family.
            explicit ThirtyByteFrames(std::vector<std::size_t>& s) : seen(s) {}
            void parse(const FeedbackReply&, FeedbackContext& context) const override {
                seen.push_back(context.buffer->size());
                // Wait leaves the bytes for the next delivery, while Next asks for another pass
                // over what remains once the 30 bytes of a frame have been removed.
                context.pass = context.buffer->size() >= 30 ? BinaryFramePass::Next : BinaryFramePass::Wait;
                if (context.pass == BinaryFramePass::Next) context.buffer->erase(context.buffer->begin(), context.buffer->begin() + 30);
            }
        };
        std::vector<std::size_t> seen;
        const ThirtyByteFrames frames(seen);
        Rig rig(record(4, 16, "CS", "Onkyo"));
        rig.parser->setFeedbackRoutes(withBinaryFamily("onkyo-eiscp", frames));
        rig.feed(Bytes(20, 'a'));
        rig.feed(Bytes(20, 'b'));
        // The first 20 bytes wait. The next 20 make 40, of which one pass removes 30, and the pass
        // after it sees the remaining 10 and waits. Those ten are all from the second delivery.
        EXPECT_EQ(seen, (std::vector<std::size_t>{20, 40, 10}));
        EXPECT_EQ(rig.parser->dBuffers().at(kRoutedDeviceUUID).bytes, Bytes(10, 'b'));
        // The ten waiting bytes bring the buffer to ten over the cap, so a delivery of just the
        // maximum size is enough to exceed it.
        rig.feed(Bytes(CommandParser::kMaxDeviceBuffer, 'c'));
        EXPECT_NE(log.text().find("binary buffer over"), std::string::npos);
    }
    {
        Rig rig(record(4, 16, "CS", "UnknownBrand"));
        // No binary row matches this brand, so the bytes are logged with their length and content
        // and then removed. Keeping them would let the buffer grow with data that nothing reads.
        rig.feed(Bytes{1, 2, 3});
        EXPECT_TRUE(rig.parser->dBuffers().at(kRoutedDeviceUUID).bytes.empty());
        EXPECT_NE(log.text().find("Ignoring unwanted binary feedback, length 3: {length = 3, bytes = 0x010203}"), std::string::npos);
    }
    {
        // A pass that says Next without consuming anything must not spin.
        struct ConsumesNothing final : FeedbackFamily {
            int& passes;
            explicit ConsumesNothing(int& p) : passes(p) {}
            // Leaves both the buffer and the pass as it found them, so only the parser's own check
            // for progress can end the loop.
            void parse(const FeedbackReply&, FeedbackContext&) const override { ++passes; }
        };
        int passes = 0;
        const ConsumesNothing family(passes);
        Rig rig(record(4, 16, "CS", "Sony"));
        rig.parser->setFeedbackRoutes(withBinaryFamily("sony-receiver-frames", family));
        rig.feed(Bytes{2, 3});
        // Two bytes are still unread after the first pass. A second pass would see the same two
        // bytes, so the parser has to stop after one.
        EXPECT_EQ(passes, 1);
    }
}

// A row without a family leaves the one no-parser line and nothing else: a binary delivery is
// dropped whole, a text reply emits nothing, and a row that hands its text on still feeds the line
// buffer.
TEST(FeedbackRouting, RowsOfFamiliesNotBuiltOnlySayNotSupported) {
    // The capture spans all the blocks, which is safe for the checks because each expected message
    // names its own row.
    LogCapture log;
    {
        // The bridge's binary row as it stood before its family was built.
        Rig rig(record(CommandController::TypeBinary, 13, kCodeSetFireTV, "Acme"));
        // Changes a copy, so the other tests keep the row's family. If no row had this name, the
        // copy would stay as it was and the log check below would fail.
        auto routes = std::make_shared<FeedbackRoutes>(*feedbackRoutingTable());
        for (auto& route : *routes)
            if (route.name == "adb") route.family = nullptr;
        rig.parser->setFeedbackRoutes(routes);
        EXPECT_TRUE(rig.feed(bytesFromString("OKAY\x00\x01")));
        EXPECT_TRUE(log.logged("cp: adb: no parser for this family")) << log.text();
        EXPECT_TRUE(rig.delegate.summaries().empty());
        // The buffer entry exists but is empty: the delivery was dropped whole and will not be put
        // in front of the next one.
        EXPECT_TRUE(rig.parser->dBuffers().at(kRoutedDeviceUUID).bytes.empty());
    }
    {
        // The VLC remote-control row as it stood before its family was built.
        Rig rig(record(CommandController::TypeLine, 13, kCodeSetVLC, "VLC"));
        auto routes = std::make_shared<FeedbackRoutes>(*feedbackRoutingTable());
        for (auto& route : *routes)
            if (route.name == "vlc-text") route.family = nullptr;
        rig.parser->setFeedbackRoutes(routes);
        EXPECT_TRUE(rig.feed(bytesFromString("status: playing\r\n")));
        EXPECT_TRUE(log.logged("cp: vlc-text: no parser for this family")) << log.text();
        EXPECT_TRUE(rig.delegate.summaries().empty());
    }
    {
        // A row that hands its text on to the line buffer as well keeps doing so.
        Rig rig(record(CommandController::TypeLine, 12, kCodeSetSomfy, "Somfy"));
        // This block installs no table of its own; the row is used as feedbackRoutingTable
        // supplies it.
        EXPECT_TRUE(rig.feed(bytesFromString("partial")));
        EXPECT_TRUE(rig.delegate.summaries().empty());
        EXPECT_EQ(rig.parser->dBuffers().at(kRoutedDeviceUUID).text, "partial");
    }
    {
        // The media server's row as it stood before its family was built.
        Rig rig(record(CommandController::TypeHTTP, 1, kCodeSetPlexMediaServer, "Acme"));
        auto routes = std::make_shared<FeedbackRoutes>(*feedbackRoutingTable());
        for (auto& route : *routes)
            if (route.name == "plex-server") route.family = nullptr;
        rig.parser->setFeedbackRoutes(routes);
        EXPECT_TRUE(rig.feed(bytesFromString("{}"), ".STATUS"));
        EXPECT_TRUE(log.logged("cp: plex-server: no parser for this family")) << log.text();
        EXPECT_TRUE(rig.delegate.summaries().empty());
    }
}

TEST(FeedbackRouting, StringDeliveriesAreTextAsIs) {
    RouteRecorder recorder;
    Rig rig(record(9, 18, "CS", "TiVo"));
    rig.parser->setFeedbackRoutes(recorder.table);
    // Passes a string Value where feed would pass bytes, so there is nothing to decode and the
    // text goes straight to the rows.
    EXPECT_TRUE(rig.parser->parseReceived(Value("MRPC/2 ..."), *rig.controller, rig.device, Value(), Value()));
    EXPECT_EQ(recorder.reached, std::vector<std::string>{"tivo-mind"});
}

TEST(FeedbackRouting, ParserWithoutDevicesFindsTheDeviceInTheConfiguration) {
    const Dictionary device = record(8, 16, "CS", "Denon");
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", Array::make({device})}})}));
    RecordingParserDelegate delegate;
    auto parser = CommandParser::commandParserWithDelegate(&delegate, {}, feedbackRoutingTable());  // as the trigger controller's parser
    auto controller = CommandController::initWithDevice(device);
    // The parser has no activity controller and the device argument is nil, so the controller is
    // all it has to find the configuration's record by.
    EXPECT_TRUE(parser->parseReceived(Value(bytesFromString("MV505\r")), *controller, Value(), Value(), Value()));
    // MV505 stands for 50.5 on the receiver's scale, on which 80 is 0 dB: 50.5 - 80 = -29.5. The
    // zone is 1 although no activity controller supplies one.
    EXPECT_EQ(delegate.summaries(), std::vector<std::string>{"4=-29.5@1"});
    // Empties the shared configuration again, so later tests that rely on an unknown device do not
    // find this one.
    installHubConfiguration(MutableArray::make());
}

// Replies that are not what a family expects: nothing may crash or read past a buffer (the
// sanitizer builds check that), and a good reply after them is still decoded.
TEST(FeedbackRouting, GarbageThenAGoodReply) {
    // A fixed seed gives the same junk on each run, so a failure can be repeated. The arithmetic
    // is unsigned and wraps around by definition.
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (const char* method : {"lineio", "lineio-crlf", "binary", "http"}) {
        // method[6] is the terminating zero of "lineio", giving 7, and the dash of "lineio-crlf",
        // giving 8. "binary" and "http" must be tested first, since "http" has no character at
        // index 6.
        const std::int32_t type = std::string(method) == "binary" ? 4 : std::string(method) == "http" ? 6 : method[6] ? 8 : 7;
        for (const char* brand : {"Denon", "Marantz", "Sony", "Onkyo", "Yamaha"}) {
            // One rig serves all 50 rounds, so leftovers of one delivery are still buffered when
            // the next arrives.
            Rig rig(record(type, 16, "CS", brand));
            for (int round = 0; round < 50; ++round) {
                // Lengths run from 0 to 39, so empty deliveries are tried too.
                Bytes junk(next() % 40);
                // Takes the top byte, because the low bits of this kind of generator repeat after
                // a short period.
                for (auto& b : junk) b = static_cast<std::uint8_t>(next() >> 24);
                rig.feed(junk);
            }
            if ((type == 7 || type == 8) && std::string(brand) == "Denon") {
                rig.delegate.feedback.clear();
                // The leading \r ends whatever unfinished line the junk left in the buffer, so
                // MV505 is read as a line of its own.
                rig.feed(bytesFromString("\rMV505\r"));
                ASSERT_FALSE(rig.delegate.feedback.empty()) << method;
                // Looks at the last feedback, since the junk line that was just ended may have
                // reported something before it.
                EXPECT_EQ(rig.delegate.feedback.back().summary(), "4=-29.5@1") << method;
            }
        }
    }
}
