/*
 * Pairs this client with a hub: it sends a pairing request, repeats it on a timer while the hub
 * reports it pending, and after an approval confirms the pairing and activates the configuration
 * received. handle() runs one round, handlePairingResponse() sorts the answer, and approve() and
 * confirmed() carry an approval to its end. Pairing ends once, through finish() or cancel(),
 * whichever comes first, and that one takes the completion block. mutex_ guards the changing state
 * and is released before blocks, notifications or requests run. Callbacks hold weak references, so
 * a handler must be owned by a shared_ptr.
 */
#include "remoteaccess/RemoteAccessServicePairingHandler.h"

#include <map>

#include "config/TovrinConfiguration.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"
#include "remoteaccess/RemoteAccessHubTrust.h"
#include "remoteaccess/RemoteAccessService.h"
#include "webservice/TovrinWebService.h"

// Seconds between two polls. It is read when the timer is installed, so a change does not affect a
// timer already running.
double RemoteAccessServicePairingHandler::pollInterval = 2.5;

namespace {

// Guards the table below, which all handlers of the process share.
std::mutex pairingHandlerExpectedMutex;
std::map<std::string, std::string> pairingHandlerExpectedCertificates;  // by hub address

}  // namespace

// Call this before the handler for the address is made, because the constructor is what picks the
// certificate up. Passing no certificate withdraws an earlier one.
void RemoteAccessServicePairingHandler::expectHubCertificate(const std::string& agentAddress, std::optional<std::string> pemCertificate) {
    std::lock_guard lock(pairingHandlerExpectedMutex);
    if (pemCertificate) {
        pairingHandlerExpectedCertificates[agentAddress] = std::move(*pemCertificate);
    } else {
        pairingHandlerExpectedCertificates.erase(agentAddress);
    }
}

std::int64_t RemoteAccessServicePairingHandler::hubPort() { return TovrinWebService::configuredSSLPort(); }

std::shared_ptr<RemoteAccessServicePairingHandler> RemoteAccessServicePairingHandler::make(const std::string& agentAddress,
                                                                                           std::optional<Bytes> pushConfig,
                                                                                           CompletionBlock completionBlock) {
    return std::make_shared<RemoteAccessServicePairingHandler>(agentAddress, std::move(pushConfig), std::move(completionBlock));
}

RemoteAccessServicePairingHandler::RemoteAccessServicePairingHandler(std::string agentAddress, std::optional<Bytes> pushConfig,
                                                                     CompletionBlock completionBlock)
    : agentIP_(std::move(agentAddress)), pushConfigData_(std::move(pushConfig)), completionBlock_(std::move(completionBlock)) {
    {
        std::lock_guard lock(pairingHandlerExpectedMutex);
        // Taking the entry out makes it good for one handler; a later pairing with the same
        // address needs a new call of expectHubCertificate().
        if (auto expected = pairingHandlerExpectedCertificates.extract(agentIP_)) expectedCertificate_ = std::move(expected.mapped());
    }
    // Without this hook there is no client, and handle() then ends the pairing with an error.
    if (const auto makeWebClient = RemoteAccessClientHooks::installed().makeWebClient) {
        webClient_ = makeWebClient(RemoteAccessHubEndpoint{agentIP_, hubPort(), std::nullopt, std::nullopt, true});
    }
    // Set before the first request, so the expectation already holds for the opening round.
    if (webClient_ && expectedCertificate_) webClient_->setExpectedCertificate(expectedCertificate_);
}

// Stops the timer and a request still running, but does not call the completion block; an owner
// that wants an answer calls cancel() first.
RemoteAccessServicePairingHandler::~RemoteAccessServicePairingHandler() {
    if (pairingTimer_) pairingTimer_->invalidate();
    if (cancellationBlock_) cancellationBlock_();
}

// This and the next two getters copy under the lock, since a reply may change the values at the
// same time.
std::optional<Error> RemoteAccessServicePairingHandler::pairingError() const {
    std::lock_guard lock(mutex_);
    return pairingError_;
}

std::optional<std::string> RemoteAccessServicePairingHandler::pairingTransactionId() const {
    std::lock_guard lock(mutex_);
    return pairingTransactionId_;
}

