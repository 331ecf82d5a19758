// Generating the remote of every device of a large home (20 rooms, 500 devices) and of 50
// activities (each device with its room's receiver for volume), against copying each code set's
// command list, the least a layout has to do. Seven code-set shapes (TV, receiver, TiVo, Roku,
// streaming box, disc player, DirecTV) stand for the home's code sets CS-0 to CS-6.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codesets/TovrinCodeSet.h"
#include "remotes/TovrinRemotes.h"
#include "support/ConfigurationFixtures.h"

namespace {

// What sets one code set apart from another for the layout: the device type, the brand and the
// commands on offer.
struct RemoteBenchShape {
    std::int64_t type;
    const char* brand;
    std::vector<std::string> commands;
};

// Takes the list by value, so each shape extends its own copy and the shared constant stays as it
// is.
std::vector<std::string> remoteBenchWith(std::vector<std::string> commands, std::initializer_list<const char*> more) {
    commands.insert(commands.end(), more.begin(), more.end());
    return commands;
}

const std::vector<std::string> kRemoteBenchCommon = {
    "POWER ON", "POWER OFF", "CURSOR UP", "CURSOR DOWN", "CURSOR LEFT", "CURSOR RIGHT", "CURSOR ENTER", "MENU MAIN", "RETURN", "INFO", "EXIT"};
// Kept apart from the common commands because the receiver, Roku and streaming shapes have no
// digit keys.
const std::vector<std::string> kRemoteBenchDigits = {"DIGIT 0", "DIGIT 1", "DIGIT 2", "DIGIT 3", "DIGIT 4",
                                                     "DIGIT 5", "DIGIT 6", "DIGIT 7", "DIGIT 8", "DIGIT 9"};

// Builds the seven shapes in the order of the code-set numbers.
std::vector<RemoteBenchShape> remoteBenchShapes() {
    std::vector<std::string> tv = remoteBenchWith(kRemoteBenchCommon, {"VOLUME UP", "VOLUME DOWN", "MUTE TOGGLE", "CHANNEL UP", "CHANNEL DOWN",
                                                                       "INPUT HDMI1", "INPUT HDMI2", "INPUT HDMI3", "INPUT TV", "PREVIOUS CHANNEL",
                                                                       "TOOLS", "GUIDE", "PICTURE MODE", "SLEEP", ".POWER STATUS"});
    // The digits are a vector of strings, which the helper's list of literals cannot take, so they
    // are appended here. The TV ends up with 11 + 15 + 10 = 36 commands.
    tv.insert(tv.end(), kRemoteBenchDigits.begin(), kRemoteBenchDigits.end());
    std::vector<std::string> receiver = remoteBenchWith(
        kRemoteBenchCommon, {".POWER STATUS", ".INPUT STATUS", ".MODE STATUS", "VOLUME UP", "VOLUME DOWN", "MUTE ON", "MUTE OFF", "INPUT CD",
                             "INPUT DVD", "INPUT TUNER", "INPUT BD", "INPUT GAME", "INPUT NETWORK", "MODE STEREO", "MODE DIRECT",
                             "MODE DOLBY DIGITAL", "MODE DTS SURROUND", "MODE PLIIX MOVIE", "ZONE2 ON", "ZONE2 OFF", "DIMMER", "SLEEP"});
    std::vector<std::string> tivo = remoteBenchWith(
        kRemoteBenchCommon, {"CHANNEL UP", "CHANNEL DOWN", "CLEAR", "ENTER", "PLAY", "PAUSE", "REVERSE", "FORWARD", "REPLAY", "SKIP", "RECORD",
                             "THUMB UP", "THUMB DOWN", "NOW PLAYING", "LIVE TV", "GUIDE", "TIVO", "BACK", "FUNCTION RED", "FUNCTION GREEN",
                             "FUNCTION YELLOW", "FUNCTION BLUE", ".KEY STRING"});
    tivo.insert(tivo.end(), kRemoteBenchDigits.begin(), kRemoteBenchDigits.end());
    // This shape has no volume commands of its own; in an activity, volume comes from the room's
    // receiver.
    std::vector<std::string> roku = remoteBenchWith(kRemoteBenchCommon, {"PLAY PAUSE TOGGLE", "REVERSE", "FORWARD", "REPLAY", "BACK", "MENU HOME",
                                                                         "SEARCH", ".KEY STRING", "INPUT HDMI1", "INPUT HDMI2", "NETFLIX"});
    std::vector<std::string> streaming = remoteBenchWith(
        kRemoteBenchCommon, {"MENU", "MENU HOME", "PLAY PAUSE TOGGLE", "PLAY", "PAUSE", "REPLAY", "REVERSE", "FORWARD", "NEXT", "PREVIOUS",
                             "SEARCH", "OPTIONS", "BACK", ".KEY STRING", "VOLUME UP", "VOLUME DOWN"});
    std::vector<std::string> disc = remoteBenchWith(
        kRemoteBenchCommon, {"OPEN CLOSE", "PLAY", "PAUSE", "STOP", "NEXT", "PREVIOUS", "FORWARD", "REVERSE", "SLOW FORWARD", "SLOW REVERSE",
                             "MENU TOP", "MENU POP UP", "AUDIO", "SUBTITLE", "DISPLAY", "FUNCTION RED", "FUNCTION GREEN", "FUNCTION YELLOW",
                             "FUNCTION BLUE", "REPEAT TOGGLE"});
    disc.insert(disc.end(), kRemoteBenchDigits.begin(), kRemoteBenchDigits.end());
    std::vector<std::string> directv = remoteBenchWith(
        kRemoteBenchCommon, {".POWER STATUS", "CHANNEL UP", "CHANNEL DOWN", "DIGIT SEPARATOR", "ENTER", "PLAY", "PAUSE", "STOP", "REVERSE",
                             "FORWARD", "RECORD", "REPLAY", "SKIP", "PREVIOUS", "NEXT", "GUIDE", "ACTIVE", "BACK", "LIST", "PREVIOUS CHANNEL",
                             "FUNCTION RED", "FUNCTION GREEN", "FUNCTION YELLOW", "FUNCTION BLUE"});
    directv.insert(directv.end(), kRemoteBenchDigits.begin(), kRemoteBenchDigits.end());
    // The position is the number in "CS-n", and the receiver has to stay at position 1 because the
    // activities take their volume device from there. Two pairs share a type, 13 and 18, and
    // differ in brand and commands.
    return {{23, "Samsung", tv}, {16, "Denon", receiver}, {18, "TiVo", tivo}, {13, "Roku", roku},
            {13, "Apple", streaming}, {2, "Sony", disc}, {18, "DirecTV", directv}};
}

// The first two vectors run in parallel: codeSets[i] belongs to devices[i]. Activities hold
// indices into both, so neither may be reordered alone.
struct RemoteBenchHome {
    std::vector<Value> devices;
    std::vector<std::shared_ptr<TovrinCodeSet>> codeSets;  // per device
    std::vector<std::pair<std::size_t, std::size_t>> activities;  // main device, volume device
};

// Built on the first call and then shared read-only by the three benchmarks. Each fetches it
// before its timing loop, so the building is not measured.
const RemoteBenchHome& remoteBenchHome() {
    static const RemoteBenchHome home = [] {
        RemoteBenchHome built;
        const std::vector<RemoteBenchShape> shapes = remoteBenchShapes();
        std::map<std::string, std::shared_ptr<TovrinCodeSet>> codeSets;
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            MutableDictionary codes = MutableDictionary::make();
            // Each command is stored under its own name, since the layouts here need the names and
            // nothing is sent.
            for (const std::string& command : shapes[i].commands) codes.setObject(command, command);
            const std::string uuid = "CS-" + std::to_string(i);
            codeSets[uuid] = TovrinCodeSet::initWithBackingStore(nullptr, Dictionary::make({{"uuid", uuid}, {"codes", Value(codes.copy())}}));
        }
        const MutableDictionary document = largeHomeDocument();
        for (const Value& room : *document.objectForKey("rooms").asArray()) {
            // Taken before the room's devices are added, so it is the index of the first of them.
            const std::size_t first = built.devices.size();
            for (const Value& record : *room.objectForKey("devices").asArray()) {
                // A mutable copy, because type and brand are replaced below and the document's
                // record should stay as it was.
                MutableDictionary device = record.asDictionary()->mutableCopy();
                const std::string uuid = device.stringForKey("codesetuuid").value_or("");
                // Drops "CS-" and reads the number: "CS-4" gives 4, the streaming box. The fixture
                // must supply a number from 0 to 6 here; a record without a code set gives an
                // empty string, on which substr throws.
                const RemoteBenchShape& shape = shapes[static_cast<std::size_t>(std::stoi(uuid.substr(3)))];
                device.setObject(shape.type, "type");
                device.setObject(shape.brand, "brand");
                built.devices.emplace_back(device.copy());
                // Devices with the same uuid share one code set object; no copy is made per
                // device.
                built.codeSets.push_back(codeSets[uuid]);
            }
            // The room's receiver (CS-1) takes the volume of its activities.
            for (std::size_t a = 0; a < 5 && built.activities.size() < 50; ++a)
                if (a != 1) built.activities.emplace_back(first + a, first + 1);
        }
        return built;
    }();
    return home;
}

