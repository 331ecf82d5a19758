// Sending: named and raw commands become output entries on the queue.
#include <algorithm>
#include <array>
#include <initializer_list>

#include "codesets/TovrinCodeSet.h"
#include "codesets/TovrinCodeSetMonitor.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/HubSyncConnection.h"
#include "devices/CommandController.h"
#include "devices/FrameEncoders.h"
#include "foundation/SecretRedaction.h"
#include "foundation/StringGenerators.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URL.h"
#include "platform/Format.h"
#include "platform/Timer.h"

namespace {

// How a caller's param key meets a new entry. Reserved: the params may not set it; it decides what
// goes on the wire and when, or is the queue's own bookkeeping (handsets and relays reach the
// params; only the hub sets these). Preset: a key the hub may have set before the params, whose
// value the param then replaces in place. Any other key is new to the entry, as the params' keys
// are distinct.
enum class ParamKey { reserved, preset, other };

ParamKey paramKeyKind(std::string_view key) {
    // Told apart by their length first: every param of every entry is asked about, and most are
    // none of these.
    const auto in = [key](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), key) != names.end();
    };
    switch (key.size()) {
    case 3:
        return in({"end", "raw"}) ? ParamKey::reserved : ParamKey::other;
    case 4:
        if (in({"fraw", "sent", "dupe"})) return ParamKey::reserved;
        return key == "name" ? ParamKey::preset : ParamKey::other;
    case 5:
        if (key == "index") return ParamKey::reserved;
        return key == "delay" ? ParamKey::preset : ParamKey::other;
    case 6:
        if (key == "plugin") return ParamKey::reserved;
        return in({"module", "repeat", "device"}) ? ParamKey::preset : ParamKey::other;
    case 7:
        if (in({"command", "ptoggle"})) return ParamKey::reserved;
        return key == "refresh" ? ParamKey::preset : ParamKey::other;
    case 8:
        return in({"noescape", "priority", "exectime", "attempts"}) ? ParamKey::reserved : ParamKey::other;
    case 10:
        return key == "retransmit" ? ParamKey::preset : ParamKey::other;
    default:
        return ParamKey::other;
    }
}

// `kept` holding `text`, made anew only when the text differs from the one it holds.
const Value& sharedText(Value& kept, std::string_view text) {
    const std::string* held = kept.stringPointer();
    if (!held || *held != text) kept = Value(text);
    return kept;
}

// The hub's own keys of an entry, made once: each entry's key is copied from them in its place,
// where a key made from a literal would be made and then moved there.
const std::string kCommandKey = "command", kNameKey = "name", kModuleKey = "module", kRetransmitKey = "retransmit", kDelayKey = "delay",
                  kRepeatKey = "repeat", kRefreshKey = "refresh", kDeviceKey = "device", kIndexKey = "index";

constexpr std::int64_t kErrorNoCode = 7;
constexpr std::int64_t kErrorDetached = 8;
constexpr std::int64_t kErrorNoWakeAddress = 9;
constexpr std::int64_t kErrorNoDIALAddress = 10;

}  // namespace

// --- Relayed from handsets --------------------------------------------------------------------

