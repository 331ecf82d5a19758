// The action walk: one list of action records, run item by item on the controller's loop. Commands
// go out as the walk reaches them; nothing on the way to the command controller saves or waits.

#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "activities/ActivityController.h"
#include "activities/ActivityControllerManager.h"
#include "activities/DeviceAnalytics.h"
#include "activities/TriggerController.h"
#include "codesets/TovrinCodeSet.h"
#include "config/ManifestParser.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "guide/GuideDelegate.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "net/HomeNetwork.h"
#include "net/URL.h"
#include "net/URLConnectionQueue.h"
#include "platform/Format.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

constexpr double kURLActionTimeout = 4.0;
constexpr std::uint64_t kURLActionRetries = 4;

// haveSameUUID(record, other) for a caller that has read the record's uuid text already.
bool sameUUIDAs(const Value& record, const std::string* uuid, const Value& other) {
    if (other.isNil()) return false;  // no role: never the same, whatever the record
    if (record.isIdenticalTo(other)) return uuid != nullptr;
    return uuid && hasStringForKey(other, "uuid", *uuid);
}

double commandInterval(std::int32_t controllerType, double deviceInterval) {
    if (controllerType == CommandController::TypeGCGateway || controllerType == CommandController::TypeGCGateway2) return 0.33;
    return deviceInterval == 0 ? 0.2 : deviceInterval;
}

// The same for every run: made once, immutable, so any loop may share it.
const Value& skipConfirmation() {
    static const Value params(Dictionary::make({{"skipConfirmation", true}}));
    return params;
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// What the walk reads of an item, taken in one pass over its entries rather than a lookup by
// name for each key. Each points into the item (which the walk holds), or at nil when absent.
struct ActivityController::ItemFields {
    static inline const Value nil{};
    const Value *gdelay = &nil, *delay = &nil, *condition = &nil, *command = &nil, *url = &nil, *opens = &nil, *runuuid = &nil,
                *repeat = &nil, *deviceuuid = &nil, *hkchar = &nil, *param1 = &nil, *param2 = &nil, *param3 = &nil;

    explicit ItemFields(const Dictionary& item) {
        static constexpr std::pair<std::string_view, const Value* ItemFields::*> kKeys[] = {
            {"command", &ItemFields::command},       {"deviceuuid", &ItemFields::deviceuuid}, {"param1", &ItemFields::param1},
            {"param2", &ItemFields::param2},         {"param3", &ItemFields::param3},         {"delay", &ItemFields::delay},
            {"repeat", &ItemFields::repeat},         {"gdelay", &ItemFields::gdelay},         {"condition", &ItemFields::condition},
            {"url", &ItemFields::url},               {"opens", &ItemFields::opens},           {"runuuid", &ItemFields::runuuid},
            {"hkchar", &ItemFields::hkchar},
        };
        for (const DictionaryEntry& entry : item) {
            for (const auto& [key, field] : kKeys) {
                if (entry.key == key) {
                    this->*field = &entry.value;
                    break;
                }
            }
        }
    }

    // Parameters travel as text or numbers; anything else is a bad item.
    std::optional<std::string> badParamKey() const {
        for (const auto& [key, value] : {std::pair{"param1", param1}, {"param2", param2}, {"param3", param3}}) {
            if (!value->isNil() && !value->isString() && !value->asDouble()) return key;
        }
        return std::nullopt;
    }
};

bool ActivityController::isIntrinsicCommand(std::string_view command) {
    return command == "+WAKE ON LAN" || command == "+DIAL APP LAUNCH" || command == "+DIAL APP PLAY" || command == "+DIAL APP CLOSE";
}

bool ActivityController::isHomeNetworkURL(std::string_view text) {
    if (HomeNetwork::isHomeNetworkURL(text)) return true;
    const std::optional<URL> url = URL::URLWithString(text);
    if (!url || url->encodedHost().empty()) return false;
    const std::string scheme = lowercase(url->scheme());
    if (scheme != "http" && scheme != "https") return false;
    const std::string host = lowercase(url->encodedHost());  // as written: an escaped host names no device
    // Names are not resolved: what a name resolves to can change between this test and the fetch.
    for (const Value& device : TovrinConfiguration::shared().allDevices())
        if (const std::optional<std::string> address = device.objectForKey("address").asString())
            if (!address->empty() && lowercase(*address) == host) return true;
    return false;
}

// --- Entry points ---

ActivityController::ActionFailures ActivityController::actionExecuteCommands(const Value& actions, ActionTracking tracking,
                                                                             std::function<void()> completionBlock) {
    ActivityControllerManager::shared().updateHeadlessManagedActivityController(this, std::move(completionBlock));
    return runActions(actions, skipConfirmation(), tracking, false);
}

ActivityController::ActionFailures ActivityController::actionExecuteSessionCommands(const Value& actions, ActionTracking tracking) {
    return runActions(actions, skipConfirmation(), tracking, true);
}

void ActivityController::actionExecuteCommands(const Value& actions, ActionTracking tracking, double afterDelay,
                                               std::function<void()> completionBlock) {
    ActivityControllerManager::shared().updateHeadlessManagedActivityController(this, afterDelay);
    std::weak_ptr<ActivityController> weak = weak_from_this();
    RunLoop& loop = ownerLoop_ ? *ownerLoop_ : RunLoop::main();
    Timer::scheduledTimer(loop, std::max(afterDelay, 0.0), false,
                          [weak, actions, tracking, completionBlock = std::move(completionBlock)](Timer&) {
                              const auto controller = weak.lock();
                              if (!controller || controller->detached()) return;
                              controller->actionExecuteCommands(actions, tracking, completionBlock);
                          });
}

std::optional<std::uint64_t> ActivityController::actionExecuteRawCommand(const Value& code, const Value& refreshCode, const Value& endCode,
                                                                         const std::optional<std::string>& commandName, const Value& device,
                                                                         const CommandSendOptions& options,
                                                                         const std::optional<Dictionary>& params,
                                                                         std::function<void()> completionBlock) {
    actionExecuteCommandsCompletionBlock_ = std::move(completionBlock);
    const std::shared_ptr<CommandController> controller = TovrinApplication::shared().controllerForDevice(device);
    if (!controller) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "actionExecuteRawCommand: no command controller for %@", device.objectForKey("uuid"));
        return std::nullopt;
    }
    const CommandController::SendResult sent = controller->sendRawCommand(code, refreshCode, endCode, commandName, device.asDictionary(),
                                                                          options, params);
    // Only a queued command is awaited: one that never went out must not hold the controller.
    if (sent.index) addPendingCommandID(*sent.index, device);
    return sent.index;
}

