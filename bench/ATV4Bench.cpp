// The Apple TV plug-in.
// - A button press translated into its two sealed frames and written to a socket, against a plain
//   (unsealed) write of the same two envelopes; and a whole pair-verify on the hub's side (both
//   requests and both reply checks, with the session keys), against the bare X25519, Ed25519,
//   HKDF-SHA-512 and ChaCha20-Poly1305 operations it is made of (the Apple TV's side of
//   pair-verify runs with the timing paused).
// - Sealed frames per second through the hub's framing (seal and prefix out, reassembly and open
//   in), against bare EVP ChaCha20-Poly1305 of the same sizes.
// - Against the fake Apple TV (tests/node/fake-apple-tv.js, paired from the start): a new
//   connection's probe, pair-verify and registration up to the first press arriving, against a TCP
//   connect and one plain device-info round trip to the same node process; and a press from the
//   HTTP API against a press to a line device in the same node process, through the same hub.
//   The fake reports each arrival with one byte on a loopback socket of the benchmark's, so both
//   sides of each ratio are timed the same way.
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include "HubPresses.h"
#include "PressTiming.h"
#include "appletv/ATV4Crypto.h"
#include "appletv/ATV4Framing.h"
#include "appletv/ATV4Plugin.h"
#include "appletv/MediaRemoteEnvelope.h"
#include "appletv/TLV8.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "foundation/StringDisplay.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/TLSFixtures.h"
#include "support/TemporaryHome.h"

