// DACP media libraries, each beside a reference in the same run ("reference_ratio": ours / reference):
//   BM_DACPTrackListing   a 10,000-track library listing (each track with chapters) read into the
//                         guide's track records and reported, against the bare DMAP walk that
//                         reads every element of the same body; "retained_KiB" is the heap the
//                         reported list holds, "body_KiB" the size of the reply
//   BM_DACPPlayToServer   a playback request (an item of a playlist) from the call to the first
//                         byte at a loopback library, against writing the same request on a
//                         connected socket
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/DACPLibraryHooks.h"
#include "feedback/DMAPTaggedItems.h"
#include "medialibrary/DACPLibrary.h"
#include "ParserBenchSupport.h"
#include "platform/RunLoop.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/BenchSockets.h"
#include "support/FakeFeedbackActivityState.h"

namespace {

// Writes one DMAP element: the four tag characters, the payload length as four bytes with the
// highest first, then the payload. A four-byte "miid" therefore takes 12 bytes, with 00 00 00 04
// as its length. The tag must have at least four characters, because exactly four are copied
// without looking for the end of the string.
void appendElement(Bytes& out, const char* tag, const Bytes& payload) {
    out.insert(out.end(), tag, tag + 4);
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
}
// Gives the low `width` bytes of the value, highest byte first: 5001 in four bytes becomes 00 00
// 13 89. Higher bits are dropped without notice, so the width has to fit the value, and it may be
// at most 8.
Bytes numberPayload(std::uint64_t value, int width) {
    Bytes bytes;
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    return bytes;
}
Bytes textPayload(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Builds the "aeCD" payload that each track carries: a 36-byte head, then two "chap" records
// starting at 0 and 60000. In a record the start follows the tag, the size is at offset 16, "name"
// at 20 and the title at 39, with zeros between. Both records come to 51 bytes, so the payload is
// 138 bytes.
Bytes chapterPayload() {
    Bytes data(36, 0);
    const char sean[] = "sean";
    std::copy(sean, sean + 4, data.begin() + 16);
    data[27] = 3;
    for (int i = 0; i < 2; ++i) {
        const std::string title = i == 0 ? "Intro" : "Ending";
        Bytes chap = {'c', 'h', 'a', 'p'};
        const Bytes start = numberPayload(static_cast<std::uint64_t>(i) * 60000, 4);
        chap.insert(chap.end(), start.begin(), start.end());
        chap.resize(16, 0);
        // This comes to 31 for "Intro" (5 * 2 + 21) and 33 for "Ending" (6 * 2 + 21).
        const Bytes size = numberPayload(title.size() * 2 + 21, 4);
        chap.insert(chap.end(), size.begin(), size.end());
        chap.insert(chap.end(), {'n', 'a', 'm', 'e'});
        chap.resize(39, 0);
        // Titles are written as two-byte characters, low byte first, which this simple widening
        // gives only for plain ASCII text.
        for (char c : title) chap.insert(chap.end(), {static_cast<std::uint8_t>(c), 0});
        // Only the first title is followed by a two-byte zero; the second ends with the payload,
        // so the reader meets both forms.
        if (i == 0) chap.resize(chap.size() + 2, 0);
        data.insert(data.end(), chap.begin(), chap.end());
    }
    return data;
}

// Builds the reply on the first call and returns the same bytes afterwards. An element's length
// precedes its payload, so the nesting is built from the inside out: the fields into a track, each
// track as "mlit" into the list, the list as "mlcl" into the inner body, and that into "apso".
const Bytes& tenThousandTracks() {
    static const Bytes body = [] {
        Bytes list;
        const Bytes chapters = chapterPayload();
        for (std::uint32_t n = 1; n <= 10000; ++n) {
            Bytes track;
            appendElement(track, "mikd", numberPayload(2, 1));
            appendElement(track, "minm", textPayload("Track " + std::to_string(n)));
            appendElement(track, "miid", numberPayload(5000 + n, 4));
            // These ids need more than 32 bits, hence the eight-byte width; a four-byte field
            // would cut them down to n.
            appendElement(track, "mper", numberPayload(0x8000000000ull + n, 8));
            appendElement(track, "mcti", numberPayload(n, 4));
            appendElement(track, "aeMK", numberPayload(1, 1));
            // The remainders repeat values as a real library does: 300 different artists and 900
            // albums over the 10,000 tracks.
            appendElement(track, "asar", textPayload("Artist " + std::to_string(n % 300)));
            appendElement(track, "asal", textPayload("Album " + std::to_string(n % 900)));
            appendElement(track, "asgn", textPayload("Rock"));
            appendElement(track, "astm", numberPayload(200000 + n, 4));
            appendElement(track, "astn", numberPayload(n % 20, 2));
            appendElement(track, "asyr", numberPayload(1990 + n % 30, 2));
            appendElement(track, "ashp", numberPayload(n % 2, 1));
            appendElement(track, "aspc", numberPayload(n % 3, 4));
            appendElement(track, "aeCD", chapters);
            appendElement(list, "mlit", track);
        }
        Bytes inner;
        appendElement(inner, "mstt", numberPayload(200, 4));
        // Both counts must agree with the number of tracks the loop above makes.
        appendElement(inner, "mtco", numberPayload(10000, 4));
        appendElement(inner, "mrco", numberPayload(10000, 4));
        appendElement(inner, "mlcl", list);
        Bytes body;
        appendElement(body, "apso", inner);
        return body;
    }();
    return body;
}

// The reference: every element read, as the reply reader's walk reads them, nothing kept.
std::size_t bareWalk(const Bytes& body) {
    DMAPItemReader reader(body);
    std::size_t items = 0;
    while (auto item = reader.nextHeader()) {
        // For a container only the header is taken, so the walk goes on with its children instead
        // of passing over them as one payload. The count is therefore of leaf elements that gave
        // data.
        if (dacpIsContainerTag(item->tag)) continue;
        std::shared_ptr<DACPData> data;
        if (reader.nextData(*item, data) && data) ++items;
    }
    return items;
}

// Counts feedback like its base and also holds on to the last track listing reported. Holding it
// keeps the listing on the heap until it has been measured and counted.
struct KeepingDelegate : CountingParserDelegate {
    void incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) override {
        CountingParserDelegate::incomingFeedback(code, value, device, params);
        if (code == FeedbackBrowserTracks) kept = value;
    }
    Value kept;
};

// Describes the library as a device on the loopback address. The listing benchmark hands its reply
// straight to the parser and leaves the port at the default; the playback benchmark passes the
// port its server was given.
Dictionary benchiTunes(std::uint16_t port = 9) {
    return Dictionary::make({{"uuid", "BENCH-ITUNES-1"}, {"method", "dacp"}, {"address", "127.0.0.1"},
                             {"port", static_cast<std::int64_t>(port)}, {"codesetuuid", kCodeSetITunes}});
}

// Registers the one command template the playback benchmark needs, once per process through the
// static. The bare request in BM_DACPPlayToServer shows the template filled in: 7 for ##, 103 for
// $$ and 4711 for @@.
void installBenchCodeSet() {
    static const bool installed = [] {
        const Dictionary codes = Dictionary::make(
            {{".PLAYLIST QUEUE PLAYLIST ITEM SET",
              "GET /ctrl-int/1/playspec?container-item-spec='dmap.containeritemid:##'&container-spec='dmap.itemid:$$'&session-id=@@"}});
        return TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(Dictionary::make(
            {{"uuid", kCodeSetITunes}, {"brand", "Bench"}, {"cat", "Media"}, {"type", 23}, {"method", "dacp"}, {"codes", Value(codes)}}))})));
    }();
    (void)installed;
}

