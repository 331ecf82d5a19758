#pragma once
// TovrinAgentAuthenticator: how a handset becomes trusted and proves it later. One per local web
// service (the service keeps it). Three halves, and the hub's agent record that can end the
// logins and pairings:
//
// Authentication tokens (class operations, TovrinAgentAuthenticatorTokens.cpp)
//   auto token = TovrinAgentAuthenticator::generateAuthenticationTokenForDeviceWithName("Phone", "ABC-1");
//   TovrinAgentAuthenticator::verifyAuthenticationToken(*token, "abc-1");   // true: ids compare in lower case
//   A token is opaque to handsets: Base64 of [enciphered record][HMAC-SHA-256 over the enciphered
//   bytes]. The record names the device identifier (whole field compared, constant time), a serial
//   number ("lastAuthTokenSerialNumber" in the user defaults) and the issue time. Both keys come
//   from the installation's master key, 32 random bytes kept in the keychain item
//   "Tovrin Master Encryption Key" (Keychain.plist, mode 0600); clearing that key invalidates every
//   token issued. A token with a changed byte, of the wrong length or for another identifier is
//   refused. Tokens and keys never reach the log.
//
// Login cookies (TovrinAgentAuthenticator.cpp)
//   auto cookie = authenticator.authenticationCookieForServerURL(url);   // remembered
//   response->setHeader("Set-Cookie", cookie->setCookieHeaderValue());
//   authenticator.haveValidAuthenticationCookie(request->cookies());     // true while remembered
//   The cookie "ra" is Secure and HttpOnly and lives cookieLifetime seconds from its making; the
//   store forgets it then, keeps at most cookieStoreLimit values (the least recently seen go
//   first) and empties on clearAuthenticationCookies() and at every start.
//   A login knows the connections it was accepted on (the connection a check is given): when it
//   is ended (endLoginsOfDevice, clearAuthenticationCookies) they close at once, and with them
//   every stream they carry.
//   A handset whose pairing was approved but not yet confirmed may log in to confirm it (from
//   outside the home network the confirmation needs a cookie): its cookie names that transaction,
//   opens the confirmation and nothing else (haveValidPairingConfirmationCookie), and is good only
//   while the transaction lives, until pairingConfirmed() makes it an ordinary one.
//
// Pairing transactions (TovrinAgentAuthenticatorPairing.cpp)
//   std::string token, transaction;
//   authenticator.requestPairingAuthorizationForDeviceWithName("Phone", "P-1", true, &token, &transaction, 1);
//   authenticator.pairingStatusForDeviceId("P-1", token);            // 1 pending ... 2 approved, 3 rejected
//   authenticator.updatePairingTransaction(transaction, true, 0);    // a decision; false for no such transaction
//   authenticator.decidePairingTransaction(transaction, true);       // the same, with the version it was opened with
//   authenticator.pairingConfirmed(transaction);                     // the handset confirmed: the transaction ends
//   Pending transactions are announced one at a time (sync pair request, type 9), the oldest
//   undecided one at once and then every 5 s: a burst of requests makes one prompt on the handsets,
//   and the next is announced once that one is decided. Every decision or abort is announced as a
//   pair update (type 10); a transaction is gone 600 s after it was made. Transaction identifiers
//   and pairing tokens are 64 lower-case hex digits from 32 random bytes; the pairing token is
//   known to the requesting handset only and is never logged.
//   Limits: at most maximumPendingPairings undecided transactions, of which peers outside the home
//   network hold at most maximumPendingPairingsFromOutside (the rest is kept for the home), and
//   maximumPendingPairingsPerPeer per peer address; a device name is printable text of at most
//   maximumDeviceNameLength bytes. What lies beyond is refused and stores nothing.
//   Reserved identifiers (isReservedDeviceId: the cloud's) never pair: a token for one of them
//   would open what the hub keeps for that identifier (the voice door).
//
// The hub's agent record (TovrinAgentAuthenticator.cpp)
//   authenticator.agentRecordDidChange();   // a change under "remoteAccess"."agent" was announced
//   Logins and pending pairings end when the hub's identity changed since the last announcement:
//   the record is gone, names another hub, or changed in more than what the hub writes of itself
//   (its "name" and "internalHost"). The hub recording its own name and address, as it does when
//   it confirms a pairing, leaves them: the handset pairing then is just logging in. The pairing
//   of the handset whose pushed home the hub took (pairingTakesTheHome) stays: that home is what
//   changed the identity.
//
// Threads: every operation may be called from any thread. Pairing timers run through the
// PairingScheduler (the main queue unless a test installs its own); no callback runs under a lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/URLRequest.h"
#include "platform/Date.h"
#include "platform/Value.h"