std::int64_t RemoteAccessServicePairingHandler::pairingStatus() const {
    std::lock_guard lock(mutex_);
    return pairingStatus_;
}

// Called for the first round and again by each tick of the pairing timer. A call that finds a
// request still open does nothing, so slow replies do not pile up requests.
void RemoteAccessServicePairingHandler::handle() {
    std::optional<std::string> token;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || finished_) return;
        if (waitingForResponse_) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Waiting for response... Ignoring addtional request");
            return;
        }
        // The flag is set under the same lock as the checks, so two callers cannot both start a
        // request. The token is empty in the first round; later rounds send the one the hub handed
        // out.
        waitingForResponse_ = true;
        token = pairingToken_;
    }
    if (!webClient_) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "Failed to initiate pairing: no web client");
        failWith(Error("RemoteAccessService", 1, "Remote access is not available"));
        return;
    }
    RemoteAccessWebClient::CancelBlock cancel;
    const std::optional<Error> notStarted = webClient_->v2PairWithCompletion(
        [weak = weak_from_this()](const std::optional<Dictionary>& pairingDict, const std::optional<Bytes>& config,
                                  const std::optional<Error>& error) {
            // The dictionary may hold the hub's cloud account: only whether it came is logged.
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "pairingDict: %@", pairingDict ? "received" : "none");
            // An open request does not keep the handler alive; a reply that arrives after its end
            // is dropped.
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->mutex_);
                // cancel() has already called the completion block, so a late reply must not
                // change the state any more.
                if (self->cancelled_) return;
                // The request is over, so there is nothing left for cancel() or the destructor to
                // stop.
                self->cancellationBlock_ = nullptr;
            }
            self->handlePairingResponse(pairingDict, config, error);
        },
        pushConfigData_, token, &cancel);
    if (notStarted) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "Failed to initiate pairing: %@", notStarted->text());
        failWith(*notStarted);
        return;
    }
    std::lock_guard lock(mutex_);
    cancellationBlock_ = std::move(cancel);
}

void RemoteAccessServicePairingHandler::handlePairingResponse(const std::optional<Dictionary>& pairingDict,
                                                              const std::optional<Bytes>& config, const std::optional<Error>& error) {
    if (error || !pairingDict) {
        const Error failure = error.value_or(Error("RemoteAccessService", 1, "Missing pairing response"));
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "handlePairingResponse: pairing failed: %@", failure.text());
        failWith(failure);
        return;
    }
    // A missing or non-integer status becomes 0 and ends in the default branch as a failed
    // pairing.
    const std::int64_t status = pairingDict->objectForKey("pairingStatus").asInteger().value_or(0);
    bool haveToken = false;
    {
        std::lock_guard lock(mutex_);
        pairingStatus_ = status;
        // Fields the reply leaves out keep the value of an earlier reply.
        if (auto transaction = pairingDict->stringForKey("pairingTransactionId")) pairingTransactionId_ = transaction;
        if (auto token = pairingDict->stringForKey("pairingToken")) {
            pairingToken_ = token;
            haveToken = true;
        }
    }
    // Posted outside the lock so that observers may call the getters, and before the branches
    // below so that they learn the status ahead of the completion block.
    NotificationCenter::defaultCenter().postNotificationName("pairingStatusDidChange", nullptr,
                                                             Dictionary::make({{"pairingStatus", status}}));
    switch (status) {
        case 2:
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "handlePairingResponse: pairing approved");
            if (!config) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "handlePairingResponse: the hub sent no configuration");
                failWith(Error("RemoteAccessService", 2, "The hub sent no configuration"));
                return;
            }
            // waitingForResponse_ stays set from here until finish(), so timer ticks during the
            // confirmation send no further pairing request.
            approve(*pairingDict, *config);
            return;
        case 1:
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "handlePairingResponse: pairing request pending");
            {
                std::lock_guard lock(mutex_);
                // Opens the way for the next tick; while the flag is set handle() returns early.
                waitingForResponse_ = false;
            }
            // Polling begins once the hub has given a token to send along. Example: round one goes
            // out without a token, status 1 brings one, and 2.5 seconds later the timer repeats
            // the request with it.
            if (haveToken) installPairingTimer();
            return;
        case 3:
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "handlePairingResponse: pairing rejected");
            // Goes to finish() directly, so pairingError() stays empty and the rejection shows as
            // pairingStatus() 3.
            finish(false);
            return;
        default:
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "handlePairingResponse: pairing failed");
            finish(false);
            return;
    }
}

