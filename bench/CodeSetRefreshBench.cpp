// Code-set upkeep: refreshing 500 code sets from s3rver on loopback (missing: HEAD and GET each;
// current: HEAD only), against the same 500 GETs sent one after another by the bare HTTP client;
// and the catalogue queries on a 20,000-entry index, against a bare scan of the index entries.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "codesets/BackingStore.h"
#include "codesets/CodeSetIndex.h"
#include "codesets/TovrinCodeSets.h"
#include "foundation/DataHelpers.h"
#include "platform/RunLoop.h"
#include "support/CodeSetObjectStore.h"
#include "support/TemporaryHome.h"
#include "support/URLConnectionTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Sets the loop bounds, the number of reports to wait for and the request counters together, so
// changing it keeps them in step.
constexpr int kCodeSets = 500;

struct RefreshKeys : BackingStoreDelegate {
    // Both key requests are answered with constants, so every store in this benchmark works with
    // the same pair of keys.
    std::optional<std::string> aDataForBackingStore(BackingStore&) override { return std::string("refresh-blob-key"); }
    std::optional<std::string> bDataForBackingStore(BackingStore&) override { return std::string("refresh-entry-key"); }
};

// Stores receive the address of this object and outlive the function that creates them, so it has
// to live at namespace scope.
RefreshKeys refreshKeys;

std::unique_ptr<BackingStore> emptyStore(const std::string& name) {
    const fs::path directory = fs::path(useTemporaryHome()) / name;
    // The library may call a benchmark function several times while it settles on an iteration
    // count. Clearing the directory first means a store never starts with files left by an earlier
    // call under the same name.
    fs::remove_all(directory);
    auto store = BackingStore::initWithCacheDirectory(directory.string(), BackingStore::typeBlob);
    store->setDelegate(&refreshKeys);
    return store;
}

// Each of the three outcomes raises reports, so the wait ends even when some code sets fail. With
// 498 updates and 2 errors, reports reaches 500 and failures is 2, and the caller rejects the run
// by looking at failures.
struct CountingDelegate : TovrinCodeSetsDelegate {
    int reports = 0;
    int failures = 0;
    void tovrinCodeSetsTovrinCodeSetError(TovrinCodeSets&, const TovrinCodeSet&) override { ++reports, ++failures; }
    void tovrinCodeSetsUpdatedTovrinCodeSet(TovrinCodeSets&, const TovrinCodeSet&) override { ++reports; }
    void tovrinCodeSetsUpToDateTovrinCodeSet(TovrinCodeSets&, const TovrinCodeSet&) override { ++reports; }
};

std::string uuidOf(int i) { return "BENCH-" + std::to_string(i); }

// s3rver with the 500 code sets, started once for the process.
CodeSetObjectStore* objectStore(std::size_t* totalBytes) {
    // Owned here until the process exits; callers only borrow the pointer.
    static std::unique_ptr<CodeSetObjectStore> store;
    static std::size_t bytes = 0;
    // Kept apart from the store pointer so that a failed start is remembered too: later calls
    // return null at once instead of trying again.
    static bool tried = false;
    if (!tried) {
        tried = true;
        std::string whyNot;
        store = CodeSetObjectStore::start(&whyNot);
        // The store test ends the loop straight away when the start failed, and also after a
        // failed upload has reset the pointer.
        for (int i = 0; store && i < kCodeSets; ++i) {
            std::map<std::string, std::string> codes;
            // Every code set gets the same 40 codes; the trailing number only makes the codes
            // within one file differ.
            for (int c = 0; c < 40; ++c) codes["COMMAND " + std::to_string(c)] = "sendir,1:1,1,38000,1,1,96,24,48,24," + std::to_string(c);
            const Bytes file = CodeSetObjectStore::codeSetFile(codes);
            bytes += file.size();
            // One failed upload drops the whole store, so a benchmark runs against all 500 files
            // or is skipped.
            if (!store->put("ZE-3/" + uuidOf(i) + ".plist", file)) store.reset();
        }
    }
    *totalBytes = bytes;
    // Null after a failed start or upload; callers must check this before they use the byte total.
    return store.get();
}