void BM_DACPTrackListing(benchmark::State& state) {
    prepareBenchHome();
    DACPMediaLibrary::installIntoLowerLayers();
    const Bytes& body = tenThousandTracks();
    const Dictionary device = benchiTunes();
    auto activity = std::make_shared<FakeFeedbackActivityState>();
    activity->setDevice(Value(device));
    activity->setDevices(Array::make({Value(device)}));
    KeepingDelegate delegate;
    auto parser = CommandParser::commandParserWithDelegate(&delegate, activity, feedbackRoutingTable());
    auto controller = CommandController::initWithDevice(device, parser.get());
    const Dictionary params = Dictionary::make({{"param", "41"}, {"param2", "103"}});
    double ours = 0, reference = 0;
    double retainedKiB = 0;
    std::size_t tracks = 0;
    for (auto _ : state) {
        // The previous listing is let go before the heap is read. Otherwise its release during
        // parsing would be set against the new one, and the difference would come out too small.
        delegate.kept = Value();
        const std::size_t heapBefore = mallinfo2().uordblks;
        ours += secondsOf([&] {
            parser->parseReceived(Value(body), *controller, Value(device), Value(".PLAYLIST TRACK LIST STATUS"), Value(params));
        });
        // Both readings become doubles before the subtraction, so a heap that shrank gives a
        // negative number and not a huge unsigned one. Each pass overwrites the value, so the
        // counter shows the last pass.
        retainedKiB = (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heapBefore)) / 1024.0;
        tracks = delegate.kept.count();
        std::size_t items = 0;
        reference += secondsOf([&] { items = bareWalk(body); });
        benchmark::DoNotOptimize(items);
    }
    // The ratio means something only when the whole listing was read, so any other count marks the
    // run as failed.
    if (tracks != 10000) state.SkipWithError("the listing did not give 10,000 tracks");
    // The benchmark's own time covers both halves of each pass; these counters give the mean of
    // each half separately.
    state.counters["ours_ms"] = ours * 1000 / static_cast<double>(state.iterations());
    state.counters["reference_ms"] = reference * 1000 / static_cast<double>(state.iterations());
    state.counters["reference_ratio"] = ours / reference;
    state.counters["retained_KiB"] = retainedKiB;
    state.counters["body_KiB"] = static_cast<double>(body.size()) / 1024.0;
    controller->detach();
    parser->detach();
    DACPLibraryHooks::install(nullptr);
}
BENCHMARK(BM_DACPTrackListing)->Unit(benchmark::kMillisecond)->Iterations(5);

