#pragma once
// TovrinWebClient: the calling side of a hub's local API, one client per hub endpoint.
//
//   auto host = TovrinWebClientHost::host("192.168.1.4", 47148, deviceId, authToken, /*ssl=*/true);
//   auto client = TovrinWebClient::clientWithHost(host);
//   std::optional<Error> notStarted = client->loginWithCompletion([](const Value& data, const std::optional<Error>& error) {...});
//   An operation checks its arguments and returns an error at once (nothing sent, the completion
//   never called), or starts its request and returns nothing; the completion then runs later on a
//   worker thread of the global queue, never on the main thread, exactly once, unless the caller
//   cancelled through the cancel callback that the last argument receives.
//
// The request frame (startRequest)
//   Every request runs on the shared run loop "TovrinWebClient". A request that stays silent (no
//   byte read or written) for six 5 s rounds in a row ends with "TovrinWebClient" -1 "Timed out
//   waiting for connection response." and its HTTP connection is cancelled; any progress starts
//   the count again. A 401 makes the client log in again (one login at a time per client: the
//   requests that meet a 401 meanwhile wait for that one) and send the request once more; when the
//   login fails or cannot start, the request completes with its 401 and the login's error. A
//   request is sent again at most once, so re-logins are bounded.
//
// Trust
//   The hub's certificate is self-signed; the client pins it. The certificate is the one stored in
//   the home configuration (its remote-access "pemCertificate", which the hub's home carries), or
//   the one a caller sets with setExpectedCertificate (the pairing handler pins the certificate of
//   the home it was just given). With a certificate, every TLS request, pairing included, must meet
//   a peer with that certificate's key. Without one, only the pairing, reset, diagnostics, settings
//   and configuration paths are sent, unchecked, and they carry no secret: cookies, the login's
//   token, cloud credentials and reset keys go only to a pinned TLS peer; any other request fails
//   with code errorCodeUntrustedHub.
//
// Errors: domain "TovrinWebClient" (codes below and the argument errors of each operation),
// "TovrinWebService" for a failure inside the API's envelope, "TovrinURLConnection" for transport.
//
// Nothing here logs a secret: tokens, cookies, pairing dictionaries and credentials never reach
// the log; a host's description shows whether it has a token, not the token.
//
// Threads: any. The client's endpoint, login flag and stream fields are guarded by one lock that
// no callback runs under.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/URLRequest.h"
#include "platform/Error.h"
#include "platform/Value.h"
#include "remoteaccess/RemoteAccessWebClient.h"

class TovrinWebClientConnection;
class TovrinWebClientEventStreamConnection;
class TovrinWebSocketConnection;
class TovrinSyncWebSocketConnection;

// An endpoint: a hub's address and port, and who logs in there. Immutable once made.
class TovrinWebClientHost {
public:
    // Nothing (and the log line "Invalid address for web client host") for an empty address.
    static std::shared_ptr<const TovrinWebClientHost> host(const std::string& address, std::int64_t port,
                                                           const std::optional<std::string>& identifier,
                                                           const std::optional<std::string>& authToken, bool ssl);

    bool ssl() const { return ssl_; }
    const std::string& address() const { return address_; }
    std::int64_t port() const { return port_; }
    const std::optional<std::string>& identifier() const { return identifier_; }
    const std::optional<std::string>& authToken() const { return authToken_; }
    // "https://address:port" or "http://address:port".
    const std::string& url() const { return url_; }
    // "<TovrinWebClientHost: 0x..., address:port[:SSL], identifier=..., authToken=<set>|(null)>".
    std::string description() const;
    // Same URL, identifier and token; a host without identifier or token equals only itself.
    bool isEqualToWebClientHost(const TovrinWebClientHost* other) const;
    std::size_t hash() const;

    TovrinWebClientHost(std::string address, std::int64_t port, std::optional<std::string> identifier,
                        std::optional<std::string> authToken, bool ssl);

private:
    const bool ssl_;
    const std::string address_;
    const std::int64_t port_;
    const std::optional<std::string> identifier_;
    const std::optional<std::string> authToken_;
    const std::string url_;
};

