// TovrinSocketStream on loopback, each beside a well-known tool doing the same in the same run:
//   - one plain stream's throughput (MiB/s) beside socat sending the same bytes in blocks of the
//     same size (4 MiB);
//   - one TLS stream's throughput beside openssl s_client, both into the same kind of s_server;
//   - 1,000 plain server streams on one run loop echoing small messages (messages per second and
//     p99 round trip) beside socat forking one echo process per connection: each connection makes
//     the same number of round trips, the time is until the last one is back, and the clients are
//     driven from several threads so that the driver is not what limits the rate.
// Counters ending in "_ratio" are ours divided by theirs (above 1: we are faster). A missing tool
// skips the benchmark with a message. Every peer is on 127.0.0.1, and every loop is bounded in time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/TovrinSocketStream.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "support/RunLoopThread.h"
#include "support/TLSFixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

// A steady clock is used, so a change to the system time during a run cannot distort a measured
// span.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
// Example: 268,435,456 bytes in 0.5 s are 256 MiB / 0.5 = 512 MiB/s. A span of zero or less yields
// 0 instead of a division by zero.
double mebibytesPerSecond(std::uint64_t bytes, double seconds) { return seconds > 0 ? bytes / 1048576.0 / seconds : 0; }

// Both totals used below are whole multiples of it: 256 MiB is 64 blocks and 128 MiB is 32, so a
// Feeder stops exactly on its total.
constexpr std::size_t kBlock = 4 << 20;  // what a sender hands to its socket at a time, ours and the reference's

// Accepts one connection and reads `total` bytes; the time runs from the first byte to the last.
class Sink {
public:
    // The thread is started in the constructor's body, when every member is already initialized,
    // because run() uses the listener and the atomics at once.
    explicit Sink(std::uint64_t total) : total_(total) {
        thread_ = std::thread([this] { run(); });
    }
    // Waits for the reader, which ends once it has its total, the connection ends, or its accept
    // or read limit passes. Destroying a joinable std::thread would terminate the program.
    ~Sink() { thread_.join(); }
    int port() const { return listener_.port(); }
    bool done() const { return done_.load(); }
    std::uint64_t received() const { return received_.load(); }
    // Read this only after done() is true: seconds_ is a plain double, and the atomic store to
    // done_ that follows its assignment is what makes it visible to another thread.
    double seconds() const { return seconds_; }

private:
    void run() {
        const int fd = listener_.accept(30);
        if (fd >= 0) {
            std::vector<char> buffer(1 << 18);
            Clock::time_point first{};
            const auto deadline = Clock::now() + std::chrono::seconds(120);
            // The deadline is looked at between reads only. Data that keeps trickling in is cut
            // off after 120 s, while a silent peer holds the thread inside recv until its
            // connection ends.
            while (received_ < total_ && Clock::now() < deadline) {
                const ssize_t count = recv(fd, buffer.data(), buffer.size(), 0);
                if (count <= 0) break;
                // The clock starts when the first read returns, so connecting and the sender's
                // start-up are left out. The bytes of that first read still count towards the
                // total.
                if (received_ == 0) first = Clock::now();
                received_ += static_cast<std::uint64_t>(count);
            }
            seconds_ = secondsSince(first);
            close(fd);
        }
        // Set last and on every path, including a failed accept, so a waiting caller is released
        // and then tells success from failure by received().
        done_ = true;
    }

    const std::uint64_t total_;
    LoopbackListener listener_;
    std::atomic<std::uint64_t> received_{0};
    std::atomic<bool> done_{false};
    double seconds_ = 0;
    std::thread thread_;
};

