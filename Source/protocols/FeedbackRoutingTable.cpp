#include "protocols/FeedbackRoutingTable.h"

#include "config/KnownCodeSets.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/DACPLibraryHooks.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/ObjectHelpers.h"
#include "protocols/AnthemFeedback.h"
#include "protocols/BoxeeFeedback.h"
#include "protocols/BracketedLevelFeedback.h"
#include "protocols/CasaTunesFeedback.h"
#include "protocols/ChannelStatusFeedback.h"
#include "protocols/DenonFeedback.h"
#include "protocols/DenonHTTPCoverImageFeedback.h"
#include "protocols/DuneFeedback.h"
#include "protocols/EmotivaFeedback.h"
#include "protocols/HTMLListVolumeFeedback.h"
#include "protocols/HEOSFeedback.h"
#include "protocols/KaleidescapeFeedback.h"
#include "protocols/KodiFeedback.h"
#include "protocols/MarantzOlderFeedback.h"
#include "protocols/McIntoshFeedback.h"
#include "protocols/Mede8erFeedback.h"
#include "protocols/MirageFeedback.h"
#include "protocols/NADFeedback.h"
#include "protocols/OnkyoFeedback.h"
#include "protocols/OppoFeedback.h"
#include "protocols/PioneerFeedback.h"
#include "protocols/PluginFeedback.h"
#include "protocols/PositionFeedback.h"
#include "protocols/ReceiverXMLStatusFeedback.h"
#include "protocols/RussoundFeedback.h"
#include "protocols/ScreenUpdateFeedback.h"
#include "protocols/SensorStateFeedback.h"
#include "protocols/SetTopBoxJSONFeedback.h"
#include "protocols/ShinybowFeedback.h"
#include "protocols/SonyReceiverFeedback.h"
#include "protocols/TunerCoverImageFeedback.h"
#include "protocols/PlexServerFeedback.h"
#include "protocols/VLCFeedback.h"
#include "protocols/WebSocketTVJSONFeedback.h"
#include "protocols/YamahaLineFeedback.h"
#include "protocols/YamahaSerialFeedback.h"
#include "protocols/YamahaYXCFeedback.h"
// TV, Blu-ray, switch and dimmer families over HTTP.
#include "protocols/HexLevelFeedback.h"
#include "protocols/LGUDAPFeedback.h"
#include "protocols/AndroidDebugBridgeFeedback.h"
#include "protocols/BoseSoundTouchFeedback.h"
#include "protocols/KaleidescapeWebAPIFeedback.h"
#include "protocols/RokuFeedback.h"
#include "protocols/SonosFeedback.h"
#include "protocols/WDTVFeedback.h"
#include "protocols/SonyBluRayStatusFeedback.h"
#include "protocols/SonyTVAppListFeedback.h"
#include "protocols/SwitchStateFeedback.h"
#include "protocols/PlayerPositionFieldsFeedback.h"
#include "protocols/RenderingControlFeedback.h"
#include "protocols/SonyTVStatusFeedback.h"
#include "protocols/TVVolumeJSONFeedback.h"
// DVRs, TVs, lights and cameras.
#include "protocols/DISHFeedback.h"
#include "protocols/HueFeedback.h"
#include "protocols/ONVIFFeedback.h"
#include "protocols/SamsungPINPairing.h"
#include "protocols/SamsungTVFeedback.h"
#include "protocols/TiVoMindFeedback.h"
#include "protocols/VizioFeedback.h"
// Home-automation services and cloud thermostats and cameras.
#include "protocols/CameraAccountFeedback.h"
#include "protocols/EcobeeFeedback.h"
#include "protocols/HoneywellFeedback.h"
#include "protocols/IPortFeedback.h"
#include "protocols/ISYFeedback.h"
#include "protocols/IndigoFeedback.h"
#include "protocols/InsteonFeedback.h"
#include "protocols/LutronFeedback.h"
#include "protocols/NestFeedback.h"
#include "protocols/SmartThingsFeedback.h"
#include "protocols/SomfyFeedback.h"
#include "protocols/VeraFeedback.h"

