#pragma once
// TovrinWebServiceCommandManager: the command sessions behind the send, refresh and stop
// endpoints. A session is a keyed managed headless activity controller (type 1, 5 s clean-up) of
// the ActivityControllerManager, stored under a new upper-case UUID; the manager keeps no list of
// its own, so a session lives exactly as long as that controller.
//
//   auto& manager = TovrinWebServiceCommandManager::shared();
//   std::string problem;
//   std::optional<std::string> session = manager.createNewSessionForCommands(actions, 0, &problem);   // ms
//   manager.executeCommands(actions, *session, 250, &problem);   // false: no such session (any more),
//                                                                // or (problem set) nothing went out
//   manager.refreshCommandSession(*session);           // a held button goes on for 0.33 s more
//   manager.endCommandSession(*session);               // the held button ends now
//
// Held buttons: a run whose actions carry a "repeat" key (whatever its value) runs with tracking
// and arms a one-shot repeat time-out of delay / 1000 + 0.33 s on the main run loop; every refresh
// replaces it with 0.33 s. When it runs out the session's held button ends (actionButtonEndIndex
// -1), so a handset that stops refreshing (released button, lost connection) stops the device.
//
// A press that sends nothing says so: a run without delay is walked before the answer, and a
// command that did not go out (no such device or command, a line that cannot open) makes the
// answer false with the reason in `problem` ("missing command VOLUME UPP for device D-1"); a
// command array the session cannot be made for gives the reason the same way. A delayed run is
// walked when its time comes: its failures are only logged.
//
// Threads: any thread may call. Session work runs on the main thread: create, execute (the lookup
// and a run without delay), refresh and end wait for it (the main loop must be running); the time-out
// changes and stop are queued when the caller is elsewhere. On the main thread all of it runs at
// once. The timer map is guarded by the manager's own lock.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"

class ActivityController;
class Timer;

class TovrinWebServiceCommandManager {
public:
    static TovrinWebServiceCommandManager& shared();

    // True when any action of the array has the key "repeat" (0 included).
    static bool commandArrayContainsRepeatingCommand(const Value& commands);

    // Delays are milliseconds; `problem` (when given) learns why the commands did not go out.
    std::optional<std::string> createNewSessionForCommands(const Value& commands, double delay, std::string* problem = nullptr);
    bool executeCommands(const Value& commands, const std::string& session, double delay, std::string* problem = nullptr);
    bool refreshCommandSession(const std::string& session);
    bool endCommandSession(const std::string& session);
    void stopCommandsForSession(const std::string& session);

    void updateCommandRepeatTimeoutForSession(const std::string& session, double delay);
    void installCommandRepeatTimeoutForSession(const std::string& session, double delay);
    void uninstallCommandRepeatTimeoutForSession(const std::string& session);
    void commandRepeatTimedOut(Timer& timer, const std::string& session);

    // The armed repeat time-out of a session in seconds (before any time scale), or nothing.
    std::optional<double> commandRepeatTimeoutForSession(const std::string& session) const;
    // Tests run the repeat time-outs faster: they fire after interval x scale. 1 in the hub.
    void setRepeatTimeScale(double scale);

    TovrinWebServiceCommandManager(const TovrinWebServiceCommandManager&) = delete;
    TovrinWebServiceCommandManager& operator=(const TovrinWebServiceCommandManager&) = delete;

private:
    TovrinWebServiceCommandManager() = default;
    ~TovrinWebServiceCommandManager() = default;
    // The lookup and the run: false when the session is missing or (with `problem` set) when a
    // command of a run without delay did not go out.
    bool executeOnMainThread(const Value& commands, bool repeating, const std::string& session, double delay, std::string* problem);
    // The run alone, on the session's controller.
    bool executeOnController(ActivityController& controller, const Value& commands, bool repeating, const std::string& session, double delay,
                             std::string* problem);
    // On the main thread: the new session's controller and its first run; nothing when either failed.
    std::optional<std::string> createSessionOnMainThread(const Value& commands, bool repeating, std::string session, double delay,
                                                         std::string* problem);
    // On the main thread: logs `format` (operation, session), looks the session up (a use that
    // keeps it) and runs `found` when it exists; false, logged, when not.
    bool onMainThreadWithSession(const char* operation, const char* format, const std::string& session, const std::function<void()>& found);

    struct RepeatTimer {
        std::shared_ptr<Timer> timer;
        double interval = 0;
    };

    mutable std::mutex lock_;  // guards the fields below
    std::map<std::string, RepeatTimer> repeatTimerBySession_;
    double repeatTimeScale_ = 1.0;
};