void CommandController::sendRawCommandWithDictionary(const Value& dictionary) {
    const std::optional<Dictionary> relayed = dictionary.asDictionary();
    if (!relayed) return;
    // A code is text or bytes; anything else (null included) is no code.
    const auto code = [&relayed](const char* key) {
        const Value value = relayed->objectForKey(key);
        return value.isString() || value.isData() ? value : Value();
    };
    const auto number = [&relayed](const char* key) {
        const Value value = relayed->objectForKey(key);
        return value.isNumber() ? value : Value();
    };
    const Value rawCommand = code("raw_command");
    const Value refreshCode = code("refresh_code");
    const Value endCode = code("end_code");
    const std::optional<std::string> name = relayed->stringForKey("command_name");
    const std::optional<std::string> uuid = relayed->stringForKey("device_uuid");
    const double delay = number("delay").asDouble().value_or(0);
    const double repeat = number("repeat").asDouble().value_or(0);
    const bool togglePower = number("toggle_power").asBool().value_or(false);
    const bool hubRelay = number("hub_relay").asBool().value_or(false);
    std::optional<Dictionary> params = relayed->dictionaryForKey("params");
    if (hubRelay) {
        MutableDictionary marked = params ? params->mutableCopy() : MutableDictionary::make();
        marked.setObject(true, "relay");
        params = marked.copy();
    }
    const std::int64_t priority = params ? params->objectForKey("priority").asInteger().value_or(0) : 0;

    // A device the hub does not know has no controller: nothing is sent.
    const Value device = uuid ? TovrinConfiguration::shared().deviceByUUID(*uuid) : Value();
    const std::shared_ptr<CommandController> controller = TovrinApplication::shared().controllerForDevice(device);
    if (!controller) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "cc: sendRawCommandWithDictionary: no controller for device %@",
                         uuid.value_or("(null)"));
        return;
    }
    if (priority == -1 && controller->isBusy()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "cc: sendRawCommandWithDictionary: device busy, dropping %@",
                         name.value_or("(null)"));
        return;
    }
    controller->sendRawCommand(rawCommand, refreshCode, endCode, name, device.asDictionary(),
                               {.postDelay = delay, .repeat = repeat, .togglePower = togglePower}, params);
}

// --- The queue --------------------------------------------------------------------------------

void CommandController::noteQueueChanged() { queuedCount_.store(outputArray_.count()); }

void CommandController::insertEntry(const MutableDictionary& entry, std::size_t position) {
    settleHeldFollowUp();
    outputArray_.insertObject(Value(entry), std::min(position, outputArray_.count()));
    noteQueueChanged();
}

void CommandController::removeEntryAt(std::size_t position) {
    settleHeldFollowUp();
    outputArray_.removeObjectAtIndex(position);
    noteQueueChanged();
}

void CommandController::removeAllEntries() {
    settleHeldFollowUp();
    outputArray_.removeAllObjects();
    noteQueueChanged();
}

void CommandController::queueOutputDict(const MutableDictionary& entry) { insertEntry(entry, outputArray_.count()); }

void CommandController::scheduleOutputTimer(double delay) {
    scheduleKeptTimer(outputTimer_, delay, &CommandController::outputTimerFired);
    outputStepWithCaller_ = false;
    outputStepPosted_ = false;
    outputTimerFiring_ = false;
    outputTimerArmed_.store(true);
}

// What a timer due at once does, for the step after each written press: the line stays busy and
// is serviced when the loop turns, behind what was posted before it (the reports of what it wrote),
// or at once by a caller that services due output, as a due timer is.
void CommandController::postOutputStep() {
    if (outputTimer_) outputTimer_->unschedule();
    outputStepWithCaller_ = false;
    outputStepPosted_ = true;
    outputTimerFiring_ = false;
    outputTimerArmed_.store(true);
    runLoop_->perform([weak = weak_from_this(), step = ++outputStepNumber_] {
        const auto self = weak.lock();
        if (!self || !self->outputStepPosted_ || self->outputStepNumber_ != step) return;
        self->outputStepPosted_ = false;
        self->outputTimerFired();
    });
}

void CommandController::armDueOutput() {
    if (std::exchange(outputStepWithCaller_, false)) scheduleKeptTimer(outputTimer_, 0, &CommandController::outputTimerFired);
    runOwedLookupChecks();
}

void CommandController::runOwedLookupChecks() {
    if (owedLookupChecks_.empty()) return;
    std::vector<Dictionary> due;
    due.swap(owedLookupChecks_);
    if (TovrinCodeSetMonitor* monitor = TovrinApplication::shared().codeSetMonitor())
        for (const Dictionary& device : due) monitor->checkAfterLookup(device, true);
    due.clear();
    if (owedLookupChecks_.empty()) owedLookupChecks_.swap(due);  // its storage, for the next press
}

