// The Apple TV plug-in: a button press translated into its two sealed frames and written to a
// socket, against a plain (unsealed) write of the same two envelopes in the same run; and a whole
// pair-verify on the hub's side (both requests and both reply checks, with the session keys),
// against the bare X25519, Ed25519, HKDF-SHA-512 and ChaCha20-Poly1305 operations it is made of.
// The Apple TV's side of pair-verify runs with the timing paused.
#include <memory>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "appletv/ATV4Crypto.h"
#include "appletv/ATV4Plugin.h"
#include "appletv/MediaRemoteEnvelope.h"
#include "appletv/TLV8.h"
#include "config/TovrinConfiguration.h"
#include "support/ConfigurationFixtures.h"
#include "support/TemporaryHome.h"

namespace {

constexpr const char* kATV4BenchPersistent = "BE7C0A7V-0000-4000-8000-0000000BE7C0";
constexpr const char* kATV4BenchServerID = "BE:7C:00:00:00:01";

const Bytes kATV4BenchServerLTSK(32, 0x5A);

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

// A plug-in with a saved pairing whose Apple TV key is kATV4BenchServerLTSK's.
std::shared_ptr<ATV4Plugin> atv4BenchPairedPlugin() {
    useTemporaryHome();
    const Bytes serverLTPK = *ATV4Crypto::ed25519PublicKey(kATV4BenchServerLTSK);
    installHubConfiguration(MutableArray::make(),
                            {{"state", MutableDictionary::make({{"atv4", MutableDictionary::make({{kATV4BenchPersistent,
                                                                                                  MutableDictionary::make({{"muid", "MESH-BENCH"},
                                                                                                                           {"cpid", "client-bench"},
                                                                                                                           {"spid", kATV4BenchServerID},
                                                                                                                           {"sltk", Value(serverLTPK)}})}})}})}});
    ATV4Plugin::storeClientLTSK(kATV4BenchPersistent, Bytes(32, 0x11));
    return ATV4Plugin::initWithDevice(Value(Dictionary::make({{"uuid", "ATV-BENCH"}, {"codesetuuid", TovrinCodeSetAppleTV}, {"method", "plugin"},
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
    const Bytes clientLTSK(32, 0x11);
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

}  // namespace
