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
        Failed whenFailed;  // dropped once it ran: a change is told of its failure once
    };

    State(Snapshot s, Write w) : snapshot(std::move(s)), write(std::move(w)) {}

    // The generation, and the problem of the writes that fail when they are failing: the request
    // then waits for their retry, and its failure block has already been handed the problem.
    std::uint64_t request(std::function<void()> whenDurable, Failed whenFailed, std::optional<std::string>* failing);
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
    std::string lastProblem;          // of the last failed write, while failureStreak > 0
    double retryDelay = kFirstRetryDelay;

    DispatchQueue queue{"com.tovrin.configuration.save"};
};

std::uint64_t TovrinConfigurationSaver::State::request(std::function<void()> whenDurable, Failed whenFailed,
                                                     std::optional<std::string>* failing) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint64_t generation = ++requested;
    if (failureStreak > 0) {
        // The writes fail: said now, not only after the retry's delay.
        *failing = lastProblem;
        if (whenFailed) queue.async([whenFailed = std::move(whenFailed), problem = lastProblem] { whenFailed(problem); });
        whenFailed = nullptr;
    }
    // Nothing changed since the running write took the document: that write serves this request.
    // Only with nothing pending, so that generations settle in order.
    if (writing && inFlightDocument && pending.empty() && inFlightDocument->isIdenticalTo(snapshot())) {
        inFlight.push_back({generation, std::move(whenDurable), std::move(whenFailed)});
        return generation;
    }
    pending.push_back({generation, std::move(whenDurable), std::move(whenFailed)});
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
            std::vector<Failed> told;
            for (Request& request : done) {
                if (request.whenFailed) told.push_back(std::exchange(request.whenFailed, nullptr));
            }
            lastProblem = problem;
            const std::uint64_t settled = done.back().generation;
            // The blocks wait for the retry, ahead of newer requests.
            pending.insert(pending.begin(), std::make_move_iterator(done.begin()), std::make_move_iterator(done.end()));
            const double delay = retryDelay;
            retryDelay = std::min(retryDelay * 2, kLongestRetryDelay);
            ++failures;
            const bool firstOfStreak = failureStreak++ == 0;
            lock.unlock();
            // An error once, so that a full or read-only folder is heard of without a line a minute.
            TovrinLogFailure(firstOfStreak ? TovrinLogLevelError : TovrinLogLevelWarning, TovrinLogContextDefault, "saveRooms: %@; trying again in %.0f s", problem, delay);
            for (const Failed& tell : told) tell(problem);
            // Waiters go on once the changes were told.
            lock.lock();
            settledUpTo = std::max(settledUpTo, settled);
            settledChanged.notify_all();
            lock.unlock();
            queue.asyncAfter(delay, [self = shared_from_this()] { self->runWrites(); });
            return;
        }
        ++writes;
        retryDelay = kFirstRetryDelay;
        lastProblem.clear();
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

void TovrinConfigurationSaver::saveLater(std::function<void()> whenDurable, Failed whenFailed) {
    std::optional<std::string> failing;
    state_->request(std::move(whenDurable), std::move(whenFailed), &failing);
}

bool TovrinConfigurationSaver::saveAndWait(std::string* problem) {
    if (state_->queue.isCurrent()) {
        // Called from a block this saver runs: waiting here would wait for itself.
        std::string reason;
        const bool durable = state_->write(state_->snapshot(), &reason);
        if (!durable) TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "saveRooms: %@", reason);
        if (durable) {
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++state_->writes;
        } else if (problem) {
            *problem = reason;
        }
        return durable;
    }
    std::optional<std::string> failing;
    const std::uint64_t generation = state_->request(nullptr, nullptr, &failing);
    if (failing) {
        if (problem) *problem = *failing;
        return false;
    }
    state_->wait(generation);
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->durableUpTo >= generation) return true;
    if (problem) *problem = state_->lastProblem;
    return false;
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
