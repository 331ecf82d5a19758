/*
 * Turns the manifest data in a hub device's record into a list of sections with output items, and
 * answers questions about that list. manifestFromDevice checks the code set, looks in a shared
 * cache, and on a miss parses through the installed factory and keeps the result. The lookup and
 * display functions work on a manifest the caller passes in, while the override functions read the
 * device record alone. The factory must be installed before code sets other than Ecobee give a
 * result.
 */
#include "config/ManifestParser.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

struct ManifestHubCodeSet {
    const char* uuid;
    bool hasUpdate;
};

// A code set missing from this table gets no manifest, even if the factory has a parser for it.
// The flag is what deviceSupportsManifest hands out through hasUpdate.
constexpr ManifestHubCodeSet kManifestHubCodeSets[] = {
    {kCodeSetLutron, true},      {kCodeSetISY, true},
    {kCodeSetHue, true},         {kCodeSetVera, true},
    {kCodeSetIndigo, true},      {kCodeSetSomfy, true},
    {kCodeSetInsteonWeb, false}, {kCodeSetSmartThings, false},
    {kCodeSetNest, false},       {kCodeSetEcobee, false},
    {kCodeSetHoneywell, false},  {kCodeSetArlo, false},
    {kCodeSetRing, false},
};

// The device record keys a parser may read.
constexpr const char* kManifestSourceKeys[] = {"manifest", "mscene", "mrooms", "mcams"};
// Sizes Key::sources and bounds its loops, so a new source key joins the cache key by itself. A
// parser reading a record key outside the list could get a stale result, as a change there would
// still match the old entry.
constexpr std::size_t kManifestSourceCount = std::size(kManifestSourceKeys);

// A borrowed pointer: nothing here deletes the factory, so it must outlive its use by parsing
// threads.
std::atomic<const ManifestParser::Factory*> manifestParserFactory{nullptr};

// Parsed manifests, each kept with the data it came from. The kept data holds its nodes, so an
// identity match is never a reused address. Only data (always immutable) and immutable containers
// are kept: a mutable one could change under the result.
class ParsedManifestCache {
public:
    static constexpr std::size_t capacity = 64;

    struct Key {
        std::string codeSet;
        std::int64_t format = 0;
        Value sources[kManifestSourceCount];

        // Sources are compared by identity, which avoids walking large manifests. Equal content in
        // a different object is a miss and is parsed again.
        bool matches(const Key& other) const {
            if (format != other.format || codeSet != other.codeSet) return false;
            for (std::size_t i = 0; i < kManifestSourceCount; ++i) {
                if (!sources[i].isIdenticalTo(other.sources[i])) return false;
            }
            return true;
        }
    };

    // Nothing is returned when a source is mutable; the caller then parses without the cache.
    static std::optional<Key> keyFor(const std::string& codeSet, const Value& device, std::int64_t format) {
        Key key{codeSet, format, {}};
        for (std::size_t i = 0; i < kManifestSourceCount; ++i) {
            key.sources[i] = device.objectForKey(kManifestSourceKeys[i]);
            if (key.sources[i].isMutable()) return std::nullopt;
        }
        return key;
    }

    // An engaged result may hold a nil Value: a parse that gave nothing is kept too and counts as
    // a hit. With entries A, B, C, a hit on A reorders them to B, C, A and returns the last.
    std::optional<Value> find(const Key& key) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (!entries_[i].first.matches(key)) continue;
            // Most recently used last, so that the oldest goes first.
            std::rotate(entries_.begin() + static_cast<std::ptrdiff_t>(i), entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1, entries_.end());
            return entries_.back().second;
        }
        return std::nullopt;
    }

    // What is kept for the key: `parsed`, or what another thread parsed and kept first, so that
    // every caller shares one result.
    Value keep(Key key, Value parsed) {
        // Two threads can both miss in find and parse the same data, so the search is repeated
        // under this lock before adding.
        std::lock_guard lock(mutex_);
        for (const auto& [keptKey, kept] : entries_) {
            if (keptKey.matches(key)) return kept;
        }
        // The front is the entry unused for longest, thanks to the rotation in find. At 64
        // entries, the next new one pushes it out.
        if (entries_.size() == capacity) entries_.erase(entries_.begin());
        entries_.emplace_back(std::move(key), parsed);
        return parsed;
    }

    void clear() {
        // Declared before the guard, so it is destroyed after the unlock and the old manifests are
        // freed without blocking other threads.
        std::vector<std::pair<Key, Value>> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(entries_);
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<Key, Value>> entries_;
};