// Feeds a stream block after block, as its write buffer drains.
class Feeder : public TovrinSocketStreamDelegate {
public:
    Feeder(std::uint64_t total, std::size_t block) : total_(total), block_(block, 'x') {}
    // Incoming bytes are read and dropped, since only the sending direction is measured.
    void tovrinSocketStreamHasDataAvailable(TovrinSocketStream& stream) override { stream.readData(); }
    void tovrinSocketStream(TovrinSocketStream&, const Error& error) override { failure = error.description; }
    // Each call hands over at most one block, so the stream's own notices set the pace. Once
    // `sent` reaches the total, later notices write nothing and the stream stays open until its
    // owner invalidates it.
    void tovrinSocketStreamHasSpaceAvailable(TovrinSocketStream& stream) override {
        if (sent == 0) started = Clock::now();
        if (sent >= total_) return;
        stream.writeData(block_);
        // Counts what was handed to the stream, not what the peer has received, which is why the
        // benchmarks judge completion at the receiving end.
        sent += block_.size();
    }
    std::uint64_t sent = 0;
    Clock::time_point started{};
    std::string failure;

private:
    const std::uint64_t total_;
    const Bytes block_;
};

// A temporary folder for certificates, removed at the end.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tovrin-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in `pattern` with the name it created. On failure
        // path_ stays empty, and the destructor then removes nothing.
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// --- One plain stream ------------------------------------------------------------------------------