class TovrinWebService;
class TovrinWebServiceConnection;

class TovrinAgentAuthenticator {
public:
    // --- Names and limits ----------------------------------------------------------------------
    static constexpr const char* cookieName = "ra";
    static constexpr const char* masterEncryptionKeyService = "Tovrin Master Encryption Key";
    static constexpr const char* lastAuthTokenSerialNumberKey = "lastAuthTokenSerialNumber";
    static constexpr const char* revokedAuthTokenSerialNumbersKey = "revokedAuthTokenSerialNumbers";
    static constexpr std::size_t maximumRevokedDevices = 1024;
    static constexpr const char* cloudUserDeviceName = "VeltisCloud";
    // The device the hub's token for the cloud is issued to; the voice door verifies the cloud's
    // requests under it.
    static constexpr const char* cloudDeviceId = "5E0B7C2A-91D4-4F3B-8A6E-2C17D9F40B85";
    // Identifiers the hub issues tokens to itself: no handset pairs under one of them.
    static constexpr const char* reservedDeviceIds[] = {cloudDeviceId};
    static constexpr const char* defaultCookieOriginURL = "http://0.0.0.0/";
    static constexpr double cookieLifetime = 30.0 * 24 * 3600;  // a handset logs in again after 30 days
    static constexpr std::size_t cookieStoreLimit = 32;
    static constexpr std::size_t cookieStorePruneCount = 16;
    static constexpr std::size_t tokenDeviceIdLength = 36;     // bytes of the record's identifier field
    static constexpr double pairingAnnouncementInterval = 5.0;
    static constexpr double pairingTransactionLifetime = 600.0;
    static constexpr std::size_t maximumPendingPairings = 32;
    static constexpr std::size_t maximumPendingPairingsFromOutside = 16;
    static constexpr std::size_t maximumPendingPairingsPerPeer = 4;
    static constexpr std::size_t maximumDeviceNameLength = 256;  // bytes of UTF-8

    enum PairingStatus : std::int64_t {
        PairingStatusNone = 0,
        PairingStatusPending = 1,
        PairingStatusApproved = 2,
        PairingStatusRejected = 3,
    };

    using PairingCompletionBlock = std::function<void(bool approved)>;

    // Who asks to pair: the peer's address ("" when not known) and whether it is in the home network.
    struct PairingPeer {
        std::string address;
        bool homeNetwork = false;
    };

    // Why a transaction was not opened.
    enum class PairingRefusal {
        None,
        InvalidRequest,   // an empty or unprintable name, a name that is too long, no or a reserved identifier
        TooManyFromPeer,  // maximumPendingPairingsPerPeer undecided ones from this address
        TooManyPending,   // the overall limit, or the one for peers outside the home network
    };

    // A pending transaction as the pairing endpoints see it.
    struct PendingPairing {
        std::string transactionId;
        std::string deviceId;
        std::string deviceName;
        std::string pairingToken;  // a secret: never log it
        std::int64_t status = PairingStatusNone;
        PairingCompletionBlock completionBlock;
        double created = 0;  // PairingScheduler::now() when made
        PairingPeer peer;
        std::int64_t pairingVersion = 0;  // the version its approval pairs with (1: at confirmation)
        // Approved with the home it pushed: the identity that home gives the hub is its own.
        bool tookTheHome = false;

        // {"deviceId", "deviceName", "status"}: what a log line may show (no token).
        Dictionary logDescription() const;
    };

    // Where the pairing timers run: now() in seconds of a monotonic clock, and callbacks after a
    // delay on the main thread. Tests install a manual one and step it.
    class PairingScheduler {
    public:
        virtual ~PairingScheduler() = default;
        virtual double now() = 0;
        virtual void after(double seconds, std::function<void()> block) = 0;
    };

    // The login cookie as made for a login reply.
    struct AuthenticationCookie {
        std::string name = cookieName;
        std::string value;  // 32 lower-case hex digits
        std::string path = "/";
        std::string originURL = defaultCookieOriginURL;
        bool secure = true;
        bool httpOnly = true;
        Date expires;

        // "ra=<value>; Path=/; Expires=<HTTP date>; Max-Age=<seconds>; Secure; HttpOnly"
        std::string setCookieHeaderValue() const;
    };

    static std::unique_ptr<TovrinAgentAuthenticator> authenticatorWithWebService(TovrinWebService* webService);
    explicit TovrinAgentAuthenticator(TovrinWebService* webService = nullptr);
    ~TovrinAgentAuthenticator();
    TovrinAgentAuthenticator(const TovrinAgentAuthenticator&) = delete;
    TovrinAgentAuthenticator& operator=(const TovrinAgentAuthenticator&) = delete;

