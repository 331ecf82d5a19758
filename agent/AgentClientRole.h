#pragma once
// AgentClientRole: tovrin-agent as a client of another hub.
//
// The role is the setting "mastermode": off, this process is not the hub of its home
// (TovrinApplication::tovrinWebBackend() is false), serves no TLS port, runs no cloud services, and
// its device commands go to the hub as relay commands once its sync event stream is open.
//
//   AgentClientRole::enterBeforeLaunch();              // "--pair": before the application launches,
//                                                      // so that no hub service starts
//   delegate.applicationDidFinishLaunching();
//   AgentClientRole::startAfterLaunch(delegate, pairWith);
//
// startAfterLaunch with an address pairs with the hub there as the pairing dialog's "Pair" does
// (the stored pairing is dropped first; the hub's user approves; the outcome is an alert, which the
// headless agent logs); success activates the hub's home, pins its certificate and connects. Without
// an address, a process in the client role that holds a pairing (the hub's address and its token)
// logs in to the hub and opens the sync event stream; one without a pairing waits to be paired.
//
// Threads: the main thread.

#include <optional>
#include <string>

class AgentAppDelegate;

class AgentClientRole {
public:
    static void enterBeforeLaunch();
    static void startAfterLaunch(AgentAppDelegate& delegate, const std::optional<std::string>& pairWith);
};
