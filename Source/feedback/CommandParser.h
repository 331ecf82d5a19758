#pragma once
// CommandParser: the feedback parser between device command controllers and one receiver.
//
// What it is for
//   Command controllers report what they send and what their devices answer; the parser turns that
//   into typed feedback (a FeedbackCode, a value, the device record, a parameter dictionary) and
//   send status (1 sent, 2 failed, with the last-command record) for its delegate.
//
// Making one
//   auto parser = CommandParser::commandParserWithDelegate(activityController, weakActivityController);
//   auto throwAway = CommandParser::commandParserWithDelegate(nullptr, {});   // emits nothing
//   parser->detach();   // drops delegate and activity controller, cancels delayed calls
//   A parser has no thread: call it on the run loop of the controllers that feed it.
//
// Feeding it
//   As a CommandControllerDelegate (the manager forwards every controller callback), or directly:
//   bool goOn = parser->parseReceived(bytes, controller, device, commandName, params);
//   false means the reply must not be handed to further parsers.
//
// Emitting
//   Every emission passes the gate: the delegate is asked wantsFeedbackForDevice() each time;
//   no delegate, or false, drops it silently.
//     incomingFeedback(code, value, device, params)                      as given
//     incomingFeedback(code, value, device, command, params, fbParams)   "merged" parameters
//     incFeedbackType(value, code, command, params, device)              "nested" parameters
//     incFeedbackParam(code, param, display, device, zone)               {"zone", "param"}
//     incPower(1, zone, device), incVolume(-20.5, zone, device), ...     fixed codes
//
// Family parsers
//   Each device family is a member function declared below and defined in its own file
//   (Source/protocols/ for device protocol families, Source/feedback/ for the dispatcher's inline
//   families). The dispatcher (CommandParserDispatch.cpp) routes to them through a table. Families
//   not built yet have bodies in CommandParserFamilySeams.cpp that log and do nothing.
//
// Argument conventions of family parsers
//   command: the command name, "" when none; params: the command's parameters, empty when none;
//   device: the device record; cc: the replying command controller (its parent for a child);
//   text: the reply decoded as UTF-8 (Latin-1 when it is not UTF-8); data: the raw bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "devices/CommandControllerDelegate.h"
#include "feedback/FeedbackCodes.h"
#include "platform/Scanner.h"
#include "platform/Value.h"

class ActivityController;
class CommandController;
struct FeedbackRoute;
struct FeedbackRouteInput;
enum class FeedbackStage;
class GuideDelegate;
class Timer;
class TovrinApplication;
class TovrinConfiguration;

// The receiver of a parser's output: the activity controller or the trigger controller.
class CommandParserDelegate {
public:
    virtual ~CommandParserDelegate() = default;
    // params: a dictionary or nil.
    virtual void incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) = 0;
    // status 1 sent (value: the sent flag) or 2 failed (value: the error code).
    virtual void updateStatus(std::int64_t status, const Value& value, const Value& lastCommand) = 0;
    // Asked before every single emission; nothing is cached.
    virtual bool wantsFeedbackForDevice(const Value& device) = 0;
};

// What the dispatcher knows about one reply, handed to the inline families.
struct FeedbackReply {
    const Bytes& data;
    const std::string& text;        // the decoded text; "" on the binary and DACP paths
    const std::string& command;     // "" when none
    const Dictionary& params;       // empty when none
    CommandController& controller;  // the parent when the replying controller is a child
    const Dictionary& device;
    const CharacterSet* stopSet;    // HTTP replies: the set holding "<" that ends value scans
};

// One pass of a binary family over the front of a device's byte buffer (the pass consumes from the
// buffer what it used): Wait keeps the rest for the next delivery, Next runs another pass.
enum class BinaryFramePass { Wait, Next };

class CommandParser : public CommandControllerDelegate, public std::enable_shared_from_this<CommandParser> {
public:
    // --- Creation and lifetime ---
    static std::shared_ptr<CommandParser> commandParserWithDelegate(CommandParserDelegate* delegate,
                                                                    std::weak_ptr<ActivityController> activityController);
    ~CommandParser() override;
    CommandParser(const CommandParser&) = delete;
    CommandParser& operator=(const CommandParser&) = delete;

    void detach();
    void enterBackground();
    // Runs block on the calling thread's run loop after a delay, unless the parser is detached or
    // destroyed first. Family parsers schedule their retries with it.
    void performAfterDelay(double seconds, std::function<void()> block);

