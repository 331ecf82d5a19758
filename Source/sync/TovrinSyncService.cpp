/*
 * Provides the one service instance and passes calls on to the layers below: the notification
 * block lives in SyncStreamListeners, not in the service, and sync requests go to
 * GranuleSyncRequests.
 */
#include "sync/TovrinSyncService.h"

#include "configsync/GranuleSyncRequests.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "sync/TovrinSyncWebServiceHost.h"

namespace {

// The web service hands its pairing announcements and sync-stream events to this service.
[[maybe_unused]] const bool syncServiceServesWebService = installWebServiceSyncHost();

}  // namespace

TovrinSyncService& TovrinSyncService::shared() {
    // Created on first use and never deleted, so code running during static destruction can still
    // reach it.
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
    // Both callbacks are required. When either is missing the request goes no further, and `sent`
    // is not called either.
    if (!encoder || !sent) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "sendSyncRequestWithItemGranules: missing callback");
        return;
    }
    GranuleSyncRequests::send(itemGranules, encoder, sent);
}
