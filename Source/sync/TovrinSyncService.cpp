#include "sync/TovrinSyncService.h"

#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"
#include "remoteaccess/RemoteAccessService.h"

TovrinSyncService& TovrinSyncService::shared() {
    static TovrinSyncService* const service = new TovrinSyncService();
    return *service;
}

TovrinSyncService::GlobalNotificationBlock TovrinSyncService::globalNotificationBlock() const {
    return SyncStreamListeners::notificationBlock();
}

void TovrinSyncService::setGlobalNotificationBlock(GlobalNotificationBlock block) {
    SyncStreamListeners::setNotificationBlock(std::move(block));
}

void TovrinSyncService::pushEventToStreamListeners(const Dictionary& params, std::int64_t type) {
    SyncStreamListeners::pushEvent(params, type);
}

void TovrinSyncService::sendSyncRequestWithItemGranules(const Array& itemGranules, const EventRequestDictEncoderBlock& encoder,
                                                        const SyncEventSentCompletionBlock& sent) {
    if (!encoder || !sent) {
        TovrinLogMessage(1, TovrinLogContextGranules, "sendSyncRequestWithItemGranules: missing callback");
        return;
    }
    if (const auto operations = granuleSyncOperations()) {
        // An empty list carries no change: it only asks the hub for its state (a manual sync).
        operations->sendSyncRequestWithItemGranules(itemGranules.empty() ? std::nullopt : std::optional<Array>(itemGranules), encoder, sent);
        return;
    }
    const std::optional<Dictionary> params = encoder(itemGranules);
    if (!params || params->empty()) {
        TovrinLogMessage(1, TovrinLogContextGranules,
                         "sendSyncQueueRequest: error encoding sync event request from item granules %@",
                         // granule values may hold credentials: the count says enough
                         stringWithFormat("<%lu granules>", static_cast<unsigned long>(itemGranules.count())));
        DebugBreak::debugBreak();
        return;
    }
    RemoteAccessService::sharedService().sendSyncEvent(*params, eventSyncRequest, sent);
}
