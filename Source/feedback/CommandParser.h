#pragma once
// CommandParser: the feedback parser between device command controllers and one receiver.
//
// What it is for
//   Command controllers report what they send and what their devices answer; the parser turns that
//   into typed feedback (a FeedbackCode, a value, the device record, a parameter dictionary) and
//   send status (1 sent, 2 failed, with the last-command record) for its delegate.
//
// Making one
//   auto parser = CommandParser::commandParserWithDelegate(activityController, weakActivityController, feedbackRoutingTable());
//   auto throwAway = CommandParser::commandParserWithDelegate(nullptr, {}, feedbackRoutingTable());   // emits nothing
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
//   Each device family is a FeedbackFamily object in Source/protocols/ (FeedbackFamily.h shows the
//   shape). The dispatcher (CommandParserDispatch.cpp) routes replies to them through the routing
//   table the parser was made with (CommandParserRoutes.h, protocols/FeedbackRoutingTable.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "devices/CommandControllerDelegate.h"
#include "feedback/FeedbackCodes.h"
#include "feedback/FeedbackFamily.h"
#include "platform/Scanner.h"
#include "platform/Value.h"

class CommandController;
class FeedbackActivityState;
struct FeedbackRoute;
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

class CommandParser : public CommandControllerDelegate, public std::enable_shared_from_this<CommandParser> {
public:
    // --- Creation and lifetime ---
    // routes: the routing table (protocols/FeedbackRoutingTable.h, or a test's own).
    static std::shared_ptr<CommandParser> commandParserWithDelegate(CommandParserDelegate* delegate,
                                                                    std::weak_ptr<FeedbackActivityState> activityController,
                                                                    std::shared_ptr<const std::vector<FeedbackRoute>> routes);
    ~CommandParser() override;
    CommandParser(const CommandParser&) = delete;
    CommandParser& operator=(const CommandParser&) = delete;

    void detach();
    // Runs block on the calling thread's run loop after a delay, unless the parser is detached or
    // destroyed first. Family parsers schedule their retries with it.
    void performAfterDelay(double seconds, std::function<void()> block);

    // --- Core fields ---
    TovrinApplication& ta() const;
    TovrinConfiguration& tc() const;
    CommandParserDelegate* delegate() const { return delegate_; }
    void setDelegate(CommandParserDelegate* delegate) { delegate_ = delegate; }
    std::shared_ptr<FeedbackActivityState> activityController() const { return activityController_.lock(); }
    void setActivityController(std::weak_ptr<FeedbackActivityState> controller) { activityController_ = std::move(controller); }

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
    // Opens the device's PIN request (PairingPINRequests) when handsets hear it; 46 and 60 close it.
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

    // --- Chapters and seek (CommandParserChapters.cpp) ---
    // Over the chapter list of the activity's progress device (ChapterHelpers.h); empty or 0
    // without an activity controller or chapters.
    std::vector<std::int64_t> chapterTimesFromChapters() const;
    std::int64_t chapterFromElapsed(std::int64_t elapsed) const;
    std::int64_t elapsedFromChapter(std::int64_t chapter) const;
    // Seeks the activity's media to `position` seconds through the family of its device (iTunes
    // over DACP, Plex players); any other device is logged and left alone.
    void playSet(std::uint64_t position);

    // --- Pairing (CommandParserPairing.cpp) ---
    // A front end's answer to a pairing request (feedback 45, or a device's own PIN screen): the
    // context's "d" names the device by "uuid"; the PIN goes to the configured device of that uuid
    // (or its shadow) only, and is never logged.
    void userEnteredPIN(const std::string& pin, const Value& pairingContext);
    // The pairing request token of the Vizio TV pairing under way (its family sets it; the PIN
    // answer sends it back). The answer may come on another thread than the replies.
    std::optional<std::int64_t> vizioPairingToken() const;
    void setVizioPairingToken(std::optional<std::int64_t> token);
    // The Samsung TV PIN pairing lives with the families above: they install what takes its PIN.
    using PINPairingHandler = void (*)(CommandParser& parser, const std::string& pin, const Dictionary& device);
    static void setSamsungPINHandler(PINPairingHandler handler);

