/*
 * Turns what command controllers send and receive into typed feedback and send status for one
 * delegate. Emitters end in the four-argument incomingFeedback, and send status in a delegate
 * updateStatus call, so the delegate's answer for the device decides whether anything is heard. A
 * handled command takes a second path: its entries are read, matched with the controller's last
 * command, run through the receiver rules and then reported. Text replies collect in a buffer per
 * device until a separator completes a line. The activity controller is held weakly and locked for
 * each use, so accessors fall back to nil, 0 or empty once it is gone.
 */
#include "feedback/CommandParser.h"
#include "config/KnownCodeSets.h"
#include "feedback/CommandParserRoutes.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <cctype>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/DACPLibraryHooks.h"
#include "feedback/FeedbackActivityState.h"
#include "feedback/PairingPINRequests.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UUIDSyntax.h"
#include "platform/AtomicFile.h"
#include "platform/PropertyListSerialization.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

// Nothing when the record has no "uuid" or when it is not a string; callers choose their own
// fallback.
std::optional<std::string> deviceUUID(const Value& device) { return device.objectForKey("uuid").asString(); }

Value zoneParams(std::int64_t zone) { return Dictionary::make({{"zone", zone}}); }

}  // namespace

// --- Creation and lifetime ------------------------------------------------------------------

std::shared_ptr<CommandParser> CommandParser::commandParserWithDelegate(CommandParserDelegate* delegate,
                                                                        std::weak_ptr<FeedbackActivityState> activityController,
                                                                        std::shared_ptr<const std::vector<FeedbackRoute>> routes) {
    // The constructor is private, which std::make_shared cannot reach, so the object is made with
    // new. It must be owned by a shared_ptr from the start because requestPairingPIN calls
    // shared_from_this().
    return std::shared_ptr<CommandParser>(new CommandParser(delegate, std::move(activityController), std::move(routes)));
}

CommandParser::CommandParser(CommandParserDelegate* delegate, std::weak_ptr<FeedbackActivityState> activityController,
                             std::shared_ptr<const std::vector<FeedbackRoute>> routes)
    : delegate_(delegate), activityController_(std::move(activityController)), routes_(std::move(routes)) {
    // A null table becomes an empty one, so a parser made without routes starts with a table that
    // simply matches nothing.
    if (!routes_) routes_ = std::make_shared<const std::vector<FeedbackRoute>>();
}

// Pending blocks may refer to this parser, so their timers are stopped before its members go away.
CommandParser::~CommandParser() {
    for (auto& timer : delayedCalls_) timer->invalidate();
}

// With the delegate gone the gate answers false, so later emissions are dropped without an error.
// Cancelling the timers as well keeps a scheduled retry from running on a parser that has been let
// go.
void CommandParser::detach() {
    activityController_.reset();
    delegate_ = nullptr;
    for (auto& timer : delayedCalls_) timer->invalidate();
    delayedCalls_.clear();
}

// Needs a run loop on the calling thread; without one the block is dropped and never runs.
void CommandParser::performAfterDelay(double seconds, std::function<void()> block) {
    RunLoop* loop = RunLoop::current();
    if (!loop) return;
    // Finished calls are dropped here so the list stays as long as what is still pending.
    std::erase_if(delayedCalls_, [](const std::shared_ptr<Timer>& timer) { return !timer->isValid(); });
    // The timer is kept in delayedCalls_ so that detach() and the destructor can invalidate it. A
    // call that has fired stays in the list until the next performAfterDelay prunes it.
    delayedCalls_.push_back(Timer::scheduledTimer(*loop, seconds, false, [block = std::move(block)](Timer&) { block(); }));
}

TovrinApplication& CommandParser::ta() const { return TovrinApplication::shared(); }
TovrinConfiguration& CommandParser::tc() const { return TovrinConfiguration::shared(); }

// --- Device roles ---------------------------------------------------------------------------

Value CommandParser::device() const {
    // Locking once into a local keeps the activity state alive for the whole expression; testing
    // the weak pointer and locking again could see it vanish in between. The accessors below
    // follow the same pattern.
    const auto ac = activityController();
    return ac ? ac->device() : Value();
}

Array CommandParser::devices() const {
    const auto ac = activityController();
    return ac ? ac->devices() : Array::make();
}

