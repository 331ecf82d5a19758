#pragma once
// AgentClientRole: tovrin-agent as a client of another hub.
//
// The role is the setting "mastermode": off, this process is not the hub of its home
// (TovrinApplication::tovrinWebBackend() is false), serves no TLS port, runs no cloud services, and
// its device commands go to the hub as relay commands once its sync event stream is open.
//
//   delegate.applicationDidFinishLaunching();
//   AgentClientRole::startAfterLaunch(delegate, pairWith, hubFingerprint, onRefused);   // "--pair ADDRESS", or nothing
//
// With an address ("--pair"), the hub named is not trusted on first use: on a worker thread the
// agent reads the certificate the hub's TLS port presents and pairs only when its SHA-256
// fingerprint is the one given (--hub-fingerprint) or the one the user confirms on the terminal
// (RemoteAccessHubTrust). Otherwise nothing changes on this agent: the refusal, naming the
// fingerprint, is logged (and so reaches standard error) and `onRefused` runs on the main thread.
// Once confirmed, on the main thread, the hub role is left as the master-mode switch leaves it
// (services switched, the own certificate and remote-access record dropped; a first start of an
// empty home makes the agent a hub, so this is the usual case), the record of an earlier hub is
// dropped, the services of a client start, and the agent pairs with the hub as the pairing
// dialog's "Pair" does (the hub's user approves; the outcome is an alert, which the headless agent
// logs), pinned to the confirmed certificate from the first request on. Success activates the
// hub's home and connects. Without an address, a process in the client role that holds a pairing
// (the hub's address and its token) logs in to the hub and opens the sync event stream; one
// without a pairing waits to be paired.
//
// Threads: the main thread.

#include <functional>
#include <optional>
#include <string>

class AgentAppDelegate;

class AgentClientRole {
public:
    static void startAfterLaunch(AgentAppDelegate& delegate, const std::optional<std::string>& pairWith,
                                 const std::optional<std::string>& hubFingerprint = std::nullopt,
                                 std::function<void()> onRefused = {});
};