namespace {

constexpr const char* kATV4BenchPersistent = "BE7C0A7V-0000-4000-8000-0000000BE7C0";
constexpr const char* kATV4BenchServerID = "BE:7C:00:00:00:01";

const Bytes kATV4BenchServerLTSK(32, 0x5A);
const Bytes kATV4BenchClientLTSK(32, 0x11);
constexpr const char* kATV4BenchClientID = "client-bench";

// The fake Apple TV's persistent identifier and its own pairing id.
constexpr const char* kATV4BenchFakePersistent = "FA4E0A7V-0000-4000-8000-0000000BE7C0";
constexpr const char* kATV4BenchFakeServerID = "FA:KE:AT:V4:00:01";

std::span<const std::uint8_t> atv4BenchLabel(const char* label) { return {reinterpret_cast<const std::uint8_t*>(label), 8}; }

Bytes atv4BenchJoin(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

Bytes atv4BenchTLV(std::initializer_list<std::pair<std::uint8_t, Bytes>> items) {
    TLV8Context context;
    for (const auto& [type, value] : items) tlv8_insert_bytes(context, type, value);
    return *tlv8_serialize(context);
}

Bytes atv4BenchPairingFrame(const Bytes& tlv8) {
    atv4::MediaRemoteMessage message;
    message.set_type(atv4::MediaRemoteMessage::CryptoPairing);
    message.set_error_code(0);
    message.mutable_crypto_pairing_message()->set_pairing_data(std::string(tlv8.begin(), tlv8.end()));
    const Bytes payload = *MediaRemoteEnvelope::encode(message);
    return atv4BenchJoin({ATV4VarintWrite(payload.size()), payload});
}

TLV8Context atv4BenchRequestTLV(const Value& frame) {
    const Bytes& bytes = *frame.asData();
    const ATV4Varint prefix = ATV4VarintRead(bytes);
    std::unique_ptr<atv4::MediaRemoteMessage> message = MediaRemoteEnvelope::decode(bytes.data() + prefix.bytesUsed, bytes.size() - prefix.bytesUsed);
    const std::string& data = message->crypto_pairing_message().pairing_data();
    return *tlv8_context_create(Bytes(data.begin(), data.end()));
}

// The "state" part of a saved pairing with the Apple TV of that persistent identifier and pairing
// id, whose long-term key is kATV4BenchServerLTSK's; the hub's secret key goes to the secret store.
MutableDictionary atv4BenchSavedPairing(const char* persistent, const char* serverID) {
    const Bytes serverLTPK = *ATV4Crypto::ed25519PublicKey(kATV4BenchServerLTSK);
    ATV4Plugin::storeClientLTSK(persistent, kATV4BenchClientLTSK);
    return MutableDictionary::make(
        {{"atv4", MutableDictionary::make({{persistent, MutableDictionary::make({{"muid", "MESH-BENCH"},
                                                                                  {"cpid", kATV4BenchClientID},
                                                                                  {"spid", serverID},
                                                                                  {"sltk", Value(serverLTPK)}})}})}});
}

// A plug-in with a saved pairing whose Apple TV key is kATV4BenchServerLTSK's.
std::shared_ptr<ATV4Plugin> atv4BenchPairedPlugin() {
    useTemporaryHome();
    installHubConfiguration(MutableArray::make(), {{"state", atv4BenchSavedPairing(kATV4BenchPersistent, kATV4BenchServerID)}});
    return ATV4Plugin::initWithDevice(Value(Dictionary::make({{"uuid", "ATV-BENCH"}, {"codesetuuid", kCodeSetAppleTVMediaRemote}, {"method", "plugin"},
                                                              {"address", "127.0.0.1"}, {"port", 49152}, {"persistent", kATV4BenchPersistent}})));
}

struct ATV4BenchSocket {
    int fds[2] = {-1, -1};
    ATV4BenchSocket() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
    ~ATV4BenchSocket() { close(fds[0]), close(fds[1]); }
    void writeAndDrain(const Bytes& bytes) {
        (void)!write(fds[0], bytes.data(), bytes.size());
        std::uint8_t sink[4096];
        for (std::size_t left = bytes.size(); left > 0;) {
            const ssize_t got = read(fds[1], sink, std::min(left, sizeof sink));
            if (got <= 0) break;
            left -= std::size_t(got);
        }
    }
};

void BM_ATV4ButtonPressSealedOnTheWire(benchmark::State& state) {
    std::shared_ptr<ATV4Plugin> plugin = atv4BenchPairedPlugin();
    plugin->setStepsForTesting(3, 7, 5, 2, 0);
    plugin->startEncryptedSession(Bytes(32, 1), Bytes(32, 2));
    plugin->setHidDeviceIdentifier(1);
    const MutableDictionary command = MutableDictionary::make({{"name", "CURSOR UP"}, {"delay", 0.0}});
    ATV4BenchSocket wire;
    for (auto _ : state) {
        Array hosts = Array::make();
        Error error;
        plugin->pluginHandleControllerToHostCommand(command, &hosts, &error);
        for (const Value& host : hosts) wire.writeAndDrain(*host.objectForKey("command").asData());
    }
}
BENCHMARK(BM_ATV4ButtonPressSealedOnTheWire)->Unit(benchmark::kMicrosecond);

// The reference: the same two HID envelopes, encoded, prefixed and written unsealed.
void BM_ATV4ButtonPressPlainEnvelopes(benchmark::State& state) {
    ATV4BenchSocket wire;
    for (auto _ : state) {
        for (const Bytes& record : ATV4Plugin::commandSendHIDEventDatasForButton(0x42)) {
            atv4::MediaRemoteMessage message;
            message.set_type(atv4::MediaRemoteMessage::SendHIDEvent);
            message.set_error_code(0);
            message.mutable_send_hid_event_message()->set_hid_event_data(std::string(record.begin(), record.end()));
            const Bytes payload = *MediaRemoteEnvelope::encode(message);
            wire.writeAndDrain(atv4BenchJoin({ATV4VarintWrite(payload.size()), payload}));
        }
    }
}
BENCHMARK(BM_ATV4ButtonPressPlainEnvelopes)->Unit(benchmark::kMicrosecond);

void BM_ATV4PairVerify(benchmark::State& state) {
    std::shared_ptr<ATV4Plugin> plugin = atv4BenchPairedPlugin();
    const Bytes serverLTPK = *ATV4Crypto::ed25519PublicKey(kATV4BenchServerLTSK);
    const std::string serverID = kATV4BenchServerID;
    for (auto _ : state) {
        plugin->resetPluginStateForTimeout();
        plugin->setStepsForTesting(3, 7, 0, 0, 0);
        Value out;
        Error error;
        plugin->pluginHandleLoginExchange(Value(), &out, &error);

        state.PauseTiming();
        const TLV8Context m1 = atv4BenchRequestTLV(out);
        const Bytes clientSVPK = *tlv8_copy_bytes(m1, 3);
        const Bytes serverSVSK = *ATV4Crypto::x25519_generate_secret();
        const Bytes serverSVPK = *ATV4Crypto::x25519_public_key(serverSVSK);
        const Bytes shared = *ATV4Crypto::x25519_shared_secret(serverSVSK, clientSVPK);
        const Bytes signature = *ATV4Crypto::ed25519SignMessage(atv4BenchJoin({serverSVPK, Bytes(serverID.begin(), serverID.end()), clientSVPK}),
                                                                kATV4BenchServerLTSK, serverLTPK);
        const Bytes key = *ATV4Crypto::hkdfsha512WithInputKey(shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info", 32);
        const Bytes sealed = *ATV4Crypto::chacha20poly1305EncryptAndSealMessage(atv4BenchTLV({{1, Bytes(serverID.begin(), serverID.end())}, {10, signature}}),
                                                                                key, std::nullopt, atv4BenchLabel("PV-Msg02"));
        const Bytes m2 = atv4BenchPairingFrame(atv4BenchTLV({{6, Bytes{2}}, {3, serverSVPK}, {5, sealed}}));
        const Bytes m4 = atv4BenchPairingFrame(atv4BenchTLV({{6, Bytes{4}}}));
        out = Value();
        state.ResumeTiming();

        plugin->pluginHandleLoginExchange(Value(m2), &out, &error);
        plugin->pluginHandleLoginExchange(Value(m4), &out, &error);
        if (!plugin->pluginIsLoginComplete()) state.SkipWithError("pair-verify did not complete");
    }
}
BENCHMARK(BM_ATV4PairVerify)->Unit(benchmark::kMicrosecond);

// The reference: the hub's share of pair-verify as bare primitives: an X25519 key pair and shared
// secret, three HKDF derivations, one Ed25519 signature and one check, one open and one seal.
void BM_ATV4PairVerifyBarePrimitives(benchmark::State& state) {
    const Bytes& clientLTSK = kATV4BenchClientLTSK;
    const Bytes clientLTPK = *ATV4Crypto::ed25519PublicKey(clientLTSK);
    const Bytes serverLTPK = *ATV4Crypto::ed25519PublicKey(kATV4BenchServerLTSK);
    const Bytes peerPublic = *ATV4Crypto::x25519_public_key(*ATV4Crypto::x25519_generate_secret());
    const Bytes message(96, 0x42);
    const Bytes serverSignature = *ATV4Crypto::ed25519SignMessage(message, kATV4BenchServerLTSK, serverLTPK);
    for (auto _ : state) {
        const Bytes secret = *ATV4Crypto::x25519_generate_secret();
        benchmark::DoNotOptimize(ATV4Crypto::x25519_public_key(secret));
        const Bytes shared = *ATV4Crypto::x25519_shared_secret(secret, peerPublic);
        const Bytes key = *ATV4Crypto::hkdfsha512WithInputKey(shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info", 32);
        const Bytes sealed = *ATV4Crypto::chacha20poly1305EncryptAndSealMessage(message, key, std::nullopt, atv4BenchLabel("PV-Msg02"));
        benchmark::DoNotOptimize(ATV4Crypto::chacha20poly1305VerifyAndDecryptTaggedMessage(sealed, key, std::nullopt, atv4BenchLabel("PV-Msg02")));
        benchmark::DoNotOptimize(ATV4Crypto::ed25519VerifyMessage(message, serverSignature, serverLTPK));
        benchmark::DoNotOptimize(ATV4Crypto::ed25519SignMessage(message, clientLTSK, clientLTPK));
        benchmark::DoNotOptimize(ATV4Crypto::hkdfsha512WithInputKey(shared, "MediaRemote-Salt", "MediaRemote-Read-Encryption-Key", 32));
        benchmark::DoNotOptimize(ATV4Crypto::hkdfsha512WithInputKey(shared, "MediaRemote-Salt", "MediaRemote-Write-Encryption-Key", 32));
    }
}
BENCHMARK(BM_ATV4PairVerifyBarePrimitives)->Unit(benchmark::kMicrosecond);

// --- Sealed frames per second ---------------------------------------------------------------------

// One frame each way per iteration, both through the hub's framing: a payload of the size sealed
// and prefixed as the plug-in sends it, then reassembled and opened as the plug-in reads one.
void BM_ATV4FramingSealedFrames(benchmark::State& state) {
    const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x42);
    std::shared_ptr<ATV4Plugin> plugin = atv4BenchPairedPlugin();
    plugin->setStepsForTesting(3, 7, 5, 2, 0);
    plugin->startEncryptedSession(Bytes(32, 1), Bytes(32, 2));
    ATV4FrameReader reader;
    ATV4SessionCipher receiver(Bytes(32, 2), Bytes(32, 1));
    for (auto _ : state) {
        const std::optional<Bytes> frame = plugin->encryptAndEncodeSerializedMessageBytes(payload, nullptr);
        const ATV4FrameReader::Taken taken = reader.takeFrame(*frame);
        const std::optional<Bytes> opened = receiver.open(taken.payload);
        if (!opened || opened->size() != payload.size()) {
            state.SkipWithError("a frame did not open");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
// 64 bytes: a button's HID envelope; 1 KiB: a now-playing update; 16 KiB: artwork.
BENCHMARK(BM_ATV4FramingSealedFrames)->Arg(64)->Arg(1024)->Arg(16384);

// The reference: one EVP ChaCha20-Poly1305 seal and open of the same size, one context for the
// run, the nonce's counter moving on, no framing.
void BM_ATV4BareChaCha20Poly1305(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const Bytes key(32, 1), plain(size, 0x42);
    Bytes sealed(size), opened(size);
    std::uint8_t nonce[12] = {}, tag[16];
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::uint64_t counter = 0;
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        ++counter;
        int length = 0;
        const bool done = EVP_EncryptInit_ex(context, EVP_chacha20_poly1305(), nullptr, key.data(), nonce) == 1 &&
                          EVP_EncryptUpdate(context, sealed.data(), &length, plain.data(), static_cast<int>(size)) == 1 &&
                          EVP_EncryptFinal_ex(context, sealed.data() + length, &length) == 1 &&
                          EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, sizeof tag, tag) == 1 &&
                          EVP_DecryptInit_ex(context, EVP_chacha20_poly1305(), nullptr, key.data(), nonce) == 1 &&
                          EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, sizeof tag, tag) == 1 &&
                          EVP_DecryptUpdate(context, opened.data(), &length, sealed.data(), static_cast<int>(size)) == 1 &&
                          EVP_DecryptFinal_ex(context, opened.data() + length, &length) == 1;
        if (!done) {
            state.SkipWithError("EVP refused");
            break;
        }
        benchmark::DoNotOptimize(opened.data());
    }
    EVP_CIPHER_CTX_free(context);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ATV4BareChaCha20Poly1305)->Arg(64)->Arg(1024)->Arg(16384);

// --- Against the fake Apple TV ------------------------------------------------------------------

double atv4BenchMicroseconds(press::Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

// A loopback socket of ours with a reader thread that stamps arrivals and wakes the main loop.
class ATV4BenchReadSocket {
public:
    ATV4BenchReadSocket(int fd, bool countsResponses) : fd_(fd) {
        if (fd_ < 0) return;
        press::noDelay(fd_);
        reader_.emplace(fd_, countsResponses, [] { RunLoop::main().perform([] {}); });
    }
    ~ATV4BenchReadSocket() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        reader_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    ATV4BenchReadSocket(const ATV4BenchReadSocket&) = delete;
    ATV4BenchReadSocket& operator=(const ATV4BenchReadSocket&) = delete;

    int fd() const { return fd_; }
    const press::Reader& reader() const { return *reader_; }

private:
    int fd_;
    std::optional<press::Reader> reader_;
};

// tests/node/fake-apple-tv.js, paired with the hub from the start (its long-term key from
// kATV4BenchServerLTSK, the hub's pairing id and public key given), with its line port open and
// its arrivals reported on a socket of ours.
class ATV4BenchFakeAppleTV {
public:
    ATV4BenchFakeAppleTV() {
        if (!LocalServers::havePrograms({"node"}, &whyNot_)) return;
        const std::string testsDirectory = LocalServers::testsDirectory();
        if (!std::filesystem::exists(testsDirectory + "/node/node_modules/fast-srp-hap")) {
            whyNot_ = "npm fast-srp-hap is not installed (tests/node/install)";
            return;
        }
        const Bytes clientLTPK = *ATV4Crypto::ed25519PublicKey(kATV4BenchClientLTSK);
        node_ = ChildProcess::start({"node", testsDirectory + "/node/fake-apple-tv.js", testsDirectory + "/../Source/appletv/messages",
                                     kATV4BenchFakePersistent, "0000", "seed=" + hexStringWithData(kATV4BenchServerLTSK),
                                     std::string("paired=") + kATV4BenchClientID + "," + hexStringWithData(clientLTPK),
                                     "report=" + std::to_string(reportListener_.port()), "line", "nativecrypto"},
                                    &whyNot_);
        if (!node_) return;
        const int reportFd = reportListener_.accept(10);
        if (reportFd >= 0) reports_.emplace(reportFd, false);
        if (reportFd < 0 || !node_->waitForOutput("LINE LISTENING ", 10)) {
            whyNot_ = "the fake Apple TV did not start: " + node_->output();
            return;
        }
        std::istringstream lines(node_->output());
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("LISTENING ")) port_ = std::stoi(line.substr(10));
            if (line.starts_with("LINE LISTENING ")) linePort_ = std::stoi(line.substr(15));
        }
        if (port_ == 0 || linePort_ == 0) {
            whyNot_ = "the fake Apple TV named no ports: " + node_->output();
            return;
        }
    }

    bool ok() const { return whyNot_.empty(); }
    const char* whyNot() const { return whyNot_.c_str(); }
    std::uint64_t reports() const { return reports_->reader().arrivals(); }
    press::Clock::time_point lastReport() const { return reports_->reader().lastArrival(); }
    // A press is its key-down and, 0.1 s later, its key-up; the next press waits for the key-up,
    // as it would behind it in the controller's queue.
    bool waitForRelease(std::uint64_t reportsBeforePress) const {
        return RunLoop::main().runUntil([&] { return reports() >= reportsBeforePress + 2; }, 10);
    }

    Dictionary appleTVRecord() const {
        return Dictionary::make({{"uuid", "ATV-BENCH"}, {"name", "Bench Apple TV"}, {"codesetuuid", kCodeSetAppleTVMediaRemote}, {"method", "plugin"},
                                 {"address", "127.0.0.1"}, {"port", port_}, {"persistent", kATV4BenchFakePersistent}});
    }
    Dictionary lineRecord() const {
        return Dictionary::make({{"uuid", "D-ATV4-LINE"}, {"name", "Bench line"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23},
                                 {"method", "lineio"}, {"address", "127.0.0.1"}, {"port", linePort_}, {"codesetuuid", "ATV4-BENCH-LINE"}});
    }
    static Value appleTVCodeSet() {
        return Value(Dictionary::make({{"uuid", kCodeSetAppleTVMediaRemote}, {"brand", "Apple"}, {"cat", "Apple TV"}, {"type", 23}, {"method", "plugin"},
                                       {"codes", Dictionary::make({{"CURSOR UP", "up"}})}}));
    }
    static Value lineCodeSet() {
        return Value(Dictionary::make({{"uuid", "ATV4-BENCH-LINE"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23}, {"method", "ip"},
                                       {"codes", Dictionary::make({{"POWER", "P"}})}}));
    }

    // A TCP connect and one plain device-info exchange with the fake, in µs; negative when it fails.
    double probeRoundTrip(const Bytes& request) const {
        const press::Clock::time_point start = press::Clock::now();
        const int fd = connectToLoopback(port_);
        if (fd < 0) return -1;
        press::noDelay(fd);
        ATV4FrameReader reader;
        bool answered = press::sendAll(fd, std::string_view(reinterpret_cast<const char*>(request.data()), request.size()));
        for (std::uint8_t buffer[4096]; answered;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) answered = false;
            else if (reader.takeFrame(std::span(buffer, static_cast<std::size_t>(got))).outcome == ATV4FrameReader::Outcome::Frame) break;
        }
        const press::Clock::time_point end = press::Clock::now();
        ::close(fd);
        return answered ? atv4BenchMicroseconds(end - start) : -1;
    }

private:
    LoopbackListener reportListener_;
    std::unique_ptr<ChildProcess> node_;
    std::optional<ATV4BenchReadSocket> reports_;
    int port_ = 0;
    int linePort_ = 0;
    std::string whyNot_;
};

// A new connection to a paired Apple TV: the controller connects, probes, runs pair-verify, sends the
// registration messages and then the press; timed until the press's key-down reaches the fake. The
// reference is the least any new connection to that node process costs: a TCP connect and one
// plain device-info round trip (the probe the hub starts with), so the ratio is what pair-verify,
// registration and the sealed press add on both sides. The fake's side of pair-verify runs on
// node's own crypto: with tweetnacl's plain JavaScript it would be most of the time.
void BM_ATV4PairVerifyToFirstPress(benchmark::State& state) {
    ATV4BenchFakeAppleTV device;
    if (!device.ok()) {
        state.SkipWithError(device.whyNot());
        return;
    }
    useTemporaryHome();
    ATV4Plugin::installIntoLowerLayers();
    TovrinApplication& application = TovrinApplication::shared();
    application.syncUserCodes(Value(Array::make({ATV4BenchFakeAppleTV::appleTVCodeSet()})));
    const Dictionary record = device.appleTVRecord();
    installHubConfiguration(MutableArray::make({Value(MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({Value(record)})}}))}),
                            {{"state", atv4BenchSavedPairing(kATV4BenchFakePersistent, kATV4BenchFakeServerID)}});
    const Bytes probe = *ATV4Plugin::initWithDevice(Value(record))->deviceInfoRequest();

    std::vector<double> ours, reference;
    for (auto _ : state) {
        const std::uint64_t seen = device.reports();
        const press::Clock::time_point start = press::Clock::now();
        std::shared_ptr<CommandController> controller = application.controllerForDevice(Value(record));
        controller->sendCommand("CURSOR UP", record, std::nullopt);
        if (!RunLoop::main().runUntil([&] { return device.reports() > seen; }, 10)) {
            state.SkipWithError("no press reached the fake Apple TV");
            break;
        }
        ours.push_back(atv4BenchMicroseconds(device.lastReport() - start));
        device.waitForRelease(seen);
        application.closeAllControllers();
        reference.push_back(device.probeRoundTrip(probe));
        if (reference.back() < 0) {
            state.SkipWithError("the fake Apple TV did not answer a probe");
            break;
        }
    }
    application.closeAllControllers();
    TovrinApplication::installATV4PluginMaker(nullptr);
    ATV4Plugin::storeClientLTSK(kATV4BenchFakePersistent, {});
    press::report(state, ours, reference);
}
BENCHMARK(BM_ATV4PairVerifyToFirstPress)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// POST /api/v1/sendcommands on one keep-alive connection to the hub in this process; a press is
// timed from the request's send to its arrival at the fake (the answer is waited for too).
class ATV4BenchAPIClient {
public:
    explicit ATV4BenchAPIClient(int port) : socket_(connectToLoopback(port), true) {}