Value CommandParser::receiverDevice() const {
    const auto ac = activityController();
    return ac ? ac->receiverDevice() : Value();
}

std::int64_t CommandParser::receiverZone() const {
    const auto ac = activityController();
    return ac ? ac->receiverZone() : 0;
}

Value CommandParser::progressDevice() const {
    const auto ac = activityController();
    return ac ? ac->progressDevice() : Value();
}

Value CommandParser::guideDevice() const {
    const auto ac = activityController();
    return ac ? ac->guideDevice() : Value();
}

Value CommandParser::shadowDevice() const {
    const auto ac = activityController();
    return ac ? ac->shadowDevice() : Value();
}

// Null without an activity controller, so callers must test the pointer before using it.
GuideDelegate* CommandParser::guideDelegate() const {
    const auto ac = activityController();
    return ac ? ac->guideDelegate() : nullptr;
}

// --- Feedback emitters ----------------------------------------------------------------------

bool CommandParser::wantsFeedback(const Value& device) const { return delegate_ && delegate_->wantsFeedbackForDevice(device); }

// The other emitters come through here, so this one test gates them all. The delegate is asked
// again for every emission, and a change in its answer takes effect at once.
void CommandParser::incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) {
    if (wantsFeedback(device)) delegate_->incomingFeedback(code, value, device, params);
}

// Builds the flat form: the command, its params and the feedback params share one dictionary.
// Command "X" with params {"param": 5} and feedback params {"zone": 1} gives {"command": "X",
// "param": 5, "zone": 1}. When all three are empty the delegate gets nil, not an empty dictionary.
void CommandParser::incomingFeedback(std::int32_t code, const Value& value, const Value& device, const std::string& command,
                                     const Dictionary& params, const Dictionary& feedbackParams) {
    Value merged;
    if (!command.empty() || !params.empty() || !feedbackParams.empty()) {
        auto dictionary = MutableDictionary::make();
        if (!command.empty()) dictionary.setObject(command, "command");
        dictionary.addEntriesFromDictionary(params);
        dictionary.addEntriesFromDictionary(feedbackParams);
        merged = dictionary;
    }
    incomingFeedback(code, value, device, merged);
}

// Builds the nested form: params stay a dictionary of their own under "params", so their keys
// cannot collide with "command". Command "X" with {"param": 5} gives {"command": "X", "params":
// {"param": 5}}. An empty command or empty params leaves its key out, and nil is passed when both
// are empty.
void CommandParser::incFeedbackType(const Value& value, std::int32_t code, const std::string& command, const Dictionary& params,
                                    const Value& device) {
    Value nested;
    if (!command.empty() || !params.empty()) {
        auto dictionary = MutableDictionary::make();
        if (!command.empty()) dictionary.setObject(command, "command");
        if (!params.empty()) dictionary.setObject(params, "params");
        nested = dictionary;
    }
    incomingFeedback(code, value, device, nested);
}

// The display value travels as the feedback value, while the raw param goes into the dictionary.
// "zone" is present in every case; "param" is left out when nil, so receivers must test for it.
void CommandParser::incFeedbackParam(std::int32_t code, const Value& param, const Value& display, const Value& device,
                                     std::int64_t zone) {
    auto dictionary = MutableDictionary::make({{"zone", zone}});
    if (param) dictionary.setObject(param, "param");
    incomingFeedback(code, display, device, dictionary);
}

// Reports a recording list only when it differs from the one cached on disk for the device, then
// renews the cache. A device whose identifier is refused has no cache, so its list is reported
// each time.
void CommandParser::incDVRItems(const Array& items, const Value& device) {
    // The identifier comes from a record handsets may edit: only a plain UUID may name a file, so
    // that "../" or "/" can never lead the write outside the caches directory.
    std::optional<std::string> path;
    const auto uuid = deviceUUID(device);
    if (uuid && isPlainUUID(*uuid)) {
        path = ta().applicationCachesDirectory() + "/dvr-" + *uuid;
    } else {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "incDVRItems: refusing DVR cache for device identifier %@",
                         uuid ? Value(*uuid) : Value());
    }
    if (path) {
        // An unchanged list ends here with neither feedback nor a write. A file that is missing,
        // unreadable or does not hold an array counts as changed.
        if (const auto bytes = AtomicFile::read(*path)) {
            const Value cached = PropertyListSerialization::propertyListWithData(*bytes);
            if (cached.isArray() && Value(items) == cached) return;
        }
    }
    incomingFeedback(FeedbackDVRItems, items, device);
    // Sent after the items themselves, so a listener that reacts to the change notice has already
    // been handed the new list.
    incFeedbackType(Value(), FeedbackBrowserDVRListChanged, "", Dictionary::make(), device);
    if (!path) return;
    // If the list cannot be serialized, the previous cache file is left as it was.
    if (const auto bytes = PropertyListSerialization::dataWithPropertyList(items, PropertyListFormat::XML))
        AtomicFile::write(*path, *bytes, 0644);
}

