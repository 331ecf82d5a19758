// Binary receiver frames: eISCP and Sony receiver streams fed whole, byte by byte and split at every
// point give the same frames and feedback; bad frames cost only themselves; the Sony replies and
// their effect on the activity's receiver state; the Yamaha hand-off keeps what it cannot use yet.
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/ByteStreams.h"
#include "feedback/CommandParser.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/ReceiverFrames.h"
#include "protocols/ReceiverNames.h"
#include "protocols/RecordingParserDelegate.h"
#include "support/FakeFeedbackActivityState.h"
#include "support/FeedbackTranscript.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"

namespace {

// The parser keys its receive buffers by device uuid, so buffered() finds the bytes of a rig's
// receiver under this same constant.
const char* kFramesReceiverUUID = "5A0B3C7D-1E2F-4A5B-8C9D-0E1F2A3B4C5D";
const char* kSonyCodeSet = "SONY-FRAMES-TEST-CS";

// A receiver on a loopback port nothing listens on: a request the parser sends is refused there.
Dictionary receiverRecord(const char* method, const char* brand) {
    // Picked once and then shared by every record of the test run, so records built later point at
    // the same port.
    static const std::uint16_t port = LocalServers::freeLoopbackPort();
    return Dictionary::make({{"uuid", kFramesReceiverUUID}, {"brand", brand}, {"cat", "RCV"}, {"type", 16}, {"method", method},
                             {"address", "127.0.0.1"}, {"port", port}, {"codesetuuid", kSonyCodeSet}});
}

// The user code set every test receiver uses, installed before any controller looks for it: a
// device whose code set is missing would make the hub try to download it.
bool installTestCodeSet() {
    // The lambda runs on the first call only. Later rigs get the remembered result, and a failed
    // installation shows up as a failed expectation in each of them.
    static const bool installed = [] {
        const auto set = Dictionary::make({{"uuid", kSonyCodeSet}, {"brand", "Sony"}, {"cat", "RCV"}, {"type", 16}, {"method", "binary"},
                                           {"codes", Dictionary::make({{".VOLUME STATUS", "02 03 A0 92 00 CB"}})},
                                           {"codeSetMetadata", Dictionary::make()}});
        return TovrinApplication::shared().syncUserCodes(Value(Array::make({set})));
    }();
    return installed;
}

// A parser of an activity whose main device and receiver is the given record.
struct ReceiverRig {
    // The member initializers have finished by the time this body runs, so the code set is
    // installed and the parser exists. The one record serves as main device, sole entry of the
    // device list and receiver, because the replies under test act on the activity's receiver
    // state.
    explicit ReceiverRig(Dictionary record) : device(std::move(record)) {
        EXPECT_TRUE(codeSetInstalled);
        ac->setDevice(device);
        ac->setDevices(Array::make({device}));
        ac->setReceiverDevice(device);
        parser->setActivityController(ac);
    }
    // Detaches the controller while the parser and the delegate still exist; the members are
    // destroyed only after this body.
    ~ReceiverRig() { controller->detach(); }

    // Hands the bytes straight to the parser with no command and no parameters, as unrequested
    // input. Each call counts as one delivery, so calling it repeatedly imitates a stream that
    // arrives in pieces.
    void feed(const Bytes& bytes) { parser->parseReceived(Value(bytes), *controller, device, Value(), Value()); }
    std::size_t buffered() const {
        const auto& buffers = parser->dBuffers();
        const auto found = buffers.find(kFramesReceiverUUID);
        // A receiver without a buffer entry counts as 0 bytes, so the tests need not tell a
        // missing buffer from an emptied one.
        return found == buffers.end() ? 0 : found->second.bytes.size();
    }
    std::size_t queuedVolumeRequests() const {
        std::size_t count = 0;
        // The comparison adds 1 for each queued entry with this name and 0 for any other, so
        // unrelated commands in the queue do not disturb the count.
        for (const Value& entry : controller->outputArray()) count += entry.objectForKey("name") == Value(".VOLUME STATUS");
        return count;
    }

