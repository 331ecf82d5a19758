/*
 * Picks the manifest parser for a hub by searching a constant table of code set identifiers, and
 * registers that search as the factory ManifestParser uses.
 */
#include "integrations/HubManifestParsers.h"

#include "integrations/JSONManifestParsers.h"
#include "integrations/XMLManifestParsers.h"

namespace {

template <class Parser>
std::unique_ptr<ManifestParser> makeHubParser() {
    // The result converts to the base pointer, so the instances share one signature and fit the
    // table as plain function pointers.
    return std::make_unique<Parser>();
}

struct HubParserMaker {
    const char* codeSet;
    std::unique_ptr<ManifestParser> (*make)();
};

constexpr HubParserMaker kHubParserMakers[] = {
    {kCodeSetLutron, makeHubParser<LutronParser>},
    {kCodeSetISY, makeHubParser<ISYParser>},
    {kCodeSetHue, makeHubParser<HueParser>},
    {kCodeSetVera, makeHubParser<VeraParser>},
    {kCodeSetIndigo, makeHubParser<IndigoParser>},
    {kCodeSetSomfy, makeHubParser<SomfyParser>},
    {kCodeSetInsteonWeb, makeHubParser<InsteonWebParser>},
    {kCodeSetSmartThings, makeHubParser<SmartthingsParser>},
    {kCodeSetNest, makeHubParser<NestParser>},
    {kCodeSetHoneywell, makeHubParser<HoneywellParser>},
    {kCodeSetArlo, makeHubParser<ArloParser>},
    {kCodeSetRing, makeHubParser<RingParser>},
};

}  // namespace

std::unique_ptr<ManifestParser> HubManifestParsers::parserForCodeSet(std::string_view codeSetUUID) const {
    for (const HubParserMaker& maker : kHubParserMakers) {
        // The match is exact and case-sensitive, and each lookup makes a new parser that the
        // caller owns.
        if (codeSetUUID == maker.codeSet) return maker.make();
    }
    return nullptr;
}

void HubManifestParsers::installIntoLowerLayers() {
    // Static because installFactory receives only its address, which must stay valid after this
    // call returns.
    static const HubManifestParsers parsers;
    ManifestParser::installFactory(&parsers);
}