// Values that belong to a zone carry it as {"zone": zone}. The emitters further down without a
// zone argument pass no parameters, so the delegate receives nil there.
void CommandParser::incPower(std::int64_t power, std::int64_t zone, const Value& device) {
    incomingFeedback(FeedbackPower, power, device, zoneParams(zone));
}
void CommandParser::incVolume(double volume, std::int64_t zone, const Value& device) {
    incomingFeedback(FeedbackVolume, volume, device, zoneParams(zone));
}
void CommandParser::incMute(std::int64_t mute, std::int64_t zone, const Value& device) {
    incomingFeedback(FeedbackMute, mute, device, zoneParams(zone));
}
void CommandParser::incInput(const Value& input, std::int64_t zone, const Value& device) {
    incomingFeedback(FeedbackInput, input, device, zoneParams(zone));
}
void CommandParser::incMode(const Value& mode, const Value& device) { incomingFeedback(FeedbackMode, mode, device); }
void CommandParser::incProgressElapsed(std::int64_t seconds, const Value& device) {
    incomingFeedback(FeedbackProgressElapsed, seconds, device);
}
void CommandParser::incProgressTotal(std::int64_t seconds, const Value& device) {
    incomingFeedback(FeedbackProgressTotal, seconds, device);
}
void CommandParser::incProgressChapter(std::int64_t chapter, const Value& device) {
    incomingFeedback(FeedbackProgressChapter, chapter, device);
}
void CommandParser::incProgressChapters(const Value& chapters, const Value& device) {
    incomingFeedback(FeedbackProgressChapters, chapters, device);
}
void CommandParser::incSpeed(double speed, const Value& device) { incomingFeedback(FeedbackSpeed, speed, device); }
void CommandParser::incRepeatState(std::int64_t state, const Value& device) { incomingFeedback(FeedbackRepeatState, state, device); }
void CommandParser::incShuffleState(std::int64_t state, const Value& device) {
    incomingFeedback(FeedbackShuffleState, state, device);
}
void CommandParser::incPlayState(std::int64_t state, const Value& device) { incomingFeedback(FeedbackPlayState, state, device); }
void CommandParser::incMediaKind(std::int64_t kind, const Value& device) { incomingFeedback(FeedbackMediaKind, kind, device); }
void CommandParser::incAirPlayState(const Value& state, const Value& device) { incomingFeedback(FeedbackAirPlayState, state, device); }
void CommandParser::incTunerUpdate(const Value& device) { incomingFeedback(FeedbackTunerUpdate, Value(), device); }
void CommandParser::incScreenUpdate(const Value& screen, const Value& device) { incomingFeedback(FeedbackScreenUpdate, screen, device); }
// Goes out with a nil value, and whether a request was really opened is not reported to the
// caller.
void CommandParser::incPairingRequest(const Value& device) { requestPairingPIN(Value(), device); }
void CommandParser::incPairingComplete(const Value& device) {
    // The request is closed before the feedback and regardless of the gate, so it does not stay
    // open when the delegate declines to hear about the device. incAuthentication does the same.
    PairingPINRequests::shared().close(device.objectForKey("uuid").asString().value_or(""));
    incomingFeedback(FeedbackPairingComplete, Value(), device);
}
void CommandParser::incGroupUpdate(bool changed, const Value& device) { incomingFeedback(FeedbackGroupUpdate, changed, device); }
void CommandParser::incKeyboardRequest(const Value& keyboard, const Value& device) {
    incomingFeedback(FeedbackKeyboardRequest, keyboard, device);
}
void CommandParser::incKeyboardOpen(const Value& keyboard, const Value& device) { incomingFeedback(FeedbackKeyboardOpen, keyboard, device); }
void CommandParser::incKeyboardClose(const Value& keyboard, const Value& device) {
    incomingFeedback(FeedbackKeyboardClose, keyboard, device);
}
void CommandParser::incKeyboardString(const Value& text, const Value& device) { incomingFeedback(FeedbackKeyboardString, text, device); }
void CommandParser::incDVRInfo(const Value& info, const Value& device) { incomingFeedback(FeedbackDVRInfo, info, device); }
void CommandParser::incTimerItems(const Value& items, const Value& device) { incomingFeedback(FeedbackTimerItems, items, device); }
void CommandParser::incThermoUpdate(const Value& thermostat, const Value& device) {
    incomingFeedback(FeedbackThermostat, thermostat, device);
}
void CommandParser::incKaleidescapePlayers(const Value& players, const Value& device) {
    incomingFeedback(FeedbackKaleidescapePlayers, players, device);
}
void CommandParser::incChannelFailed(const Value& channel, const Value& device) {
    incomingFeedback(FeedbackChannelFailed, channel, device);
}
void CommandParser::incAuthentication(const Value& device) {
    PairingPINRequests::shared().close(device.objectForKey("uuid").asString().value_or(""));
    incomingFeedback(FeedbackAuthentication, Value(), device);
}

