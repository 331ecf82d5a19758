/*
 * Dispatches incoming sync events: receivedEventDict reads the numeric type, decodes the params
 * and switches to a handler. Sync and flush work goes to the installed granule queue, config and
 * state granules to installed callbacks, pair events to local notifications, and lock requests and
 * agent commands to an addressed peer. The queue and callbacks are shared state under mutex_;
 * handlers take a copy under the lock and call it after release. Install them before events
 * arrive, since a handler without its queue or callback logs an error and drops the work. Outgoing
 * lock and agent commands pass the same checks.
 */
#include "configsync/GranuleSyncRequests.h"
#include "configsync/TovrinGranule.h"
#include "configsync/TovrinGranulePaths.h"
#include "config/TovrinConfiguration.h"
#include "foundation/DebugBreak.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "platform/NotificationCenter.h"
#include "remoteaccess/RemoteAccessService.h"
#include "sync/TovrinSyncService.h"
#include "webservice/TovrinWebServiceSyncStreamHandler.h"
#include "webservice/TovrinWebShared.h"

namespace {

constexpr const char* kContext = TovrinLogContextGranules;

// Params are redacted before they reach the log, because a lock request can carry a pin.
std::string describe(const Dictionary& params) { return redactedForLog(Value(params)).description(); }

// A missing list and an empty one look the same to callers, so a single empty() test covers both.
Array itemGranulesOf(const Dictionary& params) {
    return params.arrayForKey("item_granules").value_or(Array::make());
}

// Missing and empty strings both come back as "", which lets the handlers reject either with one
// empty() check.
std::string stringOf(const Dictionary& params, std::string_view key) { return params.stringForKey(key).value_or(""); }

// Works on a mutable copy, so the caller's params keep their ip_address. The receiver's address
// travels beside the forwarded params as a separate argument, so the peer does not get it inside
// them.
Dictionary withoutAddress(const Dictionary& params) {
    MutableDictionary copy = params.mutableCopy();
    copy.removeObjectForKey("ip_address");
    return copy.copy();
}

}  // namespace

// setQueue has to run before the move below, which leaves the local pointer null. It also runs
// before mutex_ is taken, so the lock is not held during a call into the granule layer.
void TovrinSyncService::setGranuleSyncOperations(std::shared_ptr<GranuleSyncOperations> operations) {
    // The granule layer hands its sync requests to the same queue.
    GranuleSyncRequests::setQueue(operations);
    std::lock_guard guard(mutex_);
    granuleSyncOperations_ = std::move(operations);
}

void TovrinSyncService::setConfigurationGranuleOperations(ConfigurationGranuleOperations operations) {
    std::lock_guard guard(mutex_);
    configurationGranuleOperations_ = std::move(operations);
}

// Installing an empty handler switches local agent commands off: handleAgentCommandRequest then
// logs an error and returns false for commands addressed to this machine.
void TovrinSyncService::setAgentCommandHandler(AgentCommandHandler handler) {
    std::lock_guard guard(mutex_);
    agentCommandHandler_ = std::move(handler);
}

// Returns a counted reference, not a view of the member. A handler that is using the queue keeps
// it alive even if setGranuleSyncOperations replaces it on another thread meanwhile.
std::shared_ptr<TovrinSyncService::GranuleSyncOperations> TovrinSyncService::granuleSyncOperations() const {
    std::lock_guard guard(mutex_);
    return granuleSyncOperations_;
}

// Copies the whole set of callbacks under the lock, so a check and its matching apply step come
// from the same installation and both run with mutex_ released.
TovrinSyncService::ConfigurationGranuleOperations TovrinSyncService::configurationGranuleOperations() const {
    std::lock_guard guard(mutex_);
    return configurationGranuleOperations_;
}