    // Must stay declared above controller: members are initialized in declaration order, and the
    // code set has to be known before initWithDevice runs. Likewise device comes before
    // controller, and delegate before the parser that receives its address.
    bool codeSetInstalled = installTestCodeSet();
    Dictionary device;
    RecordingParserDelegate delegate;
    std::shared_ptr<FakeFeedbackActivityState> ac = std::make_shared<FakeFeedbackActivityState>();
    std::shared_ptr<CommandParser> parser = CommandParser::commandParserWithDelegate(&delegate, {}, feedbackRoutingTable());
    std::shared_ptr<CommandController> controller = CommandController::initWithDevice(device);
};

// Builds a 16-byte header followed by the message. The announced size counts the message alone, so
// "!1PWR01\x1a\r\n" with its 10 bytes gives a 26-byte frame. Passing announced makes the header
// claim another size than what follows, which is how the incomplete and oversized frames are made.
Bytes eiscpFrame(const std::string& message, std::optional<std::uint32_t> announced = std::nullopt) {
    const std::uint32_t size = announced.value_or(static_cast<std::uint32_t>(message.size()));
    Bytes frame = {'I', 'S', 'C', 'P', 0, 0, 0, 16};
    appendBigEndian32(frame, size);
    frame.insert(frame.end(), {1, 0, 0, 0});
    frame.insert(frame.end(), message.begin(), message.end());
    return frame;
}

// The frames a stream gives when cut as the dispatcher cuts it, delivery by delivery.
std::vector<std::string> eiscpMessages(const std::vector<Bytes>& deliveries) {
    std::vector<std::string> messages;
    Bytes buffer;
    for (const Bytes& delivery : deliveries) {
        buffer.insert(buffer.end(), delivery.begin(), delivery.end());
        // One delivery may complete several frames, so cutting goes on until the cutter asks for
        // more bytes or nothing is left.
        while (!buffer.empty()) {
            const ReceiverFrameCut cut = nextEISCPFrame(buffer);
            if (cut.kind == ReceiverFrameCut::Kind::Wait) break;
            // The loop advances only by erasing consumed bytes, so a frame or a skip has to
            // consume at least one, and never more than the buffer holds.
            EXPECT_GT(cut.consumed, 0u);
            EXPECT_LE(cut.consumed, buffer.size());
            // Skipped bytes leave no entry; only whole frames are turned into text.
            if (cut.kind == ReceiverFrameCut::Kind::Frame) messages.push_back(eiscpMessage(std::span(buffer).first(cut.consumed)));
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut.consumed));
        }
    }
    // Putting the leftover count last makes the unread remainder part of every comparison between
    // splits.
    messages.push_back("left " + std::to_string(buffer.size()));
    return messages;
}

TEST(BinaryFrames, EISCPTranscriptGivesTheSameFramesHoweverItIsCut) {
    const Bytes transcript = readTranscriptFixture("receivers/eiscp-transcript.bin");
    // Returns the messages all splits agree on, so the expected list below has to be checked only
    // once.
    const auto messages = expectSameFeedbackAtEverySplit(transcript, eiscpMessages);
    const std::vector<std::string> expected = {
        "!1PWR01\x1a\r\n",
        "!1MVL2A\x1a\r\n",
        "!1SLI01\x1a\r\n",
        "!1NTINet Radio \xC3\xA9t\xC3\xA9 \xE2\x80\x93 Caf\xC3\xA9\x1a\r\n",
        // the frame cut short by the next one is skipped, the next one kept
        "!1AMT00\x1a\r\n",
        // the overflowing frame and the bytes after it are skipped; Latin-1 text is read as such
        "!1NTMcaf\xC3\xA9\x1a\r\n",
        "!1MVL1E\x1a\r\n",
        "left 0",
    };
    EXPECT_EQ(messages, expected);
}

TEST(BinaryFrames, EISCPThroughTheDispatcherIsSplitSafeAndLogsWhatItSkips) {
    const Bytes transcript = readTranscriptFixture("receivers/eiscp-transcript.bin");
    expectSameFeedbackAtEverySplit(transcript, [](const std::vector<Bytes>& deliveries) {
        // Each way of splitting gets a new rig; bytes or feedback left from the previous split
        // would otherwise mix into this one.
        ReceiverRig rig(receiverRecord("onkyo", "Onkyo"));
        for (const Bytes& delivery : deliveries) rig.feed(delivery);
        auto summaries = rig.delegate.summaries();
        summaries.push_back("buffered " + std::to_string(rig.buffered()));
        return summaries;
    });
    // Capturing starts after the split runs, so the messages checked below come from the single
    // whole delivery.
    LogCapture log;
    ReceiverRig rig(receiverRecord("onkyo", "Onkyo"));
    rig.feed(transcript);
    EXPECT_EQ(rig.buffered(), 0u);
    EXPECT_NE(log.text().find("cp: Onkyo buffer reset, 25 bytes skipped (frame cut short)"), std::string::npos);
    EXPECT_NE(log.text().find("cp: Onkyo buffer reset, 4 bytes skipped (frame too large)"), std::string::npos);
    EXPECT_NE(log.text().find("cp: Onkyo buffer reset, 7 bytes skipped (no frame start)"), std::string::npos);
}