void CommandController::outputTimerFired() {
    outputTimerFiring_ = true;
    // Scheduled again or stopped while servicing: that decides. Also when servicing throws.
    struct Done {
        CommandController& controller;
        ~Done() {
            if (!std::exchange(controller.outputTimerFiring_, false)) return;
            controller.outputTimerArmed_.store(false);
        }
    } done{*this};
    serviceOutput();
}

void CommandController::serviceDueOutput() {
    // Firing the timer, without the trip through its callback: out of its schedule, then serviced.
    // A step left to this caller was never scheduled: it is due.
    if (outputTimerArmed_.load() &&
        (std::exchange(outputStepWithCaller_, false) || std::exchange(outputStepPosted_, false) || (outputTimer_ && outputTimer_->unscheduleIfDue())))
        outputTimerFired();
    runOwedLookupChecks();
}

void CommandController::cancelOutputTimer() {
    if (outputTimer_) outputTimer_->unschedule();
    outputStepWithCaller_ = false;
    outputStepPosted_ = false;
    outputTimerFiring_ = false;
    outputTimerArmed_.store(false);
}

// --- Named commands ---------------------------------------------------------------------------

CommandController::SendResult CommandController::notSent(const std::string& name, std::int64_t code, const std::string& reason) const {
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: %@ not sent: %@", description(), name, reason);
    return SendResult{std::nullopt, Error(CommandController::errorDomain, code, reason)};
}

CommandController::SendResult CommandController::sendCommand(const std::string& name, const Dictionary& device,
                                                             const CommandSendOptions& options, const std::optional<Dictionary>& params,
                                                             const Dictionary& givenControlKeys, DueStep dueStep) {
    // Typed text (a password field's too) is a secret: neither its line nor its write trace shows it.
    Dictionary controlKeys = givenControlKeys;
    if (isTextEntryCommand(name) && !controlKeys.objectForKey(secretControlKey).asBool().value_or(false)) {
        MutableDictionary marked = controlKeys.mutableCopy();
        marked.setObject(Value(true), secretControlKey);
        controlKeys = marked.copy();
    }
    // The codes are only read: no copy of the device's code set is made for them.
    bool haveCodeSet = false;
    TovrinCodeSetMonitor* monitor = TovrinApplication::shared().codeSetMonitor();
    const TovrinCodeSet::CommandCodes codes =
        monitor ? monitor->commandCodesWithDeviceUnchecked(device, name, haveCodeSet) : TovrinCodeSet::CommandCodes{};
    if (codes.code) {
        const SendResult sent = [&]() -> SendResult {
            if (std::optional<SendResult> diverted = divertToPointerSocket(name, codes.code, device, options, params, controlKeys)) {
                return *diverted;
            }
            const Value& refreshCode = codes.refresh;
            const Value& endCode = codes.end;
            Value command = codes.code;
            if (options.refresh && endCode) {
                if (outputArray_.count() == 0) return SendResult{};  // nothing held: nothing to refresh
                if (!refreshCode) return SendResult{outputArray_.objectAtIndex(0).objectForKey("index").asUnsigned(), std::nullopt};
                commandPending_ = false;
                removeEntryAt(0);
                command = refreshCode;
            }
            SendResult result = sendRawCommand(command, refreshCode, endCode, name, device, options, params, controlKeys, dueStep);
            // The secret mark is read only for a line that is written.
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: sendCommand(%d): %@ %@", description(), outputArray_.count(), name,
                             controlKeys.objectForKey(secretControlKey).asBool().value_or(false) ? Value("<redacted>")
                             : params                                                            ? Value(*params)
                                                                                                 : Value(""));
            return result;
        }();
        // The code set's checks (its updates, the device's alternates) follow the command out; a
        // step left to the caller goes out when it services the queue, which runs them after that.
        if (dueStep == DueStep::caller && !sent.error) {
            owedLookupChecks_.push_back(device);
        } else {
            runOwedLookupChecks();
            monitor->checkAfterLookup(device, true);
        }
        return sent;
    }
    if (monitor) monitor->checkAfterLookup(device, haveCodeSet);

    const std::string uuid = device.stringForKey("uuid").value_or("(null)");
    if (name == "+WAKE ON LAN") return sendWakeOnLAN(device, options, params);
    if (name == "+DIAL APP LAUNCH" || name == "+DIAL APP PLAY" || name == "+DIAL APP CLOSE") {
        const std::optional<std::string> dial = device.stringForKey("dial");
        const std::optional<std::string> application = params ? params->stringForKey("param") : std::nullopt;
        // The DIAL code set itself has the codes; without them this is no DIAL device.
        if (device.stringForKey("codesetuuid") == std::optional<std::string>(kCodeSetDIAL))
            return notSent(name, kErrorNoCode, stringWithFormat("missing command %@ for device %@", name, uuid));
        if (!application) return notSent(name, kErrorNoDIALAddress, stringWithFormat("missing application name for %@", name));
        const std::optional<URL> url = dial ? URL::URLWithString(*dial) : std::nullopt;
        if (!url) return notSent(name, kErrorNoDIALAddress, stringWithFormat("missing DIAL address for device %@", uuid));
        MutableDictionary copy = device.mutableCopy();
        copy.setObject("http", "method");
        copy.setObject(kCodeSetDIAL, "codesetuuid");
        copy.setObject(stringWithUUID(), "uuid");
        copy.setObject(static_cast<std::int64_t>(url->port().value_or(80)), "port");
        if (!url->host().empty()) copy.setObject(url->host(), "address");
        const Dictionary record = copy.copy();
        std::shared_ptr<CommandController> target = TovrinApplication::shared().controllerForDevice(Value(record));
        if (!target) return notSent(name, kErrorNoDIALAddress, stringWithFormat("no line to the DIAL service of device %@", uuid));
        const SendResult dialed = target->sendCommand(name, record, CommandSendOptions{},
                                                      Dictionary::make({{"param", url->path()},
                                                                        {"param2", *application},
                                                                        {"param3", params->stringForKey("param3").value_or("")}}),
                                                      Dictionary::make({{"noescape", true}}));
        // Its reports come from the other controller: this one has no entry to name.
        return SendResult{std::nullopt, dialed.error};
    }
    if (!haveCodeSet) return notSent(name, kErrorNoCode, stringWithFormat("missing code set for device %@", uuid));
    return notSent(name, kErrorNoCode, stringWithFormat("missing command %@ for device %@", name, uuid));
}