// Handlers get responseBlock to answer the sender and notificationBlock to reach other peers;
// either may be empty, and the handlers that call them here test for that. An event without a
// usable type is logged and dropped with no answer.
void TovrinSyncService::receivedEventDict(const Dictionary& eventDict, const ResponseBlock& responseBlock,
                                          const NotificationBlock& notificationBlock) {
    const Value typeValue = eventDict.objectForKey("type");
    // Booleans are excluded explicitly, so a type of true cannot pass as the integer 1.
    const std::optional<std::int64_t> type = typeValue.isNumber() && !typeValue.isBoolean() ? typeValue.asInteger() : std::nullopt;
    if (!type) {
        TovrinLogMessage(TovrinLogLevelError, kContext, "receivedEventRequest: missing sync event type");
        return;
    }
    // Decoding happens once, here, so every handler reads params in decoded form. Absent params,
    // or a result that is no dictionary, become an empty dictionary; each handler must therefore
    // check for the keys it needs.
    const Value decoded =
        copyWithDeepCopiedValuesJSONDecoded(eventDict.dictionaryForKey("params").value_or(Dictionary::make()));
    const Dictionary params = decoded.asDictionary().value_or(Dictionary::make());

    switch (*type) {
        case eventClientConnected:
        case eventClientDisconnected:
            TovrinLogMessage(TovrinLogLevelDebug, kContext, "TovrinSyncService: handling %@", TovrinWebShared::stringForTovrinSyncWebServiceEventType(*type));
            // Connecting and disconnecting are treated alike: either one flushes the queue.
            if (const auto operations = granuleSyncOperations()) {
                operations->flushSyncQueue();
            } else {
                TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: no sync queue to flush");
            }
            break;
        case eventSyncRequest: handleSyncRequest(params, responseBlock, notificationBlock); break;
        case eventSyncResponse: handleSyncResponse(params); break;
        case eventConfigNotify: handleConfigNotify(params); break;
        // Restore and validate announce their outcome through the global block, not through the
        // notificationBlock that came with this event.
        case eventConfigRestore: handleConfigRestore(params, globalNotificationBlock()); break;
        case eventPing: handlePingWithResponseBlock(responseBlock); break;
        case eventPong: handlePong(); break;
        case eventPairRequest: handlePairRequest(params); break;
        case eventPairUpdate: handlePairUpdate(params); break;
        case eventConfigValidate:
            handleConfigValidate(params, globalNotificationBlock());
            // Runs after the check whatever its result, so the pong tells the sender that the
            // event was handled, not that its config was accepted.
            handlePingWithResponseBlock(responseBlock);  // a validate is always answered
            break;
        case eventStateSyncRequest: handleStateSyncRequest(params, responseBlock); break;
        case eventStateSyncResponse: handleStateSyncResponse(params); break;
        case eventHubRelayCommandRequest: handleHubRelayCommandRequest(params); break;
        case eventHubRelayCommandResponse: handleHubRelayCommandResponse(params); break;
        case eventHubRelayRefreshAuthentication: handleHubRelayRefreshAuth(params); break;
        case eventLockClient: handleLockClientRequest(params, notificationBlock); break;
        case eventAgentCommand:
            // Capturing notificationBlock by reference is sound because handleAgentCommandRequest
            // calls the delivery before it returns and does not keep it. True means the block was
            // called, not that a peer received the command.
            handleAgentCommandRequest(params, [&notificationBlock](std::int64_t type, const Dictionary& peerParams, const std::string& address) {
                if (!notificationBlock) return false;
                notificationBlock(type, peerParams, std::nullopt, address);
                return true;
            });
            break;
        case eventAgentActivity: handleAgentActivityRequest(params); break;
        // Unknown types are ignored without a log line or an answer.
        default: break;
    }
}

void TovrinSyncService::handleSyncRequest(const Dictionary& params, const ResponseBlock& responseBlock,
                                          const NotificationBlock& notificationBlock) {
    TovrinLogMessage(TovrinLogLevelDebug, kContext, "TovrinSyncService: handling sync request");
    if (const auto operations = granuleSyncOperations()) {
        operations->handleSyncRequest(params, responseBlock, notificationBlock);
    } else {
        TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: sync requests not available");
    }
}

