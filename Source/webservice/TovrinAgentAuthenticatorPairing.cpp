// Pairing transactions: pending handsets, their announcements, decisions and expiry.
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "configsync/TovrinGranule.h"
#include "foundation/BlockHelper.h"
#include "foundation/DataHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "net/HTTPText.h"
#include "platform/Utf16.h"
#include "webservice/TovrinAgentAuthenticatorState.h"
#include "webservice/WebServiceHosts.h"

namespace {

// The hub's own timers: the main queue, and the monotonic clock.
class MainQueuePairingScheduler final : public TovrinAgentAuthenticator::PairingScheduler {
public:
    // The steady clock only moves forward, so setting the system's time neither shortens nor
    // stretches a transaction's life. Its readings mean something only as differences.
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void after(double seconds, std::function<void()> block) override { BlockHelper::mainQueueBlock(std::move(block), seconds); }
};

bool equalSecrets(std::string_view a, std::string_view b) {
    // The lengths must match first, because CRYPTO_memcmp reads a.size() bytes from both sides.
    // The comparison then takes the same time wherever the first difference lies, so timing does
    // not tell how much of a guessed token was right.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The space is let through here by name, whatever isGraphicCharacter says of it.
bool isUnprintable(char32_t c) { return c != U' ' && !isGraphicCharacter(c); }

}  // namespace

Dictionary TovrinAgentAuthenticator::PendingPairing::logDescription() const {
    // The status goes in as its number, not as the text pairingInfoForTransactionId gives.
    // decide() logs this dictionary, so a secret added here would end up in the log.
    return Dictionary::make({{"deviceId", deviceId}, {"deviceName", deviceName}, {"status", status}});
}

std::string TovrinAgentAuthenticator::pairingStatusString(std::int64_t status) {
    switch (status) {
        case PairingStatusPending: return "pending";
        case PairingStatusApproved: return "approved";
        case PairingStatusRejected: return "rejected";
        // PairingStatusNone and unknown numbers both give empty text.
        default: return "";
    }
}

std::string TovrinAgentAuthenticator::pairingTransactionId() {
    const std::optional<Bytes> random = randomDataWithLength(32);
    // Without random bytes the result is empty. Callers must treat that as a failure, as
    // addPendingPairing does for both the identifier and the token it makes here.
    return random ? hexString(*random) : std::string();
}

void TovrinAgentAuthenticator::setPairingScheduler(std::shared_ptr<PairingScheduler> scheduler) {
    std::lock_guard lock(state_->pairingMutex);
    // Callbacks already handed to the previous scheduler stay there, and entries keep the creation
    // time read from its clock. Change the scheduler while no transaction is open, or ages are
    // computed from two different clocks.
    state_->scheduler = std::move(scheduler);
}

std::shared_ptr<TovrinAgentAuthenticator::PairingScheduler> TovrinAgentAuthenticator::State::currentScheduler() const {
    // The caller must hold pairingMutex, which guards `scheduler`. The default is made once and
    // shared by all authenticators. A shared pointer is returned so that the caller can go on
    // using it after unlocking, even if another one is installed meanwhile.
    static const std::shared_ptr<PairingScheduler> mainQueue = std::make_shared<MainQueuePairingScheduler>();
    return scheduler ? scheduler : mainQueue;
}

// An entry past its lifetime counts as gone even before its expiry callback has run (a busy main
// queue must not stretch a transaction's life).
bool TovrinAgentAuthenticator::State::isLiveLocked(const PendingPairing& entry, double now) const {
    // The bound is exclusive: an entry made at 100 is live at 699.9 and gone at 700, the moment
    // its expiry callback is due.
    return now - entry.created < pairingTransactionLifetime;
}

// --- Opening ---------------------------------------------------------------------------------------

bool TovrinAgentAuthenticator::isAcceptableDeviceName(std::string_view name) {
    // The limit counts bytes, not characters: 128 two-byte letters fill the 256 bytes and one more
    // is refused. The text is checked as UTF-8 before its characters are looked at one by one.
    return !name.empty() && name.size() <= maximumDeviceNameLength && isValidUtf8(name) && !containsCharacter(name, isUnprintable);
}

bool TovrinAgentAuthenticator::isReservedDeviceId(std::string_view deviceId) {
    return std::any_of(std::begin(reservedDeviceIds), std::end(reservedDeviceIds),
                       [&](const char* reserved) { return equalsIgnoringASCIICase(deviceId, reserved); });
}

bool TovrinAgentAuthenticator::requestPairingAuthorizationForDeviceWithName(std::string_view name, std::string_view deviceId,
                                                                             bool needApproval, std::string* pairingToken,
                                                                             std::string* pairingTransactionIdOut,
                                                                             std::int64_t pairingVersion) {
    // The default peer has no address and is not at home, so these requests count against the
    // limit for outside peers but never against the one per address.
    return requestPairingAuthorizationForDeviceWithName(name, deviceId, needApproval, pairingToken, pairingTransactionIdOut,
                                                        pairingVersion, PairingPeer{});
}

bool TovrinAgentAuthenticator::requestPairingAuthorizationForDeviceWithName(std::string_view name, std::string_view deviceId,
                                                                             bool needApproval, std::string* pairingToken,
                                                                             std::string* pairingTransactionIdOut,
                                                                             std::int64_t pairingVersion, const PairingPeer& peer,
                                                                             PairingRefusal* refusal) {
    // The identifier is made first, so that the callback knows its transaction before anyone can call it.
    const std::string transactionId = pairingTransactionId();
    // The callback is stored inside the State's own list, so a strong pointer would form a cycle
    // and keep the State alive. With a weak one, a late call after the authenticator is gone does
    // nothing.
    std::weak_ptr<State> weak = state_;
    PairingCompletionBlock completion = [weak, transactionId, pairingVersion](bool approved) {
        if (const auto state = weak.lock()) state->decide(transactionId, approved, pairingVersion);
    };
    // The token goes into a local first: the caller's outputs are written only after the request
    // was accepted, so a refusal leaves them untouched.
    std::string token;
    const PairingRefusal refused =
        pairingToken ? addPendingPairing(name, deviceId, std::move(completion), needApproval ? PairingStatusPending : PairingStatusApproved,
                                         transactionId, &token, peer, pairingVersion)
                     : PairingRefusal::InvalidRequest;
    // This is written on success too, as None, so the caller need not initialize it.
    if (refusal) *refusal = refused;
    if (refused != PairingRefusal::None) return false;
    // The timer starts only after the entry is stored, since a pass that finds the list empty
    // stops it again. A transaction approved from the start needs no prompt, and its expiry has a
    // callback of its own.
    if (needApproval) state_->startAuthorizationTimer();
    *pairingToken = token;
    if (pairingTransactionIdOut) *pairingTransactionIdOut = transactionId;
    return true;
}

bool TovrinAgentAuthenticator::addPendingPairingForDeviceWithName(std::string_view name, std::string_view deviceId,
                                                                   PairingCompletionBlock completionBlock, std::int64_t pairingStatus,
                                                                   std::string* pairingToken, std::string* pairingTransactionIdOut) {
    const std::string transactionId = pairingTransactionId();
    // The entry gets an unknown peer and version 0, so a later approval through
    // decidePairingTransaction adds the device to the paired devices at once. Unlike the request
    // above, this does not start the announcement timer.
    if (addPendingPairing(name, deviceId, std::move(completionBlock), pairingStatus, transactionId, pairingToken, PairingPeer{}, 0) !=
        PairingRefusal::None) {
        return false;
    }
    if (pairingTransactionIdOut) *pairingTransactionIdOut = transactionId;
    return true;
}

TovrinAgentAuthenticator::PairingRefusal TovrinAgentAuthenticator::addPendingPairing(
    std::string_view name, std::string_view deviceId, PairingCompletionBlock completionBlock, std::int64_t pairingStatus,
    std::string transactionId, std::string* pairingToken, const PairingPeer& peer, std::int64_t pairingVersion) {
    if (!isAcceptableDeviceName(name) || deviceId.empty() || isReservedDeviceId(deviceId) || !completionBlock || !pairingToken) {
        return PairingRefusal::InvalidRequest;
    }
    PendingPairing entry;
    entry.transactionId = std::move(transactionId);
    // The token is drawn separately from the transaction identifier: the identifier is sent out in
    // announcements, and knowing it must not reveal the token.
    entry.pairingToken = pairingTransactionId();
    // Either one is empty when no random bytes could be had. The caller sees this as
    // InvalidRequest, there being no separate reason for it.
    if (entry.transactionId.empty() || entry.pairingToken.empty()) return PairingRefusal::InvalidRequest;
    entry.deviceId = std::string(deviceId);
    entry.deviceName = std::string(name);
    entry.status = pairingStatus;
    entry.completionBlock = std::move(completionBlock);
    entry.peer = peer;
    entry.pairingVersion = pairingVersion;

    std::shared_ptr<PairingScheduler> scheduler;
    PairingRefusal refused = PairingRefusal::None;
    {
        // Counting and storing happen under one lock. Otherwise two requests arriving together
        // could both see the last free place and both take it.
        std::lock_guard lock(state_->pairingMutex);
        scheduler = state_->currentScheduler();
        entry.created = scheduler->now();
        // Only undecided transactions are limited; one that starts out approved is stored however
        // many are waiting.
        if (pairingStatus == PairingStatusPending) refused = state_->pendingLimitLocked(peer, entry.created);
        // Appending under the lock keeps the list in the order of opening, which the announcements
        // rely on to find the oldest. It is a copy, because `entry` is still needed below.
        if (refused == PairingRefusal::None) state_->pending.push_back(entry);
    }
    if (refused != PairingRefusal::None) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Refusing a pairing request from %@: %@", peer.address.empty() ? "(unknown)" : peer.address,
                         refused == PairingRefusal::TooManyFromPeer ? "too many pending from this address" : "too many pending");
        return refused;
    }
    std::weak_ptr<State> weak = state_;
    // The expiry is never cancelled. If the transaction was confirmed, aborted or dropped earlier,
    // the erase finds nothing and only the sync host is told to forget it, outside the lock. The
    // timer is left alone: the next announcement pass stops it when the list is empty.
    scheduler->after(pairingTransactionLifetime, [weak, transactionId = entry.transactionId] {
        const auto state = weak.lock();
        if (!state) return;
        {
            std::lock_guard lock(state->pairingMutex);
            std::erase_if(state->pending, [&](const PendingPairing& pending) { return pending.transactionId == transactionId; });
        }
        WebServiceSyncHost::current().forgetPairRequest(transactionId);
    });
    *pairingToken = entry.pairingToken;
    return PairingRefusal::None;
}