CommandController::SendResult CommandController::sendWakeOnLAN(const Dictionary& device, const CommandSendOptions& options,
                                                               const std::optional<Dictionary>& params) {
    std::string mac = params ? params->stringForKey("param").value_or("") : "";
    if (mac.empty()) mac = device.stringForKey("persistent").value_or("");
    const std::string address = device.stringForKey("address").value_or("");
    if (address.empty() || !wakeOnLANPacket(mac)) {
        return notSent("+WAKE ON LAN", kErrorNoWakeAddress,
                       stringWithFormat("missing address or MAC address for Wake-on-LAN of device %@", device.stringForKey("uuid").value_or("(null)")));
    }
    sendWOL(address, mac);
    if (options.togglePower) TovrinConfiguration::shared().togglePowerStateForDevice(Value(device));
    // The device needs the time to wake before the next command of this queue.
    if (options.postDelay != 0) scheduleOutputTimer(options.postDelay);
    return SendResult{};
}

// --- Raw commands -----------------------------------------------------------------------------

Value CommandController::retransmitOf(const Dictionary& device) {
    // Every entry carries it, and the records are mostly this line's one device record: its answer
    // is kept by the record's identity rather than looked up among the record's keys each time.
    if (const Value* known = retransmitByRecord_.find(device)) return *known;
    const Value retransmit = device.objectForKey("retransmit");
    Value answer = retransmit ? retransmit : Value(1);
    retransmitByRecord_.remember(device, answer);
    return answer;
}