void TovrinSyncService::handleSyncResponse(const Dictionary& params) {
    TovrinLogMessage(TovrinLogLevelDebug, kContext, "TovrinSyncService: handling sync response");
    if (const auto operations = granuleSyncOperations()) {
        operations->handleSyncResponse(params);
    } else {
        TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: sync responses not available");
    }
}

void TovrinSyncService::handleConfigNotify(const Dictionary& params) {
    TovrinLogMessage(TovrinLogLevelDebug, kContext, "TovrinSyncService: handling config notify");
    if (const auto operations = granuleSyncOperations()) {
        operations->handleConfigNotify(params);
    } else {
        TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: config notices not available");
    }
}

void TovrinSyncService::handleConfigRestore(const Dictionary& params, const NotificationBlock& notificationBlock) {
    TovrinLogMessage(TovrinLogLevelDebug, kContext, "TovrinSyncService: handling config restore");
    handleConfigCheck(true, params, notificationBlock);
}

void TovrinSyncService::handleConfigValidate(const Dictionary& params, const NotificationBlock& notificationBlock) {
    TovrinLogMessage(TovrinLogLevelDebug, kContext, "TovrinSyncService: handling config validate");
    handleConfigCheck(false, params, notificationBlock);
}

// Shared path of restore and validate, where the flag just picks the pair of callbacks. The steps
// are strictly ordered: ask whether the granules are acceptable, apply them, then announce what
// the apply step returned.
void TovrinSyncService::handleConfigCheck(bool restore, const Dictionary& params, const NotificationBlock& notificationBlock) {
    const Array granules = itemGranulesOf(params);
    if (granules.empty()) {
        TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: missing item granules");
        return;
    }
    // This local copy must outlive the two references below, which point into it.
    const ConfigurationGranuleOperations operations = configurationGranuleOperations();
    const auto& shouldAccept = restore ? operations.shouldRestoreConfigGranules : operations.shouldValidateConfigGranules;
    const auto& apply = restore ? operations.applyRestoredConfigGranules : operations.applyValidatedConfigGranules;
    // Without the checks nothing may overwrite the configuration.
    if (!shouldAccept || !apply || !shouldAccept(granules)) {
        TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: rejecting config");
        return;
    }
    // What gets announced is the list that apply returns, which need not equal the granules
    // received. No list or an empty one ends the work without a notice.
    const std::optional<Array> pushed = apply(granules);
    if (!pushed || pushed->empty()) return;  // the apply step logged why
    // This inner name hides the callbacks above and means the sync queue. The configuration has
    // already been applied here, so a missing queue costs the notice but does not undo the change.
    if (const auto operations = granuleSyncOperations()) {
        operations->configNotify(notificationBlock, *pushed, true);
    } else {
        TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: config notices not available");
    }
}

void TovrinSyncService::handlePingWithResponseBlock(const ResponseBlock& responseBlock) {
    TovrinLogMessage(TovrinLogLevelDebug, kContext, "TovrinSyncService: handling ping");
    // An empty block cannot be called, so the ping goes unanswered; the debug break makes such a
    // caller show up during development.
    if (!responseBlock) {
        TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: missing response block");
        DebugBreak::debugBreak();
        return;
    }
    responseBlock(eventPong, Dictionary::make());
}

void TovrinSyncService::handlePong() { TovrinLogMessage(TovrinLogLevelDebug, kContext, "TovrinSyncService: pong"); }