TovrinAgentAuthenticator::PairingRefusal TovrinAgentAuthenticator::State::pendingLimitLocked(const PairingPeer& peer, double now) const {
    std::size_t total = 0;
    std::size_t fromOutside = 0;
    std::size_t fromPeer = 0;
    for (const PendingPairing& entry : pending) {
        // Decided and expired entries do not count, so a decision frees its place at once,
        // although the entry itself stays in the list. The caller holds pairingMutex.
        if (entry.status != PairingStatusPending || !isLiveLocked(entry, now)) continue;
        ++total;
        if (!entry.peer.homeNetwork) ++fromOutside;
        // Peers without an address are not lumped together as if they were one peer.
        if (!peer.address.empty() && entry.peer.address == peer.address) ++fromPeer;
    }
    if (fromPeer >= maximumPendingPairingsPerPeer) return PairingRefusal::TooManyFromPeer;
    // With 16 undecided from outside and 10 from home, the total is 26: another outside peer is
    // refused, while a home peer is accepted until the total reaches 32.
    if (total >= maximumPendingPairings || (!peer.homeNetwork && fromOutside >= maximumPendingPairingsFromOutside)) {
        return PairingRefusal::TooManyPending;
    }
    return PairingRefusal::None;
}

// --- Announcements ----------------------------------------------------------------------------------