TEST(BinaryFrames, EISCPFrameSplitAcrossDeliveriesIsKept) {
    // 40 bytes whose header announces 100: kept until the rest arrives, not thrown away.
    const Bytes frame = eiscpFrame("!1NLS" + std::string(92, 'x') + "\x1a\r\n");
    // The message has 5 + 92 + 3 = 100 bytes, and the header adds 16. The first delivery of 40
    // therefore holds the header and 24 message bytes.
    ASSERT_EQ(frame.size(), 116u);
    // Both brands use the same "onkyo" method, and both must keep the partial frame.
    for (const char* brand : {"Onkyo", "Integra"}) {
        ReceiverRig rig(receiverRecord("onkyo", brand));
        rig.feed(Bytes(frame.begin(), frame.begin() + 40));
        EXPECT_EQ(rig.buffered(), 40u) << brand;
        rig.feed(Bytes(frame.begin() + 40, frame.end()));
        EXPECT_EQ(rig.buffered(), 0u) << brand;
    }
    // The same split through the cutter alone, which shows that the joined frame also comes out
    // with its text unchanged.
    EXPECT_EQ(eiscpMessages({Bytes(frame.begin(), frame.begin() + 40), Bytes(frame.begin() + 40, frame.end())}),
              (std::vector<std::string>{"!1NLS" + std::string(92, 'x') + "\x1a\r\n", "left 0"}));
}

TEST(BinaryFrames, EISCPCuts) {
    using Kind = ReceiverFrameCut::Kind;
    const Bytes good = eiscpFrame("!1PWR01\x1a\r\n");
    // consumed is the number of bytes the caller must drop from the front: the frame for Frame,
    // the useless bytes for Skip, and 0 for Wait.
    struct Case {
        const char* name;
        Bytes buffer;
        Kind kind;
        std::size_t consumed;
    };
    // Some numbers: 30 bytes without a start give a skip of 27, since the last 3 could begin a
    // start split between deliveries. An overflowing length costs just the 4 start bytes, so the
    // search resumes right behind them. The frame cut short has 16 + 4 = 20 bytes although it
    // announces 40, and the next start at offset 20 ends it. The radio text has 18 bytes, so its
    // frame is 34 long, and the ISCP inside it is not taken for a new start.
    const Case cases[] = {
        {"20 bytes wait", Bytes(good.begin(), good.begin() + 20), Kind::Wait, 0},
        {"a whole frame", good, Kind::Frame, good.size()},
        {"two frames: the first", concat({good, good}), Kind::Frame, good.size()},
        {"incomplete frame waits", eiscpFrame("!1PWR01", 50), Kind::Wait, 0},
        {"stray bytes before a frame", concat({Bytes{'x', 'y', 'z'}, good}), Kind::Skip, 3},
        {"no magic at all keeps 3 bytes", Bytes(30, 'I'), Kind::Skip, 27},
        {"overflowing length", eiscpFrame("!1PWR01", 0xFFFFFFFFu), Kind::Skip, 4},
        {"largest accepted length waits", eiscpFrame("!1PWR01", maximumEISCPMessage), Kind::Wait, 0},
        {"cut short by the next frame", concat({eiscpFrame("!1PW", 40), good}), Kind::Skip, 20},
        {"text reading ISCP inside the data", eiscpFrame("!1NTIISCP radio\x1a\r\n"), Kind::Frame, 34},
    };
    for (const Case& c : cases) {
        const ReceiverFrameCut cut = nextEISCPFrame(c.buffer);
        EXPECT_EQ(cut.kind, c.kind) << c.name;
        EXPECT_EQ(cut.consumed, c.consumed) << c.name;
    }
}