namespace {

using S = FeedbackStage;
using Types = std::vector<std::int32_t>;
using Names = std::vector<std::string>;
using Condition = bool (*)(const FeedbackReply&, const FeedbackContext&);
constexpr std::int64_t kAnyType = -1;

// The families: stateless objects shared by every parser.
const OnkyoFeedback onkyo;
const SonyReceiverFeedback sony;
const YamahaSerialFeedback yamahaSerial;
const AnthemFeedback anthem;
const Mede8erFeedback mede8er;
const OppoFeedback oppo;
const TunerCoverImageFeedback tunerCoverImage;
const PluginFeedback plugin;
const DenonHTTPCoverImageFeedback denonHTTPCoverImage;
const ScreenUpdateFeedback screenUpdate;
const YamahaYXCFeedback yamahaYXC;
const DenonFeedback denon;
const ShinybowFeedback shinybow;
const ReceiverXMLStatusFeedback receiverXMLStatus;
const BracketedLevelFeedback bracketedLevel;
const ChannelStatusFeedback channelStatus;
const HEOSFeedback heos;
const MirageFeedback mirage;
const RussoundFeedback russound;
const PioneerFeedback pioneer;
const YamahaLineFeedback yamahaLines;
const MarantzOlderFeedback marantzOlder;
const McIntoshFeedback mcintosh;
const NADFeedback nad;
const EmotivaFeedback emotiva;
const SensorStateFeedback sensorState;
const PositionFeedback position;
const KaleidescapeFeedback kaleidescape;
const KodiFeedback kodi;
const DuneFeedback dune;
const CasaTunesFeedback casaTunes;
const HTMLListVolumeFeedback htmlListVolume;
const BoxeeFeedback boxee;
const VLCFeedback vlc;
const PlexServerFeedback plexServer;
const PlexMediaPlayerFeedback plexMediaPlayer;
const SetTopBoxJSONFeedback setTopBoxJSON;
const WebSocketTVJSONFeedback webSocketTVJSON;
// TV, Blu-ray, switch and dimmer families over HTTP.
const LGUDAPFeedback lgUDAP;
const SonyBluRayStatusFeedback sonyBluRayStatus;
const SonyTVAppListFeedback sonyTVAppList;
const SwitchStateFeedback switchState;
const HexLevelFeedback hexLevel;
const SonyTVStatusFeedback sonyTVStatus;
const RenderingControlFeedback renderingControl;
const TVVolumeJSONFeedback tvVolumeJSON;
const PlayerPositionFieldsFeedback playerPositionFields;
// Players and Sonos.
const SonosFeedback sonos;
const AndroidDebugBridgeFeedback androidDebugBridge;
const BoseSoundTouchFeedback boseSoundTouch;
const RokuFeedback roku;
const WDTVFeedback wdtv;
const KaleidescapeWebAPIFeedback kaleidescapeWebAPI;
// DVRs, TVs, lights and cameras.
const TiVoMindFeedback tivoMind;
const DISHFeedback dish;
const HueFeedback hue;
const ONVIFFeedback onvif;
const VizioFeedback vizio;
const SamsungSocketIOFeedback samsungSocketIO;
const SamsungWebSocketFeedback samsungWebSocket;
const SamsungPINPairingFeedback samsungPINPairing;
// Home-automation services and cloud thermostats and cameras.
const NestFeedback nest;
const ArloFeedback arlo;
const RingFeedback ring;
const EcobeeFeedback ecobee;
const HoneywellFeedback honeywell;
const IPortFeedback iPort;
const LutronFeedback lutron;
const ISYFeedback isy;
const SomfyFeedback somfyShades;
const IndigoFeedback indigo;
const VeraFeedback vera;
const InsteonFeedback insteon;
const SmartThingsFeedback smartThings;

bool showsMediaDisplay(const FeedbackReply&, const FeedbackContext& context) {
    const auto ac = context.parser.activityController();
    return ac && ac->showMediaDisplay();
}

bool isProgressDevice(const FeedbackReply& reply, const FeedbackContext& context) {
    return haveSameUUID(context.parser.progressDevice(), reply.device);
}

FeedbackRoute row(S stage, std::string name, Types types, std::int64_t deviceType, Names codeSets, Names brands,
                  const FeedbackFamily* family, Condition condition = nullptr) {
    FeedbackRoute route;
    route.stage = stage;
    route.name = std::move(name);
    route.connectionTypes = std::move(types);
    route.deviceType = deviceType;
    route.codeSets = std::move(codeSets);
    route.brands = std::move(brands);
    route.family = family;
    route.condition = condition;
    return route;
}

// HTTP and line rows test no connection type.
FeedbackRoute byDevice(S stage, std::string name, std::int64_t deviceType, Names codeSets, Names brands, const FeedbackFamily* family,
                       Condition condition = nullptr) {
    return row(stage, std::move(name), {}, deviceType, std::move(codeSets), std::move(brands), family, condition);
}

FeedbackRoutes makeRoutingTable() {
    // The PIN a handset answers the Samsung TV pairing with comes back through the parser.
    CommandParser::setSamsungPINHandler(&sakepPINReceived);
    const auto B = S::Binary, U = S::Undecodable, T = S::Text, H = S::HTTP, L = S::Line;
    const std::int32_t http = CommandController::TypeHTTP, lineIO = CommandController::TypeLine;
    FeedbackRoutes r;

    // Binary connections, one pass over the device's byte buffer at a time.
    r.push_back(row(B, "onkyo-eiscp", {}, kAnyType, {}, {"Onkyo", "Integra"}, &onkyo));
    r.push_back(row(B, "sony-receiver-frames", {}, kAnyType, {}, {"Sony"}, &sony));
    r.push_back(row(B, "yamaha-serial", {}, kAnyType, {}, {"Yamaha"}, &yamahaSerial));
    r.push_back(row(B, "anthem", {}, kAnyType, {}, {"Anthem"}, &anthem));
    r.push_back(row(B, "mede8er", {}, kAnyType, {kCodeSetMede8er}, {}, &mede8er));
    r.push_back(row(B, "oppo-binary", {}, kAnyType, {kCodeSetOppoBinary}, {}, &oppo));
    r.push_back(row(B, "adb", {}, kAnyType, {kCodeSetFireTV, kCodeSetShield}, {}, &androidDebugBridge));

    // Bytes that are not UTF-8 text.
    r.push_back(row(U, "tuner-cover-image", {}, kAnyType, {kCodeSetOppoJSON}, {}, &tunerCoverImage));
    r.push_back(row(U, "denon-http-cover-image", {http}, 16, {}, {"Denon"}, &denonHTTPCoverImage));
    r.push_back(row(U, "screen-update", {}, kAnyType, {kCodeSetRemoteBuddy}, {}, &screenUpdate));

    // Text, by connection type.
    r.push_back(row(T, "tivo-mind", {CommandController::TypeMindRPC}, kAnyType, {}, {}, &tivoMind));
    r.push_back(row(T, "yamaha-yxc", {http}, kAnyType, {}, {}, &yamahaYXC,
                    [](const FeedbackReply&, const FeedbackContext& context) { return context.family == kDeviceFamilyMusicCast; }));
    // HTTP replies of every other family go on to the HTTP table.
    FeedbackRoute toHTTP = row(T, "http", {http}, kAnyType, {}, {}, nullptr);
    toHTTP.handOnTo = S::HTTP;
    r.push_back(std::move(toHTTP));
    r.push_back(row(T, "denon-lineio", {lineIO}, kAnyType, {}, {"Denon", "Marantz"}, &denon,
                    [](const FeedbackReply& reply, const FeedbackContext&) { return !reply.controller.module(); }));
    r.push_back(row(T, "sony-cis-ip2", {lineIO}, kAnyType, {}, {"Sony"}, &sony));
    FeedbackRoute somfy = row(T, "somfy", {lineIO}, kAnyType, {kCodeSetSomfy}, {}, &somfyShades);
    somfy.toTail = true;
    r.push_back(std::move(somfy));
    FeedbackRoute shinybowRow = row(T, "shinybow-switcher", {lineIO}, 14, {}, {"Shinybow"}, &shinybow);
    shinybowRow.toTail = true;
    r.push_back(std::move(shinybowRow));
    r.push_back(row(T, "samsung-socketio", {CommandController::TypeSocketIO}, kAnyType, {kCodeSetSamsungTV2014}, {}, &samsungSocketIO));
    r.push_back(row(T, "samsung-websocket", {CommandController::TypeWebSocket}, kAnyType,
                    {kCodeSetSamsungTV2016, kCodeSetSamsungTV2018}, {}, &samsungWebSocket));
    r.push_back(row(T, "websocket-tv-json", {CommandController::TypeWebSocket}, kAnyType, {kCodeSetLGWebOS}, {}, &webSocketTVJSON));
    // VLC's replies are whole documents, not lines: the remote-control interface's text.
    r.push_back(row(T, "vlc-text", {}, kAnyType, {kCodeSetVLC}, {}, &vlc));

    // HTTP replies, by device type.
    r.push_back(byDevice(H, "isy", 12, {kCodeSetISY}, {}, &isy));
    r.push_back(byDevice(H, "insteon-web", 12, {kCodeSetInsteonWeb}, {}, &insteon));
    r.push_back(byDevice(H, "smartthings", 12, {kCodeSetSmartThings}, {}, &smartThings));
    r.push_back(byDevice(H, "hue", 12, {kCodeSetHue}, {}, &hue));
    r.push_back(byDevice(H, "nest", 12, {kCodeSetNest}, {}, &nest));
    r.push_back(byDevice(H, "vera", 12, {kCodeSetVera}, {}, &vera));
    r.push_back(byDevice(H, "indigo", 12, {kCodeSetIndigo}, {}, &indigo));
    r.push_back(byDevice(H, "level-reply", 12, {kCodeSetLighting}, {}, &hexLevel));
    r.push_back(byDevice(H, "sonos", 13, {kCodeSetSonos}, {}, &sonos));
    r.push_back(byDevice(H, "plex-media-player", 13, {kCodeSetPlexMediaPlayer}, {}, &plexMediaPlayer));
    r.push_back(byDevice(H, "roku", 13, {kCodeSetRoku, kCodeSetRokuTV}, {}, &roku));
    r.push_back(byDevice(H, "bose-soundtouch", 13, {kCodeSetBoseSoundTouch}, {}, &boseSoundTouch));
    r.push_back(byDevice(H, "wdtv", 13, {kCodeSetWDTV}, {}, &wdtv));
    r.push_back(byDevice(H, "media-centre-jsonrpc", 13, {kCodeSetXBMC, kCodeSetPlexHomeTheater}, {}, &kodi));
    r.push_back(byDevice(H, "command-result-xml", 13, {kCodeSetDune}, {}, &dune));
    r.push_back(byDevice(H, "casatunes", 13, {}, {"CasaTunes"}, &casaTunes));
    r.push_back(byDevice(H, "html-list-volume", 13, {}, {}, &htmlListVolume,
                         [](const FeedbackReply& reply, const FeedbackContext&) { return reply.command == ".VOLUME STATUS"; }));
    r.push_back(byDevice(H, "boxee", 13, {}, {"Boxee"}, &boxee));
    r.push_back(byDevice(H, "vlc", 13, {}, {"VideoLAN"}, &vlc));
    r.push_back(byDevice(H, "receiver-xml-status", 16, {}, {"Yamaha", "Denon"}, &receiverXMLStatus));
    r.push_back(byDevice(H, "set-top-box-json", 18, {kCodeSetDirecTV, kCodeSetDirecTVGenieClient}, {}, &setTopBoxJSON,
                         showsMediaDisplay));
    r.push_back(byDevice(H, "dish", 18, {kCodeSetDISH}, {}, &dish));
    r.push_back(byDevice(H, "tv-app-list-status", 23, {kCodeSetSonyTV}, {}, &sonyTVStatus));
    r.push_back(byDevice(H, "rendering-control", 23, {kCodeSetSamsungTVRenderingControl, kCodeSetRenderingControlTV}, {}, &renderingControl));
    r.push_back(byDevice(H, "tv-volume-json", 23, {kCodeSetTVVolumeJSON}, {}, &tvVolumeJSON));
    r.push_back(byDevice(H, "vizio", 23, {kCodeSetVizio}, {}, &vizio));
    r.push_back(byDevice(H, "tv-xml", 23, {kCodeSetLGTV}, {}, &lgUDAP));
    r.push_back(byDevice(H, "ecobee", 29, {kCodeSetEcobee}, {}, &ecobee));
    r.push_back(byDevice(H, "honeywell", 29, {kCodeSetHoneywell}, {}, &honeywell));
    r.push_back(byDevice(H, "onvif", 30, {kCodeSetONVIF}, {}, &onvif));
    r.push_back(byDevice(H, "arlo", 30, {kCodeSetArlo}, {}, &arlo));
    r.push_back(byDevice(H, "ring", 30, {kCodeSetRing}, {}, &ring));
    r.push_back(byDevice(H, "sonos-aux", 1, {kCodeSetSonosPandora, kCodeSetSonosRadioDirectory}, {}, &sonos));
    r.push_back(byDevice(H, "kaleidescape-web", 1, {kCodeSetKaleidescapeWeb}, {}, &kaleidescapeWebAPI));
    r.push_back(byDevice(H, "plex-server", 1, {kCodeSetPlexMediaServer}, {}, &plexServer));
    r.push_back(byDevice(H, "samsung-pin-pairing", 1, {kCodeSetSamsungTVPINPairing}, {}, &samsungPINPairing));
    r.push_back(byDevice(H, "switch-state-xml", 1, {kCodeSetWeMo}, {}, &switchState));
    r.push_back(byDevice(H, "player-xml", 1, {kCodeSetSonyBluRayExtension}, {}, &sonyBluRayStatus, showsMediaDisplay));
    r.push_back(byDevice(H, "tv-channels-app-list", 1, {kCodeSetSonyBluRayGuide}, {}, &sonyTVAppList,
                         [](const FeedbackReply& reply, const FeedbackContext&) { return reply.command == ".CHANNELS STATUS"; }));
    r.push_back(byDevice(H, "oppo-http", 2, {kCodeSetOppoJSON}, {}, &oppo));
    r.push_back(byDevice(H, "player-position-json", 2, {kCodeSetPlayerPositionJSON}, {}, &playerPositionFields));

    // Lines of line-oriented devices, by device type.
    r.push_back(byDevice(L, "lutron", 12, {kCodeSetLutron}, {}, &lutron));
    r.push_back(byDevice(L, "bracketed-level", 12, {kCodeSetBracketedLevels}, {}, &bracketedLevel));
    r.push_back(byDevice(L, "channel-status", 13, {kCodeSetChannelStatusPlayer}, {}, &channelStatus));
    r.push_back(byDevice(L, "movie-server", 13, {kCodeSetKaleidescape}, {}, &kaleidescape));
    r.push_back(byDevice(L, "heos", 13, {kCodeSetHEOS}, {}, &heos));
    r.push_back(byDevice(L, "mirage", 14, {}, {"Mirage"}, &mirage));
    r.push_back(byDevice(L, "russound", 14, {}, {"Russound"}, &russound));
    r.push_back(byDevice(L, "pioneer", 16, {}, {"Pioneer"}, &pioneer));
    r.push_back(byDevice(L, "yamaha-lines", 16, {}, {"Yamaha"}, &yamahaLines));
    r.push_back(byDevice(L, "denon", 16, {}, {"Denon"}, &denon));
    r.push_back(byDevice(L, "marantz-older", 16, {}, {"Marantz"}, &marantzOlder,
                         [](const FeedbackReply&, const FeedbackContext& context) { return context.cat.starts_with("Older Models"); }));
    r.push_back(byDevice(L, "marantz", 16, {}, {"Marantz"}, &denon));
    r.push_back(byDevice(L, "onkyo-lines", 16, {}, {"Onkyo", "Integra"}, &onkyo));
    r.push_back(byDevice(L, "mcintosh", 16, {}, {"McIntosh"}, &mcintosh));
    r.push_back(byDevice(L, "nad", 16, {}, {"NAD"}, &nad));
    r.push_back(byDevice(L, "anthem-lines", 16, {}, {"Anthem"}, &anthem));
    r.push_back(byDevice(L, "emotiva", 16, {}, {"Emotiva"}, &emotiva));
    r.push_back(byDevice(L, "iport", 1, {kCodeSetIPort}, {}, &iPort));
    r.push_back(byDevice(L, "sensor-state", 1, {kCodeSetSensorState}, {}, &sensorState));
    r.push_back(byDevice(L, "oppo-lines", 2, {kCodeSetOppoLines, kCodeSetOppoUDP2}, {}, &oppo,
                         isProgressDevice));
    r.push_back(byDevice(L, "position-lines", 2, {kCodeSetPioneerBluRay}, {}, &position, isProgressDevice));

    // Whole deliveries of the DACP and plug-in connections.
    r.push_back(row(S::Whole, "dacp", {CommandController::TypeDACP}, kAnyType, {}, {}, &dacpLibraryFamily()));
    r.push_back(row(S::Whole, "plugin", {CommandController::TypePlugin}, kAnyType, {}, {}, &plugin));

    // A device the parser does not know: the thermostat cloud's replies would still count.
    r.push_back(row(S::NotFound, "honeywell-not-found", {}, kAnyType, {kCodeSetHoneywell}, {}, &honeywell));
    return r;
}

}  // namespace

const std::shared_ptr<const FeedbackRoutes>& feedbackRoutingTable() {
    static const std::shared_ptr<const FeedbackRoutes> table = std::make_shared<const FeedbackRoutes>(makeRoutingTable());
    return table;
}
