#pragma once
// PairingPINRequests: the pairing requests (feedback 45) that a handset answers with a PIN.
//
// A parser that asks handsets for a device's PIN opens the device's request and names it in the
// feedback's parameters ("pin_request"); a paired handset answers that request, and that one only,
// through the web service, and the PIN goes to the parser that asked (CommandParser::userEnteredPIN)
// on the main loop, where the device's controller lives.
//
//   const std::string id = PairingPINRequests::shared().open("D-1", parser);
//   if (PairingPINRequests::shared().answer(id, "1234") == PairingPINRequests::Answer::Forwarded) ...
//   PairingPINRequests::shared().close("D-1");   // the device paired
//
// One request per device. A device that asks again while its request is open keeps it, with the
// answers it took: a wrong PIN that the device asks for again is the same request. A request takes
// at most maximumAttempts answers and then closes (an answer its device refuses by its form takes
// none); one whose device has not asked for lifetime
// seconds is no longer answered. Closed requests are forgotten: a later request of the device is a
// new one. The PIN is handed over, never kept or logged.
//
// Threads: open() and close() on the parsers' loop, answer() from any thread; one lock, never held
// while a parser runs. A parser is released on the main loop only.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class CommandParser;

class PairingPINRequests {
public:
    static constexpr int maximumAttempts = 5;
    static constexpr std::chrono::seconds lifetime{600};
    // The key of feedback 45's parameters that names the request.
    static constexpr const char* requestKey = "pin_request";

    // RefusedByDevice: the asking device takes no PIN of that form (an Apple TV takes 4 digits);
    // the answer is not handed over and takes none of the request's answers.
    enum class Answer { Forwarded, UnknownRequest, RefusedByDevice };

    static PairingPINRequests& shared();

    // The identifier of the device's open request, or of a new one; the parser is the one the PIN goes to.
    std::string open(const std::string& deviceUUID, std::shared_ptr<CommandParser> parser);
    // Hands the PIN to the request's parser when the request is open and its device takes a PIN
    // of that form (and takes one of its answers).
    Answer answer(std::string_view requestIdentifier, const std::string& pin);
    // Whether a device of this code set takes a PIN of this form. An Apple TV takes exactly 4
    // characters that begin with a decimal number below 10000 (what its pairing reads of them).
    static bool deviceTakesPIN(std::string_view codeSetUUID, std::string_view pin);
    void close(std::string_view deviceUUID);
    // Forgets every request (tests).
    void reset();

private:
    struct Request {
        std::string identifier;
        std::string deviceUUID;
        std::shared_ptr<CommandParser> parser;
        int answers = 0;
        std::chrono::steady_clock::time_point asked;
    };

    // Moves the parsers of requests that leave to the main loop, which releases them.
    static void releaseOnMainLoop(std::vector<std::shared_ptr<CommandParser>> parsers);

    std::mutex lock_;
    std::vector<Request> requests_;
};