void TovrinAgentAuthenticator::State::startAuthorizationTimer() {
    std::shared_ptr<PairingScheduler> runOn;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(pairingMutex);
        // A chain of ticks already running will find the new entry by itself; a second chain would
        // double the announcements.
        if (timerRunning) return;
        timerRunning = true;
        // The number names this chain of ticks. Say chain 1 is stopped (2) and a new one started
        // (3) within five seconds: the callback still waiting from chain 1 compares 1 with 3 and
        // quits.
        generation = ++timerGeneration;
        runOn = currentScheduler();
    }
    std::weak_ptr<State> weak = weak_from_this();
    // The first pass goes through the scheduler, even with no delay, so that it runs where the
    // timers run and not on the requesting thread. It is scheduled after unlocking, because the
    // tick takes the same mutex.
    runOn->after(0, [weak, generation] {
        if (const auto state = weak.lock()) state->authorizationTimerTick(generation);
    });
}

void TovrinAgentAuthenticator::State::authorizationTimerTick(std::uint64_t generation) {
    std::shared_ptr<PairingScheduler> runOn;
    {
        std::lock_guard lock(pairingMutex);
        if (!timerRunning || generation != timerGeneration) return;
        runOn = currentScheduler();
    }
    announcePendingTransactions();
    {
        std::lock_guard lock(pairingMutex);
        // Checked again because the pass just made may have stopped the timer on finding no
        // transactions, or another thread may have dropped them meanwhile. Without this the chain
        // would go on after its stop.
        if (!timerRunning || generation != timerGeneration) return;
    }
    std::weak_ptr<State> weak = weak_from_this();
    // Each tick schedules the next only when its own pass is done, so passes of one chain never
    // overlap.
    runOn->after(pairingAnnouncementInterval, [weak, generation] {
        if (const auto state = weak.lock()) state->authorizationTimerTick(generation);
    });
}

