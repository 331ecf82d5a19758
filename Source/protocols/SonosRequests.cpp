/*
 * Turns guide items and the stored Pandora login into named commands with text parameters, which
 * leave through sendSonosRequest. Several playback requests first set the sequence step in
 * SonosFeedback::State and then send one command, so the player's reply finds the step already in
 * place. Pandora requests start from pandoraLogin and go to the account device with a user token
 * and ID. Tuning is the exception: it needs only the account name and goes to the player. Items
 * that lack what a request requires are dropped without an error to the caller.
 */
#include "protocols/SonosRequests.h"

#include <optional>

#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/SonosFeedback.h"

namespace {

// A value inside the escaped DIDL-Lite that a SOAP body carries: escaped for the DIDL, then again
// for the body.
std::string doublyEscaped(std::string_view text) { return sonosEscapeForXML(sonosEscapeForXML(text)); }

// Addresses the activity's own device, the player. Pandora service requests call sendSonosRequest
// directly with the account device instead.
void sendToPlayer(CommandParser& parser, const std::string& name, const Dictionary& params) {
    sendSonosRequest(parser, name, parser.device(), params);
}

// The Pandora account device of the activity, with its credentials; nil when there is none.
Value pandoraDevice(CommandParser& parser) {
    // Held in a named local because the lookup takes its address.
    const Array devices = parser.devices();
    return parser.tc().deviceForSonosPandora(&devices, true);
}

// A snapshot for one request: the strings are copies, so a later login reply that rewrites the
// family state does not change a request being built.
struct PandoraLogin {
    Value device;
    bool loggedIn = false;
    std::string encodedToken, userID, escapedToken;
};

// Reads the state without sending anything. The login counts only when both token and user ID are
// there, since the requests carry both.
PandoraLogin pandoraLogin(CommandParser& parser) {
    const SonosFeedback::State& state = parser.familyState<SonosFeedback::State>();
    PandoraLogin login;
    login.device = pandoraDevice(parser);
    login.loggedIn = !state.sonosPandoraUserToken.empty() && !state.sonosPandoraUserID.empty();
    // The token is kept in two forms, percent-escaped here and XML-escaped in escapedToken. They
    // are not interchangeable: a token "a+b<" would need its "<" as "&lt;" inside XML.
    login.encodedToken = percentEscaped(state.sonosPandoraUserToken);
    login.userID = state.sonosPandoraUserID;
    login.escapedToken = sonosEscapeForXML(state.sonosPandoraUserToken);
    return login;
}

// Logged in: true. Otherwise the partner login starts (when `startLogin`) and false.
bool loggedInOrStartLogin(CommandParser& parser, const PandoraLogin& login, bool startLogin) {
    // The device is tested before the login, so a token left in the state is of no use once the
    // activity has no Pandora account device.
    if (!login.device) return false;
    if (login.loggedIn) return true;
    // Only the login is started. The caller returns at once and its own request is not stored;
    // when the login completes, the reply side loads the station list.
    if (startLogin) sendSonosRequest(parser, ".PARTNER STATUS", login.device, Dictionary::make());
    return false;
}

}  // namespace

// Works in a single pass, so the "&" of a reference just written is not escaped again: a<b gives
// a&lt;b. A second call does escape it, to a&amp;lt;b, which is what doublyEscaped relies on;
// elsewhere call it once per value. Bytes outside the five characters, UTF-8 sequences included,
// pass unchanged.
std::string sonosEscapeForXML(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#x27;"; break;
        case '>': escaped += "&gt;"; break;
        case '<': escaped += "&lt;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

std::optional<std::string> sonosItemText(const Value& item, std::string_view key) { return item.objectForKey(key).asString(); }

// Returns silently when the device is not a dictionary, which covers a nil Pandora device. A
// missing controller is logged by device and command name, without the params.
void sendSonosRequest(CommandParser& parser, const std::string& name, const Value& device, const Dictionary& params, bool secret) {
    const auto record = device.asDictionary();
    if (!record) return;
    const auto controller = parser.ta().controllerForDevice(device);
    if (!controller) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "sonos: no controller for %@, %@ not sent", device.objectForKey("name"), Value(name));
        return;
    }
    // Empty params are passed as no params at all rather than as an empty dictionary. The secret
    // flag travels in the control dictionary, apart from the values meant for the command text.
    controller->sendCommand(name, *record, CommandSendOptions{}, params.empty() ? std::nullopt : std::optional<Dictionary>(params),
                            secret ? Dictionary::make({{CommandController::secretControlKey, true}}) : Dictionary::make());
}