    TovrinWebService* webService() const { return webService_; }

    // --- Master key and tokens (class operations) -----------------------------------------------
    static Dictionary masterEncryptionKeyAttributes();       // the keychain query of the master key
    static std::optional<Bytes> masterEncryptionKey();        // made and stored on first use
    static void clearMasterEncryptionKey();                  // every earlier token stops verifying
    static void clearKeychain(std::uint64_t mask);           // 0, or bit 0 set: clears the master key
    static std::uint32_t nextAuthenticationTokenSerialNumber();
    // Nothing for an empty identifier, one longer than 36 bytes, or without a master key. The name
    // is not part of the token.
    static std::optional<std::string> generateAuthenticationTokenForDeviceWithName(std::string_view name, std::string_view deviceId);
    static std::optional<std::string> generateAuthenticationTokenForUserId(std::string_view userId);
    // False also for a revoked token (revokeAuthenticationTokensOfDeviceId).
    static bool verifyAuthenticationToken(std::string_view token, std::string_view deviceId);
    // Every token issued to the device so far stops verifying, for good. Nothing for an empty or
    // reserved identifier (the hub's own token for the cloud is not a handset's). The revocation is
    // in effect at once; false (with `unsaved` set to why) when it is not on disk yet: the settings'
    // writer tries again and says so in the journal.
    static bool revokeAuthenticationTokensOfDeviceId(std::string_view deviceId, std::string* unsaved = nullptr);
    // Seals a record as a token exactly as the generator does; for tests and tools that need
    // records the generator never makes (other versions, lifetimes, lengths).
    static std::optional<std::string> authenticationTokenWithRecord(const Bytes& record);
    // Stores the hub's PEM certificate ("TovrinAgent.pem" in the settings directory) in the
    // configuration's remote-access part; a missing or empty file changes nothing.
    static void writeSSLCertificateToConfiguration();

    // --- Login cookies ---------------------------------------------------------------------------
    // A new cookie, remembered; `url` is the replying service's URL ("http://0.0.0.0/" without
    // one), `deviceId` the device that logged in. With `unconfirmedTransactionId` the cookie opens
    // only that approved transaction's confirmation, while it lives, until it is confirmed. Nothing
    // when no random bytes can be had.
    std::optional<AuthenticationCookie> authenticationCookieForServerURL(const std::optional<std::string>& url,
                                                                         std::string_view deviceId = {},
                                                                         std::string_view unconfirmedTransactionId = {});
    // Remembers a value (forgetting expired ones, and the least recently seen when full).
    void addAuthenticationCookieString(std::string_view value);
    // True when one of the cookies is named "ra" and carries a remembered, unexpired value of an
    // ordinary login (not one made to confirm a pairing); the first such value counts as seen now.
    // A connection given is remembered with that login, to be closed when it ends.
    bool haveValidAuthenticationCookie(const std::vector<HTTPCookie>& cookies,
                                       const std::shared_ptr<TovrinWebServiceConnection>& connection = nullptr);
    // The same, and also a login made to confirm a pairing while its approved transaction lives:
    // what the confirmation itself asks.
    bool haveValidPairingConfirmationCookie(const std::vector<HTTPCookie>& cookies,
                                            const std::shared_ptr<TovrinWebServiceConnection>& connection = nullptr);
    // The device an ordinary login was made by ("" when the cookie was made without one), or
    // nothing without a valid ordinary cookie.
    std::optional<std::string> authenticatedDeviceId(const std::vector<HTTPCookie>& cookies);
    // Ends every login: the cookies are forgotten and the connections they were accepted on close.
    void clearAuthenticationCookies();
    // Ends the logins of the device (its identifier in any case) and those made without naming
    // one: the same, but for `answering`, the connection whose request asks it, which stays for
    // its answer (a further request on it carries a forgotten cookie).
    void endLoginsOfDevice(std::string_view deviceId, const std::shared_ptr<TovrinWebServiceConnection>& answering = nullptr);
    std::size_t authenticationCookieCount() const;
    // The clock the cookie store reads; tests step it.
    void setClock(std::function<Date()> clock);

    // --- The hub's agent record ------------------------------------------------------------------
    // Compares the configuration's record with the one known so far (the record when this
    // authenticator was made, then at each call) and ends every login and pending pairing unless
    // only the hub's own name and address moved. A pairing that took the home stays.
    void agentRecordDidChange();