// One prompt at a time: the oldest undecided transaction. A burst of requests must not become a
// burst of prompts on every handset, every pass.
void TovrinAgentAuthenticator::State::announcePendingTransactions() {
    std::optional<PendingPairing> toAnnounce;
    {
        std::lock_guard lock(pairingMutex);
        const double now = currentScheduler()->now();
        std::erase_if(pending, [&](const PendingPairing& entry) { return !isLiveLocked(entry, now); });
        // Decided entries that are still live keep the list filled, so the timer goes on without
        // announcing anything until they expire or are removed.
        if (pending.empty()) {
            timerRunning = false;
            ++timerGeneration;
            return;
        }
        const auto oldest = std::find_if(pending.begin(), pending.end(),
                                         [](const PendingPairing& entry) { return entry.status == PairingStatusPending; });
        // A copy is taken so that the announcement can be sent without the lock. Its completion
        // block leads to decide(), which takes this mutex itself.
        if (oldest != pending.end()) toAnnounce = *oldest;
    }
    if (toAnnounce) {
        WebServiceSyncHost::current().sendPairRequestWithPairingTransactionId(toAnnounce->transactionId, toAnnounce->deviceName,
                                                                           toAnnounce->completionBlock);
    }
}

// This makes a single pass and schedules no further one, but like a timed pass it stops the timer
// when no live transaction is left.
void TovrinAgentAuthenticator::authorizationTimerFired() { state_->announcePendingTransactions(); }

bool TovrinAgentAuthenticator::authorizationTimerRunning() const {
    std::lock_guard lock(state_->pairingMutex);
    return state_->timerRunning;
}

// --- Decisions ---------------------------------------------------------------------------------------

bool TovrinAgentAuthenticator::updatePairingTransaction(std::string_view transactionId, bool approval, std::int64_t pairingVersion) {
    return state_->decide(std::string(transactionId), approval, pairingVersion);
}

bool TovrinAgentAuthenticator::decidePairingTransaction(std::string_view transactionId, bool approval) {
    if (transactionId.empty()) return false;
    const auto found =
        pendingPairingRequestMatchingWithBlock([&](const PendingPairing& entry) { return entry.transactionId == transactionId; });
    if (!found) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextWeb, "updatePairingTransaction: no pairing transaction %@", std::string(transactionId));
        return false;
    }
    // The look-up only fetches the stored version. decide() searches again under the lock, so a
    // transaction that ended in between still gives false.
    return state_->decide(found->transactionId, approval, found->pairingVersion);
}

std::optional<std::string> TovrinAgentAuthenticator::approvedPairingAwaitingConfirmation(std::string_view deviceId) {
    if (deviceId.empty()) return std::nullopt;
    // The identifier is compared exactly, including its case. If the device has several approved
    // transactions, the one opened first is returned.
    const auto found = pendingPairingRequestMatchingWithBlock(
        [&](const PendingPairing& entry) { return entry.status == PairingStatusApproved && entry.deviceId == deviceId; });
    return found ? std::optional<std::string>(found->transactionId) : std::nullopt;
}

bool TovrinAgentAuthenticator::State::isApprovedAndLive(const std::string& transactionId) const {
    // This takes pairingMutex itself, so it must not be called by code that already holds it.
    std::lock_guard lock(pairingMutex);
    const double now = currentScheduler()->now();
    return std::any_of(pending.begin(), pending.end(), [&](const PendingPairing& entry) {
        return entry.transactionId == transactionId && entry.status == PairingStatusApproved && isLiveLocked(entry, now);
    });
}