// The position is stored before the request goes out, because the command itself carries only
// "Q:0" and the reply side has to find the index in the state.
void sonosPlayQueueIndex(CommandParser& parser, std::int64_t index) {
    parser.familyState<SonosFeedback::State>().sonosLastQueueID = index;
    SonosFeedback::setCommandState(parser, 2);
    sendToPlayer(parser, ".META STATUS", Dictionary::make({{"param", "Q:0"}}));
}

// An empty object ID sends nothing. Paging is the caller's task: startingIndex goes out as given,
// without a range check.
void sonosBrowse(CommandParser& parser, const std::string& objectID, std::int64_t startingIndex) {
    if (objectID.empty()) return;
    sendToPlayer(parser, ".BROWSE STATUS", Dictionary::make({{"param", sonosEscapeForXML(objectID)}, {"param2", std::to_string(startingIndex)}}));
}

void sonosQueueItem(CommandParser& parser, const Value& item, bool immediate) {
    if (!item.isDictionary()) return;
    // This is a fragment of DIDL-Lite: it begins inside the parentID attribute and ends inside the
    // upnp:class element, so the command's text must supply both ends. The markup is escaped once,
    // for the body, and the values twice: a parentID "A&B" becomes "A&amp;amp;B". The title is
    // percent-escaped before that.
    const std::string metadata = doublyEscaped(sonosItemText(item, "parentID").value_or("")) +
                                 "&quot; restricted=&quot;true&quot;&gt;&lt;dc:title&gt;" +
                                 doublyEscaped(percentEscaped(sonosItemText(item, "dc:title").value_or(""))) +
                                 "&lt;/dc:title&gt;&lt;upnp:class&gt;" + doublyEscaped(sonosItemText(item, "upnp:class").value_or(""));
    // Without immediate the step becomes 0, which also ends a sequence still under way, so the
    // reply to this addition does not start playback.
    SonosFeedback::setCommandState(parser, immediate ? 1 : 0);
    const auto res = sonosItemText(item, "res");
    const auto id = sonosItemText(item, "id");
    if (!res || !id) return;
    sendToPlayer(parser, ".QUEUE ADD SET",
                 Dictionary::make({{"param", sonosEscapeForXML(*res)}, {"param2", doublyEscaped(*id)}, {"param3", metadata}}));
}

void sonosSetItem(CommandParser& parser, const Value& item, bool play) {
    if (!item.isDictionary()) return;
    // Step 5 is shared with radio and Pandora tuning. Setting a source without play resets the
    // step, so an earlier request cannot start the new source.
    SonosFeedback::setCommandState(parser, play ? 5 : 0);
    if (const auto res = sonosItemText(item, "res")) sendToPlayer(parser, ".SOURCE SET", Dictionary::make({{"param", sonosEscapeForXML(*res)}}));
}

// The station is normally the item's id. For ids under "R:" or "FV:" it is cut out of the stream
// URI instead: "x-sonosapi-stream:s123?sid=1" gives "s123".
void sonosTuneRadio(CommandParser& parser, const Value& item) {
    if (!item.isDictionary()) return;
    const std::string id = sonosItemText(item, "id").value_or("");
    const std::string res = sonosItemText(item, "res").value_or("");
    SonosFeedback::setCommandState(parser, 5);
    static constexpr std::string_view kStream = "x-sonosapi-stream:";
    std::string station = id;
    if ((id.starts_with("R:") || id.starts_with("FV:")) && res.starts_with(kStream)) {
        const std::string_view rest = std::string_view(res).substr(kStream.size());
        // Without a "?" the URI is not cut and the item's id stays the station.
        if (const std::size_t query = rest.find('?'); query != std::string_view::npos) station = std::string(rest.substr(0, query));
    }
    sendToPlayer(parser, ".RADIO SET",
                 Dictionary::make({{"param", sonosEscapeForXML(station)},
                                   {"param2", sonosEscapeForXML(sonosItemText(item, "dc:title").value_or(""))}}));
}

void sonosPlayFavorite(CommandParser& parser, const Value& item) {
    if (!item.isDictionary()) return;
    const std::string res = sonosItemText(item, "res").value_or("");
    const auto metadata = sonosItemText(item, "r:resMD");
    // The metadata is XML text already, so one more escaping makes it fit as text inside the body.
    const auto transportParams = [&] {
        return Dictionary::make({{"param", sonosEscapeForXML(res)}, {"param2", sonosEscapeForXML(metadata.value_or(""))}});
    };
    // The hyphen after "sonos" matters: "x-sonosapi-stream:" does not match this prefix and
    // reaches its own branch below. A shorter prefix "x-sonos" would swallow the radio streams.
    if (res.starts_with("x-sonos-")) {
        SonosFeedback::setCommandState(parser, 3);
        if (metadata) sendToPlayer(parser, ".TRANSPORT QUEUE SET", transportParams());
    } else if (res.starts_with("pndrradio:")) {
        if (metadata) sendToPlayer(parser, ".TRANSPORT SET", transportParams());
    } else if (res.starts_with("x-sonosapi-stream:")) {
        sonosTuneRadio(parser, item);
    } else {
        // Other URIs, an empty one among them, are handled as a plain transport source that should
        // play.
        sonosSetItem(parser, item, true);
    }
}