void CommandController::reportUnsent(std::optional<std::string_view> name, const std::optional<Dictionary>& device, const Dictionary& params) {
    if (!name) return;
    CommandControllerDelegate* target = delegate();
    if (!target) return;
    MutableDictionary entry = MutableDictionary::make({{"name", *name}});
    if (device) entry.setObject(Value(*device), "device");
    entry.addEntriesFromDictionary(params);
    target->commandControllerDidHandleCommand(*this, entry, false);
}

CommandController::SendResult CommandController::sendRawCommand(const Value& command, const Value& refreshCode, const Value& endCode,
                                                                std::optional<std::string_view> name,
                                                                const std::optional<Dictionary>& device, const CommandSendOptions& options,
                                                                const std::optional<Dictionary>& params, const Dictionary& controlKeys,
                                                                DueStep dueStep) {
    // Only a refusal names the command: no text is made for one that goes out.
    const auto label = [&name] { return std::string(name.value_or("(unnamed command)")); };
    if (isDetached_) return notSent(label(), kErrorDetached, "the line to the device was closed");
    // A client reaches its devices through its hub, once its sync event stream is open. The stream
    // is asked first: the role reads the user defaults, and a hub has no such stream.
    if (HubSyncConnection::haveSyncConnection() && TovrinApplication::shared().tovrinWebFrontend() &&
        sendRemoteRawCommand(command, refreshCode, endCode, name, device, options, params)) {
        return SendResult{std::nullopt, std::nullopt};
    }
    if (outputArray_.count() > 0 && outputArray_.objectAtIndex(0).objectForKey("end")) stopCommand(0, true);
    if (!command) return notSent(label(), kErrorNoCode, "missing code");
    // A line already there needs no connect (nor the error a failed one would fill in).
    if (outputArray_.count() == 0 && !outputTimerArmed_.load() && !hasLine()) {
        Error problem;
        if (!connect(&problem)) {
            // Nothing was queued: the caller gets no index and the delegate hears of the failure.
            reportUnsent(name, device, params.value_or(Dictionary::make()));
            SendResult failed = notSent(label(), problem.code, problem.description);
            failed.error = problem;
            return failed;
        }
    }

    Value code = command;
    if (controllerType_ == TypeGCGateway || controllerType_ == TypeGCGateway2) {
        if (const std::optional<std::string> text = code.asString()) {
            if (const std::size_t cut = text->find(';'); cut != std::string::npos) {
                code = Value(commandID_ % 2 == 0 ? text->substr(0, cut) : text->substr(cut + 1));
            }
        }
    }

    // The entry's fields in the order they are set, made into the entry at once. A key set again
    // keeps its place and takes the new value, as setObject() would.
    std::vector<DictionaryEntry> fields;
    fields.reserve(11 + (params ? params->count() : 0) + controlKeys.count());
    const auto field = [&fields](std::string_view key) {
        return std::find_if(fields.begin(), fields.end(), [key](const DictionaryEntry& existing) { return existing.key == key; });
    };
    // What decides where the entry goes and when it is serviced: the last value given wins.
    Value priority, forceQueue;
    const auto setField = [&](std::string_view key, const Value& value) {
        if (key == "priority") priority = value;
        if (key == "forceQueue") forceQueue = value;
        if (const auto existing = field(key); existing != fields.end()) {
            existing->value = value;
        } else {
            fields.push_back({std::string(key), value});
        }
    };
    // The hub's own keys, distinct: appended without a search.
    fields.push_back({kCommandKey, code});
    if (name) fields.push_back({kNameKey, sharedText(entryName_, *name)});
    if (module_) fields.push_back({kModuleKey, sharedText(entryModule_, *module_)});
    fields.push_back({kRetransmitKey, device ? retransmitOf(*device) : Value(1)});
    if (options.postDelay != 0) fields.push_back({kDelayKey, Value(options.postDelay)});
    if (options.repeat != 0) fields.push_back({kRepeatKey, Value(options.repeat)});
    if (refreshCode) fields.push_back({kRefreshKey, refreshCode});
    if (device) fields.push_back({kDeviceKey, Value(*device)});
    bool paramsHeldReservedKey = false;
    if (params) {
        for (const auto& [key, value] : *params) {
            switch (paramKeyKind(key)) {
            case ParamKey::reserved:
                paramsHeldReservedKey = true;
                break;
            case ParamKey::preset:
                setField(key, value);
                break;
            case ParamKey::other:
                // Appended without a search; forceQueue still decides where the entry goes (priority is reserved).
                if (std::string_view(key) == "forceQueue") forceQueue = value;
                fields.push_back({key, value});
                break;
            }
        }
    }
    // A walk hands its one queue mark as both params and control keys: once set from the params,
    // setting the same keys to the same values again changes nothing.
    bool controlKeysSetIndex = false;
    if (!params || !params->isIdenticalTo(controlKeys) || paramsHeldReservedKey) {
        for (const auto& [key, value] : controlKeys) {
            controlKeysSetIndex = controlKeysSetIndex || key == "index";
            setField(key, value);
        }
    }
    if (options.togglePower) setField("ptoggle", Value(true));

    const bool held = options.repeat == -1.0;
    if (endCode) {
        if (held) {
            setField("end", endCode);
        } else if (const auto delay = field("delay"); delay != fields.end()) {
            fields.erase(delay);
        }
    }
    const std::uint64_t index = commandID_;
    // Only a control key can have named "index" before (a caller's params may not): it keeps its place.
    if (controlKeysSetIndex) {
        setField("index", Value(index));
    } else {
        fields.push_back({kIndexKey, Value(index)});
    }
    // Every key went in once: the hub's own are distinct, the params' other keys are none of them
    // and distinct among themselves, and the rest was set by a search.
    MutableDictionary entry = MutableDictionary::makeDistinct(std::move(fields));

    std::size_t position = outputArray_.count();
    if (!priority.isNil() && priority == Value(100)) {
        position = 0;
        while (position < outputArray_.count() && outputArray_.objectAtIndex(position).objectForKey("priority") == Value(100)) ++position;
    }
    insertEntry(entry, position);
    if (endCode && !held) {
        MutableDictionary ending = entry.mutableCopy();
        ending.setObject(endCode, "command");
        ending.removeObjectForKey("name");
        ending.removeObjectForKey("ptoggle");
        if (options.postDelay != 0) ending.setObject(options.postDelay, "delay");
        queueOutputDict(ending);
    }

    if (forceQueue.asBool().value_or(false)) {
        if (outputTimerArmed_.load()) {
            // Already stepping: this entry waits its turn.
        } else if (dueStep == DueStep::caller) {
            // The caller services it before the loop turns again: a timer would be armed only to be taken out.
            outputStepWithCaller_ = true;
            outputTimerFiring_ = false;
            outputTimerArmed_.store(true);
        } else {
            scheduleOutputTimer(0);
        }
    } else {
        serviceOutput();
    }
    commandID_ += 1;
    return SendResult{index, std::nullopt};
}