// A loopback library that notes when the first byte of each request arrives and answers 204.
class FirstByteServer {
public:
    // Binds to port 0, so the kernel picks a free port, and reads the choice back with
    // getsockname. The port is stored and the socket is listening before the thread starts, so a
    // client can connect as soon as the constructor returns.
    FirstByteServer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 8);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FirstByteServer() {
        stopping_ = true;
        // The shutdown wakes an accept that is blocked, which close alone does not do on Linux.
        // accept then fails, serve returns and the join can finish.
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::uint64_t requests() const { return requests_.load(); }
    // Turns the stored tick count back into a time point. It comes from the same steady clock the
    // benchmark reads before sending, so the two can be subtracted although different threads took
    // them.
    std::chrono::steady_clock::time_point lastFirstByte() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastFirstByte_.load()));
    }

private:
    void serve() {
        while (!stopping_) {
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            // Every connection gets its own thread, so the library's connection and the bare
            // socket can both stay open and be answered.
            std::thread([this, connection] {
                std::string pending;
                char buffer[4096];
                while (true) {
                    const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
                    if (got <= 0) break;
                    // Only a read that begins a new request sets the time; later pieces of a split
                    // request leave it alone. It is stored before the count goes up, so whoever
                    // sees the new count also finds the time of that request.
                    if (pending.empty()) lastFirstByte_ = std::chrono::steady_clock::now().time_since_epoch().count();
                    pending.append(buffer, static_cast<std::size_t>(got));
                    std::size_t end;
                    // One read may hold part of a request or several. Each blank line ends one,
                    // which is enough because the requests sent here have no body.
                    while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                        pending.erase(0, end + 4);
                        static const std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
                        send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
                        // Raised after the reply is sent, so a waiter that sees the new count can
                        // read the reply next.
                        ++requests_;
                    }
                }
                close(connection);
            }).detach();
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::chrono::steady_clock::rep> lastFirstByte_{0};
};

