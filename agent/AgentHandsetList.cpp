/*
 * Turns each sync message into a change of a bounded list of nodes, a host-control command or an
 * announce, then tells the window. Messages about another home take a second path: a question
 * through the shell hooks, whose answer starts a pairing or a configuration reset. Nothing here is
 * locked, so work that ends on another thread returns to the main queue first. Callbacks that can
 * outlive the object test a weak reference to alive_ before using it.
 */
#include "agent/AgentHandsetList.h"

#include <algorithm>
#include <utility>

#include "agent/AgentWindowProtocol.h"
#include "config/TovrinApplication.h"
#include "configsync/TovrinGranule.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Date.h"
#include "platform/DispatchQueue.h"
#include "platform/Format.h"
#include "platform/UserDefaults.h"
#include "remoteaccess/TovrinRemoteAccessUtils.h"

namespace {

// Makes an empty string count as absent, so an empty sender is never looked up or listed and an
// empty hub address never opens a question.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

// A record without a date under "time" counts as heard in 1970, which makes it the first to go
// when room is needed.
double heardAt(const Value& record) {
    const Value time = record.objectForKey("time");
    return time.isDate() ? time.asDate()->timeIntervalSince1970() : 0.0;
}

}  // namespace

AgentHandsetList::AgentHandsetList(AgentShellHooks hooks) : hooks_(std::move(hooks)) {}

// Removes the observer; blocks already queued find alive_ expired and do nothing.
AgentHandsetList::~AgentHandsetList() { stopObserving(); }

void AgentHandsetList::setWindow(AgentWindowProtocol* window) { window_ = window; }

void AgentHandsetList::setAgentCommandHandler(AgentCommandHandler handler) { agentCommandHandler_ = std::move(handler); }

void AgentHandsetList::startObserving() {
    // A second start must not register again: it would overwrite the token, and the first observer
    // could no longer be removed.
    if (configObserver_) return;
    std::weak_ptr<int> alive = alive_;
    configObserver_ = NotificationCenter::defaultCenter().addObserverForName(
        TovrinConfigDidChangeNotification, nullptr, &DispatchQueue::main(), [this, alive](const Notification& notification) {
            // The lock has to succeed before `this` is touched. It guards against earlier
            // destruction only, so the object must be destroyed on the main thread too.
            if (alive.lock()) tovrinConfigDidChangeNotification(notification);
        });
}

void AgentHandsetList::stopObserving() {
    if (!configObserver_) return;
    NotificationCenter::defaultCenter().removeObserver(*configObserver_);
    configObserver_.reset();
}

// --- The list ---

void AgentHandsetList::addTovrin(const Dictionary& record) {
    // Room is made first, so the list never passes the limit even briefly. Duplicates are not
    // looked for: the caller must know that the sender is unlisted.
    makeRoomForOneMore();
    tovrinListInternal_.addObject(record.copy());
}

// Datagrams come from anyone on the network: the list never grows past what the sync object keeps.
void AgentHandsetList::makeRoomForOneMore() {
    std::vector<Value>& records = tovrinListInternal_.mutableValues();
    if (records.size() < TovrinSync::maxVisibleDevices) return;
    const double now = Date::now().timeIntervalSince1970();
    // The age must exceed the lifetime; a record exactly that old stays.
    std::erase_if(records, [&](const Value& record) { return now - heardAt(record) > TovrinSync::visibleDeviceLifetimeSeconds; });
    // Stops one below the limit, leaving a place for the new record. If the limit were 3 and fresh
    // records were heard at 10, 30 and 20, the one at 10 would go.
    while (records.size() >= TovrinSync::maxVisibleDevices) {
        auto oldest = std::min_element(records.begin(), records.end(),
                                       [](const Value& a, const Value& b) { return heardAt(a) < heardAt(b); });
        // Logged before the erase, which invalidates the iterator.
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "handset list full; forgetting %@", oldest->objectForKey("sender"));
        records.erase(oldest);
    }
}

void AgentHandsetList::removeAllTovrins() { tovrinListInternal_.removeAllObjects(); }

// Accepts an empty optional, so the result of findSenderTovrin() can be passed on without a test.
void AgentHandsetList::removeTovrin(const std::optional<Dictionary>& record) {
    if (record) tovrinListInternal_.removeObject(*record);
}