// Only a request that handsets hear is opened; they answer it by the identifier in the parameters.
bool CommandParser::requestPairingPIN(const Value& value, const Value& device) {
    const std::optional<std::string> uuid = device.objectForKey("uuid").asString();
    // The gate is asked before opening, since a request nobody hears could never be answered. A
    // device without a uuid is refused too, because the request is filed under it.
    if (!wantsFeedback(device) || !uuid || uuid->empty()) return false;
    // Hands over a shared pointer to this parser, with which the answer can find its way back. The
    // returned identifier goes into the feedback parameters under requestKey.
    const std::string request = PairingPINRequests::shared().open(*uuid, shared_from_this());
    incomingFeedback(FeedbackPairingRequest, value, device, Value(Dictionary::make({{PairingPINRequests::requestKey, request}})));
    return true;
}

// --- Now-playing record ---------------------------------------------------------------------

MutableDictionary CommandParser::tunerRecordCopy() const {
    const auto ac = activityController();
    // Without an activity controller, or when element 0 is not a dictionary, the caller still gets
    // an empty dictionary it can fill. Changes to the result reach the activity only through
    // storeTunerRecord.
    const Value first = ac ? ac->tunerArray().objectAtIndex(0) : Value();
    if (const auto record = first.asDictionary()) return record->mutableCopy();
    return MutableDictionary::make();
}

void CommandParser::storeTunerRecord(const Dictionary& record) {
    const auto ac = activityController();
    if (!ac) return;
    const auto current = ac->tunerArray().asArray();
    // Only element 0 is replaced and later elements are kept: [A, B] with record C becomes [C, B].
    // A missing or empty array becomes [C].
    if (current && !current->empty()) {
        auto copy = current->mutableCopy();
        copy.replaceObjectAtIndex(0, record.copy());
        // An immutable copy is stored, so later changes to the caller's record or to the working
        // array do not show in the activity's state.
        ac->setTunerArray(copy.copy());
    } else {
        ac->setTunerArray(Array::make({record.copy()}));
    }
}

// --- Send status ----------------------------------------------------------------------------

void CommandParser::send(const std::string& name, const Dictionary& params, const Value& device, bool sent) {
    // Status 1 means the command was handled; whether it really went out is the value `sent`, so a
    // false here is still status 1.
    updateStatus(1, sent, lastCommandFromCommandName(name, params, device));
}

void CommandParser::error(std::uint64_t errorCode, CommandController& controller, const Value& lastCommand) {
    (void)controller;
    updateStatus(2, errorCode, lastCommand);
}

// The gate is asked about the device named inside the record, not about a separate argument. A
// record without "device" puts the question with nil.
void CommandParser::updateStatus(std::int64_t status, const Value& value, const Value& lastCommand) {
    if (wantsFeedback(lastCommand.objectForKey("device"))) delegate_->updateStatus(status, value, lastCommand);
}

