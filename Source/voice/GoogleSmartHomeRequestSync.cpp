// The home-graph request sync: one call at a time, a cool-down after a success, retries after a
// failure, and nothing lost in between. All of it runs on the main thread.
#include <algorithm>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranuleClassification.h"
#include "foundation/BlockHelper.h"
#include "foundation/KeychainHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URLConnection.h"
#include "net/URLRequest.h"
#include "platform/JSONSerialization.h"
#include "platform/NotificationCenter.h"
#include "voice/GoogleSmartHome.h"

namespace {

// Converts to fractional seconds, so 1500 ms becomes 1.5 and a part of a second survives in both
// the log line and the timer delay.
double googleRequestSyncSeconds(std::chrono::steady_clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

// The function-local static is built on first use and lives until the program exits, which is why
// the blocks below can capture this without holding a reference.
GoogleSmartHome& GoogleSmartHome::shared() {
    static GoogleSmartHome instance;
    return instance;
}

void GoogleSmartHome::installIntoLowerLayers() {
    // The static makes registration happen once: a second call finds the token already set and
    // adds no second observer, which would ask twice for each change.
    static const ObserverToken observer = NotificationCenter::defaultCenter().addObserverForName(
        TovrinConfigDidChangeNotification, nullptr, nullptr, [](const Notification& notification) {
            if (!TovrinApplication::shared().tovrinWebBackend()) return;
            // A notification without the list counts as an empty one and asks for nothing.
            for (const Value& granule : notification.userInfo.arrayForKey("itemGranules").value_or(Array::make())) {
                if (!TovrinGranuleClassification::isRoomsGranule(granule)) continue;
                requestSync();
                // One change may carry several room granules, and a single request covers them
                // all.
                return;
            }
        });
    (void)observer;
}

// Done synchronously, so the new timing is in force when this returns. A timer already scheduled
// keeps the delay it was given.
void GoogleSmartHome::setTiming(const Timing& timing) {
    BlockHelper::mainQueueBlockSync([&] { timing_ = timing; });
}

void GoogleSmartHome::requestSyncNow() {
    BlockHelper::mainQueueBlock([this] { requestSyncOnMainThread(); });
}

// A running cool-down alone still counts as idle, because requestSyncNextAttempt_ is not looked
// at; only a call in flight, a waiting timer or a queued change makes this false.
bool GoogleSmartHome::isIdle() const { return !requestSyncConnection_ && !attemptScheduled_ && !pending_; }

// Returns to the starting state but keeps timing_. A timer block that is already queued cannot be
// withdrawn, so raising the generation makes it do nothing when it fires.
void GoogleSmartHome::reset() {
    BlockHelper::mainQueueBlockSync([this] {
        if (requestSyncConnection_) requestSyncConnection_->cancel();
        requestSyncConnection_.reset();
        pending_ = attemptScheduled_ = false;
        ++attemptGeneration_;
        requestSyncNextAttempt_.reset();
        nextRetry_ = 0;
    });
}

// Decides what a request turns into, and the order of the checks matters: a call in flight queues
// it, a waiting timer absorbs it, a cool-down delays it, and only then does a call start at once.
void GoogleSmartHome::requestSyncOnMainThread() {
    if (!TovrinApplication::shared().tovrinWebBackend()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextVoice, "requestSync: google smart home request sync is back-end only");
        return;
    }
    if (requestSyncConnection_) {
        // The change this request stands for came after the call in flight read the home.
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextVoice, "requestSync: google smart home request sync already in progress, queued");
        pending_ = true;
        return;
    }
    // The waiting attempt reads the home when it fires, so it covers this change too. This also
    // means that new changes do not shorten a retry delay.
    if (attemptScheduled_) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextVoice, "requestSync: waiting for next attempt");
        return;
    }
    // Set only after a success. With a cool-down of 60 s and a change 15 s after the success, the
    // interval is 45 s and the call starts then.
    if (requestSyncNextAttempt_) {
        const auto now = std::chrono::steady_clock::now();
        if (*requestSyncNextAttempt_ > now) {
            const double interval = googleRequestSyncSeconds(*requestSyncNextAttempt_ - now);
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextVoice, "requestSync: queueing next attempt in %0.1fs", interval);
            scheduleAttempt(interval);
            return;
        }
        requestSyncNextAttempt_.reset();
    }
    startCall();
}

void GoogleSmartHome::scheduleAttempt(double seconds) {
    attemptScheduled_ = true;
    BlockHelper::mainQueueBlock(
        [this, generation = attemptGeneration_] {
            // The flag alone is not enough: after a reset() and a new schedule it is true again,
            // and the old timer would start the call early. A block made in generation 0 does
            // nothing once reset() has moved the counter to 1.
            if (generation != attemptGeneration_ || !attemptScheduled_) return;
            attemptScheduled_ = false;
            // The delay has already covered any cool-down, so the time is dropped and startCall()
            // is entered directly, without another check against the clock.
            requestSyncNextAttempt_.reset();
            startCall();
        },
        seconds);
}