void RemoteAccessServicePairingHandler::approve(const Dictionary& pairingDict, const Bytes& config) {
    const RemoteAccessClientHooks hooks = RemoteAccessClientHooks::installed();
    // A missing hook is treated like a package without a certificate: the approval fails.
    const std::optional<std::string> certificate =
        hooks.certificateOfConfigurationPackage ? hooks.certificateOfConfigurationPackage(config) : std::nullopt;
    if (!certificate || certificate->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "handlePairingResponse: the hub's configuration names no certificate");
        failWith(Error("RemoteAccessService", 3, "The hub's certificate is not known"));
        return;
    }
    // Applies when a certificate was registered for this address beforehand; otherwise the one
    // named by the configuration is taken as it is.
    if (expectedCertificate_ &&
        RemoteAccessHubTrust::sha256Fingerprint(*certificate) != RemoteAccessHubTrust::sha256Fingerprint(*expectedCertificate_)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "handlePairingResponse: the hub's configuration names another certificate than the confirmed one");
        failWith(Error("RemoteAccessService", 3, "The hub's configuration names another certificate"));
        return;
    }
    std::optional<std::string> token;
    {
        std::lock_guard lock(mutex_);
        token = pairingToken_;
        // Set before the confirmation starts, because finish() uses it to decide whether a failure
        // from here on must remove the stored authentication token.
        receivedApproval_ = true;
    }
    // The confirmation reaches only the hub that owns the certificate its home names. From outside
    // the hub's home network it needs a login first: its client logs in with the token this
    // approval brought.
    webClient_->setExpectedCertificate(certificate);
    // The pairing client is the fallback when there is no authentication token, no hook, or the
    // hook returns no client.
    std::shared_ptr<RemoteAccessWebClient> confirming = webClient_;
    const auto makeWebClient = RemoteAccessClientHooks::installed().makeWebClient;
    if (const std::optional<std::string> authToken = RemoteAccessClientCredentials::clientAuthenticationToken(); authToken && makeWebClient) {
        if (auto withToken = makeWebClient(RemoteAccessService::pairedHubEndpoint(agentIP_, *authToken))) confirming = std::move(withToken);
    }
    // A newly made client has not been given the certificate yet; for the fallback this repeats
    // the same setting.
    confirming->setExpectedCertificate(certificate);
    {
        std::lock_guard lock(mutex_);
        // The member keeps the client alive after this function returns, while its reply is still
        // outstanding.
        confirmationClient_ = confirming;
    }
    // The dictionary and the configuration are captured by value, as the caller's references end
    // before the reply comes.
    const std::optional<Error> notStarted = confirming->confirmPairingWithCompletion(
        [weak = weak_from_this(), pairingDict, config](const Value&, const std::optional<Error>& error) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Pairing confirmation completed");
            if (auto self = weak.lock()) self->confirmed(pairingDict, config, error);
        },
        token.value_or(""), nullptr);
    // A confirmation that could not start takes the same path as one that failed.
    if (notStarted) confirmed(pairingDict, config, notStarted);
}