void BM_PlainStreamThroughputBesideSocat(benchmark::State& state) {
    const bool haveSocat = isProgramAvailable("socat");
    constexpr std::uint64_t kTotal = 256ull << 20;
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        {
            // Declared before the feeder and the stream, so it is destroyed after them: its
            // destructor joins the reading thread, which may still be waiting for the sender.
            Sink sink(kTotal);
            auto feeder = std::make_shared<Feeder>(kTotal, kBlock);
            auto stream = TovrinSocketStream::initWithHostUseSSL("127.0.0.1", sink.port(), false, feeder);
            if (!stream) {
                state.SkipWithError("no stream");
                return;
            }
            stream->scheduleOnRunLoop(&RunLoop::main());
            // A stream error ends the wait at once instead of using up the 120 s. The byte count
            // below then decides whether the transfer was complete.
            RunLoop::main().runUntil([&] { return sink.done() || !feeder->failure.empty(); }, 120);
            stream->invalidate();
            // Gives the main loop another 50 ms after the invalidation, while the stream and its
            // delegate are still alive. The Sink's clock has stopped by then if the transfer was
            // complete.
            RunLoop::main().runForInterval(0.05);
            if (sink.received() < kTotal) {
                state.SkipWithError(("stream transfer incomplete: " + feeder->failure).c_str());
                return;
            }
            ours = mebibytesPerSecond(sink.received(), sink.seconds());
            // Only our transfer is reported as the iteration's time. The socat run that follows
            // appears in the counters alone.
            state.SetIterationTime(sink.seconds());
        }
        if (haveSocat) {
            Sink sink(kTotal);
            // With -u data flows one way, from /dev/zero to the socket, and readbytes ends it
            // after kTotal bytes, the amount the Sink waits for.
            auto socat = ChildProcess::start({"socat", "-u", "-b", std::to_string(kBlock), "OPEN:/dev/zero,rdonly,readbytes=" + std::to_string(kTotal),
                                              "TCP:127.0.0.1:" + std::to_string(sink.port())});
            const auto deadline = Clock::now() + std::chrono::seconds(120);
            while (!sink.done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (sink.received() < kTotal) {
                state.SkipWithError(("socat transfer incomplete: " + (socat ? socat->output() : "")).c_str());
                return;
            }
            theirs = mebibytesPerSecond(sink.received(), sink.seconds());
        }
    }
    // The counters hold the values of the last iteration, not a mean over the three, so the ratio
    // compares two transfers made directly after each other.
    state.counters["stream_MiB_per_s"] = ours;
    if (haveSocat) {
        state.counters["socat_MiB_per_s"] = theirs;
        state.counters["stream_vs_socat_ratio"] = theirs > 0 ? ours / theirs : 0;
    } else {
        state.SetLabel("socat is not installed: no comparison");
    }
    // Covers our bytes only: three iterations make 768 MiB, matched by three manual times that
    // leave socat out.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_PlainStreamThroughputBesideSocat)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- One TLS stream --------------------------------------------------------------------------------

void BM_TLSStreamThroughputBesideOpenSSLClient(benchmark::State& state) {
    // Outlives the loop, because every s_server started below uses the certificate files stored in
    // it.
    TemporaryFolder folder;
    std::string whyNot;
    const auto certificate = makeSelfSignedCertificate(folder.path(), "bench", "localhost", "", &whyNot);
    if (!certificate) {
        state.SkipWithError(("no certificate: " + whyNot).c_str());
        return;
    }
    constexpr std::uint64_t kTotal = 128ull << 20;
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        {
            // s_server prints what it receives: its output is the sink.
            auto server = startOpenSSLServer(*certificate, {}, &whyNot);
            if (!server) {
                state.SkipWithError(whyNot.c_str());
                return;
            }
            auto feeder = std::make_shared<Feeder>(kTotal, kBlock);
            auto stream = TovrinSocketStream::initWithHostUseSSL("127.0.0.1", server->port, true, feeder);
            if (!stream) {
                state.SkipWithError("no stream");
                return;
            }
            stream->scheduleOnRunLoop(&RunLoop::main());
            // The receiver is another process, so progress is read from the length of its captured
            // output and not from a Sink.
            RunLoop::main().runUntil([&] { return server->process->outputLength() >= kTotal || !feeder->failure.empty(); }, 120);
            // Taken before the invalidation and the 50 ms pause, so neither counts. The start is
            // the feeder's first notice of space, just before it writes its first block.
            const double seconds = secondsSince(feeder->started);
            stream->invalidate();
            RunLoop::main().runForInterval(0.05);
            if (server->process->outputLength() < kTotal) {
                state.SkipWithError(("TLS stream transfer incomplete: " + feeder->failure).c_str());
                return;
            }
            ours = mebibytesPerSecond(kTotal, seconds);
            state.SetIterationTime(seconds);
        }
        {
            auto server = startOpenSSLServer(*certificate, {}, &whyNot);
            if (!server) {
                state.SkipWithError(whyNot.c_str());
                return;
            }
            auto client = startOpenSSLClient(server->port, {"-quiet"}, &whyNot);
            // s_server prints this text once the handshake is complete. Waiting for it keeps
            // process start and key exchange out of the client's time.
            if (!client || !server->process->waitForOutput("CIPHER is", 10)) {
                state.SkipWithError("openssl s_client did not connect");
                return;
            }
            const auto started = Clock::now();
            // Writing to the client's standard input can block when the pipe is full, so it runs
            // on its own thread while this one watches the server's output and the deadline.
            std::thread writer([&] {
                const std::string block(1 << 16, 'x');
                // Blocks of 64 KiB make 2,048 writes for the 128 MiB. A failed write ends the
                // loop, and the length check after the join reports the shortfall.
                for (std::uint64_t written = 0; written < kTotal; written += block.size()) {
                    if (!client->writeToStdin(block)) break;
                }
            });
            const auto deadline = Clock::now() + std::chrono::seconds(120);
            while (server->process->outputLength() < kTotal && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const double seconds = secondsSince(started);
            client->signal(SIGKILL);  // unblocks the writer
            // Must follow the kill, or a writer stuck on a full pipe would never return. It must
            // also precede every exit from this scope, since the thread uses `client` by
            // reference.
            writer.join();
            if (server->process->outputLength() < kTotal) {
                state.SkipWithError("openssl s_client transfer incomplete");
                return;
            }
            theirs = mebibytesPerSecond(kTotal, seconds);
        }
    }
    state.counters["stream_MiB_per_s"] = ours;
    state.counters["s_client_MiB_per_s"] = theirs;
    state.counters["stream_vs_s_client_ratio"] = theirs > 0 ? ours / theirs : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_TLSStreamThroughputBesideOpenSSLClient)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- 1,000 echoing streams on one run loop ---------------------------------------------------------

constexpr int kConnections = 1000;
// Small enough that the cost per message dominates and not the copying: a full run carries 200,000
// messages, or 6.4 MB in each direction.
constexpr std::size_t kMessageSize = 32;
constexpr int kRoundTripsPerConnection = 200;
// With 1,000 connections each thread drives 250 clients.
constexpr int kDriverThreads = 4;
constexpr double kEchoTimeLimit = 120;  // seconds: a stalled peer ends the run with a failure

// An empty `failure` means that the run counts. Callers test it before they use the numbers, which
// may be partial otherwise.
struct EchoResult {
    std::uint64_t messages = 0;
    double seconds = 0;
    double p99Microseconds = 0;
    std::string failure;
    double messagesPerSecond() const { return seconds > 0 ? messages / seconds : 0; }
};

// One driver thread's share of the clients: each sends a message, waits for its echo, and sends
// the next, until it has made kRoundTripsPerConnection round trips.
struct EchoDriverShare {
    std::uint64_t messages = 0;
    std::vector<double> latencies;
    std::string failure;
};

void driveEchoShare(const std::vector<int>& clients, Clock::time_point deadline, EchoDriverShare* share) {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    struct Client {
        int fd;
        // Bytes of the current echo so far, kept between reads because TCP may deliver one message
        // in pieces.
        std::size_t received = 0;
        int roundTrips = 0;
        Clock::time_point sentAt;
    };
    std::vector<Client> states;
    states.reserve(clients.size());
    for (int fd : clients) states.push_back(Client{fd, 0, 0, {}});
    const std::string message(kMessageSize, 'm');
    for (std::size_t i = 0; i < states.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        // Events carry the index into `states`, so a ready socket leads straight to its client
        // without a lookup by descriptor.
        event.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, states[i].fd, &event);
    }
    // Room for every sample (250 clients x 200 trips = 50,000) is set aside first, so the vector
    // does not grow while round trips are being timed.
    share->latencies.reserve(states.size() * kRoundTripsPerConnection);
    for (auto& client : states) {
        client.sentAt = Clock::now();
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
        // SIGPIPE could end the whole benchmark.
        send(client.fd, message.data(), message.size(), MSG_NOSIGNAL);
    }
    std::size_t active = states.size();
    std::vector<epoll_event> events(1024);
    char buffer[4096];
    while (active > 0 && Clock::now() < deadline) {
        // The 50 ms timeout lets the loop check the deadline even when no echo arrives at all.
        const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
        for (int e = 0; e < ready; ++e) {
            Client& client = states[events[e].data.u64];
            const ssize_t count = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count <= 0) {
                share->failure = "an echo connection ended";
                epoll_ctl(epoll, EPOLL_CTL_DEL, client.fd, nullptr);
                // An ended connection leaves the active count, so the others can still finish and
                // the loop does not wait for it until the deadline. The recorded failure still
                // marks the run as failed.
                --active;
                continue;
            }
            client.received += static_cast<std::size_t>(count);
            // Example: a read of 20 bytes completes nothing, and a further 12 bring `received` to
            // 32, which counts one round trip and leaves 0.
            while (client.received >= kMessageSize) {
                client.received -= kMessageSize;
                const auto now = Clock::now();
                share->latencies.push_back(std::chrono::duration<double, std::micro>(now - client.sentAt).count());
                ++share->messages;
                if (++client.roundTrips == kRoundTripsPerConnection) {
                    // After its 200th trip a client is no longer watched, but its descriptor stays
                    // open: whoever opened it closes it.
                    epoll_ctl(epoll, EPOLL_CTL_DEL, client.fd, nullptr);
                    --active;
                    break;
                }
                // One reading of the clock ends this trip and starts the next, so the driver's own
                // work between the two is part of the measured latency.
                client.sentAt = now;
                send(client.fd, message.data(), message.size(), MSG_NOSIGNAL);
            }
        }
    }
    // Reached with clients still active only when the deadline has passed. An earlier failure is
    // kept, as it is the more specific cause.
    if (active > 0 && share->failure.empty()) share->failure = "the echoes stalled";
    close(epoll);
}