// Builds and sends one call from the home identifier and key as they are now. Callers make sure
// that no call is in flight, since requestSyncConnection_ is overwritten here. The early returns
// schedule nothing.
void GoogleSmartHome::startCall() {
    const std::string home = TovrinConfiguration::shared().tovrinData().objectForKey("home").asString().value_or("");
    OSStatus status = 0;
    const std::optional<std::string> key = KeychainHelper::stringForQuery(
        Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, apiKeyService}}), &status);
    // Any change queued so far is covered by this call; only one that arrives after this point
    // must set the flag again.
    pending_ = false;
    if (home.empty() || !key || key->empty()) {
        // Nothing can be sent until the home or the key exists: the next change asks again.
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "requestSync: %@", home.empty() ? "the home has no identifier" : "no home graph API key");
        return;
    }
    std::optional<URLRequest> request = URLRequest::mutableURLRequestForPostFromGoogleHomeGraphRequestSyncForAgentUserID(home, *key);
    std::optional<URL> withoutKey = URL::URLWithString("https://" + URLRequest::googleHomeGraphHost() + "/v1/devices:requestSync");
    if (!request || !withoutKey) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "requestSync: unable to form the request for host %@", URLRequest::googleHomeGraphHost());
        return;
    }
    // The service takes the key in a header as well: a URL ends up in logs and traces.
    request->setURL(std::move(*withoutKey));
    // With the URL replaced above, this header is what carries the key.
    request->setValue(*key, "X-goog-api-key");
    requestSyncConnection_ = URLConnection::initWithRequest(
        *request, timing_.timeout, 0,
        [this](URLConnection& connection, const Bytes& body, const Dictionary&, std::uint64_t statusCode, std::uint64_t error, bool willRetry) {
            // Acts only on the final result of the current connection. After reset() or a newer
            // call the pointers differ, and a late callback must not end a call that it does not
            // belong to.
            if (willRetry || requestSyncConnection_.get() != &connection) return;
            callCompleted(statusCode, error, body);
        });
    if (!requestSyncConnection_) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "requestSync: unable to make the connection");
        return;
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextVoice, "requestSync: google smart home request sync starting");
    // Sent only after the member is set, because the callback compares itself with that member and
    // would otherwise be ignored.
    requestSyncConnection_->sendRequest();
}

void GoogleSmartHome::callCompleted(std::uint64_t status, std::uint64_t error, const Bytes& body) {
    // Emptying the member first lets the requestSyncOnMainThread() call below get past its
    // in-flight check. The local reference keeps the connection alive until this function ends, as
    // its own callback is still running.
    const std::shared_ptr<URLConnection> connection = std::move(requestSyncConnection_);
    if (connection) connection->cancel();
    bool succeeded = false;
    if (error != URLConnectionErrorSuccess) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "%@: requestSync: failed with error %@", "requestSync", URLConnection::urlConnectionErrorString(error));
    } else {
        const Value parsed = JSONSerialization::JSONObjectWithData(body);
        // Only logged: a body that does not parse leaves the outcome to the status, so a 200 still
        // counts as success.
        if (parsed.isNil()) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "requestSync: unknown response %@", std::string(body.begin(), body.end()));
        // The cases differ in what they log; every status other than 200 ends in the retry below.
        switch (status) {
            case 200:
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextVoice, "requestSync: google smart home request sync complete");
                if (parsed.asDictionary() && parsed.asDictionary()->count() > 0)
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "requestSync: unexpected body response %@", parsed);
                succeeded = true;
                break;
            case 400: TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "requestSync: invalid home graph API token %@", parsed); break;
            case 403: TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "requestSync: account linking damaged %@", parsed); break;
            case 404: TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "requestSync: the account is not linked %@", parsed); break;
            default:
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "requestSync: unknown status %u %@", static_cast<unsigned>(status), parsed);
                break;
        }
    }
    if (succeeded) {
        nextRetry_ = 0;
        // The cool-down is in fractional seconds while the clock counts whole ticks, hence the
        // cast.
        requestSyncNextAttempt_ = std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timing_.coolDown));
        // A change made while the call was in flight still has to reach the service.
        if (pending_) requestSyncOnMainThread();
        return;
    }
    // The delay doubles up to the limit and goes back to the start after a success. With a first
    // retry of 10 s and a longest of 60 s, the delays are 10, 20, 40, 60 and 60.
    nextRetry_ = nextRetry_ == 0 ? timing_.firstRetry : std::min(nextRetry_ * 2, timing_.longestRetry);
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextVoice, "requestSync: retrying in %0.1fs", nextRetry_);
    // The retry reads the home afresh, so a change queued during the failed call needs no attempt
    // of its own.
    pending_ = false;
    scheduleAttempt(nextRetry_);
}
