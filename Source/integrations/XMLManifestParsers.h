#pragma once
// The hub manifests stored as markup (gzip-compressed in the hub device's "manifest"):
//   LutronParser  areas with their outputs and devices ("IntegrationID" is an item's address)
//   ISYParser     devices as nodes, scenes as groups of links (format 503: the scenes are the items)
//   VeraParser    devices and scenes as attributed elements (format 513: the scenes)
//   IndigoParser  a text list of device links, or a section list stored back as a property list
// Reached through ManifestParser::manifestFromDevice once HubManifestParsers is installed.
// An instance serves one call; malformed markup never raises (see each parser for what it keeps).

#include "config/ManifestParser.h"

class LutronParser : public ManifestParser {
public:
    Value parseManifest(const Value& device, std::int64_t format) override;
};

class ISYParser : public ManifestParser {
public:
    Value parseManifest(const Value& device, std::int64_t format) override;
};

class VeraParser : public ManifestParser {
public:
    Value parseManifest(const Value& device, std::int64_t format) override;
};

class IndigoParser : public ManifestParser {
public:
    Value parseManifest(const Value& device, std::int64_t format) override;
};

// The device's "manifest" inflated (gzip or zlib, capped); nothing when missing or damaged.
std::optional<Bytes> inflatedManifestData(const Value& stored);
