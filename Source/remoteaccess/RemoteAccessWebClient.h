#pragma once
// RemoteAccessWebClient: what the remote-access client sends to its hub through, and the hooks
// by which the layer above (sync, which owns the web client and the configuration package) serves
// it. TovrinWebClient implements the interface; the sync layer installs the hooks at start-up.
//
//   RemoteAccessClientHooks hooks;
//   hooks.makeWebClient = [](const RemoteAccessHubEndpoint& endpoint) { return TovrinWebClient::clientWithHost(...); };
//   RemoteAccessClientHooks::install(hooks);
//
// Every operation returns an error when it could not start (its completion is then never called),
// else nothing, and calls its completion once later on a worker thread, unless cancelled through
// the cancel callback that its last argument receives. Until hooks are installed there is no web
// client, and the remote-access operations fail with a log line.
//
// Threads: any. install() before the first use (start-up); the hooks are read under a lock and
// never called under it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Value.h"
#include "webservice/TranscodeProxy.h"

class RemoteAccessWebClient {
public:
    using CancelBlock = std::function<void()>;
    using DataCompletion = std::function<void(const Value& data, const std::optional<Error>& error)>;
    using PairingCompletion =
        std::function<void(const std::optional<Dictionary>& pairingDict, const std::optional<Bytes>& config, const std::optional<Error>& error)>;
    using SyncCompletion = std::function<void(const std::optional<Dictionary>& result, const std::optional<Error>& error)>;
    using StreamHandler = std::function<void(std::int64_t type, const std::optional<Bytes>& data, const std::optional<Error>& error)>;

    virtual ~RemoteAccessWebClient() = default;

    // The hub certificate (PEM) to pin for this client instead of the configuration's.
    virtual void setExpectedCertificate(std::optional<std::string> pem) = 0;

    virtual std::optional<Error> v2PairWithCompletion(PairingCompletion completion, const std::optional<Bytes>& pushConfig,
                                                      const std::optional<std::string>& token, CancelBlock* cancelBlock) = 0;
    virtual std::optional<Error> confirmPairingWithCompletion(DataCompletion completion, const std::string& token,
                                                              CancelBlock* cancelBlock) = 0;
    virtual std::optional<Error> abortPairingWithCompletion(DataCompletion completion, const std::optional<std::string>& token,
                                                            CancelBlock* cancelBlock) = 0;
    virtual std::optional<Error> deletePairedDeviceWithId(const std::optional<std::string>& deviceId, DataCompletion completion,
                                                          CancelBlock* cancelBlock) = 0;
    virtual std::optional<Error> loginWithCompletion(DataCompletion completion, CancelBlock* cancelBlock) = 0;
    // Whether the last login of this client succeeded (a later availability check then only
    // reopens missing streams).
    virtual bool completedLogin() const { return false; }
    // A setting of the hub ("timeZone", ...): the reply's setting headers, or the error.
    using HeadersCompletion = std::function<void(const Dictionary& headers, const std::optional<Error>& error)>;
    virtual std::optional<Error> changeSetting(const std::string& setting, const std::string& value, HeadersCompletion completion,
                                               CancelBlock* cancelBlock);
    virtual std::optional<Error> syncWithHashSet(const Value& hashSet, SyncCompletion completion, CancelBlock* cancelBlock) = 0;
    // GET of a path of the hub's "/transcode" route, for the route of a process that is not the
    // hub: the hub's reply whatever its status, or the error (transport, untrusted hub).
    virtual std::optional<Error> proxyGetForPath(const std::string& path, TranscodeProxy::Completion completion, CancelBlock* cancelBlock) = 0;

    virtual std::optional<Error> registerSyncEventStreamHandler(StreamHandler handler) = 0;
    virtual void sendSyncEventStreamData(const Bytes& data, std::function<void()> completion) = 0;
    virtual void unregisterSyncEventStreamHandler() = 0;
    virtual std::optional<std::string> syncEventStreamVersion() const = 0;

    // The event stream of web-service events (a client reached from outside the home). A client
    // without one refuses to register it; sending is false (completion never called) without a stream.
    virtual std::optional<Error> registerEventStreamHandler(StreamHandler handler);
    virtual bool sendEventStreamData(const Bytes& data, std::function<void()> completion);
    virtual void unregisterEventStreamHandler() {}

    // A pairing request the hub forwards from another device: its details, and this node's answer.
    virtual std::optional<Error> requestPairingInfoForTransactionId(const std::optional<std::string>& transactionId,
                                                                    DataCompletion completion, CancelBlock* cancelBlock);
    virtual std::optional<Error> respondToPairingRequestForTransactionId(const std::optional<std::string>& transactionId,
                                                                         bool approved, DataCompletion completion,
                                                                         CancelBlock* cancelBlock);
    // A URL fetched by the hub (a raw request string) and the echo test.
    virtual std::optional<Error> urlResponseForURLRequestString(const std::string& urlString, DataCompletion completion,
                                                                CancelBlock* cancelBlock);
    virtual std::optional<Error> echoWithData(const Bytes& data, DataCompletion completion, CancelBlock* cancelBlock);
    // POST "/api/v1/reset" to the hub at the address (this client's TLS port): without a key the hub
    // issues one ({"key"}), with the key it confirms the reset. A key goes only to a hub whose
    // certificate this client pins.
    virtual std::optional<Error> resetAgent(const std::string& agentAddress, const std::optional<std::string>& key,
                                            DataCompletion completion, CancelBlock* cancelBlock);
};

// Where a hub is reached and who logs in there.
struct RemoteAccessHubEndpoint {
    std::string address;
    std::int64_t port = 47148;
    std::optional<std::string> identifier;
    std::optional<std::string> authToken;
    bool ssl = true;

    bool operator==(const RemoteAccessHubEndpoint& other) const = default;
    // "address:port[:SSL], identifier=..., authToken=<set>|(null)": never the token itself.
    std::string description() const;
};

struct RemoteAccessClientHooks {
    // A web client for the endpoint; nothing for an unusable one.
    std::function<std::shared_ptr<RemoteAccessWebClient>(const RemoteAccessHubEndpoint& endpoint)> makeWebClient;
    // The hub's certificate (PEM) that a configuration package carries; nothing when it has none.
    std::function<std::optional<std::string>(const Bytes& package)> certificateOfConfigurationPackage;
    // Activates the hub's configuration package on this node (rejecting an empty one); whether it did.
    std::function<bool(const Bytes& package)> activateConfigurationPackage;
    // While set, the sync listener drops incoming sync datagrams.
    std::function<void(bool inProgress)> setPairingInProgress;
    // The hubs heard on the home network (records with "home" and "address"), the configured one first.
    std::function<Array()> visibleAgents;

    static void install(RemoteAccessClientHooks hooks);
    static RemoteAccessClientHooks installed();
};
