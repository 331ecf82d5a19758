/*
 * Stands in for the homes' host by turning each cloud call into a line of text and a stored
 * completion. A call goes through one common start step, which records it and then either refuses
 * it or queues its completion by completion type. The test later releases the completions through
 * the answer methods, oldest first within each queue. Activation and packaging bypass the queues
 * and work at once on the shared configuration. A mutex guards the record and the queues, so code
 * under test may call from other threads.
 */
#pragma once
// FakeConfigHomesHost (header only): the homes' host for tests below the sync and cloud layers.
// The package is the shared document with empty channels and codes; activating one installs its
// "config" as the document. Cloud calls are recorded and wait until the test answers them:
//   FakeConfigHomesHost host;                          installed while it lives
//   host.startError = Error("TovrinCloud", 1, "x");    the next calls refuse to start
//   host.refuseActivations = 1;                        the next activation fails
//   homes.syncCurrentConfigWithCloud();
//   host.answerHashSet(Array::make(), std::nullopt);   the oldest waiting hash-set request
//   host.calls                                         {"fetchConfigHashSet H", "submitConfig restore=1", ...}
// Answers are delivered on the calling (test) thread, as a cloud client delivers them on its own.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "config/TovrinConfiguration.h"
#include "configsync/TovrinConfigHomesHost.h"

// Calls whose completions have the same type share a queue, so an answer goes to the oldest of
// them whatever its name. A test with several such calls waiting must answer them in the order
// they were made.
class FakeConfigHomesHost : public TovrinConfigHomesHost {
public:
    // Installed in the body, after all members are constructed, so that the queues and mutex exist
    // before the host can be called.
    FakeConfigHomesHost() { previous_ = install(this); }
    // Restores whichever host was there before, so nested fakes must end in the reverse order of
    // their creation. Completions still waiting are dropped without being called.
    ~FakeConfigHomesHost() override { install(previous_); }

    // The image flag has no effect, and the call is not recorded.
    std::optional<Dictionary> configurationDictionaryWithImages(bool) override {
        return Dictionary::make({{"config", TovrinConfiguration::shared().tovrinData()},
                                 {"channels", Dictionary::make()},
                                 {"codes", Array::make()}});
    }
    bool activateConfiguration(const Dictionary& package, bool rejectEmpty) override {
        // Recorded before any check, so refused and rejected activations appear in the calls as
        // well.
        record("activateConfiguration");
        const Value config = package.objectForKey("config");
        if (refuseActivations > 0) {
            // Each refusal uses up one count before the package is examined: with a value of 1 the
            // first activation fails, even with a good package, and the second is judged on its
            // contents.
            --refuseActivations;
            return false;
        }
        // A package without a dictionary under "config" is always rejected; one with an empty
        // "rooms" only when the caller asks for that. In both cases the current document stays as
        // it was.
        if (!config.isDictionary() || (rejectEmpty && config.objectForKey("rooms").count() == 0)) return false;
        // A mutable copy is installed, so the document does not depend on the package the caller
        // passed in.
        TovrinConfiguration::shared().setCurrentTovrinData(config.asDictionary()->mutableCopy());
        return true;
    }

    bool isLoggedIn() override { return loggedIn; }