namespace {

// Whether two records carry the same "param" to "param4" (absent in both, or equal).
bool sameCommandParams(const std::array<const Value*, 5>& a, const Dictionary& right) {
    // parameterValues yields five slots but the loop compares the first four, so records that
    // differ only in the fifth still count as the same command. A null pointer stands for an
    // absent entry, which equals only another absent one.
    const std::array<const Value*, 5> b = CommandController::parameterValues(right);
    for (std::size_t i = 0; i < 4; ++i)
        if ((a[i] == nullptr) != (b[i] == nullptr) || (a[i] && !(*a[i] == *b[i]))) return false;
    return true;
}

// lastCommandFromCommandName, also handing back the device's controller it looked up (nothing
// when the device is not a record with entries) and the record's "device" (nil when none). With
// shareLinesRecord, the line's own record is handed back itself (the line never changes a record it
// has published); without, a copy of an immutable kind.
Dictionary lastCommandRecord(const std::string& name, const Dictionary& params, const Value& device,
                             std::shared_ptr<CommandController>* deviceController, Value* recordDevice, bool shareLinesRecord) {
    // Builds a fresh record. "device" is set after the params are merged, so an entry of that name
    // in them does not replace the real device. Without withDevice, the record's "device" can come
    // only from the params.
    auto makeRecord = [&](bool withDevice) {
        auto record = MutableDictionary::make();
        if (!name.empty()) record.setObject(name, "name");
        record.addEntriesFromDictionary(params);
        if (withDevice) record.setObject(device, "device");
        if (recordDevice) *recordDevice = record.objectForKey("device");
        return Dictionary(record);
    };
    // An empty or non-dictionary device has no controller to look up, so the record is built
    // without it and deviceController stays untouched.
    if (device.count() == 0 || !device.isDictionary()) return makeRecord(false);
    auto controller = TovrinApplication::shared().controllerForDevice(device);
    if (deviceController) *deviceController = controller;
    if (!controller) return makeRecord(true);
    if (const auto last = controller->lastCommand()) {
        // The line's record is read in place, its name and device in one pass over its few fields.
        const Value* lastName = nullptr;
        const Value* lastDevice = nullptr;
        for (const DictionaryEntry& field : *last) {
            const std::string_view key = field.key;
            if (key == "name") lastName = &field.value;
            else if (key == "device") lastDevice = &field.value;
        }
        const std::string* lastText = lastName ? lastName->stringPointer() : nullptr;
        // An empty name matches only a record that has no "name" at all. Otherwise the stored name
        // must be a string equal to the one asked for.
        const bool namesEqual = name.empty() ? !lastName : lastText && *lastText == name;
        if (namesEqual && sameCommandParams(CommandController::parameterValues(*last), params)) {
            // On a match the record's own device is handed back, which may be another object than
            // the `device` passed in; findLastCommand checks for that.
            if (recordDevice) *recordDevice = lastDevice ? *lastDevice : Value();
            return shareLinesRecord ? Dictionary(*last) : last->copy();
        }
    }
    // Reached when the controller has no last command or a different one. That is expected while a
    // dump is in progress; at other times it trips the debug break, and then a fresh record is
    // built either way.
    if (!controller->dumpInProgress()) DebugBreak::debugBreak();
    return makeRecord(true);
}

}  // namespace

Dictionary CommandParser::lastCommandFromCommandName(const std::string& name, const Dictionary& params, const Value& device) {
    return lastCommandRecord(name, params, device, nullptr, nullptr, false);
}

// --- CommandControllerDelegate --------------------------------------------------------------

bool CommandParser::commandControllerWillSendCommand(CommandController& controller, const MutableDictionary& command) {
    return willSendCommand(command, controller);
}

namespace {

// An Apple TV's navigation, menu, text and gesture commands go out as the rewrites the controller
// queued behind them, never as themselves.
bool isRewrittenForAppleTV(const MutableDictionary& command, const CommandController& controller) {
    // Both the line type and the code set must match, so other devices driven over DACP keep their
    // commands as they are.
    if (controller.controllerType() != CommandController::TypeDACP || controller.codeSetUUID() != kCodeSetAppleTVDACP) {
        return false;
    }
    const std::string name = command.stringForKey("name").value_or("");
    // rfind(prefix, 0) == 0 is a starts-with test: "CURSOR UP" matches "CURSOR". The two key
    // string names must match in full.
    return name.rfind("CURSOR", 0) == 0 || name.rfind("MENU", 0) == 0 || name == ".KEY STRING" || name == ".KEY STRING END" ||
           name.rfind(".GESTURE TOUCH", 0) == 0;
}

}  // namespace