    // --- Pairing transactions --------------------------------------------------------------------
    static std::string pairingStatusString(std::int64_t status);  // "pending", "approved", "rejected", ""
    static std::string pairingTransactionId();                     // 64 lower-case hex digits

    // Printable text (no control characters) of 1 to maximumDeviceNameLength bytes.
    static bool isAcceptableDeviceName(std::string_view name);
    // One of reservedDeviceIds, in any case (tokens compare identifiers in lower case).
    static bool isReservedDeviceId(std::string_view deviceId);

    // Opens a transaction (pending when approval is needed, else approved) whose approval callback
    // decides it with `pairingVersion`. False, and nothing stored or handed back, for a name that
    // is not acceptable, an empty or reserved identifier, a missing token output, or a pending one
    // beyond the limits for `peer`; `refusal` (when given) says which.
    bool requestPairingAuthorizationForDeviceWithName(std::string_view name, std::string_view deviceId, bool needApproval,
                                                      std::string* pairingToken, std::string* pairingTransactionId,
                                                      std::int64_t pairingVersion, const PairingPeer& peer,
                                                      PairingRefusal* refusal = nullptr);
    // From a peer that is not known: outside the home network, without an address.
    bool requestPairingAuthorizationForDeviceWithName(std::string_view name, std::string_view deviceId, bool needApproval,
                                                      std::string* pairingToken, std::string* pairingTransactionId,
                                                      std::int64_t pairingVersion);
    bool addPendingPairingForDeviceWithName(std::string_view name, std::string_view deviceId,
                                            PairingCompletionBlock completionBlock, std::int64_t pairingStatus,
                                            std::string* pairingToken, std::string* pairingTransactionId);
    // A decision. False for an empty identifier and for a transaction that does not exist (never
    // made, expired, aborted or cleared): nothing is announced then. Otherwise a pending
    // transaction becomes approved or rejected (approved with version 0 also stores the hub's
    // certificate and adds the device to the paired devices), a pair update is sent, and true.
    bool updatePairingTransaction(std::string_view transactionId, bool approval, std::int64_t pairingVersion);
    // A decision with the version the transaction was opened with: a handset that pairs with
    // version 2 becomes a paired device only when it confirms.
    bool decidePairingTransaction(std::string_view transactionId, bool approval);
    // The approved, live transaction of this device that waits for its confirmation, if any.
    std::optional<std::string> approvedPairingAwaitingConfirmation(std::string_view deviceId);
    // The device of this transaction is paired now: the transaction ends (its token confirms
    // nothing more) and the cookies its device logged in with become ordinary ones.
    void pairingConfirmed(std::string_view transactionId);
    void authorizationTimerFired();  // one announcement pass
    // The status of the transaction of this device holding this token; 0 when none does.
    std::int64_t pairingStatusForDeviceId(std::string_view deviceId, std::string_view pairingToken);
    bool isPairingTokenValid(std::string_view pairingToken, std::string_view transactionId);
    void abortPairingForDeviceId(std::string_view deviceId, std::string_view pairingToken);
    // The approved transaction is the one of the handset whose pushed home the hub takes now: the
    // change of identity that home brings does not end it (agentRecordDidChange).
    void pairingTakesTheHome(std::string_view transactionId);
    // {"device_id", "device_name", "pairing_status" (text)}, or nothing.
    std::optional<Dictionary> pairingInfoForTransactionId(std::string_view transactionId);
    std::optional<PendingPairing> pendingPairingRequestMatchingWithBlock(const std::function<bool(const PendingPairing&)>& test);
    std::optional<std::string> deviceNameForPairingRequestWithPairingToken(std::string_view pairingToken);
    std::optional<std::string> pairingTransactionForPairingToken(std::string_view pairingToken);
    void clearPendingPairingTransactions();  // stops the timer, drops every transaction

    std::vector<PendingPairing> pendingPairingRequests() const;
    bool authorizationTimerRunning() const;
    void setPairingScheduler(std::shared_ptr<PairingScheduler> scheduler);

private:
    struct State;
    PairingRefusal addPendingPairing(std::string_view name, std::string_view deviceId, PairingCompletionBlock completionBlock,
                                     std::int64_t pairingStatus, std::string transactionId, std::string* pairingToken,
                                     const PairingPeer& peer, std::int64_t pairingVersion);
    // Drops the transactions but, when asked, the one that took the home; the timer stops with the last.
    void dropPendingPairings(bool keepTheOneThatTookTheHome);

    TovrinWebService* webService_;    // the owner
    std::shared_ptr<State> state_;    // callbacks hold it weakly
};
