#pragma once
// The hub manifests stored as JSON, property lists or ready-made item lists:
//   HueParser         "manifest" (lights; groups for format 519) or "mscene" (format 522), gzip JSON
//   InsteonWebParser  "manifest" devices placed in the rooms of "mrooms", or "mscene" (format 521)
//   NestParser        "manifest" as a dictionary: one section per structure, its thermostats,
//                     cameras (format 2104) or smoke and CO alarms (format 2105)
//   SmartthingsParser "manifest", a gzip property list holding the section list itself
//   HoneywellParser, SomfyParser ("manifest") and ArloParser, RingParser ("mcams"): the stored
//                     item list as one "Default" section
// Reached through ManifestParser::manifestFromDevice once HubManifestParsers is installed; a
// missing source key gives nil, undecodable data the empty list the hub's parser describes.

#include "config/ManifestParser.h"

class HueParser : public ManifestParser {
public:
    Value parseManifest(const Value& device, std::int64_t format) override;
};

class InsteonWebParser : public ManifestParser {
public:
    Value parseManifest(const Value& device, std::int64_t format) override;
};

class NestParser : public ManifestParser {
public:
    Value parseManifest(const Value& device, std::int64_t format) override;
};

class SmartthingsParser : public ManifestParser {
public:
    Value parseManifest(const Value& device, std::int64_t format) override;
};

// A stored item list under one key, as one "Default" section.
class StoredListManifestParser : public ManifestParser {
public:
    explicit StoredListManifestParser(const char* key) : key_(key) {}
    Value parseManifest(const Value& device, std::int64_t format) override;

private:
    const char* key_;
};

class HoneywellParser : public StoredListManifestParser {
public:
    HoneywellParser() : StoredListManifestParser("manifest") {}
};
class SomfyParser : public StoredListManifestParser {
public:
    SomfyParser() : StoredListManifestParser("manifest") {}
};
class ArloParser : public StoredListManifestParser {
public:
    ArloParser() : StoredListManifestParser("mcams") {}
};
class RingParser : public StoredListManifestParser {
public:
    RingParser() : StoredListManifestParser("mcams") {}
};