// Times both sides from just before the send to the server's note of the first byte. The server
// has to exist before the device, which carries its port.
void BM_DACPPlayToServer(benchmark::State& state) {
    prepareBenchHome();
    installBenchCodeSet();
    FirstByteServer server;
    const Dictionary device = benchiTunes(server.port());
    auto activity = std::make_shared<FakeFeedbackActivityState>();
    activity->setDevice(Value(device));
    activity->setDevices(Array::make({Value(device)}));
    CountingParserDelegate delegate;
    auto parser = CommandParser::commandParserWithDelegate(&delegate, activity, feedbackRoutingTable());
    CommandController::setSharedDelegate(parser.get());
    auto controller = TovrinApplication::shared().controllerForDevice(Value(device));
    // The session id must stay the same as in the bare request below, or the two sides would send
    // different text.
    controller->setLoginSessionID("4711");
    DeviceStatus::shared().setStatusObjectForDevice(131082, Value(device), "serverVersion");
    DACPLibrary library(*parser);
    // The request carries the playlist's id, 103, and the item's containerItemId, 7; the item's
    // own id, 300, does not appear in it.
    const Dictionary playlist = Dictionary::make({{"id", 103}, {"type", 9}, {"persistentId", 0x1003}});
    const Dictionary item = Dictionary::make({{"id", 300}, {"containerItemId", 7}, {"mediaKind", 0}});
    RunLoop& loop = *RunLoop::current();

    const int bare = connectToLoopback(server.port(), true);
    const std::string request =
        "GET /ctrl-int/1/playspec?container-item-spec='dmap.containeritemid:7'&container-spec='dmap.itemid:103'&session-id=4711 HTTP/1.1\r\n"
        "Connection: keep-alive\r\nAccept: */*\r\nHost: 127.0.0.1\r\n\r\n";
    char sink[256];
    // The connection is opened once, before the timed requests.
    library.dacpPlayPlaylistItem(playlist, item);
    if (!loop.runUntil([&] { return server.requests() > 0; }, 5.0)) state.SkipWithError("the library never got the request");
    double ours = 0, reference = 0;
    for (auto _ : state) {
        std::uint64_t before = server.requests();
        auto start = std::chrono::steady_clock::now();
        library.dacpPlayPlaylistItem(playlist, item);
        // Our request needs the run loop to turn. The end time is the server's own, so the moment
        // the loop notices the new count does not enter the result.
        if (!loop.runUntil([&] { return server.requests() > before; }, 5.0)) {
            state.SkipWithError("the library never got the request");
            break;
        }
        ours += std::chrono::duration<double>(server.lastFirstByte() - start).count();

        before = server.requests();
        start = std::chrono::steady_clock::now();
        send(bare, request.data(), request.size(), MSG_NOSIGNAL);
        while (server.requests() == before) std::this_thread::yield();
        reference += std::chrono::duration<double>(server.lastFirstByte() - start).count();
        // Takes the 46-byte reply off the socket, so that replies do not pile up over the 300
        // passes. It comes after the timing and is not counted.
        recv(bare, sink, sizeof sink, 0);
    }
    close(bare);
    state.counters["ours_us"] = ours * 1e6 / static_cast<double>(state.iterations());
    state.counters["reference_us"] = reference * 1e6 / static_cast<double>(state.iterations());
    state.counters["reference_ratio"] = ours / reference;
    // The shared delegate was set from parser.get(), a plain pointer, so it is cleared while the
    // parser still exists.
    CommandController::setSharedDelegate(nullptr);
    TovrinApplication::shared().closeAllControllers();
    parser->detach();
}
BENCHMARK(BM_DACPPlayToServer)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