void AgentHandsetList::removeTovrinsInArray(const Array& records) {
    for (const Value& record : records) tovrinListInternal_.removeObject(record);
}

// The new record takes the old one's position. If the old record is no longer listed, nothing is
// added.
void AgentHandsetList::replaceTovrin(const Dictionary& oldRecord, const Dictionary& newRecord) {
    if (const std::optional<std::size_t> index = tovrinListInternal_.indexOfObject(oldRecord)) {
        tovrinListInternal_.replaceObjectAtIndex(*index, newRecord.copy());
    }
}

void AgentHandsetList::replaceTovrins(const Array& records) {
    MutableArray list = MutableArray::make();
    for (const Value& record : records) {
        // Keeps the first records up to the limit, without regard to their age. With a limit of 3
        // and five items, the second not a dictionary, items one, three and four are kept.
        if (list.count() == TovrinSync::maxVisibleDevices) break;
        // Skipping other values keeps the list all dictionaries, which tovrinSyncReceivedUpdate()
        // relies on when it dereferences an entry.
        if (const auto dictionary = record.asDictionary()) list.addObject(dictionary->copy());
    }
    tovrinListInternal_ = list;
}

Array AgentHandsetList::tovrinList() const { return tovrinListInternal_.copy(); }

std::size_t AgentHandsetList::findSenderIndex(const std::optional<std::string>& sender) const {
    // Needed because a record without a sender would otherwise compare equal to an absent one.
    if (!sender) return notFound;
    const std::vector<Value>& records = tovrinListInternal_.values();
    for (std::size_t index = 0; index < records.size(); ++index) {
        if (records[index].objectForKey("sender").asString() == sender) return index;
    }
    return notFound;
}

std::optional<Dictionary> AgentHandsetList::findSenderTovrin(const std::optional<std::string>& sender) const {
    const std::size_t index = findSenderIndex(sender);
    if (index == notFound) return std::nullopt;
    return tovrinListInternal_.objectAtIndex(index).asDictionary();
}

// --- Sync delegate ---

void AgentHandsetList::tovrinSyncReceivedUpdate(TovrinSync& sync, const Dictionary& message, const std::optional<std::string>& from) {
    const std::optional<std::string> sender = nonEmpty(message.stringForKey("sender"));
    const std::size_t index = findSenderIndex(sender);
    MutableDictionary record = message.mutableCopy();
    const std::optional<std::string> command = record.stringForKey("command");
    const bool listed = index != notFound;
    // Messages from this computer may carry commands but are never added to the list.
    const bool local = !listed && sender && *sender == TovrinApplication::shared().localSenderID();
    if (from) record.setObject(*from, "address");
    // Set after the message was copied, so a "time" sent by the node itself cannot influence which
    // record is forgotten first.
    record.setObject(Date::now(), "time");

    // Becomes false only when a message is merged into a listed record. A "bye" or a message that
    // changes nothing also reports true, so true does not prove that a record was added.
    bool isNew = true;
    if (listed || local) {
        if (command == "bye") {
            removeTovrin(findSenderTovrin(sender));
        } else if (listed) {
            // The index is still valid, as nothing has changed the list since the lookup. The old
            // record stays unmodified because replaceTovrin() finds its position by it.
            const Dictionary old = *tovrinListInternal_.objectAtIndex(index).asDictionary();
            MutableDictionary merged = old.mutableCopy();
            // New values win and keys missing from the message survive: a record with name "Den"
            // and command "announce" that receives only "hello" keeps the name and gets the new
            // command.
            merged.addEntriesFromDictionary(record);
            replaceTovrin(old, merged);
            isNew = false;
        }
        if (command == "command") {
            MutableDictionary params = MutableDictionary::make();
            const Value param = record.objectForKey("param");
            if (!param.isNil()) {
                params.setObject(param, "param");
                // The address travels only beside a "param"; a command without one gets an empty
                // dictionary even when the address is known.
                if (from) params.setObject(*from, "param2");
            }
            handleAgentCommand(record.stringForKey("acmd").value_or(""), params.copy());
        }
    } else if (command) {
        // A sender neither listed nor local can get itself listed here, but a "command" from it is
        // not carried out.
        if (sender && (command == "announcereply" || command == "announce")) addTovrin(record);
        // An empty home becomes absent and prevents the greeting; otherwise a hub without a home
        // would match nodes that send an empty one.
        const std::optional<std::string> home = nonEmpty(TovrinConfiguration::shared().tovrinData().stringForKey("home"));
        // A node of this home that does not know the hub yet learns of it.
        if (command != "announcereply" && command != "hello" && home && message.stringForKey("home") == home) sync.sendAnnounce(false);
    }
    updatedList(sender, isNew);
}