class TovrinWebClient : public RemoteAccessWebClient, public std::enable_shared_from_this<TovrinWebClient> {
public:
    static constexpr const char* errorDomain = "TovrinWebClient";
    static constexpr std::int64_t errorCodeTimedOut = -1;
    static constexpr std::int64_t errorCodeRunLoop = 1;
    static constexpr std::int64_t errorCodeMissingArgument = 2;
    static constexpr std::int64_t errorCodeBadArgument = 3;
    static constexpr std::int64_t errorCodeStreamRegistered = 4;
    static constexpr std::int64_t errorCodeEncoding = 6;
    static constexpr std::int64_t errorCodeDecoding = 7;
    // The request would carry a secret, or go to a non-exempt path, while the hub's certificate is
    // not known (or the endpoint is not TLS).
    static constexpr std::int64_t errorCodeUntrustedHub = 8;
    // The hub answered 401 and the login that followed failed.
    static constexpr std::int64_t errorCodeUnauthorized = 9;
    static constexpr const char* runLoopName = "TovrinWebClient";
    static constexpr const char* pairingBoundary = "----------------------------00ceab26bd79";

    using ConnectionCompletion = std::function<void(TovrinWebClientConnection& connection)>;
    using HeadersCompletion = std::function<void(const Dictionary& headers, const std::optional<Error>& error)>;

    static std::shared_ptr<TovrinWebClient> clientWithHost(std::shared_ptr<const TovrinWebClientHost> host);
    ~TovrinWebClient() override;

    std::shared_ptr<const TovrinWebClientHost> host() const;
    // Another host object (by identity) replaces the endpoint and clears completedLogin.
    void updateHost(std::shared_ptr<const TovrinWebClientHost> host);
    bool completedLogin() const override;

    // The hub certificate (PEM) to pin instead of the configuration's; nothing: the configuration's.
    void setExpectedCertificate(std::optional<std::string> pem) override;
    // What this client pins now: the set one, else the configuration's.
    std::optional<std::string> expectedCertificate() const;

    // --- The frame ---
    std::optional<Error> startRequest(URLRequest request, ConnectionCompletion completion, CancelBlock* cancelBlock);

    // --- Decoding ---
    static Value JSONDataFromDictionary(const Dictionary& envelope, std::optional<Error>* error);
    static Value JSONDataFromConnection(TovrinWebClientConnection& connection, std::optional<Error>* error);
    static void addStatusHeaderValuesFromConnection(const TovrinWebClientConnection& connection, MutableDictionary& response);
    static void addSettingsFromConnection(const TovrinWebClientConnection& connection, MutableDictionary& response);

    // --- Pairing (TovrinWebClientPairing.cpp) ---
    std::optional<Error> v2PairWithCompletion(PairingCompletion completion, const std::optional<Bytes>& pushConfig,
                                              const std::optional<std::string>& token, CancelBlock* cancelBlock) override;
    std::optional<Error> confirmPairingWithCompletion(DataCompletion completion, const std::string& token, CancelBlock* cancelBlock) override;
    std::optional<Error> abortPairingWithCompletion(DataCompletion completion, const std::optional<std::string>& token,
                                                    CancelBlock* cancelBlock) override;
    std::optional<Error> requestPairingInfoForTransactionId(const std::optional<std::string>& transactionId,
                                                            DataCompletion completion, CancelBlock* cancelBlock);
    std::optional<Error> respondToPairingRequestForTransactionId(const std::optional<std::string>& transactionId, bool approved,
                                                                 DataCompletion completion, CancelBlock* cancelBlock);
    std::optional<Error> deletePairedDeviceWithId(const std::optional<std::string>& deviceId, DataCompletion completion,
                                                  CancelBlock* cancelBlock) override;
    // The two parts of a version 2 reply; an error when the body has no parts at the boundary.
    static std::optional<Error> extractPartsFromPairingResponseData(const Bytes& data, const std::string& boundary,
                                                                    std::optional<Bytes>* responsePart,
                                                                    std::optional<std::optional<Bytes>>* configPart);
    // The pairing dictionary of a reply; stores a non-empty "auth_token" as this node's token.
    static std::optional<Error> parsePairingResponseData(const std::optional<Bytes>& data, Dictionary* pairingDict);