void ActivityController::addPendingCommandID(std::uint64_t commandID, const Value& device) {
    ActivityControllerManager::shared().updateHeadlessManagedActivityControllerAddCommandID(this, commandID, device);
}

// --- Items without a command ---

void ActivityController::runActivityItem(const Dictionary& item, const Value& actionParams) {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const std::string runUUID = item.stringForKey("runuuid").value_or("");
    const Value activity = configuration.activityByUUID(runUUID);
    if (activity.isNil()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextActivity, "actionExecuteCommands: no activity %@ to run", runUUID);
        return;
    }
    const bool runMode = item.objectForKey("runmode").asBool().value_or(false);
    const std::int64_t runDelay = item.objectForKey("rundelay").asInteger().value_or(0);
    if (runDelay != 0) {
        TovrinApplication::shared().triggerController().runActivityWithUUID(runUUID, static_cast<double>(runDelay), runMode);
    } else if (activity.objectForKey("type").asString() == std::string("scene")) {
        MutableDictionary params = actionParams.asDictionary() ? actionParams.asDictionary()->mutableCopy() : MutableDictionary::make();
        params.setObject(Value(runMode), "on");
        configuration.runActivityUUID(runUUID, Value(params));
    } else if (!activity.objectForKey("toggle").isNil() && configuration.activityToggleState(activity) == runMode) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity,
                         "actionExecuteCommands: skipping toggle mode activity action \"%@\" because mode is already matched",
                         activity.objectForKey("name"));
    } else {
        configuration.runActivityUUID(runUUID, actionParams);
    }
}