void RemoteAccessServicePairingHandler::confirmed(const Dictionary& pairingDict, const Bytes& config, const std::optional<Error>& error) {
    {
        std::lock_guard lock(mutex_);
        // The pairing may have been cancelled while the confirmation was under way; its
        // configuration must then not be activated.
        if (cancelled_) return;
    }
    if (error) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "handlePairingResponse: pairing confirmation failed: %@", error->text());
        failWith(*error);
        return;
    }
    BlockHelper::mainQueueBlock([weak = weak_from_this(), pairingDict, config] {
        auto self = weak.lock();
        if (!self) return;
        const std::optional<std::string> email = pairingDict.stringForKey("pairingVeltisControlEmail");
        const std::optional<std::string> password = pairingDict.stringForKey("pairingVeltisControlPassword");
        // Both parts are needed: with just an email or just a password, the account settings are
        // not touched here.
        if (email && password && !email->empty() && !password->empty()) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Activating cloud credentials from pairing");
            TovrinConfiguration::shared().setVeltisControlEmail(email, password);
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Activating updated config data from pairing");
        const auto activate = RemoteAccessClientHooks::installed().activateConfigurationPackage;
        // Success is reported after the activation, never before; a missing hook counts as a
        // failed activation.
        if (!activate || !activate(config)) {
            self->failWith(Error("RemoteAccessService", 4, "Failed to activate the hub's configuration"));
            return;
        }
        self->finish(true);
    });
}

void RemoteAccessServicePairingHandler::installPairingTimer() {
    BlockHelper::mainQueueBlock([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        // Checked here and not by the caller, because the pairing can end before this block gets
        // its turn. It also makes repeated calls harmless: later pending replies find the timer in
        // place.
        if (self->pairingTimer_ || self->cancelled_ || self->finished_) return;
        // The timer holds a weak reference; a strong one would form a cycle, as the handler owns
        // the timer.
        self->pairingTimer_ = Timer::scheduledTimer(RunLoop::main(), pollInterval, true, [weak](Timer&) {
            if (auto self = weak.lock()) self->handle();
        });
    });
}

void RemoteAccessServicePairingHandler::uninstallPairingTimer() {
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock and invalidated after it, so that just one caller gets the
        // timer even if finish() and cancel() meet.
        timer = std::move(pairingTimer_);
        pairingTimer_ = nullptr;
    }
    if (timer) timer->invalidate();
}

void RemoteAccessServicePairingHandler::cancel() {
    std::optional<std::string> token;
    RemoteAccessWebClient::CancelBlock running;
    CompletionBlock completion;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || finished_) return;
        cancelled_ = true;
        token = std::move(pairingToken_);
        // Moving from an optional leaves it holding an emptied string, so it has to be reset to
        // count as absent.
        pairingToken_.reset();
        pairingError_.reset();
        pairingStatus_ = 0;
        pairingTransactionId_.reset();
        running = std::move(cancellationBlock_);
        cancellationBlock_ = nullptr;
        // Taken out of the member so that it can be called after the lock is released, and at most
        // once.
        completion = std::move(completionBlock_);
        completionBlock_ = nullptr;
    }
    // The abort needs the token that names the request; without one, nothing is sent. Its callback
    // captures nothing, so it may run after this handler is gone.
    if (token && webClient_) {
        webClient_->abortPairingWithCompletion(
            [](const Value&, const std::optional<Error>& error) {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Aborted pairing request: %@", error ? error->text() : std::string("done"));
            },
            token, nullptr);
    }
    uninstallPairingTimer();
    if (running) running();
    // The second argument tells a cancellation from a failure, which finish() reports as (false,
    // false).
    if (completion) completion(false, true);
}

void RemoteAccessServicePairingHandler::failWith(const Error& error) {
    {
        std::lock_guard lock(mutex_);
        // Stored before finish(), so the completion block can already read pairingError().
        pairingError_ = error;
    }
    finish(false);
}

void RemoteAccessServicePairingHandler::finish(bool approved) {
    CompletionBlock completion;
    bool forgetToken = false;
    {
        std::lock_guard lock(mutex_);
        // A second ending is ignored, so a late failure cannot call the completion block again.
        if (finished_ || cancelled_) return;
        finished_ = true;
        // A rejection without a prior approval leaves the stored authentication token alone; a
        // failed confirmation or activation after an approval removes it.
        forgetToken = !approved && receivedApproval_;
        waitingForResponse_ = false;
        pairingToken_.reset();
        completion = std::move(completionBlock_);
        completionBlock_ = nullptr;
    }
    uninstallPairingTimer();
    // An approval that could not be completed keeps no token from the hub.
    if (forgetToken) RemoteAccessClientCredentials::clearClientAuthenticationToken();
    // Called last and outside the lock: the timer is stopped by then, and the block may use the
    // getters.
    if (completion) completion(approved, false);
}