ParsedManifestCache& parsedManifests() {
    static ParsedManifestCache cache;
    return cache;
}

Value parseUncached(const std::string& codeSet, const Value& device, std::int64_t format) {
    // Ecobee needs no parser: its whole manifest becomes the output of a single section. The name
    // "Default" matters, since parseManifestForDisplay shows items of such a section without a
    // prefix.
    if (codeSet == kCodeSetEcobee) {
        const Value manifest = device.objectForKey("manifest");
        if (manifest.isNil()) return Value();
        return Array::make({Value(Dictionary::make({{ManifestKey::name, "Default"}, {ManifestKey::output, manifest}}))});
    }
    // The acquire load pairs with the release store in installFactory, so a thread that sees the
    // pointer also sees the finished factory.
    const ManifestParser::Factory* factory = manifestParserFactory.load(std::memory_order_acquire);
    if (!factory) return Value();
    std::unique_ptr<ManifestParser> parser = factory->parserForCodeSet(codeSet);
    if (!parser) return Value();
    return parser->parseManifest(device, format);
}

bool isHubCodeSet(const std::string& codeSet) {
    return std::any_of(std::begin(kManifestHubCodeSets), std::end(kManifestHubCodeSets),
                       [&](const ManifestHubCodeSet& hub) { return codeSet == hub.uuid; });
}

// Overrides sit in the record as "moverride", then the address, then the key. A missing level
// gives nil at the end.
Value overrideValue(std::string_view address, const Value& device, const char* key) {
    return device.objectForKey("moverride").objectForKey(address).objectForKey(key);
}

// False for a value that is not text, so a numeric address does not match its digits.
bool stringEquals(const Value& value, std::string_view text) {
    const std::string* string = value.stringPointer();
    return string && *string == text;
}

}  // namespace

Value ManifestParser::parseManifest(const Value&, std::int64_t) { return Value(); }

void ManifestParser::installFactory(const Factory* factory) {
    manifestParserFactory.store(factory, std::memory_order_release);
    // Kept results came from the previous factory, including the nil ones kept while none was
    // installed, so they must go.
    clearParsedManifests();
}

void ManifestParser::clearParsedManifests() { parsedManifests().clear(); }

// hasUpdate is written only when the answer is true, so the caller has to initialise it.
bool ManifestParser::deviceSupportsManifest(const Value& device, bool* hasUpdate) {
    const std::string* codeSet = device.objectForKey("codesetuuid").stringPointer();
    if (!codeSet) return false;
    // The model must match exactly, accent included. This exclusion counts here and in
    // manifestParamForDevice; manifestFromDevice goes by code set alone.
    if (*codeSet == kCodeSetLutron && stringEquals(device.objectForKey("model"), "Caséta")) return false;
    for (const ManifestHubCodeSet& hub : kManifestHubCodeSets) {
        if (*codeSet != hub.uuid) continue;
        if (hasUpdate) *hasUpdate = hub.hasUpdate;
        return true;
    }
    return false;
}

Value ManifestParser::manifestFromDevice(const Value& device, std::int64_t format) {
    const std::string* codeSet = device.objectForKey("codesetuuid").stringPointer();
    if (!codeSet || !isHubCodeSet(*codeSet)) return Value();
    std::optional<ParsedManifestCache::Key> key = ParsedManifestCache::keyFor(*codeSet, device, format);
    if (key) {
        if (std::optional<Value> kept = parsedManifests().find(*key)) return *kept;
    }
    // Parsed outside the lock: a large manifest must not hold up other lookups.
    Value parsed = parseUncached(*codeSet, device, format).deepCopy();
    // Returns the kept value, which can be another thread's result for the same sources, rather
    // than insisting on this one.
    if (key) return parsedManifests().keep(std::move(*key), std::move(parsed));
    return parsed;
}

