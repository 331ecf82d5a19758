#pragma once
// TovrinConfigurationSaver: the one writer of the configuration file, with group commit.
//
//   saver.saveLater([] { announce(); });   returns at once; the block runs on the saver's queue
//                                         once a write holding every change published before the
//                                         call is durable
//   saver.saveLater(durable, [](const std::string& problem) { ... });
//                                         and the second block, once, when a write that should
//                                         have held them failed (at once while writes fail): the
//                                         change is in effect, and the first block still runs
//                                         once it is written
//   saver.saveAndWait(&problem);           the same, waiting for that write; false, with the
//                                         reason, when it failed (at once while writes fail)
//   saver.waitForSaves();                  waits until everything asked for so far is written and
//                                         its blocks have run
//
// A write takes the document as it stands when the write begins, so all requests made while the
// previous write ran are served by the next one: a burst of changes costs a handful of writes, not
// one each. A request whose document is the very one being written joins that write.
//
// A write that fails keeps its blocks and is tried again (after 1 s, doubling up to a minute):
// nothing announced after a write may be announced before it is durable. Waiters are released by
// the failure itself, and while writes fail a new waiter is told so at once rather than held
// until the next attempt: an error line with the reason the first time, a warning for each
// further attempt of the same run of failures. Destroying the saver waits for the writes asked
// for and drops what still fails (logged).
//
//   saver.finishSaves();                   at the end of a run: writes what still waits at once (a
//                                         retry's delay is not waited for); false when a change
//                                         asked for could not be written

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Value.h"

class TovrinConfigurationSaver {
public:
    using Snapshot = std::function<Dictionary()>;
    // Writes the document durably; false, with the reason (naming the file), when it could not.
    using Write = std::function<bool(const Dictionary& document, std::string* problem)>;

    TovrinConfigurationSaver(Snapshot snapshot, Write write);
    ~TovrinConfigurationSaver();
    TovrinConfigurationSaver(const TovrinConfigurationSaver&) = delete;
    TovrinConfigurationSaver& operator=(const TovrinConfigurationSaver&) = delete;

    using Failed = std::function<void(const std::string& problem)>;
    void saveLater(std::function<void()> whenDurable, Failed whenFailed = nullptr);
    // True when the write that holds the caller's changes is durable.
    bool saveAndWait(std::string* problem = nullptr);
    void waitForSaves();
    bool finishSaves();

    std::uint64_t writes() const;

private:
    struct State;  // shared with queued work, which may outlive the saver
    std::shared_ptr<State> state_;
};
