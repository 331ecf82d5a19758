// Lines per second of the receiver line families and the HTTP receiver status through the
// dispatcher (CommandParser::parseReceived), one delivery of a recorded transcript per iteration.
// BM_PlainLineSplit cuts the same kind of transcript into line strings and nothing else: the
// reference that the family figures are compared with. Each line family runs with one copy of
// its lines per delivery (a few lines, as devices send them) and with 50 copies.
#include <algorithm>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "activities/ActivityController.h"
#include "config/KnownCodeSets.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "protocols/FeedbackRoutingTable.h"

namespace {

// Each family benchmark pairs a device record with a transcript, and runFamily feeds the
// transcript to one parser over and over. No family is named to the parser: the record and the
// bytes are all that differ between the benchmarks. lineFamily repeats the lines as often as the
// benchmark argument says and counts them as items, while the HTTP benchmarks call runFamily
// directly with one item per delivery. The feedback count is reported beside the speed, which
// shows whether a transcript was understood at all.
constexpr int kRepeats = 50;

// Does as little as possible per callback, so the figures show the cost of parsing and not of a
// listener. It accepts feedback for any device, so no lines are lost to a refusal here.
class CountingDelegate : public CommandParserDelegate {
public:
    void incomingFeedback(std::int32_t, const Value&, const Value&, const Value&) override { ++feedback; }
    void updateStatus(std::int64_t, const Value&, const Value&) override {}
    bool wantsFeedbackForDevice(const Value&) override { return true; }
    std::int64_t feedback = 0;
};

// The uuid, address and port are the same in all records; brand, type, method, code set and cat
// tell the families apart. Only the older Marantz benchmark passes a cat.
Dictionary device(std::int64_t type, const char* brand, const char* method, const char* codeSet = "BENCH", const char* cat = "") {
    return Dictionary::make({{"uuid", "B3E4C1D2-0000-4000-8000-00000000BEEF"}, {"brand", brand}, {"type", type},
                             {"method", method}, {"address", "127.0.0.1"}, {"port", 23}, {"codesetuuid", codeSet},
                             {"cat", cat}});
}

std::string repeated(const std::string& lines, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += lines;
    return out;
}

// Counts line feeds, so text after the last one is not a line. BM_PlainLineSplit stops at the same
// place, which keeps the items of both comparable.
std::int64_t lineCount(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

void runFamily(benchmark::State& state, const Dictionary& record, const std::string& transcript, std::int64_t itemsPerDelivery) {
    auto ac = std::make_shared<ActivityController>();
    ac->setDevices(Array::make({record}));
    ac->setDevice(record);
    // The one record fills the main, receiver and progress roles, so a family finds its device
    // whichever of these it looks at.
    ac->setReceiverDevice(record);
    ac->setProgressDevice(record);
    ac->setReceiverZone(1);
    ac->setReceiverOnStatus(1);
    CountingDelegate delegate;
    auto parser = CommandParser::commandParserWithDelegate(&delegate, ac, feedbackRoutingTable());
    auto controller = CommandController::initWithDevice(record);
    // The bytes are wrapped once before the loop, so building the delivery is not timed.
    const Value delivery(Bytes(transcript.begin(), transcript.end()));
    for (auto _ : state) {
        // The command and params are null, so the transcript arrives as lines that answer no
        // particular request. The parser is reused, so later deliveries repeat values it has
        // already read.
        parser->parseReceived(delivery, *controller, record, Value(), Value());
        benchmark::DoNotOptimize(delegate.feedback);
    }
    state.SetItemsProcessed(state.iterations() * itemsPerDelivery);
    // A figure near zero would mean that the parser passed over the lines, and then the speed says
    // nothing about the family.
    state.counters["feedback/delivery"] = static_cast<double>(delegate.feedback) / static_cast<double>(state.iterations());
}

// The argument is how many copies of the family's lines one delivery holds.
void lineFamily(benchmark::State& state, const Dictionary& record, const std::string& lines) {
    // range(0) is the value given to Arg at registration. The 8 Pioneer lines become 400 with an
    // argument of 50.
    const std::string transcript = repeated(lines, static_cast<int>(state.range(0)));
    runFamily(state, record, transcript, lineCount(transcript));
}

// These strings are built during static initialisation. The BENCHMARK registrations run at that
// stage too but only store the functions, so the strings are ready when a benchmark runs.
const std::string kPioneer = "PWR0\r\nVOL121\r\nMUT1\r\nFN25\r\nZ2F04\r\nLM0101\r\nFRF10550\r\nGEH01020\"Jazz FM\"\r\n";
const std::string kYamaha = "@MAIN:PWR=On\r\n@MAIN:VOL=-35.5\r\n@MAIN:MUTE=Off\r\n@MAIN:INP=HDMI1\r\n@NETRADIO:SONG=Blue\r\n"
                            "@NETRADIO:ARTIST=Miles\r\n@SERVER:LINE2TXT=Second\r\n@TUN:BAND=FM\r\n";
const std::string kMirage = "040320\r\n020301\r\n030205\r\n040410\r\n";
// Lines here end in a bare line feed, unlike the other transcripts, which end in a carriage return
// and a line feed. The line count is unaffected because it looks for the line feed alone.
const std::string kEmotiva = "<volume value=\"-35.5\" visible=\"true\" status=\"ack\"/>\n<mute value=\"Off\" visible=\"true\"/>\n";
const std::string kRussound = "N C[1].Z[2].volume=\"20\"\r\nN C[1].Z[3].mute=\"ON\"\r\nN C[1].Z[1].name=\"Kitchen\"\r\n";
const std::string kMarantz = "@PWR:2\r\n@AMT:1\r\n@VOL:-355\r\n@SRC:B\r\n@SUR:0F\r\n";
const std::string kMcIntosh = "!POWER(3)\r\n!MUTEON\r\n!VOL(40)\r\n!SRC(3)\"BD\"\r\n!AUDMODE(44)\r\n";
const std::string kNAD = "Main.Power=On\r\nMain.Mute=Off\r\nMain.Volume=-35.5\r\nMain.Source=BD\r\n";
const std::string kSensor = "sensor state,1:5,80\r\nsensor state,1:6,21\r\n";
const std::string kPosition = "001012011405\r\n001012011406\r\n";
const std::string kLevels = "DIM [12], 50\r\nDIM [7], 100\r\n";
const std::string kChannels = "CH_STATUS 0204\r\nCH_FAILED no signal\r\n";
const std::string kShinybow = "VOLUME01?#25;\r\nMUTE02?#1;\r\n";

void BM_PlainLineSplit(benchmark::State& state) {
    const std::string transcript = repeated(kPioneer, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::size_t start = 0, lines = 0;
        while (start < transcript.size()) {
            const std::size_t end = transcript.find('\n', start);
            // Leaves the loop at an unfinished last line; without the break, end + 1 would wrap to
            // 0 and the scan would start over for ever.
            if (end == std::string::npos) break;
            // Makes an owned copy of the line, without the line feed but with the carriage return:
            // "PWR0\r" for the first Pioneer line.
            std::string line = transcript.substr(start, end - start);
            benchmark::DoNotOptimize(line);
            ++lines;
            start = end + 1;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetItemsProcessed(state.iterations() * lineCount(transcript));
}
// Registers two runs, of 8 and of 400 lines, so the fixed cost of a delivery can be told apart
// from the cost per line.
BENCHMARK(BM_PlainLineSplit)->Arg(1)->Arg(kRepeats);

void BM_PioneerLines(benchmark::State& s) { lineFamily(s, device(16, "Pioneer", "lineio"), kPioneer); }
void BM_YamahaLines(benchmark::State& s) { lineFamily(s, device(16, "Yamaha", "lineio"), kYamaha); }
void BM_MirageLines(benchmark::State& s) { lineFamily(s, device(14, "Mirage", "lineio"), kMirage); }
void BM_EmotivaLines(benchmark::State& s) { lineFamily(s, device(16, "Emotiva", "lineio"), kEmotiva); }
void BM_RussoundLines(benchmark::State& s) { lineFamily(s, device(14, "Russound", "lineio"), kRussound); }
void BM_MarantzOlderLines(benchmark::State& s) {
    // Needs the different method and the cat as well as the brand, so all five arguments of device
    // are given.
    lineFamily(s, device(16, "Marantz", "lineio-crlf", "BENCH", "Older Models"), kMarantz);
}
void BM_McIntoshLines(benchmark::State& s) { lineFamily(s, device(16, "McIntosh", "lineio"), kMcIntosh); }
void BM_NADLines(benchmark::State& s) { lineFamily(s, device(16, "NAD", "lineio"), kNAD); }
// This and the next three benchmarks pass a code set of their own in place of the default.
void BM_SensorLines(benchmark::State& s) { lineFamily(s, device(1, "Acme", "lineio", kCodeSetSensorState), kSensor); }
// The brand is the same as in BM_PioneerLines; the type and the code set are what set this record
// apart.
void BM_PositionLines(benchmark::State& s) { lineFamily(s, device(2, "Pioneer", "lineio", kCodeSetPioneerBluRay), kPosition); }
void BM_BracketedLevelLines(benchmark::State& s) { lineFamily(s, device(12, "Acme", "lineio", kCodeSetBracketedLevels), kLevels); }
void BM_ChannelStatusLines(benchmark::State& s) { lineFamily(s, device(13, "Acme", "lineio", kCodeSetChannelStatusPlayer), kChannels); }
void BM_ShinybowReplies(benchmark::State& s) { lineFamily(s, device(14, "Shinybow", "lineio"), kShinybow); }
BENCHMARK(BM_PioneerLines)->Arg(1)->Arg(kRepeats);
BENCHMARK(BM_YamahaLines)->Arg(1)->Arg(kRepeats);
BENCHMARK(BM_MirageLines)->Arg(1)->Arg(kRepeats);
BENCHMARK(BM_EmotivaLines)->Arg(1)->Arg(kRepeats);
BENCHMARK(BM_RussoundLines)->Arg(1)->Arg(kRepeats);
BENCHMARK(BM_MarantzOlderLines)->Arg(1)->Arg(kRepeats);
BENCHMARK(BM_McIntoshLines)->Arg(1)->Arg(kRepeats);
BENCHMARK(BM_NADLines)->Arg(1)->Arg(kRepeats);
BENCHMARK(BM_SensorLines)->Arg(1)->Arg(kRepeats);
BENCHMARK(BM_PositionLines)->Arg(1)->Arg(kRepeats);
BENCHMARK(BM_BracketedLevelLines)->Arg(1)->Arg(kRepeats);
BENCHMARK(BM_ChannelStatusLines)->Arg(1)->Arg(kRepeats);
BENCHMARK(BM_ShinybowReplies)->Arg(1)->Arg(kRepeats);

// HTTP status replies: one reply per delivery; items are replies.
const std::string kYamahaStatus =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><YAMAHA_AV rsp=\"GET\" RC=\"0\"><Main_Zone><Basic_Status><Power_Control>"
    "<Power>On</Power><Sleep>Off</Sleep></Power_Control><Volume><Lvl><Val>-255</Val><Exp>1</Exp><Unit>dB</Unit></Lvl>"
    "<Mute>Off</Mute></Volume><Input><Input_Sel>HDMI1</Input_Sel><Input_Sel_Item_Info><Param>HDMI1</Param><RW>RW</RW>"
    "<Title>HDMI1</Title></Input_Sel_Item_Info></Input><Surround><Program_Sel><Current><Straight>Off</Straight>"
    "<Enhancer>On</Enhancer><Sound_Program>7ch Stereo</Sound_Program></Current></Program_Sel></Surround></Basic_Status>"
    "</Main_Zone></YAMAHA_AV>";
// The title is escaped twice: one XML decoding turns "&amp;amp;" into "&amp;", and a second is
// needed to reach a plain ampersand. The surround value carries trailing spaces, so the reply also
// holds padded text.
const std::string kDenonStatus =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?><item><FriendlyName><value>Living Room</value></FriendlyName>"
    "<Power><value>ON</value></Power><InputFuncSelect><value>NET/USB</value></InputFuncSelect><selectSurround>"
    "<value>STEREO   </value></selectSurround><MasterVolume><value>-35.5</value></MasterVolume><Mute><value>off</value>"
    "</Mute><szLine><value>Now Playing</value><value>Rock &amp;amp; Roll</value><value>Blue</value></szLine><chFlag>"
    "<value>0</value><value>s</value></chFlag><Art><value>0</value></Art></item>";

// The reply contains no line feed, so lineCount would give zero items; the count of 1 is passed
// directly instead.
void BM_YamahaHTTPStatus(benchmark::State& s) { runFamily(s, device(16, "Yamaha", "http"), kYamahaStatus, 1); }
void BM_DenonHTTPStatus(benchmark::State& s) { runFamily(s, device(16, "Denon", "http"), kDenonStatus, 1); }
// No Arg is needed, because runFamily does not read state.range.
BENCHMARK(BM_YamahaHTTPStatus);
BENCHMARK(BM_DenonHTTPStatus);

}  // namespace
