/*
 * Builds the table that decides which family object parses a device's reply. The families are
 * constant objects at file scope; row() and byDevice() turn criteria plus a family's address into
 * a FeedbackRoute, and makeRoutingTable() lists these routes stage by stage.
 * feedbackRoutingTable() builds the list on its first call and returns the same shared pointer
 * from then on. Building it also registers the PIN handler with CommandParser, so that side effect
 * is done before a caller holds the table. No reply is parsed here: the conditions attached to
 * some rows read the reply and its context but change neither.
 */
#include "protocols/FeedbackRoutingTable.h"

#include "config/KnownCodeSets.h"
#include "config/TovrinDeviceTypes.h"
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
using DT = TovrinDeviceTypes;  // a row's device type by its name
// Fills the device type column of rows that choose by stage, connection type, code set or brand
// instead. A row using it says nothing about the kind of device, so its other columns have to be
// narrow enough.
constexpr std::int64_t kAnyType = -1;

// The families: stateless objects shared by every parser.
const OnkyoFeedback onkyo;
// Named by two rows, "sony-receiver-frames" for binary frames and "sony-cis-ip2" for text on a
// line connection, so a change to this family reaches both.
const SonyReceiverFeedback sony;
const YamahaSerialFeedback yamahaSerial;
// Serves the binary row "anthem" and the line row "anthem-lines" through the same object.
const AnthemFeedback anthem;
const Mede8erFeedback mede8er;
// Three rows in three stages point here: "oppo-binary", "oppo-http" and "oppo-lines". Its parse()
// therefore has to cope with binary, HTTP and line replies.
const OppoFeedback oppo;
const TunerCoverImageFeedback tunerCoverImage;
const PluginFeedback plugin;
const DenonHTTPCoverImageFeedback denonHTTPCoverImage;
const ScreenUpdateFeedback screenUpdate;
const YamahaYXCFeedback yamahaYXC;
// Shared by "denon-lineio", "denon" and "marantz"; the last two differ in brand, not in how the
// line is read.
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
// Reached in two ways: by code set in the text stage and by brand among the HTTP media players.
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
// Also stands in the not-found stage, where the parser has no device record to go by, so this
// family is called with less context there than from its climate control row.
const HoneywellFeedback honeywell;
const IPortFeedback iPort;
const LutronFeedback lutron;
const ISYFeedback isy;
const SomfyFeedback somfyShades;
const IndigoFeedback indigo;
const VeraFeedback vera;
const InsteonFeedback insteon;
const SmartThingsFeedback smartThings;

// Condition of the rows "set-top-box-json" and "player-xml". A parser without an activity
// controller counts as showing no media display, so the null test is what lets such a parser
// evaluate these rows at all.
bool showsMediaDisplay(const FeedbackReply&, const FeedbackContext& context) {
    const auto ac = context.parser.activityController();
    return ac && ac->showMediaDisplay();
}

// Condition of the two Blu-ray line rows. The UUIDs are compared, not the records, so a reply
// still matches when its copy of the device differs in other fields from the parser's.
bool isProgressDevice(const FeedbackReply& reply, const FeedbackContext& context) {
    return haveSameUUID(context.parser.progressDevice(), reply.device);
}

// Strings and lists come in by value and are moved into the route, so the temporaries written in
// the table are not copied again. The family pointer is stored as it is and not owned: it must
// point to an object that outlives the table. A null condition means the row has no test beyond
// its columns. handOnTo and toTail have no parameter here; a row that needs one sets it on the
// returned route.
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
    // The empty braces land in the connection type column. A row that must test the connection as
    // well has to call row() directly.
    return row(stage, std::move(name), {}, deviceType, std::move(codeSets), std::move(brands), family, condition);
}