void TovrinAgentAuthenticator::pairingConfirmed(std::string_view transactionId) {
    if (transactionId.empty()) return;
    // Both at once: a request between the two steps must not find its cookie's transaction gone.
    std::lock_guard cookieLock(state_->cookieMutex);
    for (State::CookieEntry& entry : state_->cookies) {
        if (entry.unconfirmedTransactionId == transactionId) entry.unconfirmedTransactionId.clear();
    }
    // The order is cookieMutex first, then pairingMutex. Code that needs both must take them the
    // same way round, or two threads can block each other.
    std::lock_guard pairingLock(state_->pairingMutex);
    // The entry goes whatever its status, and no pair update is sent. Checking that it was
    // approved and that the token fits is up to the caller.
    std::erase_if(state_->pending, [&](const PendingPairing& entry) { return entry.transactionId == transactionId; });
}

bool TovrinAgentAuthenticator::State::decide(const std::string& transactionId, bool approval, std::int64_t pairingVersion) {
    if (transactionId.empty()) return false;
    std::optional<PendingPairing> decided;
    bool changed = false;
    {
        std::lock_guard lock(pairingMutex);
        const double now = currentScheduler()->now();
        for (PendingPairing& entry : pending) {
            if (entry.transactionId != transactionId || !isLiveLocked(entry, now)) continue;
            // The first decision stands. If a transaction was rejected (3) and an approval
            // follows, the status stays 3, yet a pair update is sent again and the result is still
            // true.
            if (entry.status == PairingStatusPending) {
                entry.status = approval ? PairingStatusApproved : PairingStatusRejected;
                changed = true;
            }
            // Copied after the change, so the steps below see the new status while working without
            // the lock.
            decided = entry;
            break;
        }
    }
    if (!decided) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextWeb, "updatePairingTransaction: no pairing transaction %@", transactionId);
        return false;
    }
    if (changed) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Updating pair request approval status to: %d", decided->status);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Updated pairing transaction: %@", Value(decided->logDescription()));
    }
    // Only an approved transaction pairs the device: approving one that was already rejected
    // changes nothing.
    if (approval && pairingVersion == 0 && decided->status == PairingStatusApproved) {
        writeSSLCertificateToConfiguration();
        TovrinGranule::updateRemoteAccessPairedDevice(
            Value(Dictionary::make({{"deviceId", decided->deviceId}, {"deviceName", decided->deviceName}})));
    }
    WebServiceSyncHost::current().sendPairUpdateWithPairingTransactionId(transactionId);
    // True means that the transaction existed, not that this decision took effect.
    return true;
}

// --- Look-ups -----------------------------------------------------------------------------------------

std::int64_t TovrinAgentAuthenticator::pairingStatusForDeviceId(std::string_view deviceId, std::string_view pairingToken) {
    if (deviceId.empty() || pairingToken.empty()) return PairingStatusNone;
    // Identifier and token must both fit. Someone who knows only the identifier gets the same 0 as
    // for a device that never asked.
    const auto found = pendingPairingRequestMatchingWithBlock(
        [&](const PendingPairing& entry) { return entry.deviceId == deviceId && equalSecrets(entry.pairingToken, pairingToken); });
    return found ? found->status : PairingStatusNone;
}

bool TovrinAgentAuthenticator::isPairingTokenValid(std::string_view pairingToken, std::string_view transactionId) {
    if (pairingToken.empty() || transactionId.empty()) return false;
    // The status plays no part: the token of a pending or rejected transaction is valid too. A
    // caller that needs an approval must check for it separately.
    return pendingPairingRequestMatchingWithBlock([&](const PendingPairing& entry) {
               return entry.transactionId == transactionId && equalSecrets(entry.pairingToken, pairingToken);
           }).has_value();
}

void TovrinAgentAuthenticator::abortPairingForDeviceId(std::string_view deviceId, std::string_view pairingToken) {
    if (deviceId.empty() || pairingToken.empty()) return;
    std::string removed;
    {
        // The search is written out here instead of using the look-up helper, which works on
        // copies: finding and erasing must happen under one lock.
        std::lock_guard lock(state_->pairingMutex);
        const double now = state_->currentScheduler()->now();
        for (auto it = state_->pending.begin(); it != state_->pending.end(); ++it) {
            if (it->deviceId == deviceId && equalSecrets(it->pairingToken, pairingToken) && state_->isLiveLocked(*it, now)) {
                removed = it->transactionId;
                // The identifier is copied before this line because erasing destroys the entry.
                // The loop must end here, as `it` is no longer valid.
                state_->pending.erase(it);
                break;
            }
        }
    }
    if (!removed.empty()) WebServiceSyncHost::current().sendPairUpdateWithPairingTransactionId(removed);
}

