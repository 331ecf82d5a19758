// Yamaha serial frames: transcripts through the dispatcher's byte buffer, the framing of
// YamahaSerialFeedback::parseFrame() and the decoding of each frame kind.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "protocols/YamahaSerialFeedback.h"
#include "support/LogCapture.h"

namespace {

// Checks how a Yamaha receiver's serial bytes are cut into frames and turned into feedback for a
// delegate. The helpers build the two frame kinds by hand: a report between 0x02 and 0x03, and a
// configuration frame from 0x12 to 0x03 that announces its data length as two hex digits. Some
// tests pass such frames straight to parseFrame(), whose result is the number of bytes used up at
// the front of the buffer; others feed the harness. Feedback is compared as text such as 4=0@1,
// with the zone after the @.
Dictionary yamahaReceiver() { return Dictionary::make({{"brand", "Yamaha"}, {"type", 16}, {"method", "binary"}}); }

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Two characters of command and two of data give 3 + 2 + 2 + 1 = 8 bytes, the count the tests
// expect parseFrame() to use for a whole report. Nothing here checks the sizes passed in.
Bytes report(std::string_view command, std::string_view data) {
    Bytes frame = {0x02, '0', '0'};
    frame.insert(frame.end(), command.begin(), command.end());
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(0x03);
    return frame;
}

// A configuration frame announcing `announced` data bytes, holding `held` of them ("0" unless set).
Bytes configuration(unsigned announced, std::size_t held, std::initializer_list<std::pair<std::size_t, char>> fields) {
    // Room for two hex digits and the terminating NUL, so `announced` must stay within 0xFF:
    // snprintf would cut off a third digit and the frame would announce another length.
    char length[3];
    std::snprintf(length, sizeof length, "%02X", announced);
    Bytes frame = {0x12, 'A', 'B', 'C', 'D', 'E', 'F', static_cast<std::uint8_t>(length[0]), static_cast<std::uint8_t>(length[1])};
    // Data begins at index 9, behind the start byte, six letters and two length digits; with the
    // end byte a frame has 10 + held bytes.
    frame.resize(9 + held, '0');
    // Positions count from the start of the frame, not of the data, and at() throws for one beyond
    // the held bytes.
    for (const auto& [at, value] : fields) frame.at(at) = static_cast<std::uint8_t>(value);
    frame.push_back(0x03);
    return frame;
}

}  // namespace

TEST(YamahaSerialFeedback, TranscriptGivesTheSameFeedbackHoweverItIsCut) {
    ReceiverFamilyHarness h(yamahaReceiver());
    EXPECT_EQ(h.transcript("yamaha/serial.bin"), (std::vector<std::string>{"4=0@1", "5=0@1", "5=1@2", "5=1@3", "25=MULTI CH IN@1", "5=1@1", "5=0@2", "5=0@3",
                                                  "4=16.5@3"}));
}

TEST(YamahaSerialFeedback, FramingReturnsWhatWasUsed) {
    ReceiverFamilyHarness h(yamahaReceiver());
    struct Case {
        Bytes buffer;
        // Zero means that nothing may be removed yet and the caller has to add more bytes first.
        std::size_t used;
    };
    const Case cases[] = {
        {report("26", "C7"), 8},
        {Bytes{0x02, '0', '0', '2', '6', 'C'}, 0},               // waits for its end byte
        {Bytes{0x02, '0', '0', 0x12, 'A'}, 3},                   // broken start dropped; the next call starts at 0x12
        {bytes("garbage"), 7},                                   // nothing that frames: dropped whole
        {Bytes{'x', 'y', 0x03, 0x02, '0'}, 3},                   // up to and including the first end byte
        {Bytes{0x02, '0', '0', '2', '6', 0x03}, 6},              // a report of the wrong size is dropped
        {Bytes{0x12, 'A', 'B', 0x03}, 4},                        // a configuration frame too short to read
        {Bytes{0x12, 'A', 'B', 'C', 'D', 'E', 'F', '0'}, 0},     // still incomplete
        {Bytes{}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(YamahaSerialFeedback::parseFrame(*h.parser, c.buffer, h.device), c.used) << Value(c.buffer).description();
    // The parser and delegate are shared by the cases without a reset, so this one list also
    // proves that the broken and incomplete buffers gave no feedback.
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"4=0@1"}));  // from the one whole report
}

TEST(YamahaSerialFeedback, AStartWithoutEndDoesNotHoldTheBufferForever) {
    ReceiverFamilyHarness h(yamahaReceiver());
    Bytes flood = {0x02};
    flood.resize(4096, 'A');
    // The short unfinished report above returns 0 and waits; 4096 bytes without an end byte are
    // used up whole, so a lost 0x03 cannot block later frames.
    EXPECT_EQ(YamahaSerialFeedback::parseFrame(*h.parser, flood, h.device), flood.size());
}

