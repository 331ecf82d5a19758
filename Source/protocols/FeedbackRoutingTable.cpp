#include "protocols/FeedbackRoutingTable.h"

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
    r.push_back(row(B, "mede8er", {}, kAnyType, {"892DE3BA-3C86-4D49-A26D-FE7FC27CEA81"}, {}, &mede8er));
    r.push_back(row(B, "oppo-binary", {}, kAnyType, {"9D099F8E-F262-4920-9A99-DCDCE843A048"}, {}, &oppo));
    r.push_back(row(B, "adb", {}, kAnyType, {"79A1B299-48A3-4D69-BA51-B036E6E2E9C3", "54646BFE-31D4-4BDF-BC1F-17FE23D9779C"}, {}, &androidDebugBridge));

    // Bytes that are not UTF-8 text.
    r.push_back(row(U, "tuner-cover-image", {}, kAnyType, {"12BC2254-506E-4FD5-9F24-99BD25976C82"}, {}, &tunerCoverImage));
    r.push_back(row(U, "denon-http-cover-image", {http}, 16, {}, {"Denon"}, &denonHTTPCoverImage));
    r.push_back(row(U, "screen-update", {}, kAnyType, {"92762F9B-A5CD-4B6E-B387-67DD770B1F03"}, {}, &screenUpdate));

    // Text, by connection type.
    r.push_back(row(T, "tivo-mind", {CommandController::TypeMindRPC}, kAnyType, {}, {}, &tivoMind));
    r.push_back(row(T, "yamaha-yxc", {http}, kAnyType, {}, {}, &yamahaYXC,
                    [](const FeedbackReply&, const FeedbackContext& context) { return context.family == "7A5AF04C-7782-4713-B386-9255360B593B"; }));
    // HTTP replies of every other family go on to the HTTP table.
    FeedbackRoute toHTTP = row(T, "http", {http}, kAnyType, {}, {}, nullptr);
    toHTTP.handOnTo = S::HTTP;
    r.push_back(std::move(toHTTP));
    r.push_back(row(T, "denon-lineio", {lineIO}, kAnyType, {}, {"Denon", "Marantz"}, &denon,
                    [](const FeedbackReply& reply, const FeedbackContext&) { return !reply.controller.module(); }));
    r.push_back(row(T, "sony-cis-ip2", {lineIO}, kAnyType, {}, {"Sony"}, &sony));
    FeedbackRoute somfy = row(T, "somfy", {lineIO}, kAnyType, {"FE1E76BE-DC2F-48B4-A479-C1C8820D652D"}, {}, &somfyShades);
    somfy.toTail = true;
    r.push_back(std::move(somfy));
    FeedbackRoute shinybowRow = row(T, "shinybow-switcher", {lineIO}, 14, {}, {"Shinybow"}, &shinybow);
    shinybowRow.toTail = true;
    r.push_back(std::move(shinybowRow));
    r.push_back(row(T, "samsung-socketio", {CommandController::TypeSocketIO}, kAnyType, {"8A0900E7-881B-45F9-8C0A-CCF14421729D"}, {}, &samsungSocketIO));
    r.push_back(row(T, "samsung-websocket", {CommandController::TypeWebSocket}, kAnyType,
                    {"A9068DD4-20E8-41DF-91F8-29F5AF33FC55", "ACC5B509-9F30-4DB1-806E-18A36EF4788B"}, {}, &samsungWebSocket));
    r.push_back(row(T, "websocket-tv-json", {CommandController::TypeWebSocket}, kAnyType, {"A3EA8DD8-BDFB-4224-B17E-4B05A42BFF88"}, {}, &webSocketTVJSON));
    // VLC's replies are whole documents, not lines: the remote-control interface's text.
    r.push_back(row(T, "vlc-text", {}, kAnyType, {"7DAA325F-0CA8-4E74-AAA7-D1777CA9D3C6"}, {}, &vlc));

    // HTTP replies, by device type.
    r.push_back(byDevice(H, "isy", 12, {"F6E83AB0-9F02-401E-AF74-620F13754729"}, {}, &isy));
    r.push_back(byDevice(H, "insteon-web", 12, {"52BD173F-9EF5-4B32-A4C8-7DA47FADB188"}, {}, &insteon));
    r.push_back(byDevice(H, "smartthings", 12, {"697173F7-776F-4CBF-BFCD-104D834826B4"}, {}, &smartThings));
    r.push_back(byDevice(H, "hue", 12, {"F86D0AF3-1005-4CCD-B73C-067DB85969F3"}, {}, &hue));
    r.push_back(byDevice(H, "nest", 12, {"9B36D578-5DE2-46A7-AA84-4E16686D5C23"}, {}, &nest));
    r.push_back(byDevice(H, "vera", 12, {"30C19A04-3960-4FC5-8FEE-84EA13416374"}, {}, &vera));
    r.push_back(byDevice(H, "indigo", 12, {"2DAE69AA-E0E6-47FB-8EC3-DAF7A02AD6B8"}, {}, &indigo));
    r.push_back(byDevice(H, "level-reply", 12, {"EE89CDED-2168-4365-84EA-499DB605A709"}, {}, &hexLevel));
    r.push_back(byDevice(H, "sonos", 13, {"1D0DFB53-C021-4503-A5D2-97C5021B99A5"}, {}, &sonos));
    r.push_back(byDevice(H, "plex-media-player", 13, {"975D9D5C-6150-4E66-8FB7-0165E18DCB93"}, {}, &plexMediaPlayer));
    r.push_back(byDevice(H, "roku", 13, {"C0CB5082-2A8E-4CD4-81FE-91684AE682AB", "962F2031-26E8-41B5-8CF3-9E003867B6B7"}, {}, &roku));
    r.push_back(byDevice(H, "bose-soundtouch", 13, {"8EFB06E2-C9EE-4C72-B18E-45D491D5C08A"}, {}, &boseSoundTouch));
    r.push_back(byDevice(H, "wdtv", 13, {"42FC813D-EC17-4EC1-803F-13773D66D295"}, {}, &wdtv));
    r.push_back(byDevice(H, "media-centre-jsonrpc", 13, {"B940A636-D111-4A91-9FAE-0B4C620F044A", "F5A0D622-5FE6-49ED-935F-FBFA2A9E3CFE"}, {}, &kodi));
    r.push_back(byDevice(H, "command-result-xml", 13, {"9AD6AD75-59AA-4A72-86F3-5B4470A95779"}, {}, &dune));
    r.push_back(byDevice(H, "casatunes", 13, {}, {"CasaTunes"}, &casaTunes));
    r.push_back(byDevice(H, "html-list-volume", 13, {}, {}, &htmlListVolume,
                         [](const FeedbackReply& reply, const FeedbackContext&) { return reply.command == ".VOLUME STATUS"; }));
    r.push_back(byDevice(H, "boxee", 13, {}, {"Boxee"}, &boxee));
    r.push_back(byDevice(H, "vlc", 13, {}, {"VideoLAN"}, &vlc));
    r.push_back(byDevice(H, "receiver-xml-status", 16, {}, {"Yamaha", "Denon"}, &receiverXMLStatus));
    r.push_back(byDevice(H, "set-top-box-json", 18, {"B6BF1B40-EFC3-48B0-A7A5-C96490292AB5", "5A715BA4-A88C-4CC9-AAB5-D62FCB2DEE7A"}, {}, &setTopBoxJSON,
                         showsMediaDisplay));
    r.push_back(byDevice(H, "dish", 18, {"DCC8E315-D03E-4DB2-AE5F-F927A26D8F1A"}, {}, &dish));
    r.push_back(byDevice(H, "tv-app-list-status", 23, {"08D8FF07-283B-44C3-BF8F-6CE7552F68FA"}, {}, &sonyTVStatus));
    r.push_back(byDevice(H, "rendering-control", 23, {"BDC17BC9-A7A4-4771-9C4C-9085ADAEC085", "96A3CC9B-FC4E-4410-9975-EAD0834EE831"}, {}, &renderingControl));
    r.push_back(byDevice(H, "tv-volume-json", 23, {"6506F9B3-9EBB-4849-B996-BC9398A7797E"}, {}, &tvVolumeJSON));
    r.push_back(byDevice(H, "vizio", 23, {"BFF4F9D4-CAA4-4159-A035-C421F16058B5"}, {}, &vizio));
    r.push_back(byDevice(H, "tv-xml", 23, {"B541477D-ABA0-4F81-93B1-884CE709685F"}, {}, &lgUDAP));
    r.push_back(byDevice(H, "ecobee", 29, {"B33291DB-171F-41AF-B1CC-91A8F6401B34"}, {}, &ecobee));
    r.push_back(byDevice(H, "honeywell", 29, {"08A70363-2871-4B84-8FBE-E455A11E07AA"}, {}, &honeywell));
    r.push_back(byDevice(H, "onvif", 30, {"71B1DF09-7DAD-4CE8-B5DF-B590819D659D"}, {}, &onvif));
    r.push_back(byDevice(H, "arlo", 30, {"7351598A-B557-4E2E-AB90-44F957B94BCF"}, {}, &arlo));
    r.push_back(byDevice(H, "ring", 30, {"85BBD765-B318-41E6-8C5C-6E24663224FE"}, {}, &ring));
    r.push_back(byDevice(H, "sonos-aux", 1, {"307016ED-831F-4740-BACB-0F5B6BE55354", "E194E2D6-D6B0-4231-9B94-922DBDF4AC2B"}, {}, &sonos));
    r.push_back(byDevice(H, "kaleidescape-web", 1, {"989755A5-DF56-465F-82A9-0AEE09516AAD"}, {}, &kaleidescapeWebAPI));
    r.push_back(byDevice(H, "plex-server", 1, {"EFA1CBDE-2C90-4BA5-BF65-0E421365DC2C"}, {}, &plexServer));
    r.push_back(byDevice(H, "samsung-pin-pairing", 1, {"3C44916A-D8EB-4CC5-9043-F2891BBABC7D"}, {}, &samsungPINPairing));
    r.push_back(byDevice(H, "switch-state-xml", 1, {"334D0761-D2C3-4440-A423-32A2661362FF"}, {}, &switchState));
    r.push_back(byDevice(H, "player-xml", 1, {"B326A0D1-6101-4B8F-A6DF-2A9A2D41B79D"}, {}, &sonyBluRayStatus, showsMediaDisplay));
    r.push_back(byDevice(H, "tv-channels-app-list", 1, {"65B23AC9-5DA7-44D4-B61E-1B2605132D01"}, {}, &sonyTVAppList,
                         [](const FeedbackReply& reply, const FeedbackContext&) { return reply.command == ".CHANNELS STATUS"; }));
    r.push_back(byDevice(H, "oppo-http", 2, {"12BC2254-506E-4FD5-9F24-99BD25976C82"}, {}, &oppo));
    r.push_back(byDevice(H, "player-position-json", 2, {"9B1F6136-60E5-49E1-A8AB-226C720F5BCD"}, {}, &playerPositionFields));

    // Lines of line-oriented devices, by device type.
    r.push_back(byDevice(L, "lutron", 12, {"FCA2CD71-8D70-4271-9E0F-74A3C102F1FC"}, {}, &lutron));
    r.push_back(byDevice(L, "bracketed-level", 12, {"45C1EF1B-C896-42ED-A3BD-CA5906A88EE8"}, {}, &bracketedLevel));
    r.push_back(byDevice(L, "channel-status", 13, {"6B3CD112-C980-4D62-B126-D0F97593F347"}, {}, &channelStatus));
    r.push_back(byDevice(L, "movie-server", 13, {"08704882-C26F-4FEE-84C7-51405A9AB8AF"}, {}, &kaleidescape));
    r.push_back(byDevice(L, "heos", 13, {"0EC867D2-B238-44D4-942C-F7515039A18D"}, {}, &heos));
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
    r.push_back(byDevice(L, "iport", 1, {"BC38023C-99F5-497C-8F15-1F037753D9CB"}, {}, &iPort));
    r.push_back(byDevice(L, "sensor-state", 1, {"EDFD19BA-2814-4775-BF47-0014EA35C9BF"}, {}, &sensorState));
    r.push_back(byDevice(L, "oppo-lines", 2, {"122CF8F8-F1DD-4389-9B22-A1E53EC201C3", "EEFE0BD6-1D2C-4A96-85A7-AB6657753AB3"}, {}, &oppo,
                         isProgressDevice));
    r.push_back(byDevice(L, "position-lines", 2, {"0655AF2C-E971-499F-AF36-8CA347BCBFB8"}, {}, &position, isProgressDevice));

    // Whole deliveries of the DACP and plug-in connections.
    r.push_back(row(S::Whole, "dacp", {CommandController::TypeDACP}, kAnyType, {}, {}, &dacpLibraryFamily()));
    r.push_back(row(S::Whole, "plugin", {CommandController::TypePlugin}, kAnyType, {}, {}, &plugin));

    // A device the parser does not know: the thermostat cloud's replies would still count.
    r.push_back(row(S::NotFound, "honeywell-not-found", {}, kAnyType, {"08A70363-2871-4B84-8FBE-E455A11E07AA"}, {}, &honeywell));
    return r;
}

}  // namespace

const std::shared_ptr<const FeedbackRoutes>& feedbackRoutingTable() {
    static const std::shared_ptr<const FeedbackRoutes> table = std::make_shared<const FeedbackRoutes>(makeRoutingTable());
    return table;
}
