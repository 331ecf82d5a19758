#pragma once
// RemoteAccessServicePairingHandler: pairs this node with the hub at an address, through a web
// client of its own (the hub's TLS port, TLS, no identifier, no token).
//
//   auto handler = RemoteAccessServicePairingHandler::make(address, pushConfig, [](bool approved, bool cancelled) {...});
//   handler->handle();     // the first request; then polls every pollInterval while the hub says "pending"
//   handler->cancel();     // asks the hub to abort (with the pairing token), completion (false, true)
//
// Trust: the first request goes to a hub whose certificate may not be known yet; it carries no
// secret. On "approved" the hub's configuration package names the hub's certificate; the
// confirmation is pinned to it, so a hub that does not own that certificate cannot finish the
// pairing. The confirmation's client logs in as this node with the token the approval brought,
// which a hub reached from outside its home network asks for before it takes the confirmation. Only once the confirmation is answered is the package activated (the certificate is then
// the configuration's, pinned by every later request) and the hub's cloud account taken. A
// confirmation the hub refuses, a package without a certificate or one that cannot be activated is
// a failed pairing, and the token the hub gave is forgotten.
//
// A certificate the user confirmed beforehand (expectHubCertificate, see RemoteAccessHubTrust)
// is pinned from the first request on: a hub that presents another one hears nothing, not even
// the first request, and one whose home names another certificate is not confirmed.
//
// The completion is called exactly once: (approved, cancelled). Rejected, failed and unknown
// statuses give (false, false).
//
// Threads: replies arrive on the web client's workers; the poll timer and the approval steps run
// on the main queue. One lock guards the handler's state; callbacks run outside it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Value.h"
#include "remoteaccess/RemoteAccessWebClient.h"

class Timer;

class RemoteAccessServicePairingHandler : public std::enable_shared_from_this<RemoteAccessServicePairingHandler> {
public:
    using CompletionBlock = std::function<void(bool approved, bool cancelled)>;
    static double pollInterval;  // 2.5 s; tests shorten it
    // The hub's TLS port: the configured one (TOVRIN_WEB_TLS_PORT, the setting "webtlsport", else
    // 47148); a home's hub and its clients share it.
    static std::int64_t hubPort();

    static std::shared_ptr<RemoteAccessServicePairingHandler> make(const std::string& agentAddress, std::optional<Bytes> pushConfig,
                                                                   CompletionBlock completionBlock);
    ~RemoteAccessServicePairingHandler();

    // The next pairing with the address pins this certificate (PEM) from its first request; nothing
    // withdraws an earlier one. Taken by the handler made for the address.
    static void expectHubCertificate(const std::string& agentAddress, std::optional<std::string> pemCertificate);

    void handle();
    void cancel();

    std::optional<Error> pairingError() const;
    std::optional<std::string> pairingTransactionId() const;
    std::int64_t pairingStatus() const;
    const std::string& agentIP() const { return agentIP_; }

    RemoteAccessServicePairingHandler(std::string agentAddress, std::optional<Bytes> pushConfig, CompletionBlock completionBlock);

private:
    void handlePairingResponse(const std::optional<Dictionary>& pairingDict, const std::optional<Bytes>& config,
                               const std::optional<Error>& error);
    void approve(const Dictionary& pairingDict, const Bytes& config);
    void confirmed(const Dictionary& pairingDict, const Bytes& config, const std::optional<Error>& error);
    void installPairingTimer();
    void uninstallPairingTimer();
    void failWith(const Error& error);
    void finish(bool approved);

    const std::string agentIP_;
    const std::optional<Bytes> pushConfigData_;
    std::optional<std::string> expectedCertificate_;  // the one the user confirmed, when there is one
    std::shared_ptr<RemoteAccessWebClient> webClient_;
    // The client of the confirmation, which logs in with this node's new token (kept while it runs).
    std::shared_ptr<RemoteAccessWebClient> confirmationClient_;

    mutable std::mutex mutex_;
    CompletionBlock completionBlock_;
    std::optional<Error> pairingError_;
    std::optional<std::string> pairingTransactionId_;
    std::optional<std::string> pairingToken_;
    std::int64_t pairingStatus_ = 0;
    bool waitingForResponse_ = false;
    bool cancelled_ = false;
    bool finished_ = false;
    bool receivedApproval_ = false;
    RemoteAccessWebClient::CancelBlock cancellationBlock_;
    std::shared_ptr<Timer> pairingTimer_;
};