// Turns the peer's pairing_transaction into the transactionId key, the same one that
// sendPairRequestWithPairingTransactionId posts. Observers must cope with a missing deviceName,
// which is present when the request starts locally but not here.
void TovrinSyncService::handlePairRequest(const Dictionary& params) {
    TovrinLogMessage(TovrinLogLevelDebug, kContext, "TovrinSyncService: handling pair request");
    NotificationCenter::defaultCenter().postNotificationName(
        pairRequestNotification, Value(), Dictionary::make({{"transactionId", params.objectForKey("pairing_transaction")}}));
}

void TovrinSyncService::handlePairUpdate(const Dictionary& params) {
    TovrinLogMessage(TovrinLogLevelDebug, kContext, "TovrinSyncService: handling pair update");
    NotificationCenter::defaultCenter().postNotificationName(
        pairUpdateNotification, Value(), Dictionary::make({{"transactionId", params.objectForKey("pairing_transaction")}}));
}

// Compares the sender's state hashes with the local ones and answers with item granules for one
// difference. Each path past the block check sends a response, so the requester can finish its
// sync even when nothing differs.
void TovrinSyncService::handleStateSyncRequest(const Dictionary& params, const ResponseBlock& responseBlock) {
    TovrinLogMessage(TovrinLogLevelDebug, kContext, "TovrinSyncService: handling state sync request");
    if (!responseBlock) {
        TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: missing response block");
        DebugBreak::debugBreak();
        return;
    }
    const Array theirs = params.arrayForKey("hash_set").value_or(Array::make());
    const Array ours = TovrinGranule::hashSetForLevel(TovrinGranuleLevelState).value_or(Array::make());
    std::optional<Array> granules;
    // Just the first difference is resolved per request. With three differing entries, the answer
    // holds the item granules of the first and the other two are left out.
    if (const std::optional<Array> difference = TovrinGranule::diffHashSet(theirs, ours); difference && !difference->empty()) {
        granules = TovrinGranule::itemGranulesFromHashGranule(difference->firstObject());
    }
    if (granules && !granules->empty()) {
        responseBlock(eventStateSyncResponse, Dictionary::make({{"item_granules", *granules}}));
    } else {
        // A response without item_granules is read by handleStateSyncResponse as nothing to apply.
        responseBlock(eventStateSyncResponse, Dictionary::make());
    }
}

// Closes the exchange begun by a state sync request. The finish notification is posted on every
// path, including an empty response or a missing callback, so observers waiting for the end are
// not left hanging.
void TovrinSyncService::handleStateSyncResponse(const Dictionary& params) {
    TovrinLogMessage(TovrinLogLevelDebug, kContext, "TovrinSyncService: handling state sync response");
    const Array granules = itemGranulesOf(params);
    bool changed = false;
    if (!granules.empty()) {
        if (const auto apply = configurationGranuleOperations().applyWidgetGranules) {
            apply(granules);
            // Set once granules were handed to the callback; the callback's effect is not
            // examined. No granules, or no callback, leaves it false.
            changed = true;
        } else {
            TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: state granules not available");
        }
    }
    NotificationCenter::defaultCenter().postNotificationName(didFinishStateSyncNotification, Value(),
                                                             Dictionary::make({{"changed", changed}}));
}

// Without a block the event is dropped silently, and the caller gets no result to tell it so.
void TovrinSyncService::forwardToAddressedPeer(std::int64_t type, const Dictionary& params, const std::string& address,
                                               const NotificationBlock& notificationBlock) {
    if (notificationBlock) notificationBlock(type, withoutAddress(params), std::nullopt, address);
}