void CommandController::sendPluginCommandData(const Value& data) {
    const std::shared_ptr<const Bytes> bytes = data.asData();
    if (!bytes || bytes->empty()) return;
    std::size_t position = 0;
    while (position < outputArray_.count() && outputArray_.objectAtIndex(position).objectForKey("plugin").asBool().value_or(false)) ++position;
    MutableDictionary entry = MutableDictionary::make({{"command", data}, {"plugin", true}});
    if (plugin_) entry.setObject(Value(plugin_->device()), "device");
    insertEntry(entry, position);
    serviceOutput();
}

// --- Deferred commands ------------------------------------------------------------------------

bool CommandController::deferCommand(const MutableDictionary& entry) {
    if (!entry.objectForKey("device")) return false;
    if (!deferredCommands_) deferredCommands_ = MutableArray::make();
    MutableDictionary waiting = entry.mutableCopy();
    waiting.setObject(Date::now(), "deferredSince");
    deferredCommands_->addObject(Value(waiting));
    if (!deferredTimer_) deferredTimer_ = makeTimer(timings_.deferredInterval, true, &CommandController::deferredTimerFired);
    return true;
}

void CommandController::deferredTimerFired() {
    if (!deferredCommands_ || deferredCommands_->count() == 0) {
        cancelTimer(deferredTimer_);
        deferredCommands_.reset();
        return;
    }
    const MutableDictionary first = *deferredCommands_->objectAtIndex(0).asMutableDictionary();
    const std::optional<Dictionary> device = first.dictionaryForKey("device");
    const std::optional<std::string> name = first.stringForKey("name");
    if (!device || device->stringForKey("codesetuuid") != std::optional<std::string>(kCodeSetAppleTVDACP)) {
        deferredCommands_->removeObjectAtIndex(0);
        return;
    }
    const Value prompt = DeviceStatus::shared().statusObjectForDeviceWithUUID(deviceUUID_, "keyboardControlPromptID");
    const bool textEntry = name == std::optional<std::string>(".KEY STRING") || name == std::optional<std::string>(".KEY STRING END");
    const std::optional<std::string> session = DeviceStatus::shared().statusObjectForDeviceWithUUID(deviceUUID_, "keyboardSessionID").asString();
    const bool ready = prompt && (!textEntry || (session && !session->empty()));
    if (!ready) {
        // A device that never reports its prompt must not keep the entry (and the timer) forever.
        const std::optional<Date> since = first.dateForKey("deferredSince");
        if (since && -since->timeIntervalSinceNow() >= timings_.deferredExpiry) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: deferred command expired: %@", description(), name.value_or(""));
            deferredCommands_->removeObjectAtIndex(0);
            reportUnsent(name, device, Dictionary::make());
        }
        return;
    }
    deferredCommands_->removeObjectAtIndex(0);
    if (name) {
        // A failure is logged by the send; the deferral has no caller left to tell.
        (void)sendCommand(*name, *device,
                          {.postDelay = first.doubleForKey("delay").value_or(0),
                           .repeat = first.doubleForKey("repeat").value_or(0),
                           .refresh = !first.objectForKey("refresh").isNil(),
                           .togglePower = first.boolForKey("ptoggle").value_or(false)},
                          paramsFromOutputDict(first));
    }
}