    std::optional<Error> fetchConfigHashSet(const std::string& uuid, HashSetCompletion completion) override {
        // The lambda captures the completion by reference and moves from it. That holds because
        // start runs the lambda, if at all, before it returns.
        return start("fetchConfigHashSet " + uuid, [&] { hashSets_.push_back(std::move(completion)); });
    }
    std::optional<Error> submitConfig(ErrorCompletion completion, bool restoreIfDeleted) override {
        // Waits in the same queue as getConfigStatus and deleteConfig. If a submit and then a
        // delete are waiting, the first answerError completes the submit and the second the
        // delete.
        return start(std::string("submitConfig restore=") + (restoreIfDeleted ? "1" : "0"), [&] { errors_.push_back(std::move(completion)); });
    }
    std::optional<Error> fetchConnectionDetailsForConfigUUID(const std::string& uuid, ConnectionDetailsCompletion completion) override {
        return start("fetchConnectionDetails " + uuid, [&] { details_.push_back(std::move(completion)); });
    }
    std::optional<Error> getConfigStatus(const std::string& uuid, ErrorCompletion completion) override {
        return start("getConfigStatus " + uuid, [&] { errors_.push_back(std::move(completion)); });
    }
    std::optional<Error> listAvailableConfigs(ConfigsCompletion completion) override {
        return start("listAvailableConfigs", [&] { lists_.push_back(std::move(completion)); });
    }
    std::optional<Error> fetchConfig(const std::string& uuid, FetchedConfigCompletion completion) override {
        return start("fetchConfig " + uuid, [&] { fetches_.push_back(std::move(completion)); });
    }
    std::optional<Error> deleteConfig(const std::string& uuid, ErrorCompletion completion) override {
        return start("deleteConfig " + uuid, [&] { errors_.push_back(std::move(completion)); });
    }
    // Recorded as "updateConfig <uuid> <name>", then " description=<text>" and " coordinates=<[a, b]>" when given.
    std::optional<Error> updateConfig(const std::string& uuid, const std::optional<std::string>& name,
                                      const std::optional<std::string>& description, const std::optional<Array>& coordinates,
                                      DictionaryCompletion completion) override {
        // A missing name adds nothing after the space, so uuid "H-1" with only the description "x"
        // is recorded with two spaces before "description=x".
        std::string call = "updateConfig " + uuid + " " + name.value_or("");
        if (description) call += " description=" + *description;
        if (coordinates) call += " coordinates=" + Value(*coordinates).description();
        return start(call, [&] { dictionaries_.push_back(std::move(completion)); });
    }
    std::optional<Error> addUser(const std::string& email, const std::string& uuid, std::int64_t permission,
                                 PermissionsCompletion completion) override {
        // The four user calls share the permissions queue. The permission is recorded as a plain
        // number at the end of the line, which lets a test check the value passed.
        return start("addUser " + email + " " + uuid + " " + std::to_string(permission), [&] { permissions_.push_back(std::move(completion)); });
    }
    std::optional<Error> deleteUser(const std::string& customerId, const std::string& uuid, PermissionsCompletion completion) override {
        return start("deleteUser " + customerId + " " + uuid, [&] { permissions_.push_back(std::move(completion)); });
    }
    std::optional<Error> updateUser(const std::string& customerId, const std::string& uuid, std::int64_t permission,
                                    PermissionsCompletion completion) override {
        return start("updateUser " + customerId + " " + uuid + " " + std::to_string(permission),
                     [&] { permissions_.push_back(std::move(completion)); });
    }
    std::optional<Error> listUsersForConfig(const std::string& uuid, PermissionsCompletion completion) override {
        return start("listUsers " + uuid, [&] { permissions_.push_back(std::move(completion)); });
    }

    // Each answers the oldest waiting request of its kind; false when none waits.
    bool answerHashSet(const std::optional<Array>& hashSet, const std::optional<Error>& error) {
        return answer(hashSets_, [&](auto& done) { done(hashSet, error); });
    }
    bool answerError(const std::optional<Error>& error) {
        return answer(errors_, [&](auto& done) { done(error); });
    }
    bool answerDetails(const ConnectionDetails& details, const std::optional<Error>& error) {
        return answer(details_, [&](auto& done) { done(details, error); });
    }
    bool answerList(const std::vector<TovrinConfigMetadata>& configs, const std::optional<Error>& error) {
        return answer(lists_, [&](auto& done) { done(configs, error); });
    }
    bool answerFetch(const FetchedConfig& config, const std::optional<Error>& error) {
        return answer(fetches_, [&](auto& done) { done(config, error); });
    }
    bool answerDictionary(const std::optional<Dictionary>& config, const std::optional<Error>& error) {
        return answer(dictionaries_, [&](auto& done) { done(config, error); });
    }
    bool answerPermissions(const TovrinConfigPermissionList& permissions, const std::optional<Error>& error) {
        return answer(permissions_, [&](auto& done) { done(permissions, error); });
    }

    // Returns a copy made under the lock, so a test can examine it while other threads go on
    // adding calls.
    std::vector<std::string> recordedCalls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Stays in force until the test clears it, so every cloud call made meanwhile is refused.
    std::optional<Error> startError;
    bool loggedIn = true;
    int refuseActivations = 0;  // the next activations refused

private:
    // Returning nothing means the call was accepted and its completion will wait for an answer.
    // Returning an error means the completion was not kept and will not be called.
    template <class Keep>
    std::optional<Error> start(const std::string& call, Keep keepCompletion) {
        std::lock_guard lock(mutex_);
        // Recorded before the error check, so a test can see attempts that were refused.
        calls_.push_back(call);
        if (startError) return startError;
        keepCompletion();
        return std::nullopt;
    }
    void record(const std::string& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    template <class Queue, class Deliver>
    bool answer(Queue& queue, Deliver deliver) {
        // The element is moved out and removed under the lock, but called after the lock is
        // released. A completion may make another cloud call at once, for example a submit after a
        // hash set, and that call takes the same mutex, which is not recursive. Delivering under
        // the lock would deadlock. Removing it first also means that such a nested call finds the
        // queue already advanced.
        typename Queue::value_type done;
        {
            std::lock_guard lock(mutex_);
            if (queue.empty()) return false;
            done = std::move(queue.front());
            queue.pop_front();
        }
        deliver(done);
        return true;
    }

    TovrinConfigHomesHost* previous_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::deque<HashSetCompletion> hashSets_;
    std::deque<ErrorCompletion> errors_;
    std::deque<ConnectionDetailsCompletion> details_;
    std::deque<ConfigsCompletion> lists_;
    std::deque<FetchedConfigCompletion> fetches_;
    std::deque<DictionaryCompletion> dictionaries_;
    std::deque<PermissionsCompletion> permissions_;
};