// Refreshes every code set through one database; true when all 500 reported.
bool refreshAll(BackingStore& store, int* failures) {
    // The database is new for each refresh while the store is passed in, so whatever an earlier
    // refresh stored is there for the next one.
    auto database = TovrinCodeSets::initWithBackingStore(&store);
    CountingDelegate delegate;
    database->setDelegate(&delegate);
    database->enableRemote();
    // Holds a reference to every code set until the wait below has ended.
    std::vector<std::shared_ptr<TovrinCodeSet>> codeSets;
    for (int i = 0; i < kCodeSets; ++i)
        codeSets.push_back(TovrinCodeSet::initWithBackingStore(&store, uuidOf(i), "Brand", "Model", Value(23), "gc", 1));
    for (const auto& codeSet : codeSets) database->fetchTovrinCodeSet(codeSet);
    // The count is a plain int read without a lock, so this relies on the delegate being called on
    // the thread that runs this loop. The limit of 300 keeps a lost reply from blocking the
    // benchmark forever.
    const bool done = RunLoop::main().runUntil([&] { return delegate.reports == kCodeSets; }, 300);
    // Has to come while the delegate still exists: it is declared after the database and is
    // therefore destroyed first.
    database->reset();
    *failures = delegate.failures;
    // True says only that every code set reported, not that it succeeded, so callers test failures
    // as well.
    return done;
}

void BM_RefreshMissingCodeSets(benchmark::State& state) {
    std::size_t bytes = 0;
    if (!objectStore(&bytes)) return state.SkipWithError("s3rver is not available");
    int failures = 0;
    for (auto _ : state) {
        // Deleting the old directory and creating the store are kept out of the measured time;
        // every iteration needs an empty store, or the files would no longer be missing.
        state.PauseTiming();
        auto store = emptyStore("refresh-missing");
        state.ResumeTiming();
        if (!refreshAll(*store, &failures) || failures) return state.SkipWithError("refresh did not complete");
    }
    // Worked out, not counted: 2 requests for each of 500 code sets, 1000 per iteration.
    state.counters["requests"] = 2.0 * kCodeSets;
    state.counters["bytesFetched"] = double(bytes);
    // The library divides a rate counter by the elapsed time, so 3 iterations give 1500 code sets
    // over the total wall time.
    state.counters["codeSetsPerSecond"] = benchmark::Counter(double(kCodeSets) * state.iterations(), benchmark::Counter::kIsRate);
}
// Wall time is used because a refresh mostly waits for replies, which CPU time would hide. The
// iteration count is fixed since one iteration already makes 1000 requests.
BENCHMARK(BM_RefreshMissingCodeSets)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RefreshCurrentCodeSets(benchmark::State& state) {
    std::size_t bytes = 0;
    if (!objectStore(&bytes)) return state.SkipWithError("s3rver is not available");
    auto store = emptyStore("refresh-current");
    int failures = 0;
    // This untimed refresh fills the store; the timed ones reuse it and so find each code set
    // already present.
    if (!refreshAll(*store, &failures) || failures) return state.SkipWithError("first refresh did not complete");
    for (auto _ : state)
        if (!refreshAll(*store, &failures) || failures) return state.SkipWithError("refresh did not complete");
    state.counters["requests"] = double(kCodeSets);
    // The expected value, set by hand rather than measured.
    state.counters["bytesFetched"] = 0;
}
BENCHMARK(BM_RefreshCurrentCodeSets)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Reference: the same 500 files by signed GETs, one after another, with nothing stored.
void BM_ReferenceSequentialGets(benchmark::State& state) {
    std::size_t bytes = 0;
    if (!objectStore(&bytes)) return state.SkipWithError("s3rver is not available");
    for (auto _ : state) {
        for (int i = 0; i < kCodeSets; ++i) {
            // The object name must be built exactly as objectStore builds it for the upload, for
            // example ZE-3/BENCH-7.plist.
            auto request = URLRequest::mutableURLRequestForFileFromAmazonS3Bucket("test-bucket", "ZE-3/" + uuidOf(i) + ".plist",
                                                                                 "S3RVER", "S3RVER");
            if (fetch(*request).status != 200) return state.SkipWithError("reference GET failed");
        }
    }
    state.counters["requests"] = double(kCodeSets);
    state.counters["bytesFetched"] = double(bytes);
}
BENCHMARK(BM_ReferenceSequentialGets)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// --- Catalogue ----------------------------------------------------------------------------------