// Sony replies as the receiver sends them.
Bytes sonyStatus(std::uint8_t zoneIndex, std::uint8_t source, std::uint8_t flags) {
    // The second byte counts what lies between itself and the last byte, so a frame is that value
    // plus 3 bytes long: 7 + 3 = 10 here. The zone index starts at 0, while feedback names zones
    // from 1.
    return {0x02, 0x07, 0xA8, 0x82, zoneIndex, source, 0x00, flags, 0x00, 0x5C};
}
Bytes sonyVolume(std::uint8_t zoneIndex, std::uint8_t format, std::uint8_t high, std::uint8_t low) {
    // Here the length byte is 6, which makes 9 bytes in all. With format 1, high and low form a
    // signed 16-bit number in steps of 1/256: 0xF680 is -2432, which gives -9.5.
    return {0x02, 0x06, 0xA8, 0x92, zoneIndex, format, high, low, 0x3A};
}

TEST(BinaryFrames, SonyTranscriptGivesTheSameFeedbackHoweverItIsCut) {
    const Bytes transcript = readTranscriptFixture("receivers/sony-receiver-transcript.bin");
    LogCapture log;
    const auto feedback = expectSameFeedbackAtEverySplit(transcript, [](const std::vector<Bytes>& deliveries) {
        ReceiverRig rig(receiverRecord("binary", "Sony"));
        for (const Bytes& delivery : deliveries) rig.feed(delivery);
        auto summaries = rig.delegate.summaries();
        // The receiver state and the buffered bytes join the feedback, so a split that reports the
        // same values but leaves a different state still fails.
        summaries.push_back("on " + std::to_string(rig.ac->receiverOnStatus()));
        summaries.push_back("buffered " + std::to_string(rig.buffered()));
        return summaries;
    });
    ReceiverRig names(receiverRecord("binary", "Sony"));
    const std::vector<std::string> expected = {
        "25=" + receiverSonyInput(0x21) + "@1", "5=1@1", "3=0@1", "4=-9.5@1", "4=42@2",
        "25=" + receiverSonyInput(0x16) + "@2", "5=0@2", "3=1@2", "4=-20@1", "on -1", "buffered 0",
    };
    EXPECT_EQ(feedback, expected);
    // The log covers all the split runs together, so these two checks show that the messages
    // appeared, not in which run.
    EXPECT_NE(log.text().find("Invalid Sony Receiver command format, length "), std::string::npos);
    EXPECT_NE(log.text().find("Sony Receiver received ACK/NACK"), std::string::npos);
}

TEST(BinaryFrames, SonyFramesInOneDeliveryAreAllDecoded) {
    ReceiverRig rig(receiverRecord("binary", "Sony"));
    // The feedback must come in the order of the frames: one volume entry for the first zone,
    // three entries from its status frame, then the volume of the second zone.
    rig.feed(concat({sonyVolume(0, 3, 30, 0), sonyStatus(0, 0x21, 0x01), sonyVolume(1, 1, 0xF6, 0x80)}));
    const std::vector<std::string> expected = {"4=30@1", "25=" + receiverSonyInput(0x21) + "@1", "5=1@1", "3=0@1", "4=-9.5@2"};
    EXPECT_EQ(rig.delegate.summaries(), expected);
    EXPECT_EQ(rig.buffered(), 0u);
}

TEST(BinaryFrames, SonyAcknowledgementThenOnSetsTheReceiverOnOnlyFromZero) {
    for (const std::int64_t before : {0, 1, -1}) {
        LogCapture log;
        ReceiverRig rig(receiverRecord("binary", "Sony"));
        rig.ac->setReceiverOnStatus(before);
        rig.feed({0xFE, 0xFF});
        // Only a status of 0 is changed, to -1. The values 1 and -1 must survive the same two
        // bytes.
        EXPECT_EQ(rig.ac->receiverOnStatus(), before == 0 ? -1 : before);
        EXPECT_TRUE(log.logged("Sony Receiver received ACK/NACK"));
        EXPECT_TRUE(log.logged("Sony Receiver is ON"));
        // These single-byte replies change the activity's state and the log but send nothing to
        // the delegate.
        EXPECT_TRUE(rig.delegate.feedback.empty());
    }
}