// Every client makes kRoundTripsPerConnection round trips; the time runs until the last is back.
EchoResult driveEchoLoad(const std::vector<int>& clients) {
    EchoResult result;
    // Sized once and never resized, because the threads hold pointers to its elements. Each thread
    // writes only its own share, and the shares are read after the joins, so no lock is needed.
    std::vector<EchoDriverShare> shares(kDriverThreads);
    std::vector<std::thread> drivers;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kEchoTimeLimit));
    for (int t = 0; t < kDriverThreads; ++t) {
        std::vector<int> mine;
        // Deals the clients out in turn: thread 1 takes 1, 5, 9 and so on up to 997, which keeps
        // the shares equal to within one client.
        for (std::size_t i = static_cast<std::size_t>(t); i < clients.size(); i += kDriverThreads) mine.push_back(clients[i]);
        drivers.emplace_back([mine = std::move(mine), deadline, share = &shares[static_cast<std::size_t>(t)]] {
            driveEchoShare(mine, deadline, share);
        });
    }
    for (auto& driver : drivers) driver.join();
    result.seconds = secondsSince(start);
    std::vector<double> latencies;
    for (auto& share : shares) {
        result.messages += share.messages;
        latencies.insert(latencies.end(), share.latencies.begin(), share.latencies.end());
        if (result.failure.empty()) result.failure = share.failure;
    }
    if (!latencies.empty()) {
        // With 200,000 samples the index is 198,000, counted from zero in ascending order.
        // nth_element puts just that value in place, which is cheaper than a full sort.
        const std::size_t index = std::min(latencies.size() - 1, latencies.size() * 99 / 100);
        std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(index), latencies.end());
        result.p99Microseconds = latencies[index];
    }
    return result;
}

