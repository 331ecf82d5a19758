#pragma once
// The shared state behind one TovrinAgentAuthenticator, for its own source files only. Timer and
// approval callbacks hold it weakly, so a late one finds nothing once the authenticator is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "webservice/TovrinAgentAuthenticator.h"

struct TovrinAgentAuthenticator::State : std::enable_shared_from_this<TovrinAgentAuthenticator::State> {
    // --- Cookie store (its own lock) ---
    struct CookieEntry {
        std::string value;
        Date made;
        Date lastSeen;
        // Made for a device whose approved pairing waits for its confirmation: good only while
        // that transaction lives. Empty for an ordinary login.
        std::string unconfirmedTransactionId;
        std::string deviceId;  // the device that logged in; empty when not known
        // The connections this login was accepted on (gone ones are dropped as others come).
        std::vector<std::weak_ptr<TovrinWebServiceConnection>> connections;

        void rememberConnection(const std::shared_ptr<TovrinWebServiceConnection>& connection);
    };
    using Connections = std::vector<std::weak_ptr<TovrinWebServiceConnection>>;
    mutable std::mutex cookieMutex;
    std::vector<CookieEntry> cookies;
    std::function<Date()> clock;
    Date now() const { return clock ? clock() : Date::now(); }
    void forgetExpiredCookiesLocked(Date now);
    void rememberCookie(std::string_view value, std::string_view deviceId, std::string_view unconfirmedTransactionId);
    // The remembered, unexpired entry of the first "ra" cookie that matches (seen now), or null.
    // An entry made to confirm a pairing counts only with `confirmingPairing`, and is forgotten
    // once its transaction is gone.
    CookieEntry* validCookieLocked(const std::vector<HTTPCookie>& cookies, bool confirmingPairing);
    // Forgets the entries that `ends` picks; the connections they were accepted on.
    Connections endCookiesLocked(const std::function<bool(const CookieEntry&)>& ends);
    // The hub's agent record the current logins were made under (cookieMutex).
    std::optional<Dictionary> agentRecord;

    // --- Pairing (its own lock; never held while a callback or an announcement runs). The cookie
    // lock may be held while this one is taken, never the other way round. ---
    mutable std::mutex pairingMutex;
    std::vector<PendingPairing> pending;  // in the order made
    bool timerRunning = false;
    std::uint64_t timerGeneration = 0;   // a new value orphans the running timer's next pass
    std::shared_ptr<PairingScheduler> scheduler;

    std::shared_ptr<PairingScheduler> currentScheduler() const;
    bool isLiveLocked(const PendingPairing& entry, double now) const;
    // Whether the transaction is live and approved (takes the pairing lock).
    bool isApprovedAndLive(const std::string& transactionId) const;
    // Whether one more pending transaction from `peer` stays within the limits.
    PairingRefusal pendingLimitLocked(const PairingPeer& peer, double now) const;
    void startAuthorizationTimer();
    void authorizationTimerTick(std::uint64_t generation);
    void announcePendingTransactions();
    bool decide(const std::string& transactionId, bool approval, std::int64_t pairingVersion);
};