void AgentHandsetList::handleAgentCommand(const std::string& command, const Dictionary& params) {
    if (command.empty()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "handleAgentCommand: command without name dropped");
        return;
    }
    // Calling an empty std::function would throw, so an unset handler is tested and the command
    // dropped.
    if (!agentCommandHandler_) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "handleAgentCommand: host control is off; dropped %@", command);
        return;
    }
    agentCommandHandler_(command, params);
}

// The first contact asks the "Detected Home" question; the variant with true is for repeating a
// pairing that failed.
void AgentHandsetList::tovrinSyncUnrecognizedHome(TovrinSync& sync, const Dictionary& message) {
    tovrinSyncUnrecognizedHomePairingReprompt(sync, message, false);
}

void AgentHandsetList::tovrinSyncUnrecognizedHomePairingReprompt(TovrinSync&, const Dictionary& message, bool pairingReprompt) {
    askAboutOtherHome(message, pairingReprompt);
}

void AgentHandsetList::pairWithDetectedHub(const Dictionary& message) {
    const std::string agentAddress = message.stringForKey("sa").value_or("");
    std::optional<Bytes> package;
    // Prepared before the pairing starts; an absent package means that no configuration is pushed
    // to the hub.
    if (TovrinRemoteAccessUtils::pairingShouldPushConfigToAgent(message)) package = TovrinSync::configurationData(true);
    std::weak_ptr<int> alive = alive_;
    // The message is captured whole, so that a failed attempt can ask again about the same hub.
    // The completion only passes `this` along; alive_ is tested inside the main-queue block, where
    // the object is first used.
    hooks_.pair(agentAddress, package, [this, alive, message](bool success, bool cancelled) {
        // The pairing's thread goes on; nothing waits for the main loop.
        BlockHelper::mainQueueBlock([this, alive, message, success, cancelled] {
            if (!alive.lock()) return;
            if (success) {
                // This computer becomes a client of that hub.
                TovrinConfiguration::shared().enableMasterMode(false, false);
            } else if (!cancelled) {
                // Only a real failure asks again. A cancelled pairing ends quietly and leaves the
                // configuration as it was.
                askAboutOtherHome(message, true);
            }
        });
    });
}

void AgentHandsetList::askAboutOtherHome(const Dictionary& message, bool pairingReprompt) {
    const std::optional<std::string> home = message.stringForKey("home");
    const std::optional<std::string> agentAddress = nonEmpty(message.stringForKey("sa"));
    const std::optional<std::string> name = nonEmpty(message.stringForKey("name"));
    if (!agentAddress) return;
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const bool master = UserDefaults::standardUserDefaults().boolForKey("mastermode");
    // The test of `home` matters: two absent homes would otherwise compare equal and pass for the
    // same home.
    const bool sameHome = configuration.veltisPairState() == 0 && home && configuration.tovrinData().stringForKey("home") == home && !master;

    // Handled before the once-only test below, since otherHomeDetected_ is normally already set
    // when a pairing fails.
    if (pairingReprompt) {
        const std::string who = name.value_or(*agentAddress);
        hooks_.actionSheet({{"Yes", 1,
                             [this, alive = std::weak_ptr<int>(alive_), message] {
                                 if (!alive.lock()) return;
                                 TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault,
                                                  "tovrinSync:unrecognizedHome:pairingReprompt: removing remote access credentials");
                                 // Runs only after a Yes and before the new attempt; declining
                                 // leaves the credentials in place.
                                 TovrinConfiguration::shared().removeRemoteAccessCredentials();
                                 pairWithDetectedHub(message);
                             }},
                            {"No", 3, {}}},
                           stringWithFormat("Pairing with %@ was unsuccessful. Would you like to try again?", who), "Pairing Unsuccessful");
        return;
    }
    // A configured hub that hears a different home stays silent; only the same home or an
    // unconfigured hub leads to a question.
    if (otherHomeDetected_ || !(sameHome || !configuration.isConfigured())) return;
    // Set before the question opens, so further messages from that hub cannot open a second one.
    // It stays set after a No.
    otherHomeDetected_ = true;
    hooks_.actionSheet({{"Yes", 1,
                         [this, alive = std::weak_ptr<int>(alive_), message, sameHome, home] {
                             if (!alive.lock()) return;
                             // Uses the decision made when the question was asked, not the state
                             // at the time of the answer. If it was not the same home, the hub was
                             // unconfigured and adopts the detected one.
                             if (sameHome) {
                                 pairWithDetectedHub(message);
                             } else {
                                 TovrinConfiguration::shared().resetConfigurationAdoptHome(home, true, false);
                             }
                         }},
                        {"No", 3, {}}},
                       stringWithFormat("A hub has been detected on the network. Pairing may require approval. Would you like to "
                                        "pair with %@?",
                                        name.value_or(*agentAddress)),
                       "Detected Home");
}