// Only DACP lines can have a command held back here, so a caller may skip willSendCommand for
// every other type.
bool CommandParser::hasSendHooks(const CommandController& controller) { return controller.controllerType() == CommandController::TypeDACP; }

// Installed hooks decide alone for DACP lines. The built-in rule, which holds back the commands
// that go out as rewrites, applies only when no hooks are installed.
bool CommandParser::willSendCommand(const MutableDictionary& command, CommandController& controller) {
    if (!hasSendHooks(controller)) return true;
    if (const auto hooks = DACPLibraryHooks::installed()) return hooks->dacpWillSendCommand(*this, command, controller);
    return !isRewrittenForAppleTV(command, controller);
}

std::optional<bool> CommandParser::commandControllerShouldLogAbandonedCommand(CommandController& controller,
                                                                              const MutableDictionary& command) {
    return shouldLogAbandonedCommand(command, controller);
}

// Asks in the same order as willSendCommand: line type, then hooks, then the built-in rule. Of the
// commands held back by that rule, cursor and menu ones are logged, while key strings and touch
// gestures are not.
bool CommandParser::shouldLogAbandonedCommand(const MutableDictionary& command, CommandController& controller) {
    if (!hasSendHooks(controller)) return false;
    if (const auto hooks = DACPLibraryHooks::installed()) return hooks->dacpShouldLogAbandonedCommand(*this, command, controller);
    if (isRewrittenForAppleTV(command, controller)) {
        const std::string name = command.stringForKey("name").value_or("");
        return name.rfind("CURSOR", 0) == 0 || name.rfind("MENU", 0) == 0;
    }
    return false;
}

void CommandParser::commandControllerDidHandleCommand(CommandController& controller, const MutableDictionary& command, bool sent) {
    const HandledCommand handled = handledCommand(command);
    // The gate is asked once, for the device of the matched record, and the answer is passed on so
    // that reportHandledCommand need not ask again for the status.
    reportHandledCommand(controller, handled, sent, wantsFeedback(handled.lastCommand.objectForKey("device")));
}

// The order matters: findLastCommand matches on the name, params and device that the first step
// fills in.
CommandParser::HandledCommand CommandParser::handledCommand(const MutableDictionary& command) {
    HandledCommand handled = handledCommandEntries(command);
    findLastCommand(handled);
    return handled;
}

CommandParser::HandledCommand CommandParser::handledCommandEntries(const Dictionary& command) {
    using namespace std::string_view_literals;
    Value device;
    std::string name;
    std::optional<std::uint64_t> index;
    // One pass replaces three lookups. A "name" that is not a string leaves the name empty, and an
    // "index" that is not a number leaves the index unset.
    for (const DictionaryEntry& entry : command.entries()) {
        const std::string_view key = entry.key;
        if (key == "device"sv) {
            device = entry.value;
        } else if (key == "name"sv) {
            if (const std::string* text = entry.value.stringPointer()) name = *text;
        } else if (key == "index"sv) {
            index = entry.value.asUnsigned();
        }
    }
    // Made once, immutable: every report without params shares it.
    static const Dictionary none = Dictionary::make();
    std::optional<Dictionary> params = CommandController::paramsFromOutputDict(command);
    // lastCommand starts as the shared empty dictionary and deviceController as null; both are
    // placeholders until findLastCommand runs.
    return HandledCommand{std::move(device), std::move(name), params ? std::move(*params) : none, none, nullptr, index};
}

// Takes the controller as it is at the time of the call, so a caller that delays this step sees
// the line's state of that later moment.
void CommandParser::findLastCommand(HandledCommand& handled) {
    std::shared_ptr<CommandController> controller;
    Value recordDevice;
    handled.lastCommand = lastCommandRecord(handled.name, handled.params, handled.device, &controller, &recordDevice, true);
    // The record names the command's own device as a rule: the controller just looked up is its.
    if (!controller || !recordDevice.isIdenticalTo(handled.device))
        controller = TovrinApplication::shared().controllerForDevice(recordDevice, false);
    handled.deviceController = std::move(controller);
}