    // --- Send status ---
    void send(const std::string& name, const Dictionary& params, const Value& device, bool sent);
    void error(std::uint64_t errorCode, CommandController& controller, const Value& lastCommand);
    void updateStatus(std::int64_t status, const Value& value, const Value& lastCommand);
    // The record that names a command for send status: the device controller's own last command
    // when it is the same command, otherwise {"name", the params' entries, "device"}.
    static Dictionary lastCommandFromCommandName(const std::string& name, const Dictionary& params, const Value& device);
    // A written command as every parser of one report reads it: its send-status record and the
    // controller of that record's device are looked up once per report, not once per parser.
    struct HandledCommand {
        Value device;
        std::string name;
        Dictionary params;
        Dictionary lastCommand;                               // lastCommandFromCommandName's record (see findLastCommand)
        std::shared_ptr<CommandController> deviceController;  // of lastCommand's "device", nothing when none
        std::optional<std::uint64_t> index;                   // the command's "index", when a number
    };
    // Both halves below, at once.
    static HandledCommand handledCommand(const MutableDictionary& command);
    // What a report reads of the command itself (device, name, params, index), in one pass over
    // its entries: taken when the command is handled, since its controller may change the entry later.
    static HandledCommand handledCommandEntries(const Dictionary& command);
    // Fills in lastCommand and deviceController: the device's controller as it is now. When the
    // record is the line's own last command it is that record itself, not a copy: the line never
    // changes a record it has published, and whoever keeps it keeps a copy.
    static void findLastCommand(HandledCommand& handled);
    // The sender's rules, then send status 1 when `wanted` (the delegate's answer for
    // handled.deviceController, which the caller has at hand).
    void reportHandledCommand(CommandController& controller, const HandledCommand& handled, bool sent, bool wanted);
    // The sender's rules alone (reportHandledCommand's first half).
    void applySenderRules(CommandController& controller, const HandledCommand& handled);
    // The sender's rules: what a command written to an activity's receiver tells of the receiver's
    // state (a Denon or Marantz that was off is on, a Pioneer's power off of a cold shutdown, a
    // Yamaha's mute over HTTP). Which rule a command brings depends on the activity's receiver
    // record, the line and the command's name alone; what the rule then says depends on the
    // activity's own receiver state only.
    enum class SenderRule : std::uint8_t { none, pioneerPowerOff, pioneerOn, denonOn, yamahaMute };
    // The rule for a command to the device record `device` on `line`, for an activity whose
    // receiver is `receiver`: none unless the command went to that very receiver. The rules ask it,
    // and so does the manager for the activities that share a receiver, once for all of them.
    static SenderRule senderRulesApply(const Value& receiver, const Value& device, const CommandController& line, const std::string& name);
    // What the rule says for the activity in `state`, through this parser's emitters.
    void applySenderRule(SenderRule rule, FeedbackActivityState& state, const Dictionary& device, const std::string& name,
                         const Dictionary& params);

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
    // False: willSendCommand says yes to every command of this controller, whatever the parser.
    static bool hasSendHooks(const CommandController& controller);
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
    // The replies parseReceived() has taken in, by every parser of this process so far: how often
    // one reply is parsed shows in it.
    static std::uint64_t repliesParsed();
    // The routing table (CommandParserRoutes.h) the parser was made with; tests may swap it.
    void setFeedbackRoutes(std::shared_ptr<const std::vector<FeedbackRoute>> routes) { routes_ = std::move(routes); }

    // --- Family state ---
    // The state a family keeps between replies: one State per parser and family, made empty on
    // first use and gone with the parser.
    template <class State>
    State& familyState() {
        auto& slot = familyStates_[std::type_index(typeid(State))];
        if (!slot) slot = std::make_shared<State>();
        return *static_cast<State*>(slot.get());
    }

private:
    CommandParser(CommandParserDelegate* delegate, std::weak_ptr<FeedbackActivityState> activityController,
                  std::shared_ptr<const std::vector<FeedbackRoute>> routes);

    // The gate: asks the delegate about the device, then hands the feedback on.
    bool wantsFeedback(const Value& device) const;
    // Feedback 45 with the value, naming the device's PIN request; false when nobody hears it.
    bool requestPairingPIN(const Value& value, const Value& device);
    void senderRules(CommandController& controller, const Dictionary& device, const std::string& name, const Dictionary& params);
    DeviceBuffer& bufferForDevice(const Value& device);

    // Dispatcher stages (CommandParserDispatch.cpp)
    const FeedbackRoute* selectRoute(const FeedbackReply& reply, const FeedbackContext& context) const;
    void runRoute(const FeedbackRoute& route, const FeedbackReply& reply, FeedbackContext& context);
    void parseBinary(const FeedbackReply& reply, FeedbackContext& context);
    bool parseText(const FeedbackReply& reply, FeedbackContext& context);
    // The text through the device's line buffer, each complete line to the Line table.
    void lineTail(const FeedbackReply& reply, const FeedbackContext& context);

    CommandParserDelegate* delegate_ = nullptr;
    std::weak_ptr<FeedbackActivityState> activityController_;
    std::unordered_map<std::string, DeviceBuffer> dBuffers_;
    std::vector<std::shared_ptr<Timer>> delayedCalls_;
    std::shared_ptr<const std::vector<FeedbackRoute>> routes_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> familyStates_;
    mutable std::mutex pairingTokenMutex_;
    std::optional<std::int64_t> vizioPairingToken_;
};
