#include "integrations/HubManifestParsers.h"

#include "integrations/JSONManifestParsers.h"
#include "integrations/XMLManifestParsers.h"

namespace {

template <class Parser>
std::unique_ptr<ManifestParser> makeHubParser() {
    return std::make_unique<Parser>();
}

struct HubParserMaker {
    const char* codeSet;
    std::unique_ptr<ManifestParser> (*make)();
};

constexpr HubParserMaker kHubParserMakers[] = {
    {ManifestParser::codeSetLutron, makeHubParser<LutronParser>},
    {ManifestParser::codeSetISY, makeHubParser<ISYParser>},
    {ManifestParser::codeSetHue, makeHubParser<HueParser>},
    {ManifestParser::codeSetVera, makeHubParser<VeraParser>},
    {ManifestParser::codeSetIndigo, makeHubParser<IndigoParser>},
    {ManifestParser::codeSetSomfy, makeHubParser<SomfyParser>},
    {ManifestParser::codeSetInsteonWeb, makeHubParser<InsteonWebParser>},
    {ManifestParser::codeSetSmartThings, makeHubParser<SmartthingsParser>},
    {ManifestParser::codeSetNest, makeHubParser<NestParser>},
    {ManifestParser::codeSetHoneywell, makeHubParser<HoneywellParser>},
    {ManifestParser::codeSetArlo, makeHubParser<ArloParser>},
    {ManifestParser::codeSetRing, makeHubParser<RingParser>},
};

}  // namespace

std::unique_ptr<ManifestParser> HubManifestParsers::parserForCodeSet(std::string_view codeSetUUID) const {
    for (const HubParserMaker& maker : kHubParserMakers) {
        if (codeSetUUID == maker.codeSet) return maker.make();
    }
    return nullptr;
}

void HubManifestParsers::installIntoLowerLayers() {
    static const HubManifestParsers parsers;
    ManifestParser::installFactory(&parsers);
}
