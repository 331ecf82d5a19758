// POST /api/v1/reset: a first call issues a key, a second call presenting it within the key's
// lifetime resets the hub to an empty home with a new agent certificate.
//
// A key is good for one attempt: whatever the next call presents, the pending key is gone after
// it. Each call's read, decision and change of the key happen under one lock, so two calls racing
// on different worker threads can never both confirm with one key, nor can an expiry clear a key
// issued after it was armed (every issue and cancel raises the generation an expiry checks).

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "configsync/TovrinGranule.h"
#include "foundation/BlockHelper.h"
#include "foundation/DataHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

constexpr const char* initiatedMessage = "Reset initiated, call the reset endpoint again with the provided key to confirm";

// On the main queue: the empty home first, then the certificate that goes into it. The reset
// restarts a running local web service; in the hub role that service finds no certificate and
// makes and stores the new one itself, and a second one made here would replace the identity
// under its TLS port while the document named the other.
void performReset() {
    TovrinConfiguration::shared().resetConfigurationAdoptHome(std::nullopt, false, true);
    if (TovrinApplication::shared().tovrinWebBackend() && ConfigurationSyncHost::current().runningWebServicePorts()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "post-reset SSL certificate made by the restarted web service");
        return;
    }
    ConfigurationRemoteAccess::current().generateSSLCertificate([](const std::optional<std::string>& certificate,
                                                                   const std::optional<Error>& error) {
        if (!certificate) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "post-reset SSL certificate generation failed with error %@",
                             error ? error->text() : std::string("unknown"));
            return;
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "post-reset SSL certificate generated successfully");
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "post-reset Writing generated SSL certificate to the config");
        TovrinGranule::updateRemoteAccessValue(Value(*certificate), "pemCertificate");
    });
}

}  // namespace

void TovrinWebServiceAPI::clearResetKeyLocked(ResetKeyState& state) {
    if (state.key) TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextWeb, "Reset, expiring key \"%@\"", *state.key);
    state.key.reset();
}

std::optional<std::string> TovrinWebServiceAPI::resetKey() const {
    std::lock_guard lock(resetKeyState_->mutex);
    return resetKeyState_->key;
}

void TovrinWebServiceAPI::setResetKey(std::optional<std::string> key) {
    std::lock_guard lock(resetKeyState_->mutex);
    resetKeyState_->key = std::move(key);
}

std::optional<std::string> TovrinWebServiceAPI::generateResetKey() {
    const std::optional<Bytes> random = randomDataWithLength(16);
    if (!random) return std::nullopt;
    return md5String(*random);
}

void TovrinWebServiceAPI::resetKeyExpiration() {
    std::lock_guard lock(resetKeyState_->mutex);
    clearResetKeyLocked(*resetKeyState_);
}

void TovrinWebServiceAPI::resetKeyExpirationHelper() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(resetKeyState_->mutex);
        generation = resetKeyState_->generation;
    }
    armResetKeyExpiration(generation);
}

void TovrinWebServiceAPI::resetKeyExpirationCancelHelper() {
    std::lock_guard lock(resetKeyState_->mutex);
    ++resetKeyState_->generation;
}

void TovrinWebServiceAPI::setResetTimingForTesting(double keyLifetime, double delay) {
    std::lock_guard lock(resetKeyState_->mutex);
    resetKeyState_->keyLifetime = keyLifetime;
    resetKeyState_->delay = delay;
}

void TovrinWebServiceAPI::armResetKeyExpiration(std::uint64_t generation) {
    double lifetime = resetKeyLifetime;
    {
        std::lock_guard lock(resetKeyState_->mutex);
        lifetime = resetKeyState_->keyLifetime;
    }
    // The state is held weakly: an expiry that fires after the API has gone does nothing.
    BlockHelper::mainQueueBlock(
        [weakState = std::weak_ptr<ResetKeyState>(resetKeyState_), generation] {
            const auto state = weakState.lock();
            if (!state) return;
            std::lock_guard lock(state->mutex);
            if (state->generation == generation) clearResetKeyLocked(*state);
        },
        lifetime);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::postResetWithRequest(const RequestPointer& request,
                                                                               const InstancePointer& instance) {
    if (!instance || !instance->useSSL()) return sslRedirectResponseForRequest(request);
    // The path is open to the gate so that a handset in the home can reset without logging in;
    // from anywhere else wiping the hub takes a logged-in handset.
    if (!request->isFromLocalNetwork() && !isRequestAuthenticated(request)) {
        return TovrinWebServiceResponse::unauthorizedResponseWithMessage(std::nullopt);
    }
    const std::optional<Dictionary> body = request->jsonDictionary();
    const std::optional<std::string> presented = body ? body->objectForKey("key").asString() : std::nullopt;

    enum class Outcome { issued, generationFailed, expired, confirmed, mismatch } outcome;
    std::optional<std::string> issued;
    std::uint64_t issuedGeneration = 0;
    double delay = resetDelay;
    {
        ResetKeyState& state = *resetKeyState_;
        std::lock_guard lock(state.mutex);
        delay = state.delay;
        if (!presented && !state.key) {
            issued = generateResetKey();
            if (issued) {
                state.key = issued;
                issuedGeneration = ++state.generation;
                outcome = Outcome::issued;
            } else {
                outcome = Outcome::generationFailed;
            }
        } else {
            if (!state.key) {
                outcome = Outcome::expired;
            } else {
                outcome = state.key == presented ? Outcome::confirmed : Outcome::mismatch;
                clearResetKeyLocked(state);
            }
            ++state.generation;  // cancels the armed expiry
        }
    }

    switch (outcome) {
    case Outcome::issued:
        armResetKeyExpiration(issuedGeneration);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%@", initiatedMessage);
        return TovrinWebServiceResponse::responseWithJSONDictionary(
            TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value(Dictionary::make({{"key", *issued}})), 200,
                                                                     std::string(initiatedMessage)),
            200);
    case Outcome::generationFailed:
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Reset key generation failed");
        return responseWithEmptyJSONDictionaryAndStatusCode(500, std::string("Reset key generation failed"));
    case Outcome::expired:
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Reset key expired prior to confirmation");
        return responseWithEmptyJSONDictionaryAndStatusCode(400, std::string("Reset key expired prior to confirmation"));
    case Outcome::confirmed:
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Reset confirmed");
        BlockHelper::mainQueueBlock(performReset, delay);
        return responseWithEmptyJSONDictionaryAndStatusCode(200, std::nullopt);
    case Outcome::mismatch:
        break;
    }
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Reset key mismatch");
    return responseWithEmptyJSONDictionaryAndStatusCode(400, std::string("Reset key mismatch"));
}
