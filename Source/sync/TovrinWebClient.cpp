/*
 * Builds requests for a hub endpoint, decides whether each may be sent and with which certificate
 * and cookies, runs it on a shared run loop and decodes the reply. Control passes from
 * requestForPath and setJSONBody to startRequest, then to the caller's completion, often through
 * envelopeCompletion. A 401 detours through handleUnauthorized, which parks the request in
 * loginWaiters_ until loginFinished resends or fails it. The client's mutex_ guards endpoint,
 * certificate and waiters and is not recursive, so it is released before other methods or
 * callbacks run. A separate mutex per request guards its completion slot.
 */
#include "sync/TovrinWebClient.h"

#include <array>
#include <cstdio>
#include <functional>

#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/TovrinSharedRunLoop.h"
#include "net/HTTPText.h"
#include "net/TovrinSyncWebSocketConnection.h"
#include "platform/JSONSerialization.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"
#include "sync/TovrinWebClientConnection.h"

namespace {

// Paths whose requests may go to a hub whose certificate is not known yet; they then carry no secret.
constexpr std::array<const char*, 7> kWebClientUnpinnedPathSuffixes = {
    "/api/v1/pairdevice", "/api/v2/pairdevice", "/api/v2/pairconfirm", "/api/v1/reset",
    "/api/v1/senddiagnostics", "/api/v1/settings", "/api/v1/config"};

// Matches the end of the path, ignoring ASCII case, so "/API/v1/Config" is accepted through
// "/api/v1/config". A request without a URL gives an empty text that ends with none of the
// entries, and therefore needs a pinned TLS hub. Adding an entry lets that path go out before the
// hub's identity is checked.
bool webClientPathMayBeUnpinned(const URLRequest& request) {
    const std::string text = request.url() ? request.url()->path() : std::string();
    for (const char* suffix : kWebClientUnpinnedPathSuffixes) {
        if (hasSuffixIgnoringASCIICase(text, suffix)) return true;
    }
    return false;
}

// Judges by the URL of the request itself, not by the client's current host, because the two can
// differ after updateHost. A request without a URL counts as not secure.
bool webClientRequestIsSecure(const URLRequest& request) {
    const std::string text = request.url() ? request.url()->absoluteString() : std::string();
    return hasPrefixIgnoringASCIICase(text, "https") || hasPrefixIgnoringASCIICase(text, "wss");
}

}  // namespace

// --- Host -----------------------------------------------------------------------------------------

TovrinWebClientHost::TovrinWebClientHost(std::string address, std::int64_t port, std::optional<std::string> identifier,
                                         std::optional<std::string> authToken, bool ssl)
    : ssl_(ssl),
      address_(std::move(address)),
      port_(port),
      identifier_(std::move(identifier)),
      authToken_(std::move(authToken)),
      url_(std::string(ssl ? "https" : "http") + "://" + address_ + ":" + std::to_string(port)) {}

// An empty address is the one argument refused here; the port is taken as given. Callers must
// handle the null result, which requestForPath also tolerates when it is stored as a client's
// host.
std::shared_ptr<const TovrinWebClientHost> TovrinWebClientHost::host(const std::string& address, std::int64_t port,
                                                                     const std::optional<std::string>& identifier,
                                                                     const std::optional<std::string>& authToken, bool ssl) {
    if (address.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Invalid address for web client host");
        return nullptr;
    }
    return std::make_shared<const TovrinWebClientHost>(address, port, identifier, authToken, ssl);
}

std::string TovrinWebClientHost::description() const {
    char pointer[32];
    std::snprintf(pointer, sizeof pointer, "%p", static_cast<const void*>(this));
    // The token is a secret: the text says only whether there is one.
    return "<TovrinWebClientHost: " + std::string(pointer) + ", " + address_ + ":" + std::to_string(port_) + (ssl_ ? ":SSL" : "") +
           ", identifier=" + identifier_.value_or("(null)") + ", authToken=" + (authToken_ ? "<set>" : "(null)") + ">";
}