Value ActivityController::namedDevice(const std::string& uuid, bool& listed) {
    const Array& devices = ownDevices();
    Value found = TovrinConfiguration::shared().deviceByUUID(uuid, devices);
    listed = !found.isNil() && std::any_of(devices.begin(), devices.end(), [&found](const Value& d) { return d.isIdenticalTo(found); });
    return found;
}

// --- The walk ---

// The walk queues everything first; what is due now goes out in this step rather than on the
// loop's next turn, so a button press leaves before its answer. The steps it leaves to this
// servicing have no timer: should an exception end the walk, they go to their timers. A walk
// mostly reaches one controller: no allocation for a few.
struct ActivityController::QueuedOn {
    boost::container::small_vector<std::shared_ptr<CommandController>, 2> controllers;
    std::size_t serviced = 0;
    // The devices the walk's commands went to, counted for the analytics once the commands are out.
    // The uuid points into the target record or the walk's list, both held for as long.
    struct Use {
        const std::string* uuid;
        Value target;
        Dictionary params;
    };
    boost::container::small_vector<Use, 1> uses;
    // The walk's caller noted the managed entry's use in this step.
    bool useNoted = false;
    ~QueuedOn() {
        for (std::size_t i = serviced; i < controllers.size(); ++i) controllers[i]->armDueOutput();
    }
};

ActivityController::ActionFailures ActivityController::actionExecuteCommands(const Value& actions, const Value& actionParams,
                                                                             ActionTracking tracking) {
    return runActions(actions, actionParams, tracking, false);
}

ActivityController::ActionFailures ActivityController::runActions(const Value& actions, const Value& actionParams, ActionTracking tracking,
                                                                  bool useNoted) {
    // Handed over, the walk comes in a later step: its commands note the use then.
    if (!onOwnerLoop()) {
        handOver([actions, actionParams, tracking](ActivityController& controller) {
            controller.actionExecuteCommands(actions, actionParams, tracking);
        });
        return {};
    }
    const std::optional<Array> list = actions.asArray();
    if (!list) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "actionExecuteCommands: actions are not a list: %@", actions);
        return {"the actions are not a list"};
    }
    ActionFailures failures;
    QueuedOn queuedOn;
    queuedOn.useNoted = useNoted;
    walkActions(*list, actionParams, tracking == ActionTracking::on, queuedOn, failures);
    while (queuedOn.serviced < queuedOn.controllers.size()) queuedOn.controllers[queuedOn.serviced++]->serviceDueOutput();
    for (const QueuedOn::Use& use : queuedOn.uses) {
        DeviceAnalytics::shared().usedDeviceUUID(
            use.uuid ? std::string_view(*use.uuid) : std::string_view(),
            [&use] { return ManifestParser::manifestParamForDevice(use.target, Value(use.params)); }, actionParams);
    }
    return failures;
}

// What the walk carries from one item to the next.
struct ActivityController::Walk {
    const Value& actionParams;
    bool withTracking;
    QueuedOn& queuedOn;
    ActionFailures& failures;
    Date clock;
    std::optional<Date> executionTime;  // set by a delay step: later commands go out at their time
    const std::string& urlQueueUUID;
    std::shared_ptr<URLConnectionQueue> urlQueue;
};

// The device an item names and its uuid text, read once for the checks, the awaited command and
// the analytics.
struct ActivityController::NamedTarget {
    bool namesDevice = false;
    Value record;
    const std::string* uuid = nullptr;
};

