/*
 * Keeps the table of open PIN requests, one entry per device, behind lock_. open() finds, renews
 * or creates an entry, answer() looks one up by identifier and passes the PIN on, and close() and
 * reset() take entries out. PINs and parser releases both leave through the main dispatch queue,
 * after the lock is dropped. Expiry is checked lazily with the steady clock inside open() and
 * answer(), as no timer runs here.
 */
#include "feedback/PairingPINRequests.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "feedback/CommandParser.h"
#include "foundation/StringGenerators.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/DispatchQueue.h"

// Allocated on first use and never deleted, so the instance and its lock stay usable while the
// process shuts down.
PairingPINRequests& PairingPINRequests::shared() {
    static PairingPINRequests* requests = new PairingPINRequests;
    return *requests;
}

void PairingPINRequests::releaseOnMainLoop(std::vector<std::shared_ptr<CommandParser>> parsers) {
    // Callers push what they find, null included: a new request has no earlier parser. Without
    // this filter an empty job would be queued for nothing.
    std::erase(parsers, nullptr);
    if (parsers.empty()) return;
    // The body is empty on purpose: the capture carries the references, and they are dropped when
    // the main loop disposes of the job.
    DispatchQueue::main().async([parsers = std::move(parsers)] {});
}

std::string PairingPINRequests::open(const std::string& deviceUUID, std::shared_ptr<CommandParser> parser) {
    std::vector<std::shared_ptr<CommandParser>> released;
    std::string identifier;
    {
        std::lock_guard guard(lock_);
        const auto now = std::chrono::steady_clock::now();
        auto found = std::find_if(requests_.begin(), requests_.end(), [&](const Request& request) { return request.deviceUUID == deviceUUID; });
        // The age counts from the latest open(), and the comparison is strict, so a request asked
        // exactly 600 seconds ago still counts as open. The parser is moved out before the erase,
        // so that its last reference cannot go here under the lock.
        if (found != requests_.end() && now - found->asked > lifetime) {
            released.push_back(std::move(found->parser));
            requests_.erase(found);
            found = requests_.end();
        }
        if (found == requests_.end()) {
            requests_.push_back(Request{stringWithUUID(), deviceUUID, nullptr, 0, now});
            found = std::prev(requests_.end());
        }
        // The latest parser that asks gets the answer: it holds what the device said last.
        released.push_back(std::exchange(found->parser, std::move(parser)));
        // Renews the lifetime but leaves the answer count alone: a request with 3 answers that is
        // opened again has 2 left.
        found->asked = now;
        identifier = found->identifier;
    }
    releaseOnMainLoop(std::move(released));
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "pairing request %@ waits for a PIN for %@", identifier, deviceUUID);
    return identifier;
}

PairingPINRequests::Answer PairingPINRequests::answer(std::string_view requestIdentifier, const std::string& pin) {
    std::shared_ptr<CommandParser> parser;
    std::string deviceUUID;
    int answers = 0;
    {
        std::lock_guard guard(lock_);
        const auto found =
            std::find_if(requests_.begin(), requests_.end(), [&](const Request& request) { return request.identifier == requestIdentifier; });
        // An expired entry is reported as unknown but stays in the table until open(), close() or
        // reset() removes it.
        if (found == requests_.end() || std::chrono::steady_clock::now() - found->asked > lifetime) return Answer::UnknownRequest;
        const Value device = TovrinConfiguration::shared().deviceByUUID(found->deviceUUID);
        // Checked before the count goes up, so a PIN of the wrong form costs no attempt.
        if (!deviceTakesPIN(device.objectForKey("codesetuuid").asString().value_or(""), pin)) return Answer::RefusedByDevice;
        answers = ++found->answers;
        parser = found->parser;
        deviceUUID = found->deviceUUID;
        // The fifth answer closes the request yet is still forwarded. The erase comes last because
        // it invalidates found, from which the parser and the UUID were just copied.
        if (answers >= maximumAttempts) requests_.erase(found);
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "pairing request %@ answered (%d of %d)", std::string(requestIdentifier), answers,
                     maximumAttempts);
    // Moving the parser into the job keeps it alive until the main loop has delivered the PIN,
    // even if the request closes meanwhile.
    DispatchQueue::main().async([parser = std::move(parser), deviceUUID = std::move(deviceUUID), pin] {
        if (parser) parser->userEnteredPIN(pin, Value(Dictionary::make({{"d", Dictionary::make({{"uuid", deviceUUID}})}})));
    });
    return Answer::Forwarded;
}

bool PairingPINRequests::deviceTakesPIN(std::string_view codeSetUUID, std::string_view pin) {
    if (codeSetUUID != kCodeSetAppleTVMediaRemote) return true;
    // The Apple TV's pairing reads exactly 4 characters, skips leading white space and scans a
    // decimal number from the start (no sign, none of 10000 or more).
    if (pin.size() != 4) return false;
    // " 123" and "12ab" pass, "-123" fails on its sign, and four blanks fail because at reaches
    // the end.
    std::size_t at = 0;
    while (at < pin.size() && std::isspace(static_cast<unsigned char>(pin[at]))) ++at;
    return at < pin.size() && std::isdigit(static_cast<unsigned char>(pin[at]));
}

void PairingPINRequests::close(std::string_view deviceUUID) {
    std::vector<std::shared_ptr<CommandParser>> released;
    {
        std::lock_guard guard(lock_);
        // erase() returns the following element, so the iterator advances only when an entry is
        // kept.
        for (auto it = requests_.begin(); it != requests_.end();) {
            if (it->deviceUUID != deviceUUID) {
                ++it;
                continue;
            }
            released.push_back(std::move(it->parser));
            it = requests_.erase(it);
        }
    }
    releaseOnMainLoop(std::move(released));
}

void PairingPINRequests::reset() {
    std::vector<std::shared_ptr<CommandParser>> released;
    {
        std::lock_guard guard(lock_);
        // The parsers are taken out first, as clear() would otherwise drop their references on
        // this thread.
        for (Request& request : requests_) released.push_back(std::move(request.parser));
        requests_.clear();
    }
    releaseOnMainLoop(std::move(released));
}