bool TovrinWebClientHost::isEqualToWebClientHost(const TovrinWebClientHost* other) const {
    if (other == this) return true;
    if (!other || !identifier_ || !authToken_) return false;
    return url_ == other->url_ && identifier_ == other->identifier_ && authToken_ == other->authToken_;
}

// Equal hosts have equal URLs, so hashing the URL alone agrees with isEqualToWebClientHost. Hosts
// that differ only in identifier or token share a hash and are told apart by the comparison.
std::size_t TovrinWebClientHost::hash() const { return std::hash<std::string>()(url_); }

// --- Client ---------------------------------------------------------------------------------------

std::shared_ptr<TovrinWebClient> TovrinWebClient::clientWithHost(std::shared_ptr<const TovrinWebClientHost> host) {
    return std::shared_ptr<TovrinWebClient>(new TovrinWebClient(std::move(host)));
}

TovrinWebClient::TovrinWebClient(std::shared_ptr<const TovrinWebClientHost> host) : host_(std::move(host)) {}

TovrinWebClient::~TovrinWebClient() {
    // No stream outlives its client.
    if (syncStreamConnection_) syncStreamConnection_->closeWithoutNotify();
}

// Hands out a shared reference, so the caller's endpoint stays alive and unchanged even if
// updateHost replaces it right afterwards.
std::shared_ptr<const TovrinWebClientHost> TovrinWebClient::host() const {
    std::lock_guard lock(mutex_);
    return host_;
}

void TovrinWebClient::updateHost(std::shared_ptr<const TovrinWebClientHost> host) {
    std::lock_guard lock(mutex_);
    // A distinct object with the same values still counts as a new host and clears the login flag.
    // Requests already built keep their old URL, since requestForPath copied it into them.
    if (host == host_) return;
    host_ = std::move(host);
    completedLogin_ = false;
}

bool TovrinWebClient::completedLogin() const {
    std::lock_guard lock(mutex_);
    return completedLogin_;
}

void TovrinWebClient::setExpectedCertificate(std::optional<std::string> pem) {
    std::lock_guard lock(mutex_);
    expectedCertificate_ = std::move(pem);
}

// The certificate set on this client wins. Otherwise the configuration is asked on every call,
// after the lock is released, so a newly stored certificate takes effect with the next request. An
// empty stored text counts as no certificate.
std::optional<std::string> TovrinWebClient::expectedCertificate() const {
    {
        std::lock_guard lock(mutex_);
        if (expectedCertificate_) return expectedCertificate_;
    }
    std::optional<std::string> stored = TovrinConfiguration::shared().remoteAccessCertificate();
    if (stored && stored->empty()) return std::nullopt;
    return stored;
}

// Takes no lock itself: host() and expectedCertificate() each lock mutex_, and holding it here
// would deadlock.
bool TovrinWebClient::pinsHub() const {
    const auto endpoint = host();
    return endpoint && endpoint->ssl() && expectedCertificate().has_value();
}

std::optional<URLRequest> TovrinWebClient::requestForPath(const std::string& path, const std::string& method, double timeout) const {
    const auto endpoint = host();
    if (!endpoint) return std::nullopt;
    std::optional<URL> url = URL::URLWithString(endpoint->url() + path);
    if (!url) return std::nullopt;
    URLRequest request(*url, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, timeout);
    request.setHTTPMethod(method);
    return request;
}

// Returns the error on failure and nothing on success. The request is changed only after the
// encoding has worked, so a failed call leaves it as it was. The length is counted in bytes of the
// encoded body, not in characters.
std::optional<Error> TovrinWebClient::setJSONBody(URLRequest& request, const Dictionary& body) {
    Error error;
    const std::optional<Bytes> data = JSONSerialization::dataWithJSONObject(body, 0, &error);
    if (!data) return error;
    request.setValue("application/json; charset=utf-8", "Content-Type");
    request.setValue(std::to_string(data->size()), "Content-Length");
    request.setHTTPBody(*data);
    return std::nullopt;
}