    // --- Other operations (TovrinWebClientOperations.cpp) ---
    std::optional<Error> loginWithCompletion(DataCompletion completion, CancelBlock* cancelBlock) override;
    std::optional<Error> configQueryWithCompletion(HeadersCompletion completion, CancelBlock* cancelBlock);
    std::optional<Error> urlResponseForURLRequestString(const std::string& urlString, DataCompletion completion,
                                                        CancelBlock* cancelBlock);
    std::optional<Error> changeSetting(const std::string& setting, const std::string& value, HeadersCompletion completion,
                                       CancelBlock* cancelBlock) override;
    std::optional<Error> syncWithHashSet(const Value& hashSet, SyncCompletion completion, CancelBlock* cancelBlock) override;
    // GET of the path (a "/transcode" request) with a 30 s time-out; the reply whatever its status.
    std::optional<Error> proxyGetForPath(const std::string& path, TranscodeProxy::Completion completion, CancelBlock* cancelBlock) override;
    std::optional<Error> echoWithData(const Bytes& data, DataCompletion completion, CancelBlock* cancelBlock);
    // POST "/api/v1/reset" to the address on this client's TLS port, {"key"} when given; the key only
    // to a pinned hub (else errorCodeUntrustedHub, nothing sent). The endpoint stays as it is.
    std::optional<Error> resetAgent(const std::string& agentAddress, const std::optional<std::string>& key, DataCompletion completion,
                                    CancelBlock* cancelBlock) override;

    // --- Sync event stream (TovrinWebClientStreams.cpp) ---
    std::optional<Error> registerSyncEventStreamHandler(StreamHandler handler) override;
    void sendSyncEventStreamData(const Bytes& data, std::function<void()> completion) override;
    void unregisterSyncEventStreamHandler() override;
    std::optional<std::string> syncEventStreamVersion() const override;

    // For tests: requests started and re-logins made since the client was made.
    std::uint64_t loginCount() const { return loginCount_.load(); }

private:
    explicit TovrinWebClient(std::shared_ptr<const TovrinWebClientHost> host);

    std::optional<URLRequest> requestForPath(const std::string& path, const std::string& method, double timeout) const;
    static std::optional<Error> setJSONBody(URLRequest& request, const Dictionary& body);
    // The completion of an operation whose reply is the API envelope: (data, error).
    static ConnectionCompletion envelopeCompletion(DataCompletion completion);
    // Whether requests of this client reach a peer whose certificate is checked.
    bool pinsHub() const;
    std::optional<Error> startRequestInternal(URLRequest request, ConnectionCompletion completion, CancelBlock* cancelBlock,
                                              bool mayLogin);
    void handleUnauthorized(const URLRequest& request, const std::shared_ptr<TovrinWebClientConnection>& connection,
                            std::shared_ptr<ConnectionCompletion> slot, const std::shared_ptr<std::mutex>& slotMutex);
    void loginFinished(const std::optional<Error>& error);
    void receivedSyncEvent(std::int64_t type, const std::optional<Bytes>& data, const std::optional<Error>& error);

    mutable std::mutex mutex_;
    std::shared_ptr<const TovrinWebClientHost> host_;
    bool completedLogin_ = false;
    std::optional<std::string> expectedCertificate_;
    // Requests waiting for the login after a 401; the login runs while this is not empty.
    std::vector<std::function<void(const std::optional<Error>&)>> loginWaiters_;
    std::shared_ptr<TovrinSyncWebSocketConnection> syncStreamConnection_;
    StreamHandler syncStreamHandler_;
    std::atomic<std::uint64_t> loginCount_{0};

    // --- Event stream "/api/v1/stream" (TovrinWebClientAPIStream.cpp) ---
    // Web-service events of a client reached from outside the home: frames {"type", "params": the
    // archived parameters}. It opens only to a TLS hub whose certificate this client pins (the
    // login cookie goes along), else errorCodeUntrustedHub; a second one is errorCodeStreamRegistered.
    // The handler hears the stream's kinds (1 opened, 2 a text frame, 3 closed, 4 failed, 5/6 ping/pong)
    // on the stream's delivery queue; after 3 or 4 the stream is gone and may be registered anew.
    // sendEventStreamData is false, and the completion never called, when no stream is open.
public:
    std::optional<Error> registerEventStreamHandler(StreamHandler handler) override;
    bool sendEventStreamData(const Bytes& data, std::function<void()> completion) override;
    void unregisterEventStreamHandler() override;
    bool haveEventStream() const;

private:
    void receivedStreamEvent(const std::shared_ptr<TovrinWebSocketConnection>& from, std::int64_t type,
                             const std::optional<Bytes>& data, const std::optional<Error>& error);
    std::shared_ptr<TovrinWebClientEventStreamConnection> eventStreamConnection_;
    StreamHandler eventStreamHandler_;
};