Value ManifestParser::manifestParamForDevice(const Value& device, const Value& commandParams) {
    if (!deviceSupportsManifest(device)) return Value();
    return commandParams.objectForKey("param");
}

// The first section with the address wins; nil if none has it or the manifest is not an array.
Value ManifestParser::areaNameForAddress(std::string_view address, const Value& manifest) {
    const std::optional<Array> sections = manifest.asArray();
    if (!sections) return Value();
    for (const Value& section : *sections) {
        if (stringEquals(section.objectForKey(ManifestKey::address), address)) return section.objectForKey(ManifestKey::name);
    }
    return Value();
}

Value ManifestParser::outputForAddress(std::string_view address, const Value& manifest) {
    const std::optional<Array> sections = manifest.asArray();
    if (!sections) return Value();
    for (const Value& section : *sections) {
        const std::optional<Array> items = section.objectForKey(ManifestKey::output).asArray();
        if (!items) continue;
        for (const Value& item : *items) {
            Value itemAddress = item.objectForKey(ManifestKey::address);
            // An item without an address is known by its name, so one named "Hall" is found by
            // asking for "Hall". An item that has an address is not found by name.
            if (itemAddress.isNil()) itemAddress = item.objectForKey(ManifestKey::name);
            if (stringEquals(itemAddress, address)) return item;
        }
    }
    return Value();
}

Value ManifestParser::outputNameForAddress(std::string_view address, const Value& manifest) {
    return outputForAddress(address, manifest).objectForKey(ManifestKey::name);
}

// Like the two functions below, this ignores the manifest and reads the device's overrides. No
// "hide" entry means not hidden.
bool ManifestParser::overrideHideForAddress(std::string_view address, const Value&, const Value& device) {
    return overrideValue(address, device, "hide").asBool().value_or(false);
}

Value ManifestParser::overrideRoomForAddress(std::string_view address, const Value&, const Value& device) {
    return overrideValue(address, device, "roomuuid");
}

Value ManifestParser::overrideNameForAddress(std::string_view address, const Value&, const Value& device) {
    return overrideValue(address, device, "name");
}

Value ManifestParser::parseManifestForDisplay(const Value& manifest, std::int64_t format) {
    // These formats show each item under its plain name, without the section prefix.
    const bool wholeItems = format == 503 || format == 513 || format == 521 || format == 522;
    MutableArray list = MutableArray::make();
    std::unordered_set<Value, ValueHash> addresses;
    const auto add = [&](const Value& name, const Value& address) {
        // The insert both tests and records the address: of two items with address "5" only the
        // first is listed. Entries without an address are not compared, so they all stay.
        if (!address.isNil() && !addresses.insert(address).second) return;
        MutableDictionary entry = MutableDictionary::make();
        if (!name.isNil()) entry.setObject(name, ManifestKey::name);
        if (!address.isNil()) entry.setObject(address, ManifestKey::address);
        list.addObject(entry.copy());
    };
    const std::optional<Array> sections = manifest.asArray();
    if (!sections) return list.copy();
    for (const Value& section : *sections) {
        const Value sectionName = section.objectForKey(ManifestKey::name);
        // This format lists the sections themselves and ignores their items.
        if (format == 2103) {
            add(sectionName, section.objectForKey(ManifestKey::address));
            continue;
        }
        const std::optional<Array> items = section.objectForKey(ManifestKey::output).asArray();
        if (!items) continue;
        for (const Value& item : *items) {
            const Value name = item.objectForKey(ManifestKey::name);
            const Value address = item.objectForKey(ManifestKey::address);
            // An item with only a name or only an address is still listed with what it has; one
            // with neither is left out.
            if (name.isNil() || address.isNil() || wholeItems) {
                if (!name.isNil() || !address.isNil()) add(name, address);
            } else if (stringEquals(sectionName, "Default")) {
                add(name, address);
            } else if (!sectionName.isNil()) {
                // The prefix tells apart items of the same name: "Lamp" in section "Kitchen" is
                // shown as "Kitchen: Lamp".
                add(Value(sectionName.description() + ": " + name.description()), address);
            }
        }
    }
    return list.copy();
}

std::string ManifestParser::manifestItemsTitle(std::int64_t format) {
    if (format == 513 || format == 522) return "Scenes";
    if (format >= 2100 && format <= 2102) return "Thermostats";
    if (format == 2103) return "Locations";
    if (format == 2104) return "Cameras";
    return "Available Devices";
}