void sonosReloadPandoraStations(CommandParser& parser) {
    const PandoraLogin login = pandoraLogin(parser);
    // Does not start a login when there is none. The user login's reply calls this after storing
    // its token, and station creation calls it to refresh the list.
    if (!loggedInOrStartLogin(parser, login, false)) return;
    sendSonosRequest(parser, ".STATION STATUS", login.device,
                     Dictionary::make({{"param", login.encodedToken}, {"param2", sonosEscapeForXML(login.userID)},
                                       {"param3", login.escapedToken}}),
                     true);
}

void sonosSearchPandoraStation(CommandParser& parser, const std::string& searchText) {
    const PandoraLogin login = pandoraLogin(parser);
    // A search may start the login, but the search text is not kept for afterwards.
    if (!loggedInOrStartLogin(parser, login, true)) return;
    sendSonosRequest(parser, ".SEARCH STATUS", login.device,
                     Dictionary::make({{"param", login.encodedToken}, {"param2", sonosEscapeForXML(login.userID)},
                                       {"param3", sonosEscapeForXML(searchText)}, {"usertoken", login.escapedToken}}), true);
}

void sonosCreatePandoraStation(CommandParser& parser, const Value& item) {
    if (!item.isDictionary()) return;
    const PandoraLogin login = pandoraLogin(parser);
    // The id comes from a search result, where it holds the music token. Such a result needs a
    // login first, so none is started here.
    if (!loggedInOrStartLogin(parser, login, false)) return;
    sendSonosRequest(parser, ".CREATE STATUS", login.device,
                     Dictionary::make({{"param", login.encodedToken}, {"param2", sonosEscapeForXML(login.userID)},
                                       {"param3", sonosEscapeForXML(sonosItemText(item, "id").value_or(""))},
                                       {"usertoken", login.escapedToken}}),
                     true);
}

void sonosTunePandora(CommandParser& parser, const Value& item) {
    const Value pandora = pandoraDevice(parser);
    // Only the account name is needed here, not the token, because the player is sent the station
    // rather than the service.
    const auto account = pandora.objectForKey("auth1").asString();
    if (!account || !item.isDictionary()) return;
    SonosFeedback::setCommandState(parser, 5);
    sendToPlayer(parser, ".PANDORA SET",
                 Dictionary::make({{"param", sonosEscapeForXML(sonosItemText(item, "id").value_or(""))},
                                   {"param2", sonosEscapeForXML(sonosItemText(item, "dc:title").value_or(""))},
                                   {"param3", sonosEscapeForXML(*account)}}));
}

void sonosPandoraThumbCommand(CommandParser& parser, bool up) {
    const PandoraLogin login = pandoraLogin(parser);
    if (!loggedInOrStartLogin(parser, login, true)) return;
    const Value player = parser.device();
    // The station and track come from the player's last stored status, so a thumb applies to what
    // that status says is playing. A source other than Pandora radio ends the request.
    const auto transportURI = DeviceStatus::shared().statusObjectForDevice(player, "sonosAVTransportURI").asString();
    const auto trackID = DeviceStatus::shared().statusObjectForDevice(player, "sonosID").asString();
    if (!transportURI || !transportURI->starts_with("pndrradio:") || !trackID) return;
    const std::string station = stringByReplacingOccurrencesOfString(*transportURI, "pndrradio:", "");
    const std::size_t marker = trackID->find("&m=");
    if (marker == std::string::npos) return;
    const std::string rest = trackID->substr(marker + 3);
    // Takes the value of "m" up to the next "&": "x&m=42&f=1" gives "42". When "m" is last, find
    // returns npos and substr takes the rest.
    const std::string track = rest.substr(0, rest.find('&'));
    sendSonosRequest(parser, up ? ".THUMBS UP" : ".THUMBS DOWN", login.device,
                     Dictionary::make({{"param", login.encodedToken}, {"param2", sonosEscapeForXML(login.userID)}, {"param3", login.escapedToken},
                                       {"param4", sonosEscapeForXML(station)}, {"param5", sonosEscapeForXML(track)}}), true);
}