// Called once, from the static in feedbackRoutingTable(). Rows are grouped by stage, and within a
// stage the specific row stands ahead of the general one that would match the same reply; keep
// that order when adding rows.
FeedbackRoutes makeRoutingTable() {
    // The PIN a handset answers the Samsung TV pairing with comes back through the parser.
    CommandParser::setSamsungPINHandler(&sakepPINReceived);
    // One letter per stage keeps the first column narrow. The letter, not the group a row is
    // written in, decides its stage, so a row moved to another group needs its letter changed too.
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
    // Two code sets share this row because both kinds of player are read by the same family.
    r.push_back(row(B, "adb", {}, kAnyType, {kCodeSetFireTV, kCodeSetShield}, {}, &androidDebugBridge));

    // Bytes that are not UTF-8 text.
    r.push_back(row(U, "tuner-cover-image", {}, kAnyType, {kCodeSetOppoJSON}, {}, &tunerCoverImage));
    // The one row of this group that tests connection type, device type and brand together; it has
    // no code set to go by.
    r.push_back(row(U, "denon-http-cover-image", {http}, DT::receiverType, {}, {"Denon"}, &denonHTTPCoverImage));
    r.push_back(row(U, "screen-update", {}, kAnyType, {kCodeSetRemoteBuddy}, {}, &screenUpdate));

    // Text, by connection type.
    r.push_back(row(T, "tivo-mind", {CommandController::TypeMindRPC}, kAnyType, {}, {}, &tivoMind));
    // Stands ahead of the general HTTP row because that one tests nothing but the connection type
    // and would match these replies as well. The code set and brand columns are empty, so the
    // device family in the context is the whole distinction.
    r.push_back(row(T, "yamaha-yxc", {http}, kAnyType, {}, {}, &yamahaYXC,
                    [](const FeedbackReply&, const FeedbackContext& context) { return context.family == kDeviceFamilyMusicCast; }));
    // HTTP replies of every other family go on to the HTTP table.
    FeedbackRoute toHTTP = row(T, "http", {http}, kAnyType, {}, {}, nullptr);
    // This route has no family, which by itself would leave its replies unread. Naming the HTTP
    // stage sends them on to the byDevice(H, ...) rows below, where device type, code set and
    // brand decide. The local variable is needed because row() cannot set this field.
    toHTTP.handOnTo = S::HTTP;
    r.push_back(std::move(toHTTP));
    // Applies when the controller has no module. A reply that comes through a controller with one
    // fails the condition and is not taken by this row; the same family object is also named by
    // the line rows "denon" and "marantz".
    r.push_back(row(T, "denon-lineio", {lineIO}, kAnyType, {}, {"Denon", "Marantz"}, &denon,
                    [](const FeedbackReply& reply, const FeedbackContext&) { return !reply.controller.module(); }));
    r.push_back(row(T, "sony-cis-ip2", {lineIO}, kAnyType, {}, {"Sony"}, &sony));
    FeedbackRoute somfy = row(T, "somfy", {lineIO}, kAnyType, {kCodeSetSomfy}, {}, &somfyShades);
    // Set after row() returns, as there is no parameter for it. This row and "shinybow-switcher"
    // are the two that set the flag; CommandParserRoutes.h defines how it is read.
    somfy.toTail = true;
    r.push_back(std::move(somfy));
    // Tests connection type, device type and brand at once, so a line device of this brand that is
    // not a multizone system passes by.
    FeedbackRoute shinybowRow = row(T, "shinybow-switcher", {lineIO}, DT::multizoneSystemType, {}, {"Shinybow"}, &shinybow);
    shinybowRow.toTail = true;
    r.push_back(std::move(shinybowRow));
    r.push_back(row(T, "samsung-socketio", {CommandController::TypeSocketIO}, kAnyType, {kCodeSetSamsungTV2014}, {}, &samsungSocketIO));
    // Shares its connection type with the next row; the code sets alone tell the two kinds of
    // television apart, so both rows need theirs.
    r.push_back(row(T, "samsung-websocket", {CommandController::TypeWebSocket}, kAnyType,
                    {kCodeSetSamsungTV2016, kCodeSetSamsungTV2018}, {}, &samsungWebSocket));
    r.push_back(row(T, "websocket-tv-json", {CommandController::TypeWebSocket}, kAnyType, {kCodeSetLGWebOS}, {}, &webSocketTVJSON));
    // VLC's replies are whole documents, not lines: the remote-control interface's text.
    r.push_back(row(T, "vlc-text", {}, kAnyType, {kCodeSetVLC}, {}, &vlc));

    // HTTP replies, by device type.
    r.push_back(byDevice(H, "isy", DT::automationType, {kCodeSetISY}, {}, &isy));
    r.push_back(byDevice(H, "insteon-web", DT::automationType, {kCodeSetInsteonWeb}, {}, &insteon));
    r.push_back(byDevice(H, "smartthings", DT::automationType, {kCodeSetSmartThings}, {}, &smartThings));
    r.push_back(byDevice(H, "hue", DT::automationType, {kCodeSetHue}, {}, &hue));
    r.push_back(byDevice(H, "nest", DT::automationType, {kCodeSetNest}, {}, &nest));
    r.push_back(byDevice(H, "vera", DT::automationType, {kCodeSetVera}, {}, &vera));
    r.push_back(byDevice(H, "indigo", DT::automationType, {kCodeSetIndigo}, {}, &indigo));
    r.push_back(byDevice(H, "level-reply", DT::automationType, {kCodeSetLighting}, {}, &hexLevel));
    r.push_back(byDevice(H, "sonos", DT::mediaPlayerType, {kCodeSetSonos}, {}, &sonos));
    r.push_back(byDevice(H, "plex-media-player", DT::mediaPlayerType, {kCodeSetPlexMediaPlayer}, {}, &plexMediaPlayer));
    r.push_back(byDevice(H, "roku", DT::mediaPlayerType, {kCodeSetRoku, kCodeSetRokuTV}, {}, &roku));
    r.push_back(byDevice(H, "bose-soundtouch", DT::mediaPlayerType, {kCodeSetBoseSoundTouch}, {}, &boseSoundTouch));
    r.push_back(byDevice(H, "wdtv", DT::mediaPlayerType, {kCodeSetWDTV}, {}, &wdtv));
    // Two code sets, one JSON-RPC family: both players are read by the same object.
    r.push_back(byDevice(H, "media-centre-jsonrpc", DT::mediaPlayerType, {kCodeSetXBMC, kCodeSetPlexHomeTheater}, {}, &kodi));
    r.push_back(byDevice(H, "command-result-xml", DT::mediaPlayerType, {kCodeSetDune}, {}, &dune));
    r.push_back(byDevice(H, "casatunes", DT::mediaPlayerType, {}, {"CasaTunes"}, &casaTunes));
    // Has neither code set nor brand, so within the media players the command is all that narrows
    // it. A reply to ".VOLUME STATUS" matches, a reply to ".TRACK STATUS" does not. Without the
    // condition the row would match every media player's HTTP reply that gets this far.
    r.push_back(byDevice(H, "html-list-volume", DT::mediaPlayerType, {}, {}, &htmlListVolume,
                         [](const FeedbackReply& reply, const FeedbackContext&) { return reply.command == ".VOLUME STATUS"; }));
    r.push_back(byDevice(H, "boxee", DT::mediaPlayerType, {}, {"Boxee"}, &boxee));
    r.push_back(byDevice(H, "vlc", DT::mediaPlayerType, {}, {"VideoLAN"}, &vlc));
    // Two brands of receiver share one family here, while their line replies go to separate ones,
    // yamahaLines and denon.
    r.push_back(byDevice(H, "receiver-xml-status", DT::receiverType, {}, {"Yamaha", "Denon"}, &receiverXMLStatus));
    // The condition skips this family when no media display is shown; the row then does not match,
    // even with the right code set.
    r.push_back(byDevice(H, "set-top-box-json", DT::setTopBoxType, {kCodeSetDirecTV, kCodeSetDirecTVGenieClient}, {}, &setTopBoxJSON,
                         showsMediaDisplay));
    r.push_back(byDevice(H, "dish", DT::setTopBoxType, {kCodeSetDISH}, {}, &dish));
    r.push_back(byDevice(H, "tv-app-list-status", DT::televisionType, {kCodeSetSonyTV}, {}, &sonyTVStatus));
    r.push_back(byDevice(H, "rendering-control", DT::televisionType, {kCodeSetSamsungTVRenderingControl, kCodeSetRenderingControlTV}, {}, &renderingControl));
    r.push_back(byDevice(H, "tv-volume-json", DT::televisionType, {kCodeSetTVVolumeJSON}, {}, &tvVolumeJSON));
    r.push_back(byDevice(H, "vizio", DT::televisionType, {kCodeSetVizio}, {}, &vizio));
    r.push_back(byDevice(H, "tv-xml", DT::televisionType, {kCodeSetLGTV}, {}, &lgUDAP));
    r.push_back(byDevice(H, "ecobee", DT::climateControlType, {kCodeSetEcobee}, {}, &ecobee));
    r.push_back(byDevice(H, "honeywell", DT::climateControlType, {kCodeSetHoneywell}, {}, &honeywell));
    r.push_back(byDevice(H, "onvif", DT::videoCameraType, {kCodeSetONVIF}, {}, &onvif));
    r.push_back(byDevice(H, "arlo", DT::videoCameraType, {kCodeSetArlo}, {}, &arlo));
    r.push_back(byDevice(H, "ring", DT::videoCameraType, {kCodeSetRing}, {}, &ring));
    // Same family as the "sonos" row, reached under the auxiliary type: the two code sets named
    // here belong to devices that are not media players, so that row's device type would miss
    // them.
    r.push_back(byDevice(H, "sonos-aux", DT::auxiliaryType, {kCodeSetSonosPandora, kCodeSetSonosRadioDirectory}, {}, &sonos));
    r.push_back(byDevice(H, "kaleidescape-web", DT::auxiliaryType, {kCodeSetKaleidescapeWeb}, {}, &kaleidescapeWebAPI));
    r.push_back(byDevice(H, "plex-server", DT::auxiliaryType, {kCodeSetPlexMediaServer}, {}, &plexServer));
    r.push_back(byDevice(H, "samsung-pin-pairing", DT::auxiliaryType, {kCodeSetSamsungTVPINPairing}, {}, &samsungPINPairing));
    r.push_back(byDevice(H, "switch-state-xml", DT::auxiliaryType, {kCodeSetWeMo}, {}, &switchState));
    r.push_back(byDevice(H, "player-xml", DT::auxiliaryType, {kCodeSetSonyBluRayExtension}, {}, &sonyBluRayStatus, showsMediaDisplay));
    // Restricted to the reply to ".CHANNELS STATUS". Replies to other commands of this code set do
    // not match the row.
    r.push_back(byDevice(H, "tv-channels-app-list", DT::auxiliaryType, {kCodeSetSonyBluRayGuide}, {}, &sonyTVAppList,
                         [](const FeedbackReply& reply, const FeedbackContext&) { return reply.command == ".CHANNELS STATUS"; }));
    r.push_back(byDevice(H, "oppo-http", DT::bluRayPlayerType, {kCodeSetOppoJSON}, {}, &oppo));
    r.push_back(byDevice(H, "player-position-json", DT::bluRayPlayerType, {kCodeSetPlayerPositionJSON}, {}, &playerPositionFields));

    // Lines of line-oriented devices, by device type.
    r.push_back(byDevice(L, "lutron", DT::automationType, {kCodeSetLutron}, {}, &lutron));
    r.push_back(byDevice(L, "bracketed-level", DT::automationType, {kCodeSetBracketedLevels}, {}, &bracketedLevel));
    r.push_back(byDevice(L, "channel-status", DT::mediaPlayerType, {kCodeSetChannelStatusPlayer}, {}, &channelStatus));
    r.push_back(byDevice(L, "movie-server", DT::mediaPlayerType, {kCodeSetKaleidescape}, {}, &kaleidescape));
    r.push_back(byDevice(L, "heos", DT::mediaPlayerType, {kCodeSetHEOS}, {}, &heos));
    r.push_back(byDevice(L, "mirage", DT::multizoneSystemType, {}, {"Mirage"}, &mirage));
    r.push_back(byDevice(L, "russound", DT::multizoneSystemType, {}, {"Russound"}, &russound));
    r.push_back(byDevice(L, "pioneer", DT::receiverType, {}, {"Pioneer"}, &pioneer));
    r.push_back(byDevice(L, "yamaha-lines", DT::receiverType, {}, {"Yamaha"}, &yamahaLines));
    r.push_back(byDevice(L, "denon", DT::receiverType, {}, {"Denon"}, &denon));
    // The prefix test is case-sensitive and looks at the start of the category only. It must stay
    // above the "marantz" row, which has the same type and brand but no condition: a category such
    // as "Older Models 2" satisfies both, and the order sends it to marantzOlder.
    r.push_back(byDevice(L, "marantz-older", DT::receiverType, {}, {"Marantz"}, &marantzOlder,
                         [](const FeedbackReply&, const FeedbackContext& context) { return context.cat.starts_with("Older Models"); }));
    // Takes the devices of this brand left over by the row above and reads them with the denon
    // family.
    r.push_back(byDevice(L, "marantz", DT::receiverType, {}, {"Marantz"}, &denon));
    r.push_back(byDevice(L, "onkyo-lines", DT::receiverType, {}, {"Onkyo", "Integra"}, &onkyo));
    r.push_back(byDevice(L, "mcintosh", DT::receiverType, {}, {"McIntosh"}, &mcintosh));
    r.push_back(byDevice(L, "nad", DT::receiverType, {}, {"NAD"}, &nad));
    r.push_back(byDevice(L, "anthem-lines", DT::receiverType, {}, {"Anthem"}, &anthem));
    r.push_back(byDevice(L, "emotiva", DT::receiverType, {}, {"Emotiva"}, &emotiva));
    r.push_back(byDevice(L, "iport", DT::auxiliaryType, {kCodeSetIPort}, {}, &iPort));
    r.push_back(byDevice(L, "sensor-state", DT::auxiliaryType, {kCodeSetSensorState}, {}, &sensorState));
    // Limited to the device whose progress the parser tracks; lines from another player with the
    // same code sets do not match.
    r.push_back(byDevice(L, "oppo-lines", DT::bluRayPlayerType, {kCodeSetOppoLines, kCodeSetOppoUDP2}, {}, &oppo,
                         isProgressDevice));
    r.push_back(byDevice(L, "position-lines", DT::bluRayPlayerType, {kCodeSetPioneerBluRay}, {}, &position, isProgressDevice));

    // Whole deliveries of the DACP and plug-in connections.
    r.push_back(row(S::Whole, "dacp", {CommandController::TypeDACP}, kAnyType, {}, {}, &dacpLibraryFamily()));
    r.push_back(row(S::Whole, "plugin", {CommandController::TypePlugin}, kAnyType, {}, {}, &plugin));

    // A device the parser does not know: the thermostat cloud's replies would still count.
    r.push_back(row(S::NotFound, "honeywell-not-found", {}, kAnyType, {kCodeSetHoneywell}, {}, &honeywell));
    return r;
}

}  // namespace

// The static inside the function is initialised on the first call, and the language makes
// concurrent first callers wait until it is complete. The pointee is const, so parsers can read it
// without a lock. The returned reference refers to that static; a caller that copies the pointer
// shares the same table.
const std::shared_ptr<const FeedbackRoutes>& feedbackRoutingTable() {
    static const std::shared_ptr<const FeedbackRoutes> table = std::make_shared<const FeedbackRoutes>(makeRoutingTable());
    return table;
}