// Goes from the surest sign to the weakest: the code set, then the item's device type, its type
// text and finally its commands. hasDimmer is written only by decide and after the command scan,
// so the caller must initialise it for the other returns.
std::int64_t ManifestParser::guessOutputType(const Value& item, const Value& device, bool* hasDimmer) {
    constexpr std::int64_t auxiliary = 1, tv = 23, camera = 30, light = 32, outlet = 33, thermostat = 34, sensor = 35, lock = 36, shade = 37;
    const std::string codeSet = device.objectForKey("codesetuuid").asString().value_or("");
    if (codeSet == kCodeSetNest || codeSet == kCodeSetHoneywell || codeSet == kCodeSetEcobee) return thermostat;
    if (codeSet == kCodeSetArlo || codeSet == kCodeSetRing) return camera;
    if (codeSet == kCodeSetSomfy) return shade;

    const Value outputType = item.objectForKey("OutputType");
    const Value deviceFile = item.objectForKey(ManifestKey::deviceFile);
    const Value type = item.objectForKey(ManifestKey::type);
    const Value commands = item.objectForKey(ManifestKey::commands);
    // For Insteon the device type is left empty, which switches off the motion, keypad and
    // repeater tests below.
    const std::string deviceType = codeSet == kCodeSetInsteonWeb ? std::string() : item.objectForKey("DeviceType").asString().value_or("");
    const bool motion = deviceType == "MOTION_SENSOR";
    const bool isShade = stringEquals(outputType, "SYSTEM_SHADE");
    const bool keypad = deviceType.find("KEYPAD") != std::string::npos;
    const bool repeater = deviceType == "MAIN_REPEATER";
    // An item with neither an output type nor a device file counts as dimmable. "NON_DIM" alone
    // gives false, but the dimmable device file or the dimmer type still makes it true.
    const bool dimmable = (outputType.isNil() && deviceFile.isNil()) || (!outputType.isNil() && !stringEquals(outputType, "NON_DIM")) ||
                          stringEquals(deviceFile, "D_DimmableLight1.xml") || stringEquals(type, ManifestKey::dimmer);
    if (motion) return sensor;
    const auto decide = [&](bool dims) {
        if (hasDimmer) *hasDimmer = dims;
        if (isShade) return shade;
        return (repeater || keypad) ? auxiliary : light;
    };
    // Without a command list the output and device types alone decide.
    if (commands.isNil()) return decide(dimmable);

    const std::string typeText = type.asString().value_or("");
    constexpr std::string_view outletSuffix = " Outlet";
    // The suffix starts with a space, so "Smart Outlet" matches while a bare "Outlet", one
    // character shorter than the suffix, does not.
    if (typeText.size() >= outletSuffix.size() && typeText.compare(typeText.size() - outletSuffix.size(), outletSuffix.size(), outletSuffix) == 0) return outlet;
    if (typeText == "Samsung OCF TV") return tv;
    bool on = false, setLevel = false, getVolume = false, hasLock = false;
    const std::optional<Array> list = commands.asArray();
    // Commands that are present but empty, or not an array, give auxiliary and not the light that
    // absent commands can give.
    if (!list || list->empty()) return auxiliary;
    for (const Value& command : *list) {
        const Value name = command.objectForKey(ManifestKey::name);
        on = on || stringEquals(name, "on");
        setLevel = setLevel || stringEquals(name, "setLevel");
        getVolume = getVolume || stringEquals(name, "getVolume");
        hasLock = hasLock || stringEquals(name, "lock");
    }
    // Without "lock", an item needs "on" and must lack "getVolume" to get further. For example,
    // "on" with "setLevel" can be a light, but adding "getVolume" makes it auxiliary.
    if (!hasLock && (!on || getVolume)) return auxiliary;
    // Both signs are needed here: a "setLevel" command on a "NON_DIM" output gives no dimmer
    // unless its file or type says otherwise.
    if (hasDimmer) *hasDimmer = setLevel && dimmable;
    if (isShade) return shade;
    if (hasLock) return lock;
    return (repeater || keypad) ? auxiliary : light;
}