    // --- Core fields ---
    TovrinApplication& ta() const;
    TovrinConfiguration& tc() const;
    CommandParserDelegate* delegate() const { return delegate_; }
    void setDelegate(CommandParserDelegate* delegate) { delegate_ = delegate; }
    std::shared_ptr<ActivityController> activityController() const { return activityController_.lock(); }
    void setActivityController(std::weak_ptr<ActivityController> controller) { activityController_ = std::move(controller); }

    // --- Device roles, forwarded to the activity controller (nil or 0 without one) ---
    Value device() const;
    Array devices() const;
    Value receiverDevice() const;
    std::int64_t receiverZone() const;
    Value progressDevice() const;
    Value guideDevice() const;
    Value shadowDevice() const;
    GuideDelegate* guideDelegate() const;

    // --- Feedback emitters ---
    void incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params = Value());
    void incomingFeedback(std::int32_t code, const Value& value, const Value& device, const std::string& command,
                          const Dictionary& params, const Dictionary& feedbackParams);
    void incFeedbackType(const Value& value, std::int32_t code, const std::string& command, const Dictionary& params,
                         const Value& device);
    void incFeedbackParam(std::int32_t code, const Value& param, const Value& display, const Value& device, std::int64_t zone);
    void incDVRItems(const Array& items, const Value& device);

    void incPower(std::int64_t power, std::int64_t zone, const Value& device);
    void incVolume(double volume, std::int64_t zone, const Value& device);
    void incMute(std::int64_t mute, std::int64_t zone, const Value& device);
    void incInput(const Value& input, std::int64_t zone, const Value& device);
    void incMode(const Value& mode, const Value& device);
    void incProgressElapsed(std::int64_t seconds, const Value& device);
    void incProgressTotal(std::int64_t seconds, const Value& device);
    void incProgressChapter(std::int64_t chapter, const Value& device);
    void incProgressChapters(const Value& chapters, const Value& device);
    void incSpeed(double speed, const Value& device);
    void incRepeatState(std::int64_t state, const Value& device);
    void incShuffleState(std::int64_t state, const Value& device);
    void incPlayState(std::int64_t state, const Value& device);
    void incMediaKind(std::int64_t kind, const Value& device);
    void incAirPlayState(const Value& state, const Value& device);
    void incTunerUpdate(const Value& device);
    void incScreenUpdate(const Value& screen, const Value& device);
    void incPairingRequest(const Value& device);
    void incPairingComplete(const Value& device);
    void incGroupUpdate(bool changed, const Value& device);
    void incKeyboardRequest(const Value& keyboard, const Value& device);
    void incKeyboardOpen(const Value& keyboard, const Value& device);
    void incKeyboardClose(const Value& keyboard, const Value& device);
    void incKeyboardString(const Value& text, const Value& device);
    void incDVRInfo(const Value& info, const Value& device);
    void incTimerItems(const Value& items, const Value& device);
    void incThermoUpdate(const Value& thermostat, const Value& device);
    void incKaleidescapePlayers(const Value& players, const Value& device);
    void incChannelFailed(const Value& channel, const Value& device);
    void incAuthentication(const Value& device);

    // --- Now-playing record: element 0 of the activity controller's tuner array ---
    // A mutable copy of element 0 (an empty dictionary when there is none).
    MutableDictionary tunerRecordCopy() const;
    // Stores record as element 0 (the array is copied, never changed in place); nothing without
    // an activity controller.
    void storeTunerRecord(const Dictionary& record);

    // --- Send status ---
    void send(const std::string& name, const Dictionary& params, const Value& device, bool sent);
    void error(std::uint64_t errorCode, CommandController& controller, const Value& lastCommand);
    void updateStatus(std::int64_t status, const Value& value, const Value& lastCommand);
    // The record that names a command for send status: the device controller's own last command
    // when it is the same command, otherwise {"name", the params' entries, "device"}.
    static Dictionary lastCommandFromCommandName(const std::string& name, const Dictionary& params, const Value& device);

    // --- CommandControllerDelegate ---
    bool commandControllerWillSendCommand(CommandController& controller, const MutableDictionary& command) override;
    void commandControllerDidHandleCommand(CommandController& controller, const MutableDictionary& command, bool sent) override;
    bool commandControllerReceived(CommandController& controller, const Value& received, const Value& commandName,
                                   const Value& params, const Value& device) override;
    void commandControllerConnectionTimedOutToAddress(CommandController& controller, const std::string& address) override;
    void commandControllerLastCommandFailedWithError(CommandController& controller, const Value& lastCommand,
                                                     std::uint64_t errorCode) override;
    std::optional<bool> commandControllerShouldLogAbandonedCommand(CommandController& controller,
                                                                   const MutableDictionary& command) override;
    void commandControllerReceivedCookie(CommandController& controller, const std::string& cookie, const Value& device) override;
    void commandControllerReceivedRedirect(CommandController& controller, const std::string& url, const Value& name,
                                           const Value& params, const Value& device) override;
    bool commandControllerRequestUserInputWithReason(CommandController& controller, const std::string& reason,
                                                     const Value& device) override;

    bool willSendCommand(const MutableDictionary& command, CommandController& controller);
    bool shouldLogAbandonedCommand(const MutableDictionary& command, CommandController& controller);

    // --- Text line buffers ---
    // Appends text (NULs trimmed from both ends) to the device's line buffer.
    void appendToDBuffer(const std::string& text, const Value& device);
    // The next complete line, nothing when no separator has arrived. The earliest CR, LF or SUB
    // ends the line; CR LF counts as one separator.
    std::optional<std::string> nextDBufferLine(const Value& device);
    void clearDBuffer(const Value& device);
    // A device's unread text and unread bytes; what lives in dBuffers.
    struct DeviceBuffer {
        std::string text;
        Bytes bytes;
        bool afterCR = false;  // the last line ended with a CR at the end of the text: a LF may follow
    };
    const std::unordered_map<std::string, DeviceBuffer>& dBuffers() const { return dBuffers_; }
    // A buffer that grows past this without a line end or a complete frame is discarded (logged):
    // a peer cannot make the hub hold an unbounded reply.
    static constexpr std::size_t kMaxDeviceBuffer = 256 * 1024;

    // --- The dispatcher ---
    // received: data or a string. True: further parsers may see the same reply.
    bool parseReceived(const Value& received, CommandController& controller, const Value& device, const Value& command,
                       const Value& params);
    // The routing table (CommandParserRoutes.h); the default one unless set.
    void setFeedbackRoutes(std::shared_ptr<const std::vector<FeedbackRoute>> routes) { routes_ = std::move(routes); }

    // --- Binary frames (each consumes from the front of buffer) ---
    BinaryFramePass onkyoFramePass(Bytes& buffer, const FeedbackReply& reply);
    BinaryFramePass sonyReceiverFramePass(Bytes& buffer, const FeedbackReply& reply);
    BinaryFramePass yamahaFramePass(Bytes& buffer, const FeedbackReply& reply);

    // --- Device protocol families ---
    void sakepPINReceived(const std::string& pin, const Dictionary& device);
    void parseOnkyoFeedback(const std::string& message, const std::string& command, const Dictionary& params,
                            const Dictionary& device);
    // Bytes used by the frame at the front of buffer; 0 when no complete frame is there yet.
    std::size_t yamahaFeedback(const Bytes& buffer, const Dictionary& device);
    std::string sonyInput(std::int64_t code);
    void parseAnthemFeedback(const std::string& text, const Dictionary& device);
    void mede8erFeedback(const std::string& text, const Dictionary& device, CommandController& cc);
    void oppoFeedback(Scanner* scanner, const Dictionary& device, CommandController& cc);  // scanner: none when not UTF-8
    void parseADBFeedback(const Bytes& data, const std::string& command, const Dictionary& device, CommandController& cc);
    void parseTiVoMindFeedback(const std::string& text, CommandController& cc, const Dictionary& device);
    void parseYamahaYXCFeedback(const std::string& text, const Dictionary& device, const std::string& command, CommandController& cc);
    void parseISYFeedback(Scanner& scanner, const Dictionary& device);
    void parseVeraFeedback(Scanner& scanner, const Dictionary& device);
    void parseInsteonWebFeedback(const std::string& text, const Bytes& data, const std::string& command, const Dictionary& device);
    void parseSmartthingsFeedback(const Bytes& data, const std::string& command, const Dictionary& device, CommandController& cc);
    void parseHueFeedback(const std::string& text, const std::string& command, const Dictionary& device);
    void parseNestFeedback(const std::string& text, const Dictionary& device);
    void parseIndigoFeedback(const std::string& text, const Dictionary& device);
    void boseSTFeedback(const std::string& text, const std::string& command, CommandController& cc, const Dictionary& device);
    void wdtvFeedback(const std::string& text, const std::string& command, CommandController& cc, const Dictionary& device);
    void parseVizioFeedback(const Bytes& data, const std::string& command, const Dictionary& params, const Dictionary& device,
                            CommandController& cc);
    void parseSAKEPFeedback(const std::string& text, const std::string& command, const Dictionary& device, CommandController& cc);
    void parseSonosFeedback(const std::string& text, const std::string& command, CommandController& cc, const Dictionary& device);
    void rokuFeedback(Scanner& scanner, const std::string& command, CommandController& cc, const Dictionary& device);
    bool parseDISHFeedback(const std::string& text, const std::string& command, const Dictionary& params, const Dictionary& device,
                           CommandController& cc);
    void parseEcobeeFeedback(const Bytes& data, const std::string& command, const Dictionary& device, CommandController& cc);
    bool parseHoneywellFeedback(const Bytes& data, const std::string& command, const Dictionary& params, const Dictionary& device,
                                CommandController& cc);
    void parseONVIFFeedback(const std::string& text, const std::string& command, const Dictionary& device, CommandController& cc);
    void parseArloFeedback(const std::string& text, const Dictionary& device, const std::string& command, CommandController& cc);
    void parseRingFeedback(const std::string& text, const Dictionary& device, const std::string& command, const Dictionary& params,
                           CommandController& cc);
    void keaosFeedback(const std::string& text, const std::string& command, CommandController& cc, const Dictionary& device);
    void parseOppoHTTPFeedback(const std::string& text, const std::string& command, const Dictionary& device, CommandController& cc);
    void parseDenonLineIOFeedback(const std::string& line, const Dictionary& device);
    void parseSonyCISIP2Feedback(const std::string& text, const Dictionary& device);
    void parseSomfyFeedback(const Bytes& data, const std::string& command, const Dictionary& device, CommandController& cc);
    void parseSamsungIOFeedback(const std::string& text, const Dictionary& device, CommandController& cc);
    void parseSamsungWSFeedback(const std::string& text, const Dictionary& device, CommandController& cc);
    void parseLutronFeedback(Scanner& lineScanner, const std::string& command, const Dictionary& device);
    void parseiPortFeedback(Scanner& lineScanner, const std::string& command, const Dictionary& device);
    void parseDenonHEOSFeedback(const std::string& line, const Dictionary& device, CommandController& cc);
    std::optional<Array> sonyAppParse(Scanner& scanner);
    // Receiver input and mode names (ReceiverNames.cpp): "UNKNOWN" for a code not listed.
    std::string onkyoInput(std::int64_t input);
    std::string onkyoMode(std::int64_t mode);
    std::string pioneerInput(std::int64_t input);
    std::string pioneerMode(std::int64_t mode, const Dictionary& device);
    std::string yamahaInput(std::int64_t code);  // first character * 256 + second
    std::string yamahaMode(std::int64_t code);
    void decodeKaleidescapeString(std::string& text);
    void ecobeeTokenNeedsRefresh(const Dictionary& device, bool errorSeen, CommandController& cc);
    void parseNestDict(const Dictionary& manifest, const Dictionary& device);
    void parseEcobeeThermostatList(const std::optional<Bytes>& data, const Dictionary& device);
    void parseHoneywellThermostats(const Dictionary& device);
    Value ecobeeCurrentClimate(const std::string& thermostatID, const Dictionary& device);

    // --- Media-library and plug-in families ---
    void dacpFeedback(const Bytes& data, const std::string& command, const Dictionary& params, CommandController& cc,
                      const Dictionary& device);
    bool dacpWillSendCommand(const MutableDictionary& command, CommandController& cc);
    bool dacpShouldLogAbandonedCommand(const MutableDictionary& command, CommandController& cc);
    void vlcFeedback(const std::string& text, const std::string& command, const Dictionary& params, CommandController& cc,
                     const Dictionary& device);
    void plexMediaPlayerFeedback(const std::string& text, const std::string& command, const Dictionary& params,
                                 CommandController& cc, const Dictionary& device);
    void plexServerFeedback(const std::string& command, const std::string& text, const Dictionary& params, const Dictionary& device);
    // received: the reply as the plug-in controller delivered it (data or a string).
    void pluginFeedback(const Value& received, const std::string& command, const Dictionary& params, CommandController& cc,
                        const Dictionary& device);

    // --- Inline families of the dispatcher ---
    // HTTP replies get a scanner over the whole text (and reply.stopSet); line families get a
    // scanner over one line (scanner.string() is the line).
    // Receiver status and cover images
    void tunerCoverImageFeedback(const FeedbackReply& reply);
    void denonHTTPCoverImageFeedback(const FeedbackReply& reply);
    void receiverXMLStatusFeedback(Scanner& scanner, const FeedbackReply& reply);
    // Set-top boxes
    void setTopBoxJSONFeedback(Scanner& scanner, const FeedbackReply& reply);
    // TVs and players over HTTP
    void tvAppListStatusFeedback(Scanner& scanner, const FeedbackReply& reply);
    void renderingControlFeedback(Scanner& scanner, const FeedbackReply& reply);
    void tvVolumeJSONFeedback(Scanner& scanner, const FeedbackReply& reply);
    void tvChannelsAppListFeedback(Scanner& scanner, const FeedbackReply& reply);
    void playerPositionJSONFeedback(Scanner& scanner, const FeedbackReply& reply);
    // Small line protocols
    void shinybowSwitcherFeedback(const FeedbackReply& reply);
    void bracketedLevelLineFeedback(Scanner& scanner, const FeedbackReply& reply);
    void channelStatusLineFeedback(Scanner& scanner, const FeedbackReply& reply);
    void mirageMultizoneLineFeedback(Scanner& scanner, const FeedbackReply& reply);
    void emotivaReceiverLineFeedback(Scanner& scanner, const FeedbackReply& reply);
    // WebSocket TV
    void webSocketTVJSONFeedback(const FeedbackReply& reply);
    // Movie-server control protocol
    void movieServerLineFeedback(Scanner& scanner, const FeedbackReply& reply);
    // Receiver lines
    void pioneerReceiverLineFeedback(Scanner& scanner, const FeedbackReply& reply);
    void yamahaReceiverLineFeedback(Scanner& scanner, const FeedbackReply& reply);
    void russoundLineFeedback(Scanner& scanner, const FeedbackReply& reply);
    void marantzOlderLineFeedback(Scanner& scanner, const FeedbackReply& reply);
    void mcintoshLineFeedback(Scanner& scanner, const FeedbackReply& reply);
    void nadLineFeedback(Scanner& scanner, const FeedbackReply& reply);
    void sensorStateLineFeedback(Scanner& scanner, const FeedbackReply& reply);
    void positionLineFeedback(Scanner& scanner, const FeedbackReply& reply);
    // HTTP families of TVs, a Blu-ray player, a switch and a dimmer
    void levelReplyFeedback(Scanner& scanner, const FeedbackReply& reply);
    void tvXMLFeedback(Scanner& scanner, const FeedbackReply& reply);
    void switchStateXMLFeedback(Scanner& scanner, const FeedbackReply& reply);
    void playerXMLFeedback(Scanner& scanner, const FeedbackReply& reply);
    // HTTP families of media players
    void commandResultXMLFeedback(Scanner& scanner, const FeedbackReply& reply);
    void casaTunesFeedback(Scanner& scanner, const FeedbackReply& reply);
    void htmlListVolumeFeedback(Scanner& scanner, const FeedbackReply& reply);
    void boxeeStatusFeedback(Scanner& scanner, const FeedbackReply& reply);
    // Media-centre JSON-RPC
    void mediaCentreJSONRPCFeedback(Scanner& scanner, const FeedbackReply& reply);

    // --- Family state (each with a getter of its name and a setter) ---
    bool receiverAM() const { return receiverAM_; }
    void setReceiverAM(bool v) { receiverAM_ = v; }
    std::int64_t mediaPlayState() const { return mediaPlayState_; }
    void setMediaPlayState(std::int64_t v) { mediaPlayState_ = v; }
    std::int64_t sonosCommandState() const { return sonosCommandState_; }
    void setSonosCommandState(std::int64_t v) { sonosCommandState_ = v; }
    std::int64_t sonosLastQueueID() const { return sonosLastQueueID_; }
    void setSonosLastQueueID(std::int64_t v) { sonosLastQueueID_ = v; }
    bool plexPMPUnsubscribeSent() const { return plexPMPUnsubscribeSent_; }
    void setPlexPMPUnsubscribeSent(bool v) { plexPMPUnsubscribeSent_ = v; }
    std::int64_t kaleidescapeContentElements() const { return kaleidescapeContentElements_; }
    void setKaleidescapeContentElements(std::int64_t v) { kaleidescapeContentElements_ = v; }
    std::int64_t kaleidescapeState() const { return kaleidescapeState_; }
    void setKaleidescapeState(std::int64_t v) { kaleidescapeState_ = v; }
    bool oppoVerbose3Sent() const { return oppoVerbose3Sent_; }
    void setOppoVerbose3Sent(bool v) { oppoVerbose3Sent_ = v; }
    bool signedADBToken() const { return signedADBToken_; }
    void setSignedADBToken(bool v) { signedADBToken_ = v; }

    // Object fields: nil until a family sets them (mutable containers are made by the family).