    // To the first arrival (an Apple TV's key-down), in µs; negative when the press or its answer did
    // not come, or the answer was a refusal. An Apple TV press then waits for its key-up.
    double press(const std::string& request, const ATV4BenchFakeAppleTV& device, bool appleTV) {
        if (socket_.fd() < 0) return -1;
        const press::Reader& responses = socket_.reader();
        const std::uint64_t seen = device.reports();
        const press::Clock::time_point start = press::Clock::now();
        if (!press::sendAll(socket_.fd(), request)) return -1;
        ++sent_;
        // The first arrival is stamped as it wakes the loop, before any answer or key-up behind it.
        std::optional<press::Clock::time_point> arrived;
        const bool done = RunLoop::main().runUntil(
            [&] {
                if (!arrived && device.reports() > seen) arrived = device.lastReport();
                return arrived && responses.responses() == sent_;
            },
            10);
        if (!done || responses.failures() > 0 || (appleTV && !device.waitForRelease(seen))) return -1;
        return atv4BenchMicroseconds(*arrived - start);
    }

private:
    ATV4BenchReadSocket socket_;
    std::uint64_t sent_ = 0;
};

void BM_ATV4PressFromTheAPI(benchmark::State& state) {
    ATV4BenchFakeAppleTV device;
    if (!device.ok()) {
        state.SkipWithError(device.whyNot());
        return;
    }
    ATV4Plugin::installIntoLowerLayers();
    press::HubPresses hub(false, {ATV4BenchFakeAppleTV::appleTVCodeSet(), ATV4BenchFakeAppleTV::lineCodeSet()},
                          {Value(device.appleTVRecord().mutableCopy()), Value(device.lineRecord().mutableCopy())});
    if (!hub.ok()) {
        state.SkipWithError(hub.whyNot());
        return;
    }
    setDocumentValue(Value(atv4BenchSavedPairing(kATV4BenchFakePersistent, kATV4BenchFakeServerID)), "state");
    ATV4BenchAPIClient client(hub.webPort());
    const std::string appleTVPress = press::post(R"({"commands": [{"type": "command", "params": {"command": "CURSOR UP", "device": "ATV-BENCH"}}]})");
    const std::string linePress = press::post(R"({"commands": [{"type": "command", "params": {"command": "POWER", "device": "D-ATV4-LINE"}}]})");
    // The first of each opens its connection (the Apple TV's with its pair-verify).
    if (client.press(appleTVPress, device, true) < 0 || client.press(linePress, device, false) < 0) {
        state.SkipWithError("the first presses did not arrive");
        return;
    }
    std::vector<double> ours, reference;
    for (auto _ : state) {
        ours.push_back(client.press(appleTVPress, device, true));
        reference.push_back(client.press(linePress, device, false));
        if (ours.back() < 0 || reference.back() < 0) {
            state.SkipWithError("a press did not arrive");
            break;
        }
    }
    TovrinApplication::installATV4PluginMaker(nullptr);
    ATV4Plugin::storeClientLTSK(kATV4BenchFakePersistent, {});
    press::report(state, ours, reference);
}
BENCHMARK(BM_ATV4PressFromTheAPI)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
