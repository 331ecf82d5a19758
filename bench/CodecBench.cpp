// Codec speed on a configuration the size of a large home (20 rooms holding 500 devices), and
// the binary property-list writer over 10,000 to 1,000,000 small records beside python's plistlib
// writing the same data in the same run (python_ms: its best time; python_over_ours_ratio above 1:
// we are faster). ours_ns_per_record stays flat as the count grows when the writer is linear.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/JSONSerialization.h"
#include "platform/KeyedArchiver.h"
#include "platform/PropertyListSerialization.h"
#include "support/TemporaryHome.h"
#include "support/TestFiles.h"

namespace {

std::string uuidFor(const char* prefix, int n) {
    // Results here are at most 32 characters, so they fit with the terminator. Number 1 under DEV
    // gives DEV-0001-4E1B-9C2D-000000001EEF; from 65536 on, the first number takes five digits
    // instead of four.
    char text[40];
    std::snprintf(text, sizeof text, "%s-%04X-4E1B-9C2D-%012X", prefix, n, n * 7919);
    return text;
}

Value device(int n, const std::string& roomUuid) {
    static const char* const makers[] = {"Samsung", "Sony", "Denon", "Philips", "LG"};
    MutableDictionary inputs = MutableDictionary::make();
    // Adds a further level of nesting, with codes from 0x41 for input1 to 0x44 for input4.
    for (int i = 1; i <= 4; ++i) inputs.setObject(Dictionary::make({{"name", "HDMI " + std::to_string(i)}, {"code", 0x40 + i}}), "input" + std::to_string(i));
    // Mixes strings, integers, booleans and reals so that a codec meets each kind of value. Device
    // 7 is a Denon of type 7, switched off, on port 8007, with volume 0.25 + 0.07 = 0.32.
    return Dictionary::make({
        {"uuid", uuidFor("DEV", n)},
        {"name", "Device " + std::to_string(n)},
        {"manufacturer", makers[n % 5]},
        {"model", "Model-" + std::to_string(1000 + n)},
        {"roomUuid", roomUuid},
        {"deviceType", n % 12},
        {"codesetId", 100000 + n},
        {"isOn", n % 2 == 0},
        {"hasFeedback", n % 3 == 0},
        {"volume", 0.25 + n % 50 / 100.0},
        {"powerOnDelay", 1.5},
        {"ipAddress", "192.168.1." + std::to_string(n % 250)},
        {"port", 8000 + n % 100},
        {"order", n},
        {"inputs", inputs},
    });
}

Value configuration() {
    MutableArray rooms = MutableArray::make();
    // Counts on across rooms instead of restarting, which keeps device UUIDs and names unique:
    // room 0 holds devices 0 to 24, room 3 holds 75 to 99.
    int deviceNumber = 0;
    for (int r = 0; r < 20; ++r) {
        const std::string roomUuid = uuidFor("ROOM", r);
        MutableArray devices = MutableArray::make();
        // Each device repeats its room's UUID, so that string occurs 26 times per room, counting
        // the room's own entry.
        for (int d = 0; d < 25; ++d) devices.addObject(device(deviceNumber++, roomUuid));
        rooms.addObject(Dictionary::make({{"uuid", roomUuid}, {"name", "Room " + std::to_string(r)}, {"devices", devices}}));
    }
    return Dictionary::make({{"version", 42}, {"rooms", rooms}});
}

const Value& document() {
    // Built on the first call and then shared by the six configuration benchmarks, so all of them
    // work on identical data.
    static const Value value = configuration();
    return value;
}

void BM_BinaryPropertyListEncode(benchmark::State& state) {
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = PropertyListSerialization::dataWithPropertyList(document(), PropertyListFormat::Binary);
        // Overwritten in every pass; the input does not change, so the last size stands for all of
        // them.
        size = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    // Throughput counts encoded bytes. The formats encode the same document to different sizes, so
    // compare them by time per iteration rather than by bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BinaryPropertyListEncode)->Unit(benchmark::kMillisecond);

void BM_BinaryPropertyListDecode(benchmark::State& state) {
    // Encoded once before the loop, so that only decoding is measured.
    const Bytes bytes = *PropertyListSerialization::dataWithPropertyList(document(), PropertyListFormat::Binary);
    for (auto _ : state) benchmark::DoNotOptimize(PropertyListSerialization::propertyListWithData(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BinaryPropertyListDecode)->Unit(benchmark::kMillisecond);

void BM_JSONEncode(benchmark::State& state) {
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = JSONSerialization::dataWithJSONObject(document());
        size = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_JSONEncode)->Unit(benchmark::kMillisecond);

void BM_JSONDecode(benchmark::State& state) {
    // The input comes from our own JSON writer, so a change to its output also changes what this
    // benchmark parses.
    const Bytes bytes = *JSONSerialization::dataWithJSONObject(document());
    for (auto _ : state) benchmark::DoNotOptimize(JSONSerialization::JSONObjectWithData(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_JSONDecode)->Unit(benchmark::kMillisecond);

void BM_KeyedArchiveEncode(benchmark::State& state) {
    // Reports time only; no byte rate is set for the keyed archive.
    for (auto _ : state) benchmark::DoNotOptimize(KeyedArchiver::archivedDataWithRootObject(document()));
}
BENCHMARK(BM_KeyedArchiveEncode)->Unit(benchmark::kMillisecond);

void BM_KeyedArchiveDecode(benchmark::State& state) {
    // The archive has to come from KeyedArchiver, whose layout the unarchiver reads back.
    const Bytes bytes = *KeyedArchiver::archivedDataWithRootObject(document());
    for (auto _ : state) benchmark::DoNotOptimize(KeyedUnarchiver::unarchiveObjectWithData(bytes));
}
BENCHMARK(BM_KeyedArchiveDecode)->Unit(benchmark::kMillisecond);

// --- Records: linear growth, and python's writer as the reference ---------------------------

Value records(int count) {
    std::vector<Value> list;
    list.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Dividing by 8 gives reals that binary floating point holds exactly, for example 0.625
        // for record 5.
        list.push_back(Dictionary::make({{"uuid", uuidFor("REC", i)},
                                         {"name", "Record " + std::to_string(i)},
                                         {"order", i},
                                         {"isOn", i % 2 == 0},
                                         {"level", i / 8.0}}));
    }
    return Dictionary::make({{"version", 1}, {"records", Array::make(std::move(list))}});
}

// python3's best time (milliseconds) for plistlib.dumps of the same data, measured once per size.
double pythonEncodeMilliseconds(int count, const Bytes& ours) {
    // The library may call the benchmark several times for one size; remembering the result by
    // count starts python only once for each. A failed measurement is remembered as 0 and is not
    // tried again.
    static std::map<int, double> measured;
    if (const auto found = measured.find(count); found != measured.end()) return found->second;
    const std::string folder = useTemporaryHome();
    const std::string data = folder + "/records.bplist";
    const std::string script = folder + "/encode.py";
    // Python loads the file our writer produced, so both encode the same records, and this works
    // only while plistlib can read our output.
    writeFile(data, ours);
    // Loading happens before the clock starts, so only dumps is timed. Without sort_keys=False
    // python would also sort the dictionary keys, adding work to its time.
    writeText(script, R"(import plistlib, sys, time
data = plistlib.load(open(sys.argv[1], 'rb'))
best = None
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    plistlib.dumps(data, fmt=plistlib.FMT_BINARY, sort_keys=False)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None or elapsed < best else best
print(best * 1000)
)");
    // The last argument is the number of repeats: three for the smaller sizes, one for a million
    // records, where a single pass is already long.
    const std::string command = "python3 '" + script + "' '" + data + "' " + (count >= 1000000 ? "1" : "3");
    double milliseconds = 0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        // With python3 absent or the script failing, no number is printed and the result stays 0,
        // which the caller takes as not measured.
        if (std::fscanf(pipe, "%lf", &milliseconds) != 1) milliseconds = 0;
        pclose(pipe);
    }
    return measured[count] = milliseconds;
}

void BM_BinaryPropertyListEncodeRecords(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    // Hides the document function above; this benchmark encodes its own records, built before the
    // clock starts.
    const Value document = records(count);
    std::size_t size = 0;
    // The library's own timing is not available inside the function, so a second clock supplies
    // the figure that the counters need.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto bytes = PropertyListSerialization::dataWithPropertyList(document, PropertyListFormat::Binary);
        size = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    // Average milliseconds per encode: 100 ms over 5 iterations gives 20.
    const double ours = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                        static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    // Encoded once more after the clock has been read, so neither this pass nor the python run
    // counts towards our time.
    const double python = pythonEncodeMilliseconds(count, *PropertyListSerialization::dataWithPropertyList(document, PropertyListFormat::Binary));
    state.counters["ours_ms"] = ours;
    // Milliseconds times 1e6 are nanoseconds: 50 ms for 100,000 records is 500 ns each.
    state.counters["ours_ns_per_record"] = ours * 1e6 / count;
    state.counters["python_ms"] = python;
    // Left out when python gave no time, since a ratio of 0 would read as a result. With 60 ms for
    // python and 20 ms for ours it is 3.
    if (python > 0) state.counters["python_over_ours_ratio"] = python / ours;
}
// Tenfold steps make growth easy to see: a linear writer takes about ten times as long at each
// step.
BENCHMARK(BM_BinaryPropertyListEncodeRecords)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
