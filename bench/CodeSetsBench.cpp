// Code-set store: a command lookup with its deciphering, loading an index of 20,000 keys, the four
// index lookups, and the whole-table blob write that every stored file change costs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "codesets/BackingStore.h"
#include "codesets/CodeCrypto.h"
#include "codesets/CodeSetKeys.h"
#include "codesets/TovrinCodeSets.h"
#include "foundation/DataHelpers.h"
#include "platform/AtomicFile.h"
#include "platform/PropertyListSerialization.h"
#include "support/TemporaryHome.h"

namespace fs = std::filesystem;

namespace {

struct BenchKeys : BackingStoreDelegate {
    std::optional<std::string> aDataForBackingStore(BackingStore&) override { return std::string("bench-blob-key"); }
    std::optional<std::string> bDataForBackingStore(BackingStore&) override { return std::string("bench-entry-key"); }
};

// Each store keeps being used after freshStore returns, so the delegate it was given must outlive
// that call.
BenchKeys keys;

std::unique_ptr<BackingStore> freshStore(const std::string& name) {
    const fs::path directory = fs::path(useTemporaryHome()) / name;
    // Removes what an earlier call under the same name left behind, so that each call of a
    // benchmark function starts from the same empty state.
    fs::remove_all(directory);
    auto store = BackingStore::initWithCacheDirectory(directory.string(), BackingStore::typeBlob);
    store->setDelegate(&keys);
    return store;
}

// A keyed code-set file of `count` enciphered gateway codes.
Bytes codeSetFile(int count) {
    // Fetched once and used for every code in the file.
    const std::string key = CodeSetKeys::codeSetKey();
    MutableDictionary codes = MutableDictionary::make();
    // The %d goes into the text as it stands, since nothing here formats it; the number appended
    // at the end is what makes each code different.
    for (int i = 0; i < count; ++i)
        codes.setObject(Value(*CodeCrypto::encryptedCode(Value("sendir,1:1,1,38000,%d,1,96,24,48,24,24,24,24,24,24,24,24,24," +
                                                              std::to_string(i)),
                                                        key)),
                        "COMMAND " + std::to_string(i));
    const Value root(Dictionary::make({{"codeSetFormat", 1}, {"codeSet", Value(codes)}}));
    return *PropertyListSerialization::dataWithPropertyList(root, PropertyListFormat::Binary);
}

// Two neighbouring keys share one UUID, so 20,000 keys name 10,000 code sets. Key 7 is Brand 7,
// Model 7, type 7, method ip and UUID-3; even keys carry no method. The parameter hides the global
// delegate of the same name.
Bytes indexFile(int keys) {
    std::vector<CodeSetIndexEntry> entries;
    entries.reserve(keys);
    for (int i = 0; i < keys; ++i) {
        CodeSetIndexKey key{"Brand " + std::to_string(i % 400), "Model " + std::to_string(i), Value(i % 40), std::nullopt};
        if (i % 2) key.method = "ip";
        entries.push_back({key, "UUID-" + std::to_string(i / 2)});
    }
    return *compressGZip(*CodeSetIndex::indexWithEntries(std::move(entries))->archivedData());
}

void BM_CodeWithName(benchmark::State& state) {
    auto store = freshStore("bench-codes");
    // The file name is the code set's UUID plus .plist, and the file must be stored before
    // loadCodesFile is called.
    store->writeData(codeSetFile(200), "CS.plist");
    auto codeSet = TovrinCodeSet::initWithBackingStore(store.get(), "CS", "Acme", "X1", Value(23), "gc", 1);
    codeSet->loadCodesFile();
    int i = 0;
    // Cycles through the 200 names that codeSetFile wrote, so no lookup asks for a name missing
    // from the file. Building the name string is part of the measured time.
    for (auto _ : state) benchmark::DoNotOptimize(codeSet->codeWithName("COMMAND " + std::to_string(i++ % 200)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CodeWithName);

void BM_LoadIndex20000Keys(benchmark::State& state) {
    auto store = freshStore("bench-index");
    const Bytes index = indexFile(20000);
    store->writeData(index, TovrinCodeSets::indexFileName);
    auto database = TovrinCodeSets::initWithBackingStore(store.get());
    for (auto _ : state) {
        // Drops the index loaded by the previous iteration, so that each pass measures a load from
        // the store and not a repeat on a filled cache. The unload itself is timed too.
        database->unloadCaches();
        benchmark::DoNotOptimize(database->loadIndexFile());
    }
    // The gzipped size, as stored, not the size of the archive inside.
    state.counters["indexFileBytes"] = double(index.size());
}
BENCHMARK(BM_LoadIndex20000Keys)->Unit(benchmark::kMillisecond);

void BM_FourIndexLookups(benchmark::State& state) {
    auto store = freshStore("bench-lookups");
    store->writeData(indexFile(20000), TovrinCodeSets::indexFileName);
    auto database = TovrinCodeSets::initWithBackingStore(store.get());
    // Switched on before the load, so that it is already in force when the index is read.
    database->enableReverseIndex();
    database->loadIndexFile();
    int i = 0;
    for (auto _ : state) {
        const int n = (i++ * 7919) % 20000;
        // Rebuilds the fields indexFile gave to key n: 7919 leads to Brand 319, Model 7919, type
        // 39, method ip and UUID-3959.
        const std::string brand = "Brand " + std::to_string(n % 400);
        const std::string model = "Model " + std::to_string(n);
        const Value method(n % 2 ? "ip" : "gc");
        benchmark::DoNotOptimize(database->lookupCodeSetWithDevice(Dictionary::make({{"codesetuuid", "UUID-1"}, {"brand", "B"}})));
        benchmark::DoNotOptimize(database->lookupCodeSetWithUUID("UUID-" + std::to_string(n / 2)));
        benchmark::DoNotOptimize(database->lookupCodeSetWithBrand(Value(brand), Value(model), Value(n % 40), method));
        benchmark::DoNotOptimize(database->uuidForCodeSetWithBrand(Value(brand), Value(model), Value(n % 40), method));
    }
    // One iteration makes four lookups, so the item rate is per lookup.
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_FourIndexLookups);

void BM_BlobWriteAfter500Updates(benchmark::State& state) {
    auto store = freshStore("bench-blob");
    const Bytes file = codeSetFile(60);
    // Fills the table before timing starts. The timed writes reuse these 500 names, so the number
    // of stored files no longer grows.
    for (int i = 0; i < 500; ++i) store->writeData(file, "CS-" + std::to_string(i) + ".plist");
    // The directory must match the name given to freshStore; file_size throws if no file is found
    // at this path.
    const fs::path blob = fs::path(useTemporaryHome()) / "bench-blob" / "blob.dat";
    int i = 0;
    for (auto _ : state) store->writeData(file, "CS-" + std::to_string(i++ % 500) + ".plist");
    // Read once after the loop: a single update writes the whole table, so the size of the blob
    // file stands for the bytes written per update.
    const double written = double(fs::file_size(blob));
    state.counters["bytesWrittenPerUpdate"] = written;
    state.counters["fileBytes"] = double(file.size());
    // How many bytes reach the disk for each byte of the file that changed.
    state.counters["amplification"] = written / double(file.size());
}
BENCHMARK(BM_BlobWriteAfter500Updates)->Unit(benchmark::kMillisecond);

// References: the cipher alone with a fixed key, the property-list parse alone of the same
// index archive, and one atomic write of as many bytes as the blob file.
void BM_ReferenceDecipherOnly(benchmark::State& state) {
    // Enciphered once, outside the loop, under the same literal key the loop deciphers with, so
    // neither enciphering nor fetching a key is measured.
    const Value stored(*CodeCrypto::encryptedCode(Value("sendir,1:1,1,38000,%d,1,96,24,48,24,24,24,24,24,24,24,24,24,7"), "fixed"));
    for (auto _ : state) benchmark::DoNotOptimize(CodeCrypto::decryptedCode(stored, "fixed"));
}
BENCHMARK(BM_ReferenceDecipherOnly);

void BM_ReferenceIndexPlistParseOnly(benchmark::State& state) {
    // Unzipped before the loop, which leaves only the parse in the measured time.
    const Bytes archive = *dataWithGZIPData(indexFile(20000));
    for (auto _ : state) benchmark::DoNotOptimize(PropertyListSerialization::propertyListWithData(archive));
}
BENCHMARK(BM_ReferenceIndexPlistParseOnly)->Unit(benchmark::kMillisecond);

void BM_ReferenceAtomicWriteOfTheBlobSize(benchmark::State& state) {
    const fs::path path = fs::path(useTemporaryHome()) / "bench-reference.dat";
    // Only the length matters here; the content is one repeated byte.
    const Bytes bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) AtomicFile::write(path.string(), bytes, 0600);
}
// The size is a constant, not taken from the blob benchmark. If the file count or codeSetFile
// changes, compare it with bytesWrittenPerUpdate and adjust it, or the two timings no longer cover
// equal sizes.
BENCHMARK(BM_ReferenceAtomicWriteOfTheBlobSize)->Arg(3495520)->Unit(benchmark::kMillisecond);

}  // namespace