TEST(BinaryFrames, SonyVolumeFormatsAndTheReceiverOnStatus) {
    struct Case {
        Bytes frame;
        double dbVolume;
        const char* feedback;  // nullptr: none
        std::int64_t onAfter;
    };
    // A volume that differs from the known dbVolume is reported and moves the status from 0 to -1.
    // In the second row 0x0540 is 1344, and 1344 / 256 = 5.25 equals the known volume: it is still
    // reported, but the status stays 0. Frames with an unknown format or zone change neither.
    const Case cases[] = {
        {sonyVolume(0, 1, 0xF6, 0x80), 0.0, "4=-9.5@1", -1},
        {sonyVolume(0, 1, 0x05, 0x40), 5.25, "4=5.25@1", 0},   // same as known: status left alone
        {sonyVolume(2, 3, 0xC8, 0x00), 0.0, "4=200@3", -1},     // format 3: unsigned
        {sonyVolume(0, 2, 0x10, 0x00), 0.0, nullptr, 0},        // unknown format
        {sonyVolume(3, 3, 0x10, 0x00), 0.0, nullptr, 0},        // zone 4
    };
    for (const Case& c : cases) {
        ReceiverRig rig(receiverRecord("binary", "Sony"));
        // Sets the volume the activity already knows, which decides whether the frame counts as a
        // change.
        rig.ac->setDbVolume(c.dbVolume);
        rig.feed(c.frame);
        EXPECT_EQ(rig.delegate.summaries(), c.feedback ? std::vector<std::string>{c.feedback} : std::vector<std::string>{});
        EXPECT_EQ(rig.ac->receiverOnStatus(), c.onAfter);
        EXPECT_EQ(rig.buffered(), 0u);
    }
}

TEST(BinaryFrames, SonyStatusAsksForTheVolumeWhileTheReceiverIsOn) {
    {
        ReceiverRig rig(receiverRecord("binary", "Sony"));
        // The status must be set before feeding, because the volume request depends on it. The
        // request is queued even though zone index 3 yields no feedback.
        rig.ac->setReceiverOnStatus(-1);
        rig.feed(sonyStatus(3, 0x10, 0x01));  // zone 4: nothing to report, still asks
        EXPECT_TRUE(rig.delegate.feedback.empty());
        EXPECT_EQ(rig.queuedVolumeRequests(), 1u);
    }
    {
        ReceiverRig rig(receiverRecord("binary", "Sony"));
        // Here the status was never set, so the same kind of frame reports its three values for
        // the first zone but queues no request.
        rig.feed(sonyStatus(0, 0x10, 0x01));
        EXPECT_EQ(rig.delegate.feedback.size(), 3u);
        EXPECT_EQ(rig.queuedVolumeRequests(), 0u);
    }
}

TEST(BinaryFrames, SonyBadBytesCostOnlyThemselves) {
    LogCapture log;
    ReceiverRig rig(receiverRecord("binary", "Sony"));
    // Stray bytes, a frame of a kind nobody decodes, then a good frame: the good frame still counts.
    rig.feed(concat({Bytes{0x41, 0x00, 0x42}, Bytes{0x02, 0x04, 0xA8, 0x99, 0x00, 0x01, 0x00}, sonyVolume(0, 3, 12, 0)}));
    EXPECT_EQ(rig.delegate.summaries(), std::vector<std::string>{"4=12@1"});
    EXPECT_TRUE(log.logged("Invalid Sony Receiver command format, length 19: {length = 19, bytes = 0x4100420204a8990001000206a89200030c003a}"))
        << log.text();
}

TEST(BinaryFrames, SonyFrameLongerThanWhatArrivedWaitsWithoutReadingPast) {
    ReceiverRig rig(receiverRecord("binary", "Sony"));
    // The length byte 0xFF asks for 255 + 3 = 258 bytes. With 200 delivered the parser has to
    // wait, and the next 58 complete the frame exactly.
    Bytes frame = {0x02, 0xFF, 0xA8, 0x82, 0x00};
    frame.resize(200, 0x00);
    rig.feed(frame);
    EXPECT_EQ(rig.buffered(), 200u);
    rig.feed(Bytes(58, 0x00));  // completes the 258-byte frame: consumed, nothing decoded
    EXPECT_EQ(rig.buffered(), 0u);
    EXPECT_TRUE(rig.delegate.feedback.empty());
}

TEST(BinaryFrames, YamahaKeepsWhatItsParserCannotUseYet) {
    ReceiverRig rig(receiverRecord("binary", "Yamaha"));
    // All three bytes must stay in the buffer, so that the end of the frame can still join them in
    // a later delivery.
    rig.feed({0x02, 0x30, 0x30});  // a frame start without its end
    EXPECT_EQ(rig.buffered(), 3u);
}

}  // namespace