void ActivityController::walkActions(const Array& list, const Value& actionParams, bool withTracking, QueuedOn& queuedOn,
                                     ActionFailures& failures) {
    // A walk cancels what the activity URL queue still has; the queue it then adds to is that one,
    // or, when none is registered (as between presses), a new one made only for a walk that fetches.
    const std::string& urlQueueUUID = ActivityControllerManager::shared().activityURLQueueUUID();
    Walk walk{actionParams, withTracking, queuedOn, failures, now(), std::nullopt, urlQueueUUID,
              URLConnectionQueueManager::registeredQueueWithUUID(urlQueueUUID)};
    if (walk.urlQueue) walk.urlQueue->cancelAllConnections();

    for (const Value& entry : list) {
        const std::optional<Dictionary> found = entry.asDictionary();
        if (!found) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "actionExecuteCommands: skipping an action that is not a record: %@", entry);
            continue;
        }
        const Dictionary& item = *found;
        const ItemFields fields(item);
        if (!fields.gdelay->isNil()) {
            walkDelayStep(fields, walk);
            continue;
        }
        if (!conditionHolds(*fields.condition)) continue;

        // The item keeps its text's node: no copy.
        const std::string* command = fields.command->stringPointer();
        if (!command) {
            if (const std::optional<std::string> url = fields.url->asString()) {
                if (walkURLItem(*url, *fields.opens, walk) == WalkStep::stop) return;
            } else if (!fields.runuuid->isNil()) {
                runActivityItem(item, actionParams);
            }
        }
        if (!trackingDevice_.isNil())
            if (ActivityUIProtocol* frontEnd = uivc()) frontEnd->buttonEnd(Value());
        const std::optional<NamedTarget> named = trackNamedDevice(*fields.deviceuuid, command, walk);
        if (!named) continue;
        if (!fields.hkchar->isNil()) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "actionExecuteCommands: HomeKit not available, command failed");
            failures.push_back("HomeKit accessories are not available");
            continue;
        }
        if (command && walkCommandItem(item, fields, *command, *named, walk) == WalkStep::stop) return;
    }
}

// A pure delay: the commands after it go out that much later, at their execution time.
void ActivityController::walkDelayStep(const ItemFields& fields, Walk& walk) {
    walk.clock = walk.clock.dateByAddingTimeInterval(static_cast<double>(fields.delay->asInteger().value_or(0)) / 1000.0);
    walk.executionTime = walk.clock;
}

// An item with {"activityuuid", "state"} runs only while that activity's toggle state is "state".
bool ActivityController::conditionHolds(const Value& condition) {
    if (condition.isNil()) return true;
    const Value conditionActivity = condition.objectForKey("activityuuid");
    const Value conditionState = condition.objectForKey("state");
    if (conditionActivity.isNil() || conditionState.isNil()) return true;
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const Value activity = configuration.activityByUUID(conditionActivity.asString().value_or(""));
    const std::int64_t state = activity.isNil() ? 0 : (configuration.activityToggleState(activity) ? 1 : 0);
    return conditionState.asInteger().value_or(0) == state;
}

// A URL opened by the front end (which ends the walk), or fetched in the background when it names
// the home network.
ActivityController::WalkStep ActivityController::walkURLItem(const std::string& url, const Value& opensValue, Walk& walk) {
    const std::int64_t opens = opensValue.asInteger().value_or(0);
    if (opens == 1 || opens == 2) {
        if (ActivityUIProtocol* frontEnd = uivc()) frontEnd->accessURL(url, opens, false);
        return WalkStep::stop;
    }
    if (opens != 0) return WalkStep::next;
    if (!isHomeNetworkURL(url)) {
        const std::optional<URL> parsed = URL::URLWithString(url);
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "actionExecuteCommands: refusing URL to %@: not on the home network",
                         parsed ? parsed->scheme() + "://" + parsed->host() : std::string("an unreadable address"));
        return WalkStep::next;
    }
    if (!walk.urlQueue) walk.urlQueue = URLConnectionQueue::initWithUUID(walk.urlQueueUUID);
    if (!walk.urlQueue || walk.urlQueue->addURL(url, kURLActionTimeout, kURLActionRetries, nullptr, {}) == URLConnectionQueue::AddResultNotQueued)
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "actionExecuteCommands: error fetching URL %@", redactedURLForLog(url));
    return WalkStep::next;
}

