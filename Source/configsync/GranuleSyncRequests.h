#pragma once
// GranuleSyncRequests: how a handset's change (or, without granules, a manual sync) leaves for its
// hub. The granule sync queue of the sync layer takes the requests one at a time while it is set
// (TovrinSyncService::setGranuleSyncOperations sets it here); without one, a request goes straight
// over the hub sync connection as event 3, with the parameters its encoder gives.
//
//   GranuleSyncRequests::send(granules, encoder, sent);   // sent: once the request was written
//
// An encoder that gives nothing (or an empty dictionary) refuses the request: nothing is sent and
// the failure is logged. Threads: any thread.

#include <functional>
#include <memory>
#include <optional>

#include "platform/Value.h"

class GranuleSyncRequests {
public:
    // The parameters of event 3 for the granules about to be sent; nothing refuses them.
    using EncoderBlock = std::function<std::optional<Dictionary>(const Array& itemGranules)>;
    using SentBlock = std::function<void()>;

    virtual ~GranuleSyncRequests() = default;
    // A handset's change (or, without granules, a manual sync) into the one-at-a-time queue.
    virtual void sendSyncRequestWithItemGranules(const std::optional<Array>& itemGranules, const EncoderBlock& encoder,
                                                 const SentBlock& completion) = 0;

    // nullptr removes it.
    static void setQueue(std::shared_ptr<GranuleSyncRequests> queue);
    static void send(const Array& itemGranules, const EncoderBlock& encoder, const SentBlock& sent);
};
