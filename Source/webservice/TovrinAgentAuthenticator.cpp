/*
 * Keeps the web service's logins: random cookie values, remembered with their device, their times
 * and the connections that used them. A request's cookies are checked against that store, and a
 * match notes the connection, so that ending the login can also close it. Logins end by age, by
 * pruning, by device, or all together when the hub's agent record changes its identity. The store,
 * its clock and the last seen record share one mutex; methods ending in Locked expect it to be
 * held, and connections are closed only after it is released.
 */
#include "webservice/TovrinAgentAuthenticator.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <iterator>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/DataHelpers.h"
#include "foundation/DateHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HTTPText.h"
#include "webservice/TovrinAgentAuthenticatorState.h"
#include "webservice/TovrinWebServiceConnection.h"

std::unique_ptr<TovrinAgentAuthenticator> TovrinAgentAuthenticator::authenticatorWithWebService(TovrinWebService* webService) {
    return std::make_unique<TovrinAgentAuthenticator>(webService);
}

TovrinAgentAuthenticator::TovrinAgentAuthenticator(TovrinWebService* webService)
    : webService_(webService), state_(std::make_shared<State>()) {
    // The starting point for agentRecordDidChange, which compares the next record with this one.
    state_->agentRecord = TovrinConfiguration::shared().remoteAccessAgent();
}

TovrinAgentAuthenticator::~TovrinAgentAuthenticator() { clearPendingPairingTransactions(); }

// --- Login cookies ---------------------------------------------------------------------------------

std::string TovrinAgentAuthenticator::AuthenticationCookie::setCookieHeaderValue() const {
    // Max-Age is cut to whole seconds and not allowed below zero: 59.9 seconds left gives 59, and
    // a past expiry gives 0, which tells a browser to drop the cookie.
    const double remaining = std::max(0.0, expires.timeIntervalSinceNow());
    std::string text = name + "=" + value + "; Path=" + path + "; Expires=" + rfc822String(expires) +
                       "; Max-Age=" + std::to_string(static_cast<long long>(remaining));
    if (secure) text += "; Secure";
    if (httpOnly) text += "; HttpOnly";
    return text;
}

void TovrinAgentAuthenticator::State::forgetExpiredCookiesLocked(Date now) {
    // Age counts from when the login was made, so use does not prolong it, and the exact moment of
    // expiry already counts as expired.
    std::erase_if(cookies, [&](const CookieEntry& entry) { return entry.made.dateByAddingTimeInterval(cookieLifetime) <= now; });
}

void TovrinAgentAuthenticator::setClock(std::function<Date()> clock) {
    // The clock is read under this mutex, so it is replaced under it too.
    std::lock_guard lock(state_->cookieMutex);
    state_->clock = std::move(clock);
}

std::optional<TovrinAgentAuthenticator::AuthenticationCookie> TovrinAgentAuthenticator::authenticationCookieForServerURL(
    const std::optional<std::string>& url, std::string_view deviceId, std::string_view unconfirmedTransactionId) {
    // 16 random bytes become 32 hex digits. Without random data there is no cookie and nothing is
    // remembered.
    const std::optional<Bytes> random = randomDataWithLength(16);
    if (!random) return std::nullopt;
    AuthenticationCookie cookie;
    cookie.value = hexString(*random);
    if (url && !url->empty()) cookie.originURL = *url;
    // rememberCookie takes cookieMutex itself, so it has to run before the lock below; the other
    // way round, this thread would lock the mutex twice.
    state_->rememberCookie(cookie.value, deviceId, unconfirmedTransactionId);
    std::lock_guard lock(state_->cookieMutex);
    cookie.expires = state_->now().dateByAddingTimeInterval(cookieLifetime);
    return cookie;
}

// Remembered without a device or transaction: such a login is not limited to confirming a pairing,
// and endLoginsOfDevice ends it whichever device is named.
void TovrinAgentAuthenticator::addAuthenticationCookieString(std::string_view value) { state_->rememberCookie(value, {}, {}); }