// The rules run first, so feedback about the receiver's state reaches the delegate before the send
// status. They run even when `wanted` is false, because their own emissions pass the gate
// separately.
void CommandParser::reportHandledCommand(CommandController& controller, const HandledCommand& handled, bool sent, bool wanted) {
    applySenderRules(controller, handled);
    if (wanted && delegate_) delegate_->updateStatus(1, Value(sent), Value(handled.lastCommand));
}

void CommandParser::applySenderRules(CommandController& controller, const HandledCommand& handled) {
    const std::optional<Dictionary> device = handled.device.asDictionary();
    // A device that is not a dictionary becomes an empty one; it has no uuid, so no rule can apply
    // to it.
    senderRules(controller, device ? *device : Dictionary::make(), handled.name, handled.params);
}

// Reads only its arguments and no parser state, which lets one answer serve several activities
// with the same receiver. The cheapest test comes first: no receiver uuid ends it at once.
CommandParser::SenderRule CommandParser::senderRulesApply(const Value& receiver, const Value& device, const CommandController& line,
                                                          const std::string& name) {
    // Most activities have no receiver: the command's record is read only for one that has.
    const Value receiverUUID = receiver.objectForKey("uuid");
    const std::string* receiverText = receiverUUID.stringPointer();
    if (!receiverText) return SenderRule::none;
    const Value deviceUUID = device.objectForKey("uuid");
    const std::string* text = deviceUUID.stringPointer();
    // Devices are compared by uuid text, not by object, so two copies of the same record count as
    // the same receiver.
    if (!text || *text != *receiverText) return SenderRule::none;
    const Value brandValue = receiver.objectForKey("brand");
    const std::string* brand = brandValue.stringPointer();
    if (!brand) return SenderRule::none;
    // For a Pioneer, "POWER OFF" brings pioneerPowerOff and any other name brings pioneerOn. The
    // brand must match exactly, including case.
    if (*brand == "Pioneer") return name == "POWER OFF" ? SenderRule::pioneerPowerOff : SenderRule::pioneerOn;
    if (*brand == "Denon" || *brand == "Marantz") return SenderRule::denonOn;
    // A Yamaha has a rule only for the two explicit mute commands over HTTP; on other line types,
    // or for other names, none applies.
    if (*brand == "Yamaha" && line.controllerType() == CommandController::TypeHTTP && (name == "MUTE ON" || name == "MUTE OFF"))
        return SenderRule::yamahaMute;
    return SenderRule::none;
}

void CommandParser::senderRules(CommandController& controller, const Dictionary& device, const std::string& name,
                                const Dictionary& params) {
    const auto ac = activityController();
    if (!ac) return;
    // The choice of rule and its effect are separate steps, so a caller that already knows the
    // rule can go straight to applySenderRule.
    applySenderRule(senderRulesApply(ac->receiverDevice(), Value(device), controller, name), *ac, device, name, params);
}

// Feedback from here uses the flat parameter form: the command's name, its params and the
// receiver's zone from the activity state, not a zone taken from the command.
void CommandParser::applySenderRule(SenderRule rule, FeedbackActivityState& state, const Dictionary& device, const std::string& name,
                                    const Dictionary& params) {
    // Made only for a rule that says something: most presses leave the receiver state as it is.
    const auto zone = [&] { return Dictionary::make({{"zone", state.receiverZone()}}); };
    switch (rule) {
        case SenderRule::none: break;
        case SenderRule::pioneerPowerOff:
            // Reported only for a receiver in cold shutdown. The stored receiver feedback is reset
            // first, so the power value 0 arrives on a state that has already been cleared.
            if (state.receiverColdShutdown()) {
                state.resetReceiverFeedback();
                incomingFeedback(FeedbackPower, 0, device, name, params, zone());
            }
            break;
        case SenderRule::pioneerOn:
            // Needs both a status of 0 and cold shutdown, whereas the Denon and Marantz rule below
            // needs only the status. Once the status is no longer 0, further commands say nothing.
            if (state.receiverOnStatus() == 0 && state.receiverColdShutdown())
                incomingFeedback(FeedbackReceiverPowerState, -1, device, name, params, zone());
            break;
        case SenderRule::denonOn:
            if (state.receiverOnStatus() == 0) incomingFeedback(FeedbackReceiverPowerState, -1, device, name, params, zone());
            break;
        // The rule is chosen only for "MUTE ON" and "MUTE OFF", so testing for one name is enough:
        // on gives 1, off gives 0.
        case SenderRule::yamahaMute: incomingFeedback(FeedbackMute, name == "MUTE ON" ? 1 : 0, device, name, params, zone()); break;
    }
}

