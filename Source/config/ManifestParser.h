#pragma once
// ManifestParser: the manifests of other makers' hubs (lighting, climate, shades, cameras), kept in
// the hub's device record, read as sections of named, addressed items.
//
// Reading a manifest
//   Value sections = ManifestParser::manifestFromDevice(device, format);
//   An array of sections ({"name": ..., "Output": [{"name", "address", the hub's own keys}]}), or
//   nil (callers treat nil as an empty list). format is the parameter format of the command the
//   list serves (0 for the default list): Hue scenes 522, groups 519, ISY scenes 503, Vera scenes
//   513, Insteon scenes 521, thermostats 2100-2102, locations 2103, cameras 2104, alarms 2105.
//   The stored data ("manifest", "mscene", "mrooms", "mcams") is inflated and parsed once: the
//   result is kept against the very data nodes it came from, so a later lookup on the same record
//   (or on a later configuration snapshot sharing them) costs a hash of the code set and a probe.
//   What comes back is immutable and shared.
//
// Who parses what
//   ecobee's stored item list is read here. The other hubs' parsers (XML, text, JSON, property
//   lists, ready-made lists) belong to the integrations, which install a ManifestParserFactory at
//   start-up; until then those hubs answer nil, as a hub with no stored manifest does.
//
// Lookups over a parsed manifest
//   areaNameForAddress, outputNameForAddress, outputForAddress, parseManifestForDisplay (a flat list
//   for a picker), manifestItemsTitle, guessOutputType (a device type number for an item), and the
//   user's overrides ("moverride" → address → "hide" / "roomuuid" / "name").
//
// Threads: every operation may be called from any thread; the kept results are shared immutable.

#include <cstdint>
#include <memory>
#include <string_view>

#include "config/KnownCodeSets.h"
#include "platform/Value.h"

// The keys and values the manifests and their writers share.
namespace ManifestKey {
inline constexpr const char* address = "address";
inline constexpr const char* appurl = "appurl";
inline constexpr const char* commands = "commands";
inline constexpr const char* deviceFile = "device_file";
inline constexpr const char* group = "group";
inline constexpr const char* link = "link";
inline constexpr const char* name = "name";
inline constexpr const char* node = "node";
inline constexpr const char* output = "Output";
inline constexpr const char* time = "time";
inline constexpr const char* type = "type";
inline constexpr const char* url = "url";
inline constexpr const char* vers = "vers";
inline constexpr const char* dimmer = "dimmer";
inline constexpr const char* nodim = "nodim";
}  // namespace ManifestKey

class ManifestParser {
public:
    // Inflated manifests larger than this are refused (a hub of thousands of devices is ~1 MB).
    static constexpr std::size_t maximumInflatedLength = 16u << 20;

    virtual ~ManifestParser() = default;
    // One hub's reading of the device's stored data: sections, or nil. A parser instance serves
    // one call on one thread.
    virtual Value parseManifest(const Value& device, std::int64_t format);

    // hasUpdate, when given, receives whether the hub's manifest can be refreshed.
    static bool deviceSupportsManifest(const Value& device, bool* hasUpdate = nullptr);
    static Value manifestFromDevice(const Value& device, std::int64_t format);
    // The command parameters' "param" for a device with a hub manifest, else nil.
    static Value manifestParamForDevice(const Value& device, const Value& commandParams);

    // "name" of the first section whose "address" is address, else nil.
    static Value areaNameForAddress(std::string_view address, const Value& manifest);
    // The first item (sections and items in order) whose "address", or "name" when it has no
    // address, is address; else nil. outputNameForAddress gives its "name".
    static Value outputForAddress(std::string_view address, const Value& manifest);
    static Value outputNameForAddress(std::string_view address, const Value& manifest);

    // The user's overrides of an item; the manifest is not needed to answer.
    static bool overrideHideForAddress(std::string_view address, const Value& manifest, const Value& device);
    static Value overrideRoomForAddress(std::string_view address, const Value& manifest, const Value& device);
    static Value overrideNameForAddress(std::string_view address, const Value& manifest, const Value& device);

    // A flat list of {"name", "address"} entries for a picker, one per address.
    static Value parseManifestForDisplay(const Value& manifest, std::int64_t format);
    static std::string manifestItemsTitle(std::int64_t format);
    // The device type number an item most likely is; hasDimmer, when given and decided, receives
    // whether it dims.
    static std::int64_t guessOutputType(const Value& item, const Value& device, bool* hasDimmer = nullptr);

    // The hub parsers of the integrations; the instance must outlive every lookup (nullptr removes it).
    class Factory {
    public:
        virtual ~Factory() = default;
        // A new parser for the hub of that code set, or nullptr.
        virtual std::unique_ptr<ManifestParser> parserForCodeSet(std::string_view codeSetUUID) const = 0;
    };
    static void installFactory(const Factory* factory);
    // Forgets the kept results (tests, and a factory change).
    static void clearParsedManifests();
};
