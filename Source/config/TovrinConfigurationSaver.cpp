#include "config/TovrinConfigurationSaver.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/DispatchQueue.h"

namespace {

constexpr double kFirstRetryDelay = 1.0;
constexpr double kLongestRetryDelay = 60.0;

}  // namespace

struct TovrinConfigurationSaver::State : std::enable_shared_from_this<State> {
    struct Request {
        std::uint64_t generation;
        std::function<void()> whenDurable;
    };

    State(Snapshot s, Write w) : snapshot(std::move(s)), write(std::move(w)) {}

    std::uint64_t request(std::function<void()> whenDurable);
    void runWrites();
    void wait(std::uint64_t generation);

    const Snapshot snapshot;
    const Write write;

    std::mutex mutex;
    std::condition_variable settledChanged;
    std::vector<Request> pending;   // not yet taken by a write
    std::vector<Request> inFlight;  // taken by the write that runs
    std::optional<Dictionary> inFlightDocument;
    bool writing = false;
    bool closed = false;
    std::uint64_t requested = 0;    // one generation a request
    std::uint64_t settledUpTo = 0;  // written or failed
    std::uint64_t durableUpTo = 0;  // written
    std::uint64_t writes = 0;
    std::uint64_t failures = 0;      // failed writes in all
    std::uint64_t failureStreak = 0;  // failed writes since the last one that succeeded
    double retryDelay = kFirstRetryDelay;

    DispatchQueue queue{"com.tovrin.configuration.save"};
};

std::uint64_t TovrinConfigurationSaver::State::request(std::function<void()> whenDurable) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint64_t generation = ++requested;
    // Nothing changed since the running write took the document: that write serves this request.
    // Only with nothing pending, so that generations settle in order.
    if (writing && inFlightDocument && pending.empty() && inFlightDocument->isIdenticalTo(snapshot())) {
        inFlight.push_back({generation, std::move(whenDurable)});
        return generation;
    }
    pending.push_back({generation, std::move(whenDurable)});
    if (!writing) {
        writing = true;
        queue.async([self = shared_from_this()] { self->runWrites(); });
    }
    return generation;
}

void TovrinConfigurationSaver::State::runWrites() {
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex);
        if (pending.empty() || closed) {
            writing = false;
            return;
        }
        inFlight = std::move(pending);
        pending.clear();
        inFlightDocument = snapshot();
        const Dictionary document = *inFlightDocument;
        lock.unlock();

        std::string problem;
        const bool durable = write(document, &problem);

        lock.lock();
        std::vector<Request> done = std::move(inFlight);
        inFlight.clear();
        inFlightDocument.reset();
        if (!durable) {
            settledUpTo = std::max(settledUpTo, done.back().generation);
            // The blocks wait for the retry, ahead of newer requests.
            pending.insert(pending.begin(), std::make_move_iterator(done.begin()), std::make_move_iterator(done.end()));
            const double delay = retryDelay;
            retryDelay = std::min(retryDelay * 2, kLongestRetryDelay);
            ++failures;
            const bool firstOfStreak = failureStreak++ == 0;
            settledChanged.notify_all();
            lock.unlock();
            // An error once, so that a full or read-only folder is heard of without a line a minute.
            TovrinLogFailure(firstOfStreak ? TovrinLogLevelError : TovrinLogLevelWarning, TovrinLogContextDefault, "saveRooms: %@; trying again in %.0f s", problem, delay);
            queue.asyncAfter(delay, [self = shared_from_this()] { self->runWrites(); });
            return;
        }
        ++writes;
        retryDelay = kFirstRetryDelay;
        if (const std::uint64_t failed = std::exchange(failureStreak, 0); failed > 0) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "saveRooms: written after %llu failed attempt(s)",
                             static_cast<unsigned long long>(failed));
        }
        lock.unlock();
        for (const Request& request : done) {
            if (request.whenDurable) request.whenDurable();
        }
        // Waiters go on once the blocks ran, so that what they announce has been announced.
        lock.lock();
        durableUpTo = std::max(durableUpTo, done.back().generation);
        settledUpTo = std::max(settledUpTo, done.back().generation);
        settledChanged.notify_all();
    }
}

void TovrinConfigurationSaver::State::wait(std::uint64_t generation) {
    std::unique_lock<std::mutex> lock(mutex);
    settledChanged.wait(lock, [&] { return settledUpTo >= generation || closed; });
}

TovrinConfigurationSaver::TovrinConfigurationSaver(Snapshot snapshot, Write write)
    : state_(std::make_shared<State>(std::move(snapshot), std::move(write))) {}

TovrinConfigurationSaver::~TovrinConfigurationSaver() {
    waitForSaves();
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->pending.empty()) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "saveRooms: %lu change(s) could not be written",
                         static_cast<unsigned long>(state_->pending.size()));
    }
    // A retry that is still queued finds the saver closed and stops.
    state_->closed = true;
    state_->settledChanged.notify_all();
}

void TovrinConfigurationSaver::saveLater(std::function<void()> whenDurable) { state_->request(std::move(whenDurable)); }

bool TovrinConfigurationSaver::saveAndWait() {
    if (state_->queue.isCurrent()) {
        // Called from a block this saver runs: waiting here would wait for itself.
        std::string problem;
        const bool durable = state_->write(state_->snapshot(), &problem);
        if (!durable) TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "saveRooms: %@", problem);
        if (durable) {
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++state_->writes;
        }
        return durable;
    }
    const std::uint64_t generation = state_->request(nullptr);
    state_->wait(generation);
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->durableUpTo >= generation;
}

void TovrinConfigurationSaver::waitForSaves() {
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        generation = state_->requested;
    }
    if (!state_->queue.isCurrent()) state_->wait(generation);
}

bool TovrinConfigurationSaver::finishSaves() {
    State& state = *state_;
    std::unique_lock<std::mutex> lock(state.mutex);
    const std::uint64_t target = state.requested;
    if (state.durableUpTo >= target) return true;
    const std::uint64_t failuresBefore = state.failures;
    // Writes run one at a time on the queue, so this attempt cannot overlap the one whose retry
    // is still waiting; that retry later finds nothing left, or the same work again.
    if (!state.pending.empty()) {
        state.writing = true;
        state.queue.async([self = state_] { self->runWrites(); });
    }
    state.settledChanged.wait(lock, [&] { return state.durableUpTo >= target || state.failures > failuresBefore || state.closed; });
    return state.durableUpTo >= target;
}

std::uint64_t TovrinConfigurationSaver::writes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->writes;
}