// The device the item names becomes the tracked one (the controller's own when it names none);
// nothing when it names one the home lacks, which a command item reports.
std::optional<ActivityController::NamedTarget> ActivityController::trackNamedDevice(const Value& deviceUUID, const std::string* command,
                                                                                    Walk& walk) {
    NamedTarget named;
    named.namesDevice = !deviceUUID.isNil();
    if (!named.namesDevice) {
        setTrackingDevice(ownDevice());
        return named;
    }
    const std::string* uuid = deviceUUID.stringPointer();
    bool listed = false;
    named.record = uuid ? namedDevice(*uuid, listed) : Value();
    if (named.record.isNil()) {
        // Never the device a held button still tracks: the item named another one.
        if (command) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "actionExecuteCommands: no device %@; %@ not sent", deviceUUID, *command);
            walk.failures.push_back(stringWithFormat("missing device %@", deviceUUID));
        }
        return std::nullopt;
    }
    // A record of the device list was found by this very text; any other is asked.
    named.uuid = listed ? uuid : named.record.objectForKey("uuid").stringPointer();
    setTrackingDevice(named.record);
    return named;
}

// A command: rewritten by the controller's rules, then queued on its device's command controller.
ActivityController::WalkStep ActivityController::walkCommandItem(const Dictionary& item, const ItemFields& fields, const std::string& command,
                                                                 const NamedTarget& named, Walk& walk) {
    if (const std::optional<std::string> badKey = fields.badParamKey()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "actionExecuteCommands: %@ of %@ is neither text nor a number; not sent", *badKey,
                         command);
        walk.failures.push_back(stringWithFormat("%@ of %@ is neither text nor a number", *badKey, command));
        return WalkStep::next;
    }
    ActionCommand rewritten;
    rewritten.command = command;
    rewritten.param = *fields.param1;
    rewritten.namesDevice = named.namesDevice;
    rewritten.codeSet = deviceCodeSet_.get();
    rewritten.namesVolumeDevice = named.namesDevice && sameUUIDAs(named.record, named.uuid, ownVolumeDevice());
    std::shared_ptr<TovrinCodeSet> anotherCodeSet;  // held while the item is rewritten and sent
    if (named.namesDevice && !sameUUIDAs(named.record, named.uuid, ownDevice()) && !rewritten.namesVolumeDevice) {
        rewritten.forAnotherDevice = true;
        const std::optional<Dictionary> record = named.record.asDictionary();
        anotherCodeSet = record ? TovrinApplication::shared().codeSetLookup(*record) : nullptr;
        rewritten.codeSet = anotherCodeSet.get();
    }

    const ActionOutcome outcome = rewriteCommand(rewritten);
    if (outcome == ActionOutcome::stop) return WalkStep::stop;
    if (outcome == ActionOutcome::next) return WalkStep::next;

    if (!named.namesDevice && !hasVolumeSet() &&
        !((rewritten.codeSet && rewritten.codeSet->hasCommandName(rewritten.command)) || isIntrinsicCommand(rewritten.command))) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "actionExecuteCommands: MISSING CODE");
        walk.failures.push_back(stringWithFormat("missing command %@", rewritten.command));
        return WalkStep::next;
    }

    const Value target = trackingDevice_;
    const std::optional<Dictionary> targetRecord = target.asDictionary();
    const std::shared_ptr<CommandController> controller = targetRecord ? TovrinApplication::shared().controllerForDevice(target) : nullptr;
    if (!controller) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "actionExecuteCommands: no device to send %@ to", rewritten.command);
        walk.failures.push_back(stringWithFormat("missing device for %@", rewritten.command));
        return WalkStep::next;
    }

    if (volumeTrackingApplies(rewritten)) {
        if (trackVolume(rewritten) == ActionOutcome::next) return WalkStep::next;
    } else {
        setTrackingParamVolume(0);
    }

    if (rewritten.param.isNil()) rewritten.param = ownDevice().objectForKey("param1");
    if (!rewritten.param.isNil() && rewritten.command == ".CHANNEL SET" && guideDelegate_)
        guideDelegate_->setLastChannelHit(textFromValue(rewritten.param));

    std::string name(rewritten.command);
    if (const std::optional<std::string> prefix = inputPrefix()) {
        const std::string prefixed = *prefix + " " + name;
        if (deviceCodeSet_ && deviceCodeSet_->hasCommandName(prefixed)) name = prefixed;
    }

    const std::int64_t repeatSetting = fields.repeat->asInteger().value_or(0);
    double repeat = repeatSetting > 0 ? static_cast<double>(repeatSetting) / 1000.0 : static_cast<double>(repeatSetting);
    if (!walk.withTracking) repeat = 0;

    // The timing keys are the hub's own: the controller takes them only as control keys.
    // The same for every run: made once, immutable, so any loop may share it.
    static const Dictionary queuedNow = Dictionary::make({{"forceQueue", true}});

    // Made once, immutable: the controller and the analytics read the same record. A plain
    // press (no parameters, no execution time) has the queue mark alone.
    const bool plain = rewritten.param.isNil() && fields.param2->isNil() && fields.param3->isNil() && !walk.executionTime;
    const Dictionary params = plain ? queuedNow : [&] {
        std::vector<DictionaryEntry> paramEntries;
        paramEntries.reserve(5);
        if (!rewritten.param.isNil()) paramEntries.push_back({"param", rewritten.param});
        if (!fields.param2->isNil()) paramEntries.push_back({"param2", *fields.param2});
        if (!fields.param3->isNil()) paramEntries.push_back({"param3", *fields.param3});
        if (walk.executionTime) paramEntries.push_back({"exectime", Value(*walk.executionTime)});
        paramEntries.push_back({"forceQueue", Value(true)});
        return Dictionary::make(std::move(paramEntries));
    }();
    const double postDelay = static_cast<double>(fields.delay->asInteger().value_or(0)) / 1000.0;

    std::optional<Dictionary> timed;
    if (walk.executionTime) timed = Dictionary::make({{"forceQueue", true}, {"exectime", Value(*walk.executionTime)}});
    const Dictionary& timing = timed ? *timed : queuedNow;
    // Listed before the send: a step the send leaves to the walk's servicing is never lost.
    auto& queued = walk.queuedOn.controllers;
    const bool firstOnController = std::find(queued.begin(), queued.end(), controller) == queued.end();
    if (firstOnController) queued.push_back(controller);
    const CommandController::SendResult sent =
        controller->sendCommand(name, *targetRecord, {.postDelay = postDelay, .repeat = repeat == -2 ? 0 : repeat}, params, timing,
                                CommandController::DueStep::caller);
    if (sent.error) {
        if (firstOnController) queued.pop_back();
        walk.failures.push_back(sent.error->description);
        setTrackingDevice(Value());
        return WalkStep::next;
    }
    setTrackingCmd(sent.index);
    // Rewriting may have moved the command to the volume device: then its uuid is read.
    // The record keeps its uuid's node: no copy of the text.
    const std::string* targetUUID =
        named.namesDevice && target.isIdenticalTo(named.record) ? named.uuid : target.objectForKey("uuid").stringPointer();
    // Only a queued command is awaited: one without an entry never reports back.
    if (sent.index && targetUUID)
        ActivityControllerManager::shared().updateHeadlessManagedActivityControllerAddCommandID(
            this, *sent.index, std::string_view(*targetUUID), /*rearm=*/!walk.queuedOn.useNoted);

    walk.queuedOn.uses.push_back({targetUUID, target, params});

    const double interval = commandInterval(controller->controllerType(), targetRecord->objectForKey("interval").asDouble().value_or(0));
    if (walk.withTracking && repeat < 0)
        buttonStart(Value(item), nextRepeatInterval(0, controller->controllerType(), static_cast<std::int64_t>(repeat)));
    else
        setTrackingDevice(Value());

    walk.clock = walk.clock.dateByAddingTimeInterval(postDelay + interval);
    if (walk.executionTime) walk.executionTime = walk.clock;
    return WalkStep::next;
}