// Validates a lock or unlock and passes it on to the peer at ip_address; nothing is locked on this
// machine here. For example, lock true with an empty pin is refused, while lock false without a
// pin is forwarded.
void TovrinSyncService::handleLockClientRequest(const Dictionary& params, const NotificationBlock& notificationBlock) {
    TovrinLogMessage(TovrinLogLevelDebug, kContext, "TovrinSyncService: handling lock client request");
    const std::string address = stringOf(params, "ip_address");
    const Value lock = params.objectForKey("lock");
    if (address.empty()) {
        TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: missing receiver in lock request %@", describe(params));
        return;
    }
    // A missing lock value must stop here. Further down it would fall back to false, skip the pin
    // check and go out as an unlock.
    if (!lock.isNumber()) {
        TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: missing lock in lock request %@", describe(params));
        return;
    }
    // An unlock needs no pin.
    if (lock.asBool().value_or(false) && stringOf(params, "pin").empty()) {
        TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: missing pin in lock request %@", describe(params));
        return;
    }
    // Just the address is stripped, so the pin still reaches the peer in the params.
    forwardToAddressedPeer(eventLockClient, params, address, notificationBlock);
}

// Runs the command here if it is addressed to this machine, otherwise passes it to deliver. The
// caller chooses the transport through deliver, and its result becomes the return value. False
// covers a missing address or command, a missing local handler and a failed delivery.
bool TovrinSyncService::handleAgentCommandRequest(const Dictionary& params, const AddressedDelivery& deliver) {
    TovrinLogMessage(TovrinLogLevelDebug, kContext, "TovrinSyncService: handling agent command request");
    const std::string address = stringOf(params, "ip_address");
    if (address.empty()) {
        TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: missing receiver in agent command request");
        return false;
    }
    if (stringOf(params, "command").empty()) {
        TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: missing command in agent command request");
        return false;
    }
    if (address == TovrinNetwork::getIPAddress()) {
        AgentCommandHandler handler;
        {
            // The lock covers just the copy, so a handler may itself call setters of this service
            // without deadlocking on mutex_.
            std::lock_guard guard(mutex_);
            handler = agentCommandHandler_;
        }
        if (handler) {
            // The local handler gets the params unchanged, ip_address included, unlike a peer.
            handler(params);
            return true;
        }
        TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: agent commands are off");
        // A command for this machine is never handed to deliver, even when no handler is
        // installed.
        return false;
    }
    return deliver(eventAgentCommand, withoutAddress(params), address);
}

void TovrinSyncService::handleAgentActivityRequest(const Dictionary& params) {
    TovrinLogMessage(TovrinLogLevelDebug, kContext, "TovrinSyncService: handling agent activity request");
    const std::string activity = stringOf(params, "activity_uuid");
    if (activity.empty()) {
        TovrinLogMessage(TovrinLogLevelError, kContext, "TovrinSyncService: missing activity in agent activity request %@", describe(params));
        return;
    }
    // The activity is looked up by uuid in this machine's own configuration, so the sender passes
    // an id and no activity data.
    TovrinConfiguration::shared().runHeadlessActivityUUID(activity, Value());
}

// Local requests go through the same address, lock and pin checks as incoming ones, then out
// through the global block.
void TovrinSyncService::sendLockRequest(const Dictionary& params) { handleLockClientRequest(params, globalNotificationBlock()); }

bool TovrinSyncService::sendAgentCommandRequest(const Dictionary& params) {
    // Differs from the incoming case in its transport: the stream handler reports whether it
    // notified the address, and that answer reaches the caller.
    return handleAgentCommandRequest(params, [](std::int64_t type, const Dictionary& peerParams, const std::string& address) {
        return TovrinWebServiceSyncStreamHandler::shared().notifyPeersAtAddress(type, peerParams, address);
    });
}

void TovrinSyncService::sendAgentActivityRequestForActivityUUID(const std::string& activityUUID) {
    if (activityUUID.empty()) {
        TovrinLogMessage(TovrinLogLevelError, kContext, "sendAgentActivityRequestForActivityUUID: missing activity");
        return;
    }
    // The activity_uuid key must match the one handleAgentActivityRequest reads on the receiving
    // side. The completion callback is empty, so the caller learns nothing about the outcome.
    RemoteAccessService::sharedService().sendSyncEvent(Dictionary::make({{"activity_uuid", activityUUID}}), eventAgentActivity,
                                                       [] {});
}
