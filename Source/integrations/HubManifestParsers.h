#pragma once
// HubManifestParsers: hands ManifestParser (config) the parser of each hub's code set.
//   HubManifestParsers::installIntoLowerLayers();   // once, at start-up, before lookups run

#include "config/ManifestParser.h"

class HubManifestParsers final : public ManifestParser::Factory {
public:
    std::unique_ptr<ManifestParser> parserForCodeSet(std::string_view codeSetUUID) const override;
    static void installIntoLowerLayers();
};