void TovrinAgentAuthenticator::State::rememberCookie(std::string_view value, std::string_view deviceId,
                                                     std::string_view unconfirmedTransactionId) {
    if (value.empty()) return;
    std::size_t pruned = 0;
    {
        std::lock_guard lock(cookieMutex);
        const Date now = this->now();
        forgetExpiredCookiesLocked(now);
        // A value is in the store at most once, which validCookieLocked relies on when it stops at
        // the first match. Remembering it again replaces its device, transaction and times.
        std::erase_if(cookies, [&](const State::CookieEntry& entry) { return entry.value == value; });
        if (cookies.size() >= cookieStoreLimit) {
            pruned = cookies.size();
            // The logins unseen for longest go first, and the stable sort keeps those with equal
            // times in the order they were added. cookieStorePruneCount must not exceed
            // cookieStoreLimit, or the erase would run past the end.
            std::stable_sort(cookies.begin(), cookies.end(),
                             [](const State::CookieEntry& a, const State::CookieEntry& b) { return a.lastSeen < b.lastSeen; });
            cookies.erase(cookies.begin(), cookies.begin() + static_cast<std::ptrdiff_t>(cookieStorePruneCount));
        }
        cookies.push_back({std::string(value), now, now, std::string(unconfirmedTransactionId), std::string(deviceId), {}});
    }
    if (pruned) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Pruning auth cookie store (count=%lu)", static_cast<unsigned long>(pruned));
}

// Finds the first presented cookie that opens what is asked for. The pointer leads into the
// cookies vector, so it is good only while the caller holds the lock and the store stays
// unchanged.
TovrinAgentAuthenticator::State::CookieEntry* TovrinAgentAuthenticator::State::validCookieLocked(const std::vector<HTTPCookie>& presented,
                                                                                               bool confirmingPairing) {
    const Date now = this->now();
    forgetExpiredCookiesLocked(now);
    for (const HTTPCookie& cookie : presented) {
        if (cookie.name != cookieName || cookie.value.empty()) continue;
        // Compared in constant time, so that the answer's timing tells nothing of a remembered value.
        for (auto entry = cookies.begin(); entry != cookies.end(); ++entry) {
            if (entry->value.size() != cookie.value.size() ||
                CRYPTO_memcmp(entry->value.data(), cookie.value.data(), entry->value.size()) != 0) {
                continue;
            }
            if (!entry->unconfirmedTransactionId.empty()) {
                // A login made to confirm a pairing ends with the transaction it was made for, and
                // until the confirmation it opens that confirmation only.
                if (!isApprovedAndLive(entry->unconfirmedTransactionId)) {
                    // Erasing invalidates the iterator, so the inner loop has to end at once. The
                    // search then goes on with the next presented cookie.
                    cookies.erase(entry);
                    break;
                }
                // The login is real but may not open this request. It stays in the store with
                // lastSeen unchanged, and another presented cookie may still do.
                if (!confirmingPairing) break;
            }
            // Pruning goes by this time, so logins in use outlast idle ones.
            entry->lastSeen = now;
            return &*entry;
        }
    }
    return nullptr;
}

void TovrinAgentAuthenticator::State::CookieEntry::rememberConnection(const std::shared_ptr<TovrinWebServiceConnection>& connection) {
    if (!connection) return;
    // Dropping connections that are gone keeps the list from growing over a long login.
    std::erase_if(connections, [](const std::weak_ptr<TovrinWebServiceConnection>& held) { return held.expired(); });
    const auto same = [&](const std::weak_ptr<TovrinWebServiceConnection>& held) {
        // Two pointers share an owner when neither orders before the other, which compares weak
        // pointers without locking them.
        return !held.owner_before(connection) && !connection.owner_before(held);
    };
    if (std::ranges::none_of(connections, same)) connections.push_back(connection);
}

bool TovrinAgentAuthenticator::haveValidAuthenticationCookie(const std::vector<HTTPCookie>& cookies,
                                                             const std::shared_ptr<TovrinWebServiceConnection>& connection) {
    std::lock_guard lock(state_->cookieMutex);
    State::CookieEntry* entry = state_->validCookieLocked(cookies, false);
    if (entry) entry->rememberConnection(connection);
    return entry != nullptr;
}

bool TovrinAgentAuthenticator::haveValidPairingConfirmationCookie(const std::vector<HTTPCookie>& cookies,
                                                                  const std::shared_ptr<TovrinWebServiceConnection>& connection) {
    std::lock_guard lock(state_->cookieMutex);
    // With true, a login still tied to an unconfirmed pairing is accepted as well as an ordinary
    // one.
    State::CookieEntry* entry = state_->validCookieLocked(cookies, true);
    if (entry) entry->rememberConnection(connection);
    return entry != nullptr;
}

std::optional<std::string> TovrinAgentAuthenticator::authenticatedDeviceId(const std::vector<HTTPCookie>& cookies) {
    std::lock_guard lock(state_->cookieMutex);
    const State::CookieEntry* entry = state_->validCookieLocked(cookies, false);
    if (!entry) return std::nullopt;
    // An empty string means a valid login without a known device, unlike nothing, which means no
    // valid login.
    return entry->deviceId;
}

