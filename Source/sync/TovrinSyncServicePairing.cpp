/*
 * Starts and completes pairing from this device. A request stores its completion block by
 * transaction id, then tells local observers and the global notification block; observers fetch
 * the block through pairRequestCompletionBlock. An update drops the stored block and announces
 * itself the same way. The map is shared between threads under mutex_.
 */
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/NotificationCenter.h"
#include "sync/TovrinSyncService.h"

// All three arguments are required. A rejected call just logs, and the completion block is not
// called, so callers get no failure signal.
void TovrinSyncService::sendPairRequestWithPairingTransactionId(const std::string& transactionId, const std::string& deviceName,
                                                                const PairingCompletionBlock& completionBlock) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules, "TovrinSyncService: sending pair request");
    if (transactionId.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "TovrinSyncService: missing pairing transaction id");
        return;
    }
    if (deviceName.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "TovrinSyncService: missing device name");
        return;
    }
    if (!completionBlock) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "TovrinSyncService: missing completion block");
        return;
    }
    {
        // Stored before the notification goes out, so an observer that reacts at once already
        // finds the block. The narrow scope frees mutex_ before observers run, as they may look it
        // up. Reusing an id replaces its earlier block.
        std::lock_guard guard(mutex_);
        pairRequestCompletionBlocks_[transactionId] = completionBlock;
    }
    NotificationCenter::defaultCenter().postNotificationName(
        pairRequestNotification, Value(), Dictionary::make({{"transactionId", transactionId}, {"deviceName", deviceName}}));
    if (const GlobalNotificationBlock block = globalNotificationBlock()) {
        block(eventPairRequest, Dictionary::make({{"pairing_transaction", transactionId}}), std::nullopt, std::nullopt);
    }
}

void TovrinSyncService::sendPairUpdateWithPairingTransactionId(const std::string& transactionId) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules, "TovrinSyncService: sending pair update request");
    if (transactionId.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "TovrinSyncService: missing pairing transaction id");
        return;
    }
    // Forgotten before the announcement, so observers of the update no longer find a block for
    // this id.
    forgetPairRequest(transactionId);
    NotificationCenter::defaultCenter().postNotificationName(pairUpdateNotification, Value(),
                                                             Dictionary::make({{"transactionId", transactionId}}));
    if (const GlobalNotificationBlock block = globalNotificationBlock()) {
        block(eventPairUpdate, Dictionary::make({{"pairing_transaction", transactionId}}), std::nullopt, std::nullopt);
    }
}

// Returns a copy to be called without the lock; an unknown id gives an empty block, which callers
// must test.
TovrinSyncService::PairingCompletionBlock TovrinSyncService::pairRequestCompletionBlock(const std::string& transactionId) const {
    std::lock_guard guard(mutex_);
    const auto found = pairRequestCompletionBlocks_.find(transactionId);
    return found == pairRequestCompletionBlocks_.end() ? PairingCompletionBlock() : found->second;
}

// Erasing an unknown id does nothing, so repeated updates are harmless.
void TovrinSyncService::forgetPairRequest(const std::string& transactionId) {
    std::lock_guard guard(mutex_);
    pairRequestCompletionBlocks_.erase(transactionId);
}
