#pragma once
// AgentCommandLine: what tovrin-agent was asked to do by its arguments.
//
//   const AgentCommandLine command = AgentCommandLine::parse(argc, argv);
//   command.action   Run (no arguments, or "--pair ADDRESS"), Help ("-h", "--help"), Version
//                    ("--version"), or Refuse (anything else; `problem` says what, for standard
//                    error, and the agent ends with usageStatus, as command-line tools do).
//   command.pairWith "--pair ADDRESS": run as a client of the hub at ADDRESS (see AgentClientRole).
//   command.hubFingerprint "--hub-fingerprint HEX" (only with --pair): the SHA-256 fingerprint the
//                    hub's certificate must have, normalised ("AB:CD:..."); a malformed one refuses.
//
// Help and Version print and end without touching the hub's files or the network.
//
//   AgentCommandLine::portProblem()   before the hub starts: a port it cannot be given (see below);
//                                     the agent names it on standard error and ends with
//                                     configurationStatus, as nginx refuses a bad "listen"

#include <optional>
#include <string>

class AgentCommandLine {
public:
    enum class Action { Run, Help, Version, Refuse };
    static constexpr int usageStatus = 2;
    // EX_CONFIG: a setting the hub cannot run with.
    static constexpr int configurationStatus = 78;

    static AgentCommandLine parse(int argc, const char* const* argv);

    // The text of --help: the options, the environment variables, the files and the exit status.
    static std::string usage();
    // "tovrin-agent 0.1 (build 1)".
    static std::string version();
    // What is wrong with the web ports the environment (TOVRIN_WEB_PORT, TOVRIN_WEB_TLS_PORT) or the
    // settings ("webport", "webtlsport") give: one that is not a port number from 1 to 65535, or one
    // port for both HTTP and TLS. Nothing when the hub can use them. Reads the settings file.
    static std::optional<std::string> portProblem();

    Action action = Action::Run;
    std::string problem;
    std::optional<std::string> pairWith;
    std::optional<std::string> hubFingerprint;
    // The hub named by --pair was not confirmed: nothing was paired.
    static constexpr int pairingRefusedStatus = 3;
};