// Removes the logins that `ends` picks and hands their connections to the caller, which must close
// them after releasing the mutex. They are moved out first, since they would vanish with the
// entry.
TovrinAgentAuthenticator::State::Connections TovrinAgentAuthenticator::State::endCookiesLocked(
    const std::function<bool(const CookieEntry&)>& ends) {
    Connections ended;
    std::erase_if(cookies, [&](CookieEntry& entry) {
        if (!ends(entry)) return false;
        std::ranges::move(entry.connections, std::back_inserter(ended));
        return true;
    });
    return ended;
}

namespace {

// Outside the cookie lock: a connection tells its instance that it closed.
void closeConnections(const std::vector<std::weak_ptr<TovrinWebServiceConnection>>& connections,
                      const std::shared_ptr<TovrinWebServiceConnection>& spared = nullptr) {
    for (const auto& held : connections) {
        if (const auto connection = held.lock(); connection && connection != spared) connection->close();
    }
}

}  // namespace

void TovrinAgentAuthenticator::clearAuthenticationCookies() {
    State::Connections ended;
    {
        std::lock_guard lock(state_->cookieMutex);
        ended = state_->endCookiesLocked([](const State::CookieEntry&) { return true; });
    }
    closeConnections(ended);
}

// Logins without a device end too, as they cannot be told apart from this device's. `answering`
// loses its login like the others, but its connection stays open.
void TovrinAgentAuthenticator::endLoginsOfDevice(std::string_view deviceId, const std::shared_ptr<TovrinWebServiceConnection>& answering) {
    State::Connections ended;
    {
        std::lock_guard lock(state_->cookieMutex);
        ended = state_->endCookiesLocked(
            [&](const State::CookieEntry& entry) { return entry.deviceId.empty() || equalsIgnoringASCIICase(entry.deviceId, deviceId); });
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextWeb, "The logins of device %@ end; %lu connection(s) close", std::string(deviceId),
                     static_cast<unsigned long>(std::ranges::count_if(ended, [](const auto& held) { return !held.expired(); })));
    closeConnections(ended, answering);
}

// --- The hub's agent record ------------------------------------------------------------------------

namespace {

// What the hub writes of itself into its record (TovrinRemoteAccessUtils), besides naming itself.
constexpr std::string_view ownRecordKeys[] = {"name", "internalHost"};

// Whether going from `before` to `after` leaves the hub's identity as it was: the record is as it
// was, or it named this hub (or there was none) and still does, and nothing moved but the hub's
// name and address.
bool onlyOwnRecordMoved(const std::optional<Dictionary>& before, const std::optional<Dictionary>& after, const std::string& self) {
    // A late or repeated announcement of a record that is as it was: nothing moved.
    if (before.has_value() == after.has_value() && (!before || Value(*before).isEqual(Value(*after)))) return true;
    // From here on the record differs, so it has to name this hub now. An unknown own id or a
    // removed record counts as a change of identity.
    if (self.empty() || !after || after->stringForKey("agent") != self) return false;
    const Dictionary previous = before.value_or(Dictionary::make());
    // A previous record that named nobody is accepted; one that named another agent is not.
    if (previous.containsKey("agent") && previous.stringForKey("agent") != self) return false;
    const auto moved = [](const Dictionary& from, const Dictionary& to) {
        for (const DictionaryEntry& entry : from) {
            if (entry.key == "agent" || std::ranges::find(ownRecordKeys, entry.key) != std::end(ownRecordKeys)) continue;
            if (!entry.value.isEqual(to.objectForKey(entry.key))) return true;
        }
        return false;
    };
    // Both directions are needed: a key that was removed shows only when walking the old record,
    // and one that was added only when walking the new.
    return !moved(previous, *after) && !moved(*after, previous);
}

}  // namespace

void TovrinAgentAuthenticator::agentRecordDidChange() {
    const std::optional<Dictionary> record = TovrinConfiguration::shared().remoteAccessAgent();
    const std::string self = TovrinApplication::shared().localSenderID();
    bool keep = false;
    {
        std::lock_guard lock(state_->cookieMutex);
        keep = onlyOwnRecordMoved(state_->agentRecord, record, self);
        // Stored whether or not logins are kept, so that the next change is compared with this
        // record and not with an older one.
        state_->agentRecord = record;
    }
    // Runs after the block above because clearAuthenticationCookies locks the same mutex.
    if (!keep) clearAuthenticationCookies();
    if (keep) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "agentRecordDidChange: the hub's own name or address; logins stay");
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "agentRecordDidChange: the hub's identity changed; logins and pending pairings end");
    dropPendingPairings(true);
}

std::size_t TovrinAgentAuthenticator::authenticationCookieCount() const {
    std::lock_guard lock(state_->cookieMutex);
    // May include expired logins, which are dropped only when a cookie is remembered or checked.
    return state_->cookies.size();
}