std::optional<Dictionary> TovrinAgentAuthenticator::pairingInfoForTransactionId(std::string_view transactionId) {
    if (transactionId.empty()) return std::nullopt;
    const auto found =
        pendingPairingRequestMatchingWithBlock([&](const PendingPairing& entry) { return entry.transactionId == transactionId; });
    if (!found) return std::nullopt;
    return Dictionary::make({{"device_id", found->deviceId},
                             {"device_name", found->deviceName},
                             {"pairing_status", pairingStatusString(found->status)}});
}

std::vector<TovrinAgentAuthenticator::PendingPairing> TovrinAgentAuthenticator::pendingPairingRequests() const {
    std::lock_guard lock(state_->pairingMutex);
    const double now = state_->currentScheduler()->now();
    std::vector<PendingPairing> live;
    for (const PendingPairing& entry : state_->pending) {
        // Expired entries are skipped but not removed; that is left to their callbacks and to the
        // announcement pass. The copies include the pairing tokens, so the result must not be
        // logged as it is.
        if (state_->isLiveLocked(entry, now)) live.push_back(entry);
    }
    return live;
}

std::optional<TovrinAgentAuthenticator::PendingPairing> TovrinAgentAuthenticator::pendingPairingRequestMatchingWithBlock(
    const std::function<bool(const PendingPairing&)>& test) {
    // Calling an empty std::function would throw.
    if (!test) return std::nullopt;
    // The test runs on copies, outside the lock.
    for (const PendingPairing& entry : pendingPairingRequests()) {
        // The first match in the order of opening wins. It is a snapshot: by the time the caller
        // reads it, the transaction may have been decided or removed.
        if (test(entry)) return entry;
    }
    return std::nullopt;
}

std::optional<std::string> TovrinAgentAuthenticator::deviceNameForPairingRequestWithPairingToken(std::string_view pairingToken) {
    if (pairingToken.empty()) return std::nullopt;
    const auto found =
        pendingPairingRequestMatchingWithBlock([&](const PendingPairing& entry) { return equalSecrets(entry.pairingToken, pairingToken); });
    return found ? std::optional<std::string>(found->deviceName) : std::nullopt;
}

std::optional<std::string> TovrinAgentAuthenticator::pairingTransactionForPairingToken(std::string_view pairingToken) {
    if (pairingToken.empty()) return std::nullopt;
    const auto found =
        pendingPairingRequestMatchingWithBlock([&](const PendingPairing& entry) { return equalSecrets(entry.pairingToken, pairingToken); });
    return found ? std::optional<std::string>(found->transactionId) : std::nullopt;
}

void TovrinAgentAuthenticator::pairingTakesTheHome(std::string_view transactionId) {
    std::lock_guard lock(state_->pairingMutex);
    for (PendingPairing& entry : state_->pending) {
        // The mark must be set before the change of identity is handled, because
        // dropPendingPairings(true) looks only at this flag. A transaction that is not approved
        // stays unmarked, and the caller is not told.
        if (entry.transactionId == transactionId && entry.status == PairingStatusApproved) entry.tookTheHome = true;
    }
}

void TovrinAgentAuthenticator::clearPendingPairingTransactions() { dropPendingPairings(false); }

void TovrinAgentAuthenticator::dropPendingPairings(bool keepTheOneThatTookTheHome) {
    std::vector<std::string> dropped;
    {
        std::lock_guard lock(state_->pairingMutex);
        // The test also collects what it removes. Sync host calls wait until the lock is released,
        // and tell it only to forget the requests; no pair update is sent.
        std::erase_if(state_->pending, [&](const PendingPairing& entry) {
            if (keepTheOneThatTookTheHome && entry.tookTheHome) return false;
            dropped.push_back(entry.transactionId);
            return true;
        });
        // A transaction that was kept leaves the timer running. When none is left, the raised
        // number makes a tick that is already scheduled quit.
        if (state_->pending.empty()) {
            state_->timerRunning = false;
            ++state_->timerGeneration;
        }
    }
    for (const std::string& transactionId : dropped) WebServiceSyncHost::current().forgetPairRequest(transactionId);
}
