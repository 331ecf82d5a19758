// Speed of the shared value helpers on the sizes the hub meets: configuration packages and log
// exports (gzip), enciphered blobs, digests of downloads, and the JSON-safe copy of a large home.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/DataHelpers.h"
#include "config/KnownCodeSets.h"
#include "foundation/ObjectHelpers.h"

namespace {

// Measures the helpers on generated input that is the same in every run, so results can be
// compared between builds. One generator makes text-like bytes for the gzip, cipher and digest
// cases, and also the token inside the synthetic home used by the JSON cases. Input is prepared
// before each timed loop; the cipher cases alone also copy theirs inside it. Byte rates count
// plain bytes, while the JSON cases report time only.
constexpr std::int64_t kMiB = 1 << 20;

// Text-like bytes that compress roughly as a property list or a log does (not all repeats).
Bytes textLikeBytes(std::size_t length) {
    static const std::string words[] = {"uuid", "codesetuuid", "address", "192.168.1.", "port", "4998",
                                        "Living Room", "POWER ON", "method", "ip", "<key>", "</string>\n"};
    Bytes bytes;
    // A pass adds at most 12 bytes, an 11-letter word and a digit, so the overshoot past length
    // stays within the 32 spare bytes and the buffer never has to grow.
    bytes.reserve(length + 32);
    std::uint32_t state = 12345;
    while (bytes.size() < length) {
        // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The first pass
        // turns 12345 into 87628868.
        state = state * 1664525u + 1013904223u;
        // Takes the upper bits, because the low bits of such a generator repeat after short
        // periods. For 87628868 the shift gives 1337, and 1337 % 12 is 5, so "4998" comes first,
        // followed by the digit 0.
        const std::string& word = words[(state >> 16) % std::size(words)];
        bytes.insert(bytes.end(), word.begin(), word.end());
        bytes.push_back(static_cast<std::uint8_t>('0' + (state >> 8) % 10));
    }
    // Cuts the overshoot to the exact length, possibly in the middle of a word.
    bytes.resize(length);
    return bytes;
}

// A home of 500 devices in 25 rooms, with the kinds the JSON-safe encoding rewrites.
Value syntheticConfiguration() {
    auto rooms = MutableArray::make();
    for (int room = 0; room < 25; ++room) {
        auto devices = MutableArray::make();
        for (int device = 0; device < 20; ++device) {
            // Numbers devices 0 to 499 across all rooms, which keeps the uuids distinct while
            // other fields repeat. Device 0 of room 13 is 260: type 8, "Model 20" and an address
            // ending in 10, shared with device 10.
            const int n = room * 20 + device;
            devices.addObject(MutableDictionary::make({
                {"uuid", "D" + std::to_string(n) + "-7E57-4B1D-9C0F-1234567890AB"},
                {"name", "Device " + std::to_string(n)},
                {"type", n % 12},
                {"brand", "Brand"},
                {"model", "Model " + std::to_string(n % 40)},
                {"codesetuuid", kCodeSetAppleTVMediaRemote},
                {"method", "ip"},
                {"address", "192.168.1." + std::to_string(n % 250)},
                {"port", 4998},
                {"persistent", true},
                {"auth1", Value::null()},
                {"token", Value(textLikeBytes(48))},
                {"lastSeen", Date::dateWithTimeIntervalSince1970(1700000000.0 + n)},
                {"inputs", MutableDictionary::make({{"HDMI1", "D1"}, {"HDMI2", Value::null()}})},
            }));
        }
        rooms.addObject(MutableDictionary::make({
            {"uuid", "R" + std::to_string(room)},
            {"name", "Room " + std::to_string(room)},
            {"devices", devices},
            {"sources", MutableArray::make({MutableDictionary::make({{"uuid", "A"}, {"actions", MutableArray::make()}})})},
        }));
    }
    return MutableDictionary::make({{"version", 5}, {"sync", 1234}, {"rooms", rooms}});
}

void BM_GzipCompress(benchmark::State& state) {
    const Bytes input = textLikeBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(compressGZip(input));
    // Counts the input, not the smaller compressed output.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GzipCompress)->Arg(kMiB)->Arg(50 * kMiB)->Unit(benchmark::kMillisecond);

void BM_GzipInflate(benchmark::State& state) {
    const auto compressed = compressGZip(textLikeBytes(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(dataWithGZIPData(*compressed));
    // Counts the inflated size, so the rate can be set beside that of compression.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GzipInflate)->Arg(kMiB)->Arg(50 * kMiB)->Unit(benchmark::kMillisecond);

void BM_BlobEncipher(benchmark::State& state) {
    const Bytes plain = textLikeBytes(64 * 1024);
    const Bytes key(32, 0x5A);
    for (auto _ : state) {
        // The cipher works in place, so each pass needs a fresh copy; otherwise it would encipher
        // its own output. The copy is part of the measured time.
        Bytes data = plain;
        benchmark::DoNotOptimize(encryptWithKeyData(data, key));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
}
BENCHMARK(BM_BlobEncipher);

void BM_BlobDecipher(benchmark::State& state) {
    Bytes blob = textLikeBytes(64 * 1024);
    const Bytes key(32, 0x5A);
    // The return value is ignored because blob itself now holds the enciphered bytes that the loop
    // starts from.
    encryptWithKeyData(blob, key);
    for (auto _ : state) {
        Bytes data = blob;
        benchmark::DoNotOptimize(decryptWithKeyData(data, key));
    }
    // Counts the 64 KiB of plain text, the same amount as the encipher case.
    state.SetBytesProcessed(state.iterations() * 64 * 1024);
}
BENCHMARK(BM_BlobDecipher);

void BM_Md5(benchmark::State& state) {
    const Bytes input = textLikeBytes(kMiB);
    for (auto _ : state) benchmark::DoNotOptimize(md5Digest(input));
    state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_Md5);

void BM_Sha256(benchmark::State& state) {
    const Bytes input = textLikeBytes(kMiB);
    for (auto _ : state) benchmark::DoNotOptimize(sha256Digest(input));
    state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_Sha256);

void BM_JsonSafeEncode500Devices(benchmark::State& state) {
    const Value configuration = syntheticConfiguration();
    for (auto _ : state) benchmark::DoNotOptimize(mutableCopyWithDeepCopiedMutableValuesJSONEncoded(configuration));
}
BENCHMARK(BM_JsonSafeEncode500Devices)->Unit(benchmark::kMillisecond);

void BM_JsonSafeDecode500Devices(benchmark::State& state) {
    // Encoded once, before timing, so the loop measures decoding alone.
    const Value encoded = copyWithDeepCopiedValuesJSONEncoded(syntheticConfiguration());
    for (auto _ : state) benchmark::DoNotOptimize(mutableCopyWithDeepCopiedMutableValuesJSONDecoded(encoded));
}
BENCHMARK(BM_JsonSafeDecode500Devices)->Unit(benchmark::kMillisecond);

void BM_JsonData500Devices(benchmark::State& state) {
    const Value configuration = syntheticConfiguration();
    // Serializes the tree as it was built, without the JSON-safe encoding first, so its dates,
    // nulls and byte values reach the serializer directly.
    for (auto _ : state) benchmark::DoNotOptimize(jsonDataWithObject(configuration));
}
BENCHMARK(BM_JsonData500Devices)->Unit(benchmark::kMillisecond);

}  // namespace