TovrinWebClient::ConnectionCompletion TovrinWebClient::envelopeCompletion(DataCompletion completion) {
    // The wrapper owns the completion, because it runs after the operation that made it has
    // returned. With an empty completion the reply is not even decoded.
    return [completion = std::move(completion)](TovrinWebClientConnection& connection) {
        if (!completion) return;
        std::optional<Error> error;
        const Value data = JSONDataFromConnection(connection, &error);
        completion(data, error);
    };
}

std::optional<Error> TovrinWebClient::startRequest(URLRequest request, ConnectionCompletion completion, CancelBlock* cancelBlock) {
    return startRequestInternal(std::move(request), std::move(completion), cancelBlock, /*mayLogin=*/true);
}

// An error returned from here means that nothing was sent and the completion will not run, since
// each failure exit comes before load. mayLogin is true for a caller's request and false for the
// resend after a login, which limits a request to one resend.
std::optional<Error> TovrinWebClient::startRequestInternal(URLRequest request, ConnectionCompletion completion,
                                                           CancelBlock* cancelBlock, bool mayLogin) {
    const std::optional<std::string> pinned = expectedCertificate();
    const bool secure = webClientRequestIsSecure(request);
    // Anything short of TLS plus a known certificate is held to the exempt paths. Without a
    // certificate, "/api/v2/pairdevice" passes but "/transcode" is refused with code 8, and so is
    // "/transcode" over plain http even when a certificate is known.
    if ((!secure || !pinned) && !webClientPathMayBeUnpinned(request)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "startRequest: the hub's certificate is not known; not sending %@",
                         request.url() ? request.url()->path() : std::string());
        return Error(errorDomain, errorCodeUntrustedHub, "The hub's certificate is not known");
    }
    // Cookies go only to a pinned TLS hub. In the other branch a Cookie header that the caller set
    // is removed too, so an exempt path cannot carry one out.
    if (secure && pinned) {
        const std::vector<HTTPCookie> cookies = RemoteAccessClientCredentials::clientAuthenticationCookies();
        if (!cookies.empty()) request.addNSHTTPCookies(cookies);
    } else {
        request.removeValueForHTTPHeaderField("Cookie");
    }
    auto connection = TovrinWebClientConnection::clientConnectionWithRequest(request, secure ? pinned : std::nullopt);
    if (!connection) return Error(errorDomain, errorCodeEncoding, "Failed to encode request");

    // The slot lets the cancel callback take the completion back; it is called at most once.
    auto slot = std::make_shared<ConnectionCompletion>(std::move(completion));
    // Cancel, the normal completion and the resend after a login share this slot; whoever empties
    // it first under its mutex decides whether the caller hears anything. The mutex is separate
    // from the client's, so cancelling works after the client is gone.
    auto slotMutex = std::make_shared<std::mutex>();
    CancelBlock cancel = [weakConnection = std::weak_ptr<TovrinWebClientConnection>(connection), slot, slotMutex] {
        {
            std::lock_guard lock(*slotMutex);
            *slot = nullptr;
        }
        // Runs after the slot's lock is released, so cancelling the connection cannot block on
        // code that needs the slot. The weak reference keeps a forgotten cancel callback from
        // holding a finished connection.
        if (auto running = weakConnection.lock()) running->cancel();
    };

    const auto shared = TovrinSharedRunLoop::sharedRunLoopWithName(runLoopName);
    if (!shared || !shared->runLoop()) {
        return Error(errorDomain, errorCodeRunLoop, "Failed to create runloop for web client connection");
    }
    connection->scheduleInRunLoop(shared->runLoop());
    // The block holds its connection strongly, so that it still exists when the reply is handled,
    // but the client only weakly, so a pending request does not keep the client alive.
    connection->load([weakClient = weak_from_this(), connection, request, slot, slotMutex, mayLogin] {
        if (connection->cancelled()) return;
        if (connection->statusCode() == 401) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "TovrinWebClient:startRequest: received unauthorized response");
            auto client = weakClient.lock();
            // A 401 on the resent request, or one that arrives after the client is gone, falls
            // through and reaches the caller as an ordinary reply with status 401.
            if (client && mayLogin) {
                client->handleUnauthorized(request, connection, slot, slotMutex);
                return;
            }
        }
        ConnectionCompletion completion;
        {
            std::lock_guard lock(*slotMutex);
            // Moving out of a std::function leaves it in an unspecified state, so the slot is also
            // set to null; otherwise a later taker could find something to call. The completion
            // then runs outside the lock.
            completion = std::move(*slot);
            *slot = nullptr;
        }
        if (completion) completion(*connection);
    });
    if (cancelBlock) *cancelBlock = std::move(cancel);
    return std::nullopt;
}

