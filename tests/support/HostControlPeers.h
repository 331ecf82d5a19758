#pragma once
// Real peers for the host-control tests, started and always stopped by the test that uses them.
//
//   std::string whyNot;
//   auto display = VirtualDisplay::start(640, 480, &whyNot);    // Xvfb on a free display number
//   if (!display) GTEST_SKIP() << whyNot;                        // DISPLAY now names it
//   std::string where = display->xdotool({"getmouselocation"});
//   auto keys = display->watchRootEvents("keyboard", &whyNot);  // xev's lines for the root window
//   keys->waitFor("keysym 0x61, a");
//
//   auto logind = MockLogind::start(&whyNot);                    // a private bus with dbusmock's
//   if (!logind) GTEST_SKIP() << whyNot;                         // logind; DBUS_SYSTEM_BUS_ADDRESS names it
//   logind->calls();                                             // the method calls it received
//
// Each sets its environment variable while it lives and puts the old value back when it goes; the
// processes are stopped (SIGTERM, then SIGKILL) with it.

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class PeerProcess {
public:
    // Starts argv with the write end of a pipe as file descriptor 3 and reads one line from it.
    static std::unique_ptr<PeerProcess> startReportingLine(const std::vector<std::string>& argv, std::string* line, std::string* whyNot);
    // Standard output and error go to outputFile (nowhere when empty).
    static std::unique_ptr<PeerProcess> start(const std::vector<std::string>& argv, std::string* whyNot, const std::string& outputFile = {});
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

private:
    PeerProcess() = default;
    pid_t pid_ = -1;
};

class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// What xev saw on the root window, read from its output as it comes.
class RootEventLog {
public:
    // The events after the probes that showed xev ready. Waits (bounded) until the log holds the
    // text; the log so far either way.
    std::string waitFor(const std::string& text) const;
    std::string text() const;

private:
    friend class VirtualDisplay;
    std::unique_ptr<PeerProcess> xev_;
    std::string file_;
    std::size_t ready_ = 0;
};

class VirtualDisplay {
public:
    static std::unique_ptr<VirtualDisplay> start(int width, int height, std::string* whyNot);
    const std::string& name() const { return name_; }  // ":N"
    // xdotool's output for the arguments, trimmed; nothing when it fails.
    std::optional<std::string> xdotool(const std::vector<std::string>& arguments) const;
    // xev on the root window for one event mask ("keyboard", "button"); ready when it returns.
    std::unique_ptr<RootEventLog> watchRootEvents(const std::string& mask, std::string* whyNot) const;

private:
    VirtualDisplay() = default;
    std::unique_ptr<PeerProcess> server_;
    std::string name_;
    std::unique_ptr<ScopedEnvironment> display_;
};

class MockLogind {
public:
    static std::unique_ptr<MockLogind> start(std::string* whyNot);
    // The mock's log of method calls, one per line ("Reboot False" …).
    std::string calls() const;
    // Removes logind from the bus (the bus stays), as on a computer without it.
    void stopLogind() { logind_.reset(); }
    // logind's Manager announces sleep (true) or the wake (false); false when it could not.
    bool emitPrepareForSleep(bool sleeping) const;

private:
    MockLogind() = default;
    std::unique_ptr<PeerProcess> bus_;
    std::unique_ptr<PeerProcess> logind_;
    std::unique_ptr<ScopedEnvironment> address_;
    std::string logFile_;
};