// Raises the soft limit only, and no further than the hard limit. The result is false when the
// hard limit is below `wanted`, even though the soft limit may have been raised part of the way.
bool raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

// Switches off Nagle's algorithm, which could hold back a small message until earlier data is
// acknowledged and so distort the round-trip times.
void setNoDelay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One instance serves all the streams. It keeps no state per connection, and the error count is
// atomic because the server's thread raises it while the benchmark's thread reads it.
class Echo : public TovrinSocketStreamDelegate {
public:
    // Returns whatever has arrived without looking for message boundaries. The driver puts the
    // 32-byte messages together again.
    void tovrinSocketStreamHasDataAvailable(TovrinSocketStream& stream) override { stream.writeData(stream.readData()); }
    void tovrinSocketStream(TovrinSocketStream&, const Error&) override { ++errors; }
    std::atomic<int> errors{0};
};

EchoResult echoThroughStreams() {
    // The server side: one thread, one run loop, every stream on it.
    RunLoopThread server;
    RunLoop* serverLoop = &server.loop();

    auto echo = std::make_shared<Echo>();
    // Shared with the blocks given to the loop and touched only inside them, so the server's
    // thread alone uses the vector and it needs no lock.
    auto streams = std::make_shared<std::vector<std::shared_ptr<TovrinSocketStream>>>();
    LoopbackListener listener(kConnections + 16);
    std::vector<int> clients;
    EchoResult result;
    for (int i = 0; i < kConnections; ++i) {
        const int client = connectToLoopback(listener.port());
        // Each connection is accepted before the next is opened, so at most one waits in the
        // listener's queue at a time.
        const int accepted = client >= 0 ? listener.accept(5) : -1;
        if (accepted < 0) {
            if (client >= 0) close(client);
            result.failure = "could not open the connections";
            break;
        }
        setNoDelay(client);
        clients.push_back(client);
        // Streams are created and scheduled on the server's own thread. A message that arrives
        // before its stream is ready waits in the socket's receive buffer.
        serverLoop->perform([accepted, echo, streams, loop = serverLoop] {
            auto stream = TovrinSocketStream::initWithNative(accepted, "", "", "", echo);
            if (!stream) return;
            stream->scheduleOnRunLoop(loop);
            streams->push_back(stream);
        });
    }
    if (result.failure.empty()) result = driveEchoLoad(clients);
    if (echo->errors > 0 && result.failure.empty()) result.failure = "a stream reported an error";

    // The streams are invalidated on the thread that runs them, and the stop is requested only
    // afterwards, so that the loop is still there to do it.
    serverLoop->perform([streams] {
        for (auto& stream : *streams) stream->invalidate();
        streams->clear();
    });
    serverLoop->perform([loop = serverLoop] { loop->stop(); });
    server.join();
    // Closed only after the server's thread has ended, so the streams never see their peers hang
    // up and no such ending is counted as an error.
    for (int fd : clients) close(fd);
    return result;
}