std::shared_ptr<TovrinCodeSets> catalogueDatabase(BackingStore& store) {
    std::vector<CodeSetIndexEntry> entries;
    entries.reserve(20000);
    // Gives 400 brands of 50 models each. Entry 31 is Brand 31, Model 31, type 1 with method ip,
    // since 31 % 30 and 31 % 3 are both 1; every third entry, from 0 on, keeps no method.
    for (int i = 0; i < 20000; ++i) {
        CodeSetIndexKey key{"Brand " + std::to_string(i % 400), "Model " + std::to_string(i), Value(i % 30), std::nullopt};
        if (i % 3 == 1) key.method = "ip";
        if (i % 3 == 2) key.method = "rs";
        entries.push_back({key, "UUID-" + std::to_string(i)});
    }
    // The index must be in the store, gzipped and under this name, before loadIndexFile runs.
    store.writeData(*compressGZip(*CodeSetIndex::indexWithEntries(std::move(entries))->archivedData()), TovrinCodeSets::indexFileName);
    auto database = TovrinCodeSets::initWithBackingStore(&store);
    database->loadIndexFile();
    return database;
}

const Array& methods() {
    // Built on the first call only, so the timed loops do not pay for a new array each time.
    static const Array all = Array::make({"gc", "ip"});
    return all;
}

void BM_CatalogueTypes(benchmark::State& state) {
    auto store = emptyStore("catalogue");
    auto database = catalogueDatabase(*store);
    for (auto _ : state) benchmark::DoNotOptimize(database->typesWithMethods(methods()));
}
BENCHMARK(BM_CatalogueTypes)->Unit(benchmark::kMicrosecond);

void BM_CatalogueBrands(benchmark::State& state) {
    auto store = emptyStore("catalogue");
    auto database = catalogueDatabase(*store);
    for (auto _ : state) benchmark::DoNotOptimize(database->brandsWithType(Value(23), methods()));
}
BENCHMARK(BM_CatalogueBrands)->Unit(benchmark::kMicrosecond);

void BM_CatalogueCodeSets(benchmark::State& state) {
    auto store = emptyStore("catalogue");
    auto database = catalogueDatabase(*store);
    for (auto _ : state) benchmark::DoNotOptimize(database->codeSetsWithBrand(Value("Brand 23"), Value(23), methods()));
}
BENCHMARK(BM_CatalogueCodeSets)->Unit(benchmark::kMicrosecond);

// Reference: one bare pass over the entries comparing brand and type, the least any query does.
void BM_ReferenceIndexScan(benchmark::State& state) {
    auto store = emptyStore("catalogue");
    auto database = catalogueDatabase(*store);
    // Holding the shared pointer keeps the entries alive for the whole loop.
    const std::shared_ptr<const CodeSetIndex> index = database->index();
    const Value type(23);
    for (auto _ : state) {
        std::size_t matches = 0;
        // The brand is compared first, so the type is compared for only the 50 entries of Brand
        // 23. Of these 17 match, at 23, 1223 and so on up to 19223, because brand and type repeat
        // together every 1200 entries.
        for (const CodeSetIndexEntry& entry : index->entries()) matches += entry.key.brand == "Brand 23" && entry.key.type.isEqual(type);
        benchmark::DoNotOptimize(matches);
    }
}
BENCHMARK(BM_ReferenceIndexScan)->Unit(benchmark::kMicrosecond);

}  // namespace