void RemoteLayoutDevices(benchmark::State& state) {
    const RemoteBenchHome& home = remoteBenchHome();
    for (auto _ : state) {
        for (std::size_t i = 0; i < home.devices.size(); ++i) {
            // The null and empty arguments stand where the activities benchmark passes a volume
            // device and its code set, so this measures a device on its own.
            Dictionary layout =
                TovrinRemotes::generateRemoteForDevice(home.devices[i], home.codeSets[i], nullptr, Value(), nullptr, false, std::nullopt);
            benchmark::DoNotOptimize(layout);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(home.devices.size()));
}
BENCHMARK(RemoteLayoutDevices)->Unit(benchmark::kMillisecond);

void RemoteLayoutActivities(benchmark::State& state) {
    const RemoteBenchHome& home = remoteBenchHome();
    for (auto _ : state) {
        for (const auto& [main, volume] : home.activities) {
            // The volume device and its code set are picked with the same index, which keeps the
            // pair matched.
            Dictionary layout = TovrinRemotes::generateRemoteForDevice(home.devices[main], home.codeSets[main], nullptr, home.devices[volume],
                                                                       home.codeSets[volume], false, std::nullopt);
            benchmark::DoNotOptimize(layout);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(home.activities.size()));
}
BENCHMARK(RemoteLayoutActivities)->Unit(benchmark::kMillisecond);

// The reference: each device's command list copied out of its code set.
void RemoteLayoutReferenceCopyCommands(benchmark::State& state) {
    const RemoteBenchHome& home = remoteBenchHome();
    for (auto _ : state) {
        for (const std::shared_ptr<TovrinCodeSet>& codeSet : home.codeSets) {
            // The mutable copy makes the list a separate one, which is the work this reference is
            // meant to time.
            MutableArray commands = codeSet->allCommandNames()->mutableCopy();
            benchmark::DoNotOptimize(commands);
        }
    }
    // There is one code set entry per device, so this rate compares directly with that of
    // RemoteLayoutDevices.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(home.codeSets.size()));
}
BENCHMARK(RemoteLayoutReferenceCopyCommands)->Unit(benchmark::kMillisecond);

}  // namespace