void AgentHandsetList::tovrinSyncBandwidthInc(TovrinSync&, std::uint64_t bytes) {
    // The window is given the running total, not the increment: 100 bytes and then 50 display as
    // 150.
    bandwidthUsed_ += bytes;
    displayBandwidth(bandwidthUsed_);
}

void AgentHandsetList::tovrinSyncSwitchedConfiguration(TovrinSync&, bool) {}

void AgentHandsetList::tovrinSyncRequiresUnPairing(TovrinSync&) {
    hooks_.alert("Pairing credentials deleted, please re-pair.", "Pairing Deleted");
}

// --- Configuration ---

void AgentHandsetList::tovrinConfigDidChangeNotification(const Notification& notification) {
    const Value granules = notification.userInfo.objectForKey("itemGranules");
    const auto array = granules.asArray();
    if (!array) return;
    const bool stateChanged =
        std::any_of(array->begin(), array->end(), [](const Value& granule) { return TovrinGranule::isStateGranule(granule); });
    // One state granule is enough, and the window is told once with no sender, however many
    // changed. A notification without a granule array ended above.
    if (stateChanged) updatedList(std::nullopt, true);
}

// The home is not examined: every reset allows the question about another home to be asked once
// more.
void AgentHandsetList::resetConfigurationAdoptHome(const std::optional<std::string>&) { resetOtherHomeDetection(); }

void AgentHandsetList::resetOtherHomeDetection() { otherHomeDetected_ = false; }

// --- The window ---

void AgentHandsetList::updatedList(const std::optional<std::string>& sender, bool isNew) {
    // Without a window the update is dropped, while the list itself keeps changing.
    if (window_) window_->updatedList(sender, isNew);
}

void AgentHandsetList::displayBandwidth(std::uint64_t bytes) {
    if (window_) window_->displayBandwidth(bytes);
}

// --- Code-set monitor delegate ---

void AgentHandsetList::tovrinCodeSetMonitorIndexesCached(TovrinCodeSetMonitor&) {}

Array AgentHandsetList::tovrinCodeSetMonitorCodeSetsNeedValidating(TovrinCodeSetMonitor&) {
    return TovrinConfiguration::shared().codeSetsForValidation().copy();
}

// Always holds an array, possibly an empty one, and never the empty optional.
std::optional<Array> AgentHandsetList::tovrinCodeSetMonitorUserCodeSetsNeedValidation(TovrinCodeSetMonitor&) {
    return TovrinConfiguration::shared().userCodeSetsForValidation().copy();
}

void AgentHandsetList::tovrinCodeSetMonitorUserCodeSetsValidationUpdatedDevices(TovrinCodeSetMonitor&, const Array& devices) {
    // An empty result changes nothing, so no granule update is made for it.
    if (!devices.empty()) TovrinGranule::updateUserCodeSetDevices(devices);
}

bool AgentHandsetList::tovrinCodeSetMonitorIsTovrinBrandedDevice(TovrinCodeSetMonitor&, const Dictionary&) { return false; }
