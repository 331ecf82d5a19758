// Receiver and player families, on the bench thread: replies per second from delivery to emitted
// feedback, each beside a reference pass over the same transcript that does the least any reader
// must do, so that "reference_ratio" (reference time / ours; 1 would be as fast as the reference)
// shows what the family itself costs:
//   - stream families (Onkyo, Anthem, Oppo, HEOS, Denon and movie-server lines, Yamaha serial frames) through
//     CommandParser::parseReceived in deliveries of 64 bytes, against a plain split of the
//     transcript at its line ends (Yamaha: at the frames' end bytes);
//   - whole-reply families (Sony, Yamaha extended control, Mede8er, the JSON TVs, CasaTunes, VLC
//     status) through parseReceived one reply a delivery, against the bare JSON decoding (Mede8er:
//     a split at "/"; VLC: a bare expat pass) of the same replies.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ExpatPass.h"
#include "activities/ActivityController.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "platform/JSONSerialization.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/TemporaryHome.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts the feedback that the parser emits and ignores status updates. wantsFeedbackForDevice
// agrees to every device, so the delegate filters nothing out of feedback_per_reply.
struct FeedbackCounter : CommandParserDelegate {
    void incomingFeedback(std::int32_t, const Value&, const Value&, const Value&) override { ++count; }
    void updateStatus(std::int64_t, const Value&, const Value&) override {}
    bool wantsFeedbackForDevice(const Value&) override { return true; }
    std::size_t count = 0;
};

// One benchmark case. family() fills it by position, so the order of the members has to match the
// braces there.
struct Family {
    Dictionary device;
    std::vector<std::string> replies;  // one transcript: repeated to the bench's length
    std::string command;               // the answered command, "" when none
    // Stream joins the replies and cuts them without regard to their ends; WholeReplies hands over
    // one reply a call.
    enum class Feed { Stream, WholeReplies } feed;
    // Gets the same repeated replies as the parser, but as separate strings, and returns the time
    // it took.
    std::function<double(const std::vector<std::string>&)> reference;  // seconds
};

// Starts from the identity and address that the families share, then adds the entries that set
// this family apart, such as brand, type, method or code set.
Dictionary record(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    MutableDictionary device = MutableDictionary::make({{"uuid", "BENCH-FAMILY-1"}, {"address", "127.0.0.1"}, {"port", 9}});
    for (const auto& [key, value] : entries) device.setObject(value, key);
    return device.copy();
}

