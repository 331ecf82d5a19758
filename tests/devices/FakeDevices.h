#pragma once
// Fake devices on loopback for the command-controller tests, on the test thread's run loop (the
// controllers' loop), so a test drives both sides with RunLoop::current()->runUntil(...).
//
//   FakeDevice device;                              // accepts, records what arrives
//   device.reply = [](const std::string& line) { return "OK\r"; };   // answers each read
//   FakeDevice tlsDevice(FakeDevice::TLS{cert, key});
//   BlackHole hole;                                  // a port whose connects never complete
//   std::uint16_t refused = LocalServers::freeLoopbackPort();         // a port that refuses
//
// RecordingDelegate keeps every report as a short text ("did:POWER:1", "timedout:127.0.0.1").
// ipCodeSet("CS-1", codes) is a code set of brand "Test" sent over IP, for device records.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devices/CommandController.h"

class FakeDevice {
public:
    struct TLS {
        std::string certificate;
        std::string key;
    };
    FakeDevice();
    explicit FakeDevice(const TLS& tls);
    ~FakeDevice();

    std::uint16_t port() const;
    // Everything received, over all connections, in order.
    std::string received() const;
    // What each connection received.
    std::vector<std::string> receivedPerConnection() const;
    int accepted() const;
    int closedByPeer() const;  // connections the controller closed
    void closeAll();           // the device drops its connections
    void resetAll();           // ... with a reset, as a device that powers off mid-line
    // Writes bytes to the newest connection (a reply that comes in pieces, or unasked).
    void send(const std::string& bytes);

    // Answers each read with this (nothing when it returns empty).
    std::function<std::string(const std::string&)> reply;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A listening socket whose backlog is full: connects to it neither complete nor fail.
class BlackHole {
public:
    BlackHole();
    ~BlackHole();
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

Dictionary ipCodeSet(const char* uuid, Dictionary codes, Dictionary metadata = Dictionary::make());

class RecordingDelegate : public CommandControllerDelegate {
public:
    bool commandControllerWillSendCommand(CommandController&, const MutableDictionary& command) override;
    void commandControllerDidHandleCommand(CommandController&, const MutableDictionary& command, bool sent) override;
    bool commandControllerReceived(CommandController&, const Value& received, const Value& name, const Value& params,
                                   const Value& device) override;
    void commandControllerConnectionTimedOutToAddress(CommandController&, const std::string& address) override;
    void commandControllerLastCommandFailedWithError(CommandController&, const Value&, std::uint64_t code) override;
    void commandControllerConnectFailed(CommandController&, const Error& error) override;
    void commandControllerReceivedCookie(CommandController&, const std::string& cookie, const Value&) override {
        events.push_back("cookie:" + cookie);
    }
    void commandControllerReceivedRedirect(CommandController&, const std::string& url, const Value& name, const Value&,
                                           const Value&) override {
        events.push_back("redirect:" + name.asString().value_or("-") + ":" + url);
    }
    bool commandControllerRequestUserInputWithReason(CommandController&, const std::string& reason, const Value&) override {
        events.push_back("userinput:" + reason);
        return answersUserInput;
    }
    std::optional<bool> commandControllerShouldLogAbandonedCommand(CommandController&, const MutableDictionary& command) override {
        if (!answersAbandoned) return std::nullopt;
        return logAbandoned.count(command.stringForKey("name").value_or("")) > 0;
    }

    int count(const std::string& prefix) const;
    std::vector<std::string> events;
    std::set<std::string> refused;       // willSend answers no for these names
    bool answersAbandoned = false;       // implements shouldLogAbandonedCommand
    bool answersUserInput = true;        // can ask the user
    std::set<std::string> logAbandoned;  // ... and answers yes for these
};

// Another loop's hold on a line's last entry: a thread takes line.lastCommand() and reads the
// record over and over until stop(), so that ThreadSanitizer sees any change the line's loop makes
// to it in place. The constructor returns once the record is taken: made on the line's loop, it
// holds that loop until then.
class LastCommandReader {
public:
    explicit LastCommandReader(const CommandController& line);
    ~LastCommandReader() { stop(); }
    LastCommandReader(const LastCommandReader&) = delete;
    LastCommandReader& operator=(const LastCommandReader&) = delete;

    // Ends the reading; the record as taken (nothing when the line had none).
    const std::optional<Dictionary>& stop();
    // The record's text when it was taken.
    const std::string& textWhenTaken() const { return textWhenTaken_; }

private:
    void read(const CommandController& line);

    std::atomic<bool> taken_{false}, stop_{false};
    std::optional<Dictionary> record_;
    std::string textWhenTaken_;
    std::size_t seen_ = 0;
    std::thread thread_;  // last: it starts once the rest is made
};

// Runs the current loop until done() or the time limit; true when done.
bool runUntil(const std::function<bool()>& done, double seconds = 5.0);
void runFor(double seconds);