EchoResult echoThroughSocat() {
    const int port = LocalServers::freeLoopbackPort();
    // The unnamed PIPE address hands back what is written to it, which makes each forked child an
    // echo server for its connection.
    auto socat = ChildProcess::start({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr,backlog=1024",
                                      "PIPE"});
    EchoResult result;
    if (!socat || !waitUntilListening(port, 10)) {
        result.failure = "socat did not listen";
        return result;
    }
    std::vector<int> clients;
    for (int i = 0; i < kConnections; ++i) {
        const int client = connectToLoopback(port);
        if (client < 0) {
            result.failure = "could not open the connections to socat";
            break;
        }
        setNoDelay(client);
        clients.push_back(client);
    }
    // socat forks one process per connection: give the last ones time to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (result.failure.empty()) result = driveEchoLoad(clients);
    for (int fd : clients) close(fd);
    return result;  // destroying socat kills its process group, the forked children with it
}

void BM_ThousandEchoStreamsOnOneRunLoopBesideSocat(benchmark::State& state) {
    // Asks for 4 x 1,000 + 256 = 4,256 descriptors. Our own run alone holds both ends of each
    // connection in this process, some 2,000.
    if (!raiseDescriptorLimit(4 * kConnections + 256)) {
        state.SkipWithError("cannot open enough descriptors for 1,000 connections");
        return;
    }
    const bool haveSocat = isProgramAvailable("socat");
    EchoResult ours;
    EchoResult theirs;
    for (auto _ : state) {
        ours = echoThroughStreams();
        // A failure on our side ends the benchmark, whereas one on socat's side only replaces the
        // comparison with a label further down, so our figures are still reported.
        if (!ours.failure.empty()) {
            state.SkipWithError(ours.failure.c_str());
            return;
        }
        state.SetIterationTime(ours.seconds);
        if (haveSocat) theirs = echoThroughSocat();
    }
    state.counters["stream_msgs_per_s"] = ours.messagesPerSecond();
    state.counters["stream_p99_us"] = ours.p99Microseconds;
    if (!haveSocat) {
        state.SetLabel("socat is not installed: no comparison");
    } else if (!theirs.failure.empty()) {
        state.SetLabel("socat comparison failed: " + theirs.failure);
    } else {
        state.counters["socat_msgs_per_s"] = theirs.messagesPerSecond();
        state.counters["socat_p99_us"] = theirs.p99Microseconds;
        state.counters["stream_vs_socat_msgs_ratio"] =
            theirs.messagesPerSecond() > 0 ? ours.messagesPerSecond() / theirs.messagesPerSecond() : 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(ours.messages));
}
BENCHMARK(BM_ThousandEchoStreamsOnOneRunLoopBesideSocat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