std::array<const Value*, 5> CommandController::parameterValues(const Dictionary& entry) {
    std::array<const Value*, 5> found{};
    for (const DictionaryEntry& field : entry) {
        const std::string& key = field.key;
        if (key.size() < 5 || key.size() > 6 || key.compare(0, 5, "param") != 0) continue;
        if (key.size() == 6 && (key[5] < '2' || key[5] > '5')) continue;
        const std::size_t index = key.size() == 5 ? 0 : static_cast<std::size_t>(key[5] - '1');
        if (!found[index]) found[index] = &field.value;
    }
    return found;
}

std::optional<Dictionary> CommandController::paramsFromOutputDict(const Dictionary& entry) {
    // Every report of a written command asks this, and most entries hold none of these: one pass
    // over the entry's few fields, telling keys apart by their length first.
    static constexpr std::array<std::string_view, 7> kKeys = {"param", "param2", "param3", "param4", "body", "name", "relay"};
    std::array<const Value*, kKeys.size()> found{};
    for (const DictionaryEntry& field : entry) {
        const std::string_view key = field.key;
        switch (key.size()) {
        case 4:
            if (key == kKeys[4]) found[4] = &field.value;
            else if (key == kKeys[5]) found[5] = &field.value;
            break;
        case 5:
            if (key == kKeys[0]) found[0] = &field.value;
            else if (key == kKeys[6]) found[6] = &field.value;
            break;
        case 6:
            if (key.substr(0, 5) == kKeys[0] && key[5] >= '2' && key[5] <= '4') found[static_cast<std::size_t>(key[5] - '1')] = &field.value;
            break;
        default:
            break;
        }
    }
    if (!found[0] && !found[4] && !found[6]) return std::nullopt;
    std::vector<DictionaryEntry> params;
    params.reserve(kKeys.size());
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (found[i]) params.push_back({std::string(kKeys[i]), *found[i]});
    }
    return Dictionary::make(std::move(params));
}