void TovrinWebClient::handleUnauthorized(const URLRequest& request, const std::shared_ptr<TovrinWebClientConnection>& connection,
                                         std::shared_ptr<ConnectionCompletion> slot, const std::shared_ptr<std::mutex>& slotMutex) {
    // Every request that met the 401 completes: sent again after a good login, or with its 401 and
    // the login's error.
    auto proceed = [weakClient = weak_from_this(), request, connection, slot, slotMutex](const std::optional<Error>& loginError) {
        ConnectionCompletion completion;
        {
            std::lock_guard lock(*slotMutex);
            // Copied, not taken: the slot must stay filled during the resend, so that cancel can
            // still empty it and the failure path below can still find the completion if the
            // resend does not start.
            completion = *slot;
        }
        if (!completion) return;  // cancelled meanwhile
        auto client = weakClient.lock();
        std::optional<Error> failure = loginError;
        if (!failure && client) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "TovrinWebClient:startRequest: login succeeded, reattempting request: %@",
                             request.loggingDescription());
            // The resend gets a slot of its own inside startRequestInternal, but this wrapper
            // takes the caller's completion from the original one. The cancel callback the caller
            // already holds therefore still silences the reply to the second attempt.
            ConnectionCompletion once = [slot, slotMutex](TovrinWebClientConnection& again) {
                ConnectionCompletion taken;
                {
                    std::lock_guard lock(*slotMutex);
                    taken = std::move(*slot);
                    *slot = nullptr;
                }
                if (taken) taken(again);
            };
            // Goes through the whole gate again, so the certificate and the stored cookies are
            // read afresh. If it cannot start, its error is handled like a failed login.
            failure = client->startRequestInternal(request, std::move(once), nullptr, /*mayLogin=*/false);
            if (!failure) return;
        }
        if (!failure) failure = Error(errorDomain, errorCodeUnauthorized, "Unauthorized");
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "TovrinWebClient:startRequest: login failed: %@", failure->text());
        {
            std::lock_guard lock(*slotMutex);
            completion = std::move(*slot);
            *slot = nullptr;
        }
        // The caller receives the first connection, still with its status 401, but with code 9 and
        // the text of what went wrong. JSONDataFromConnection prefers this error to one in the
        // reply's envelope.
        connection->setError(Error(errorDomain, errorCodeUnauthorized, failure->description));
        if (completion) completion(*connection);
    };

    bool startLogin = false;
    {
        std::lock_guard lock(mutex_);
        // Testing for empty and appending must happen under one lock. If three requests meet a 401
        // together, the first finds the list empty and starts the login, and the other two only
        // join it. Appending before the login starts also ensures that a login which ends at once
        // finds its waiter.
        startLogin = loginWaiters_.empty();
        loginWaiters_.push_back(std::move(proceed));
    }
    if (!startLogin) return;  // one login at a time: this request waits for the running one
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "TovrinWebClient:startRequest: attempting login");
    const std::optional<Error> notStarted = loginWithCompletion(
        [weak = weak_from_this()](const Value&, const std::optional<Error>& error) {
            if (auto client = weak.lock()) client->loginFinished(error);
        },
        nullptr);
    // A login that could not start will not call its completion, so the waiters are released here;
    // left in the list, they would also stop later requests from starting a login.
    if (notStarted) loginFinished(notStarted);
}