// Returns seconds on the steady clock, which does not jump when the system time is set.
template <class Body>
double timed(Body body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Searches each reply on its own and counts the non-empty pieces that are closed by the end
// character. Text after the last end character is not counted: with '/', "125/3600" gives one
// piece and "idle" gives none.
double plainSplit(const std::vector<std::string>& replies, char end) {
    return timed([&] {
        std::size_t pieces = 0;
        for (const std::string& text : replies) {
            std::string_view rest = text;
            for (std::size_t at; (at = rest.find(end)) != std::string_view::npos; rest.remove_prefix(at + 1)) pieces += at > 0;
        }
        // Keeps the count in use, so the optimiser cannot drop the loop that is being timed.
        benchmark::DoNotOptimize(pieces);
    });
}

// The timed part covers turning each text into bytes as well as decoding it.
double bareJSON(const std::vector<std::string>& replies) {
    return timed([&] {
        for (const std::string& text : replies) benchmark::DoNotOptimize(JSONSerialization::JSONObjectWithData(bytesFromString(text)));
    });
}

// Expat alone over each reply, with handlers that only count: the floor of any XML reader.
double bareXML(const std::vector<std::string>& replies) {
    return timed([&] {
        for (const std::string& text : replies) benchmark::DoNotOptimize(expatPassEvents(text));
    });
}

// The index is also the position in kFamilyNames. There is no case 7: that index reaches the
// default branch, the Yamaha serial frames, and so would an index out of range.
Family family(int index) {
    auto lines = [](const std::vector<std::string>& r) { return plainSplit(r, '\n'); };
    switch (index) {
    case 0:
        // Each message ends in 0x1A, CR and LF. The reference looks for the LF alone, so its
        // pieces still carry the other two bytes.
        return {record({{"brand", "Onkyo"}, {"type", 16}, {"method", "lineio"}}),
                {"!1PWR01\x1A\r\n", "!1MVL28\x1A\r\n", "!1AMT00\x1A\r\n", "!1SLI10\x1A\r\n", "!1LMD0C\x1A\r\n", "!1ZVL1A\x1A\r\n",
                 "!1NTM03:25/04:10\x1A\r\n", "!1NTI A Song Title\x1A\r\n", "!1NLSU0-Artist\x1A\r\n", "!1NATAn Artist\x1A\r\n"},
                "",
                Family::Feed::Stream,
                lines};
    case 1:
        return {record({{"brand", "Anthem"}, {"type", 16}, {"method", "lineio"}}),
                {"P1P1;\r\n", "P1V-35.5dB;\r\n", "P1M0;\r\n", "P1S3;\r\n", "P2P1;\r\n", "P2V-40dB;\r\n", "P1QDolby Surround;\r\n"},
                "",
                Family::Feed::Stream,
                lines};
    case 2:
        return {record({{"type", 2}, {"method", "lineio"}, {"codesetuuid", kCodeSetOppoLines}}),
                {"@QEL OK 01:02:03\r\n", "@UPL PLAY\r\n", "@UTC 001 005 C 00:10:00\r\n", "@QPW OK ON\r\n", "@UPL FFW 2\r\n"},
                "",
                Family::Feed::Stream,
                lines};
    case 3:
        // A raw string does not process escapes, so the CR and LF follow as an ordinary literal
        // that the compiler joins to it. heospid is 5 to match pid=5 in the messages.
        return {record({{"type", 13}, {"method", "lineio"}, {"codesetuuid", kCodeSetHEOS}, {"heospid", 5}}),
                {R"({"heos":{"command":"event/player_volume_changed","message":"pid=5&level=30&mute=off"}})"
                 "\r\n",
                 R"({"heos":{"command":"event/player_now_playing_progress","message":"pid=5&cur_pos=61500&duration=240000"}})"
                 "\r\n",
                 R"({"heos":{"command":"player/get_play_state","result":"success","message":"pid=5&state=play"}})"
                 "\r\n"},
                "",
                Family::Feed::Stream,
                lines};
    case 4:
        // The method is lineio, yet these replies carry no line ends, so they are fed whole: each
        // delivery is one complete JSON object.
        return {record({{"brand", "Sony"}, {"type", 16}, {"method", "lineio"}}),
                {R"({"type":"result","feature":"main.power","value":"on"})", R"({"type":"result","feature":"main.volumedb","value":"-20.5"})",
                 R"({"type":"result","feature":"zone2.input","value":"bd"})"},
                "",
                Family::Feed::WholeReplies,
                bareJSON};
    case 5:
        // The two raw strings are joined into one reply, so this transcript repeats a single
        // status object.
        return {record({{"brand", "Yamaha"}, {"type", 16}, {"method", "http"}, {"family", kDeviceFamilyMusicCast}}),
                {R"({"response_code":0,"power":"on","sleep":0,"volume":45,"mute":false,"max_volume":161,"input":"hdmi1",)"
                 R"("distribution_enable":true,"sound_program":"straight","surr_decoder_type":"toggle","direct":false})"},
                ".STATUS",
                Family::Feed::WholeReplies,
                bareJSON};
    case 6:
        // The replies have no end character. The split at '/' parts position from length in the
        // first two and finds nothing in "idle".
        return {record({{"type", 13}, {"method", "binary"}, {"codesetuuid", kCodeSetMede8er}}),
                {"125/3600", "126/3600", "idle"},
                "",
                Family::Feed::WholeReplies,
                [](const std::vector<std::string>& r) { return plainSplit(r, '/'); }};
    case 8:
        // Lines end in a bare CR here, so the shared split at LF would find no pieces at all.
        return {record({{"brand", "Denon"}, {"type", 16}, {"method", "lineio"}}),
                {"PWON\r", "MV505\r", "MUOFF\r", "SISAT/CBL\r", "MSDOLBY DIGITAL\r", "Z2ON\r", "Z2MUOFF\r", "Z250\r",
                 "Z2SITUNER\r", "ZMON\r"},
                "",
                Family::Feed::Stream,
                [](const std::vector<std::string>& r) { return plainSplit(r, '\r'); }};
    case 9:
        // Three shapes of the same answer: a broadcast channel, an external input and a streaming
        // source, so the parser's time is spread over different fields.
        return {record({{"type", 23}, {"method", "http"}, {"codesetuuid", kCodeSetSonyTV}}),
                {R"({"result":[{"source":"tv:dvbt","dispNum":"001","programTitle":"Evening News","title":"Channel One"}],"id":1})",
                 R"({"result":[{"source":"extInput:hdmi?port=2","title":"Game Console","uri":"extInput:hdmi?port=2"}],"id":1})",
                 R"({"result":[{"source":"iptv:","bivl_provider":"video unlimited","title":"A Film"}],"id":1})"},
                ".STATUS",
                Family::Feed::WholeReplies,
                bareJSON};
    case 10:
        return {record({{"type", 23}, {"method", "http"}, {"codesetuuid", kCodeSetTVVolumeJSON}}),
                {R"({"muted":false,"current":14,"max":100})", R"({"muted":true,"current":15,"max":100})"},
                ".VOLUME STATUS",
                Family::Feed::WholeReplies,
                bareJSON};
    case 11:
        // The doubled backslash puts one backslash before the colon inside the title. That marks
        // it as text, while the other colons separate fields; cutting at every colon would break
        // the title in two.
        return {record({{"type", 13}, {"method", "lineio"}, {"codesetuuid", kCodeSetKaleidescape}}),
                {"01/1/000:PLAY_STATUS:2:0:01:07200:00130:03:00600:00010:\r\n", "01/1/000:DEVICE_POWER_STATE:1:1:\r\n",
                 "01/1/000:TITLE_NAME:Movie\\: The Sequel:\r\n", "01/1/000:PLAY_STATUS:2:0:01:07200:00131:03:00600:00011:\r\n"},
                "",
                Family::Feed::Stream,
                lines};
    case 12:
        return {record({{"brand", "CasaTunes"}, {"type", 13}, {"method", "http"}}),
                {R"({"CurrSong":{"Title":"Blue","Artists":"Band","Album":"LP","ArtworkURI":"a1","Duration":240},"CurrProgress":61,)"
                 R"("Status":2,"ZoneID":0})"},
                ".STATUS",
                Family::Feed::WholeReplies,
                bareJSON};
    case 13:
        // The file name is escaped twice. One XML decoding turns it into "Tom &amp; Jerry.wav",
        // and a second step is needed to get the plain ampersand.
        return {record({{"brand", "VideoLAN"}, {"type", 13}, {"method", "http"}}),
                {"<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\" ?>\n<root><fullscreen>0</fullscreen>"
                 "<state>playing</state><loop>false</loop><random>false</random><repeat>false</repeat><rate>1</rate>"
                 "<time>61</time><volume>256</volume><length>240</length><information><category name=\"meta\">"
                 "<info name='filename'>Tom &amp;amp; Jerry.wav</info></category></information></root>"},
                ".HTTP STATUS",
                Family::Feed::WholeReplies,
                bareXML};
    default:
        // The literals are split after \x02 because a hex escape takes in every hex digit that
        // follows, so the 0 of "0026C7" would become part of it. The length 8 is the start byte,
        // six characters and the end byte.
        return {record({{"brand", "Yamaha"}, {"type", 16}, {"method", "binary"}}),
                {std::string("\x02" "0026C7\x03", 8), std::string("\x02" "002003\x03", 8), std::string("\x02" "002110\x03", 8),
                 std::string("\x02" "0028" "0A\x03", 8)},
                "",
                Family::Feed::Stream,
                [](const std::vector<std::string>& r) { return plainSplit(r, '\x03'); }};
    }
}

// Indexed by the benchmark argument, so the order has to follow family(), with the default branch
// at position 7. A new family needs a case, a name here and a wider DenseRange.
const char* const kFamilyNames[] = {"onkyo_lines", "anthem_lines", "oppo_lines", "heos_lines", "sony_json", "yamaha_yxc_json",
                                    "mede8er", "yamaha_serial_frames", "denon_lines", "sony_tv_status_json", "tv_volume_json",
                                    "movie_server_lines", "casatunes_json", "vlc_status_xml"};

void BM_ReceiverFamily(benchmark::State& state) {
    static const bool prepared = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        return true;
    }();
    (void)prepared;
    const Family f = family(static_cast<int>(state.range(0)));
    state.SetLabel(kFamilyNames[state.range(0)]);

    // The transcript is repeated up to this length. Ten Onkyo lines go round 600 times; seven
    // Anthem lines go round 857 times, with the first one once more at the end.
    constexpr std::size_t kReplies = 6000;
    std::vector<std::string> replies;
    for (std::size_t i = 0; i < kReplies; ++i) replies.push_back(f.replies[i % f.replies.size()]);
    std::vector<Value> deliveries;
    if (f.feed == Family::Feed::Stream) {
        std::string text;
        for (const std::string& reply : replies) text += reply;
        // Cuts fall inside replies, so the parser has to keep an unfinished one until the next
        // call. For Onkyo the first six lines take 60 bytes, and the first delivery ends with
        // "!1NT" of the seventh. The text as a whole ends at a reply's end, so the next iteration
        // starts on a fresh reply. The last delivery may be shorter than 64 bytes.
        for (std::size_t at = 0; at < text.size(); at += 64) deliveries.emplace_back(bytesFromString(text.substr(at, 64)));
    } else {
        for (const std::string& reply : replies) deliveries.emplace_back(bytesFromString(reply));
    }

    auto controller = CommandController::initWithDevice(f.device);
    auto activity = std::make_shared<ActivityController>();
    // The one record serves as the activity's device, as its progress device and as the sole entry
    // in its device list, so each of these roles leads to the device whose replies are parsed.
    activity->setDevice(Value(f.device));
    activity->setProgressDevice(Value(f.device));
    activity->setDevices(Array::make({Value(f.device)}));
    // The parser is given a pointer to this counter, so it is declared first and destroyed after
    // the parser.
    FeedbackCounter counter;
    auto parser = CommandParser::commandParserWithDelegate(&counter, activity, feedbackRoutingTable());
    // Families without an answered command pass a null Value, not an empty string.
    const Value command = f.command.empty() ? Value() : Value(f.command);

    double ours = 0, reference = 0;
    for (auto _ : state) {
        // The deliveries were built before the loop, so this time holds the parsing and not the
        // cutting or copying of text.
        ours += timed([&] {
            for (const Value& delivery : deliveries) parser->parseReceived(delivery, *controller, Value(f.device), command, Value());
        });
        // Runs inside the same iteration, so both times are taken under the same conditions. The
        // library's own time therefore covers both passes.
        reference += f.reference(replies);
    }
    const double processed = static_cast<double>(state.iterations() * kReplies);
    state.SetItemsProcessed(static_cast<std::int64_t>(processed));
    // Divides by the parser's time alone, unlike the library's items per second, which also
    // contain the reference pass. Use this counter for the speed of a family.
    state.counters["replies_per_second"] = processed / ours;
    state.counters["feedback_per_reply"] = static_cast<double>(counter.count) / processed;
    // With 2 ms for the reference and 10 ms for the parser the ratio is 0.2, so the family takes
    // five times as long as the least work.
    state.counters["reference_ratio"] = reference / ours;
}
// Both ends are included, which gives 14 runs, one for each name.
BENCHMARK(BM_ReceiverFamily)->DenseRange(0, 13)->Unit(benchmark::kMillisecond);

}  // namespace