bool CommandParser::commandControllerReceived(CommandController& controller, const Value& received, const Value& commandName,
                                              const Value& params, const Value& device) {
    return parseReceived(received, controller, device, commandName, params);
}

void CommandParser::commandControllerConnectionTimedOutToAddress(CommandController&, const std::string&) {}

void CommandParser::commandControllerLastCommandFailedWithError(CommandController& controller, const Value& lastCommand,
                                                                std::uint64_t errorCode) {
    error(errorCode, controller, lastCommand);
}

// --- Text line buffers ----------------------------------------------------------------------

CommandParser::DeviceBuffer& CommandParser::bufferForDevice(const Value& device) {
    // Creates an empty buffer on first use. Records without a uuid string share the entry under
    // the empty key.
    return dBuffers_[deviceUUID(device).value_or("")];
}

void CommandParser::appendToDBuffer(const std::string& text, const Value& device) {
    // Only NULs at the two ends go; those inside the text stay. Text made of nothing but NULs adds
    // nothing and does not even create a buffer.
    const auto first = text.find_first_not_of('\0');
    if (first == std::string::npos) return;
    const auto last = text.find_last_not_of('\0');
    auto& buffer = bufferForDevice(device).text;
    // The trimmed length is last + 1 - first: for NUL, "A", "B", NUL that is 2 + 1 - 1 = 2. Past
    // the limit the text waiting in the buffer is dropped, and the new piece is then appended to
    // the emptied buffer.
    if (buffer.size() + (last + 1 - first) > kMaxDeviceBuffer) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "cp: line buffer over %lu bytes without a line end, discarding",
                         static_cast<unsigned long>(kMaxDeviceBuffer));
        buffer.clear();
    }
    buffer.append(text, first, last + 1 - first);
}

// Takes one line per call, so callers repeat it until it returns nothing. An empty string is a
// real, empty line and must not end that loop. Looking up with find() means that asking creates no
// buffer.
std::optional<std::string> CommandParser::nextDBufferLine(const Value& device) {
    const auto uuid = deviceUUID(device).value_or("");
    const auto it = dBuffers_.find(uuid);
    if (it == dBuffers_.end()) return std::nullopt;
    std::string& buffer = it->second.text;
    // A CR LF split between two deliveries is still one separator.
    if (it->second.afterCR && !buffer.empty()) {
        if (buffer[0] == '\n') buffer.erase(0, 1);
        it->second.afterCR = false;
    }
    // The earliest separator ends the line, whatever its kind; CR LF is one separator.
    const auto at = buffer.find_first_of("\r\n\x1A");
    // An unfinished line stays in the buffer, to be completed by a later appendToDBuffer.
    if (at == std::string::npos) return std::nullopt;
    // For "A\r\nB\r" the CR is at 1 with a LF behind it, so the length is 2, the line is "A" and
    // "B\r" remains.
    const std::size_t length = buffer[at] == '\r' && at + 1 < buffer.size() && buffer[at + 1] == '\n' ? 2 : 1;
    std::string line = buffer.substr(0, at);
    // Set only when the CR is the very last character, since only then is it unknown whether a LF
    // follows. It must be worked out before the erase below removes that CR.
    it->second.afterCR = buffer[at] == '\r' && at + 1 == buffer.size();
    buffer.erase(0, at + length);
    return line;
}

void CommandParser::clearDBuffer(const Value& device) {
    // Removes the whole entry, so unread text, unread bytes and the pending CR flag go together
    // and none of them affects the next reply.
    if (const auto uuid = deviceUUID(device)) dBuffers_.erase(*uuid);
}