#define TOVRIN_PARSER_OBJECT_FIELD(name, setter) \
    const Value& name() const { return name##_; } \
    void setter(Value v) { name##_ = std::move(v); }
    TOVRIN_PARSER_OBJECT_FIELD(jacketImage, setJacketImage)
    TOVRIN_PARSER_OBJECT_FIELD(parsedData, setParsedData)
    TOVRIN_PARSER_OBJECT_FIELD(parsedSubDict, setParsedSubDict)
    TOVRIN_PARSER_OBJECT_FIELD(parsedCharacterData, setParsedCharacterData)
    TOVRIN_PARSER_OBJECT_FIELD(pendingReceive, setPendingReceive)
    TOVRIN_PARSER_OBJECT_FIELD(dacpSpeakers, setDacpSpeakers)
    TOVRIN_PARSER_OBJECT_FIELD(dacpPlaylists, setDacpPlaylists)
    TOVRIN_PARSER_OBJECT_FIELD(dacpMoviesTrackList, setDacpMoviesTrackList)
    TOVRIN_PARSER_OBJECT_FIELD(dacpTvShowsTrackList, setDacpTvShowsTrackList)
    TOVRIN_PARSER_OBJECT_FIELD(dacpPodcastsTrackList, setDacpPodcastsTrackList)
    TOVRIN_PARSER_OBJECT_FIELD(dacpiTunesUTrackList, setDacpiTunesUTrackList)
    TOVRIN_PARSER_OBJECT_FIELD(dacpAirPlayCommandQueue, setDacpAirPlayCommandQueue)
    TOVRIN_PARSER_OBJECT_FIELD(dacpPlaylistCommandQueue, setDacpPlaylistCommandQueue)
    TOVRIN_PARSER_OBJECT_FIELD(dacpTVShows, setDacpTVShows)
    TOVRIN_PARSER_OBJECT_FIELD(sonosPandoraUserToken, setSonosPandoraUserToken)
    TOVRIN_PARSER_OBJECT_FIELD(sonosPandoraUserID, setSonosPandoraUserID)
    TOVRIN_PARSER_OBJECT_FIELD(sonosTunerDict, setSonosTunerDict)
    TOVRIN_PARSER_OBJECT_FIELD(heosSID, setHeosSID)
    TOVRIN_PARSER_OBJECT_FIELD(heosCID, setHeosCID)
    TOVRIN_PARSER_OBJECT_FIELD(isOldRC, setIsOldRC)
    TOVRIN_PARSER_OBJECT_FIELD(xbmcArtists, setXbmcArtists)
    TOVRIN_PARSER_OBJECT_FIELD(xbmcAlbums, setXbmcAlbums)
    TOVRIN_PARSER_OBJECT_FIELD(xbmcGenres, setXbmcGenres)
    TOVRIN_PARSER_OBJECT_FIELD(xbmcMovies, setXbmcMovies)
    TOVRIN_PARSER_OBJECT_FIELD(xbmcTrackList, setXbmcTrackList)
    TOVRIN_PARSER_OBJECT_FIELD(xbmcPendingMovies, setXbmcPendingMovies)
    TOVRIN_PARSER_OBJECT_FIELD(xbmcPendingSongs, setXbmcPendingSongs)
    TOVRIN_PARSER_OBJECT_FIELD(xbmcPendingTVShows, setXbmcPendingTVShows)
    TOVRIN_PARSER_OBJECT_FIELD(plexNowPlayingKey, setPlexNowPlayingKey)
    TOVRIN_PARSER_OBJECT_FIELD(kaleidescapeSelection, setKaleidescapeSelection)
    TOVRIN_PARSER_OBJECT_FIELD(kaleidescapeContent, setKaleidescapeContent)
    TOVRIN_PARSER_OBJECT_FIELD(kaleidescapePlayers, setKaleidescapePlayers)
    TOVRIN_PARSER_OBJECT_FIELD(dishChannels, setDishChannels)
    TOVRIN_PARSER_OBJECT_FIELD(dishDVRInfo, setDishDVRInfo)
    TOVRIN_PARSER_OBJECT_FIELD(tivoAiring, setTivoAiring)
    TOVRIN_PARSER_OBJECT_FIELD(lgAppList, setLgAppList)
    TOVRIN_PARSER_OBJECT_FIELD(sakepDict, setSakepDict)
    TOVRIN_PARSER_OBJECT_FIELD(samsungIconQueue, setSamsungIconQueue)
    TOVRIN_PARSER_OBJECT_FIELD(yxcDict, setYxcDict)
    TOVRIN_PARSER_OBJECT_FIELD(yxcPlayAttributes, setYxcPlayAttributes)
    TOVRIN_PARSER_OBJECT_FIELD(vizioPairingToken, setVizioPairingToken)
    TOVRIN_PARSER_OBJECT_FIELD(pendingArloStreams, setPendingArloStreams)
#undef TOVRIN_PARSER_OBJECT_FIELD

private:
    CommandParser(CommandParserDelegate* delegate, std::weak_ptr<ActivityController> activityController);

    // The gate: asks the delegate about the device, then hands the feedback on.
    bool wantsFeedback(const Value& device) const;
    void senderRules(CommandController& controller, const Dictionary& device, const std::string& name, const Dictionary& params);
    DeviceBuffer& bufferForDevice(const Value& device);

    // Dispatcher stages (CommandParserDispatch.cpp)
    const FeedbackRoute* selectRoute(FeedbackStage stage, const FeedbackRouteInput& input);
    void parseBinary(FeedbackRouteInput& input);
    bool parseText(FeedbackRouteInput& input);
    void commonTail(FeedbackRouteInput& input);

    CommandParserDelegate* delegate_ = nullptr;
    std::weak_ptr<ActivityController> activityController_;
    std::unordered_map<std::string, DeviceBuffer> dBuffers_;
    std::vector<std::shared_ptr<Timer>> delayedCalls_;
    std::shared_ptr<const std::vector<FeedbackRoute>> routes_;

    bool receiverAM_ = false;
    std::int64_t mediaPlayState_ = 0;
    std::int64_t sonosCommandState_ = 0, sonosLastQueueID_ = 0;
    bool plexPMPUnsubscribeSent_ = false;
    std::int64_t kaleidescapeContentElements_ = 0, kaleidescapeState_ = 0;
    bool oppoVerbose3Sent_ = false, signedADBToken_ = false;
    Value jacketImage_, parsedData_, parsedSubDict_, parsedCharacterData_, pendingReceive_;
    Value dacpSpeakers_, dacpPlaylists_, dacpMoviesTrackList_, dacpTvShowsTrackList_, dacpPodcastsTrackList_, dacpiTunesUTrackList_;
    Value dacpAirPlayCommandQueue_, dacpPlaylistCommandQueue_, dacpTVShows_;
    Value sonosPandoraUserToken_, sonosPandoraUserID_, sonosTunerDict_, heosSID_, heosCID_, isOldRC_;
    Value xbmcArtists_, xbmcAlbums_, xbmcGenres_, xbmcMovies_, xbmcTrackList_, xbmcPendingMovies_, xbmcPendingSongs_,
        xbmcPendingTVShows_;
    Value plexNowPlayingKey_, kaleidescapeSelection_, kaleidescapeContent_, kaleidescapePlayers_;
    Value dishChannels_, dishDVRInfo_, tivoAiring_, lgAppList_, sakepDict_, samsungIconQueue_, yxcDict_, yxcPlayAttributes_;
    Value vizioPairingToken_, pendingArloStreams_;
};