TEST(YamahaSerialFeedback, ReportsByCommand) {
    struct Case {
        const char* command;
        const char* data;
        std::vector<std::string> expected;
    };
    // Volumes are half-decibel steps around C7 (199): 0x27 is 39 and (39 - 199) / 2 = -80, while
    // 0xE8 is 232 and gives 16.5. In "0:" the colon is the character after '9', so it counts as
    // ten just like 'A', and both rows name the same program.
    const Case cases[] = {
        {"20", "01", {"5=1@1", "5=1@2", "5=1@3"}},
        {"20", "03", {"5=0@1", "5=1@2", "5=1@3"}},
        {"20", "07", {"5=0@1", "5=0@2", "5=1@3"}},
        {"20", "09", {"5=0@1", "5=0@2", "5=0@3"}},
        {"21", "10", {"25=MULTI CH IN@1"}},
        {"21", "0F", {"25=UNKNOWN@1"}},
        {"23", "01", {"3=1@1"}},
        {"25", "00", {"3=0@2"}},
        {"A1", "01", {"3=1@3"}},
        {"26", "27", {"4=-80@1"}},
        {"27", "C7", {"4=0@2"}},
        {"A2", "E8", {"4=16.5@3"}},
        {"26", "ZZ", {}},  // no volume rather than -99.5 dB
        {"26", "C?", {}},
        {"28", "0:", {"26=ROYAUMONT"}},
        {"28", "0A", {"26=ROYAUMONT"}},
        {"22", "01", {}},
        {"99", "01", {}},
    };
    ReceiverFamilyHarness h(yamahaReceiver());
    for (const Case& c : cases) {
        // The expected lists hold one case's feedback each, so what the previous case left has to
        // go first.
        h.resetParser();
        EXPECT_EQ(YamahaSerialFeedback::parseFrame(*h.parser, report(c.command, c.data), h.device), 8u);
        EXPECT_EQ(h.delegate.summaries(), c.expected) << c.command << " " << c.data;
    }
}

TEST(YamahaSerialFeedback, ConfigurationFieldsFollowTheAnnouncedLength) {
    struct Case {
        unsigned announced;
        std::size_t held;
        std::vector<std::string> expected;
    };
    // Power "1", zone-1 input "10" (byte 19 then 18), mute "1", volume C7, program "0A", zone 2 input
    // "0" + "7", zone 2 mute, volume 27; zone 3 input, mute, volume.
    const std::initializer_list<std::pair<std::size_t, char>> fields = {
        {17, '1'}, {18, '0'}, {19, '1'}, {21, '1'}, {22, '7'}, {23, '0'}, {24, 'C'}, {25, '7'}, {26, '2'}, {27, '7'},
        {28, '0'}, {29, 'A'}, {136, '7'}, {137, '1'}, {138, 'E'}, {139, '8'}};
    const std::vector<std::string> zone1 = {"5=1@1", "5=1@2", "5=1@3", "25=MULTI CH IN@1", "3=1@1"};
    auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The last index an announced length reaches is 8 + announced. 0x0D is 13 and ends at 21, the
    // zone 1 mute; 0x11 ends at 25, the second digit of the zone 1 volume; 0x83 ends at 139, the
    // last digit for zone 3. With 20 bytes held, index 29 is already the end byte, so the
    // two-digit program is left out although zone 2's volume at 26 and 27 is still read.
    const Case cases[] = {
        {0x09, 140, {}},
        {0x0A, 140, {"5=1@1", "5=1@2", "5=1@3"}},
        {0x0C, 140, {"5=1@1", "5=1@2", "5=1@3", "25=MULTI CH IN@1"}},
        {0x0D, 140, zone1},
        {0x0E, 140, plus(zone1, {"25=CBL/SAT@2"})},
        {0x11, 140, plus(zone1, {"4=0@1", "25=CBL/SAT@2", "3=0@2"})},
        {0x15, 140, plus(zone1, {"4=0@1", "26=ROYAUMONT", "25=CBL/SAT@2", "3=0@2", "4=-80@2"})},
        {0x80, 140, plus(zone1, {"4=0@1", "26=ROYAUMONT", "25=CBL/SAT@2", "3=0@2", "4=-80@2", "25=CBL/SAT@3"})},
        {0x83, 140, plus(zone1, {"4=0@1", "26=ROYAUMONT", "25=CBL/SAT@2", "3=0@2", "4=-80@2", "25=CBL/SAT@3", "3=1@3", "4=16.5@3"})},
        // A frame that announces more than it holds is read only as far as it goes.
        {0x83, 20, plus(zone1, {"4=0@1", "25=CBL/SAT@2", "3=0@2", "4=-80@2"})},
        {0xFF, 12, {"5=1@1", "5=1@2", "5=1@3", "25=MULTI CH IN@1"}},
    };
    ReceiverFamilyHarness h(yamahaReceiver());
    for (const Case& c : cases) {
        h.resetParser();
        std::initializer_list<std::pair<std::size_t, char>> none = {};
        // Built without fields because at() would throw for the short frames; the loop below sets
        // just the positions inside the held data.
        Bytes frame = configuration(c.announced, c.held, none);
        for (const auto& [at, value] : fields)
            if (at < 9 + c.held) frame[at] = static_cast<std::uint8_t>(value);
        EXPECT_EQ(YamahaSerialFeedback::parseFrame(*h.parser, frame, h.device), frame.size());
        EXPECT_EQ(h.delegate.summaries(), c.expected) << "announced " << c.announced << ", held " << c.held;
    }
}

TEST(YamahaSerialFeedback, DroppedBytesAreLoggedAndTheStreamGoesOn) {
    LogCapture log;
    ReceiverFamilyHarness h(yamahaReceiver());
    h.deliver(bytes("!1PWR01\x1A\r\n"));
    h.deliver(bytes("P1P1;"));
    h.deliver(Bytes{0x02, '0', '0', '2', '6', 0x03});
    h.deliver(report("26", "C7"));
    // The foreign text and the undersized report leave no feedback and do not spoil the whole
    // report that follows them.
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"4=0@1"}));
    EXPECT_NE(log.text().find("Yamaha: Feedback:"), std::string::npos);
}