void TovrinWebClient::loginFinished(const std::optional<Error>& error) {
    std::vector<std::function<void(const std::optional<Error>&)>> waiters;
    {
        std::lock_guard lock(mutex_);
        // Emptying the list before the waiters run lets a later 401 start a new login. They run
        // without the lock because a resend calls expectedCertificate, which locks mutex_ again.
        waiters.swap(loginWaiters_);
    }
    for (const auto& waiter : waiters) waiter(error);
}

// --- Decoding -------------------------------------------------------------------------------------

Value TovrinWebClient::JSONDataFromDictionary(const Dictionary& envelope, std::optional<Error>* error) {
    const std::optional<std::string> status = envelope.stringForKey("status");
    // Only a status of "success", in any case, counts as success; a missing status is a failure.
    // For example, status "error" with code 5 and message "busy" gives a null value and the error
    // "TovrinWebService" 5 "busy". A code that is not a number becomes 0.
    if (status && equalsIgnoringASCIICase(*status, "success")) {
        if (error) error->reset();
        return envelope.objectForKey("data");
    }
    const Value code = envelope.objectForKey("code");
    if (error) {
        *error = Error("TovrinWebService", code.isNumber() ? code.asInteger().value_or(0) : 0,
                       envelope.stringForKey("message").value_or(""));
    }
    return Value();
}

Value TovrinWebClient::JSONDataFromConnection(TovrinWebClientConnection& connection, std::optional<Error>* error) {
    const Value json = connection.responseJSON();
    // Read after responseJSON, so that an error recorded while decoding would be seen as well. The
    // connection's own error outranks the envelope's, yet the envelope's data is still returned,
    // so callers must check the error and not just the value.
    const std::optional<Error> own = connection.error();
    if (const std::optional<Dictionary> envelope = json.asDictionary()) {
        std::optional<Error> envelopeError;
        Value data = JSONDataFromDictionary(*envelope, &envelopeError);
        if (error) *error = own ? own : envelopeError;
        return data;
    }
    if (error) *error = own;
    return Value();
}

// A missing header is stored as an empty string, so the three keys are present in the dictionary
// afterwards.
void TovrinWebClient::addStatusHeaderValuesFromConnection(const TovrinWebClientConnection& connection, MutableDictionary& response) {
    response.setObject(Value(connection.headerValue("X-Tovrin-Home-UUID").value_or("")), "homeUUID");
    response.setObject(Value(connection.headerValue("X-Tovrin-Home-Sync-Rev").value_or("")), "syncRev");
    response.setObject(Value(connection.headerValue("X-Tovrin-External-URL").value_or("")), "externalURL");
}

void TovrinWebClient::addSettingsFromConnection(const TovrinWebClientConnection& connection, MutableDictionary& response) {
    const std::array<std::pair<const char*, const char*>, 3> numbers = {{
        {"X-Tovrin-Auto-Approve-Pairing-Requests", "autoApprovePairingRequests"},
        {"X-Tovrin-External-Control", "allowExternalControl"},
        {"X-Tovrin-Diagnostics", "diagnosticsEnabled"},
    }};
    for (const auto& [header, key] : numbers) {
        // Unlike the status values, a missing header leaves its key untouched, so callers can tell
        // "not sent" from 0. The text "1" becomes the integer 1, and text that does not start with
        // a number becomes 0.
        if (const std::optional<std::string> text = connection.headerValue(header)) {
            response.setObject(Value(static_cast<std::int64_t>(std::atoll(text->c_str()))), key);
        }
    }
    if (const std::optional<std::string> zone = connection.headerValue("X-Tovrin-Time-Zone")) response.setObject(Value(*zone), "timeZone");
}
