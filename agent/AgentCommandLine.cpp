#include "agent/AgentCommandLine.h"

#include <string_view>

#include "config/TovrinApplication.h"
#include "net/TovrinNetwork.h"
#include "remoteaccess/RemoteAccessHubTrust.h"
#include "platform/Format.h"
#include "webservice/TovrinWebService.h"

AgentCommandLine AgentCommandLine::parse(int argc, const char* const* argv) {
    AgentCommandLine command;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "-h" || argument == "--help") {
            command.action = Action::Help;
        } else if (argument == "--version") {
            if (command.action != Action::Help) command.action = Action::Version;
        } else if (argument == "--pair") {
            // An address, never an option or nothing: "--pair --help" is a mistake, not a request.
            if (index + 1 >= argc || std::string_view(argv[index + 1]).empty() || argv[index + 1][0] == '-') {
                command.action = Action::Refuse;
                command.problem = "option '--pair' needs the address of a hub";
                return command;
            }
            command.pairWith = argv[++index];
        } else if (argument == "--hub-fingerprint") {
            const std::optional<std::string> fingerprint =
                index + 1 < argc ? RemoteAccessHubTrust::normalizedFingerprint(argv[index + 1]) : std::nullopt;
            if (!fingerprint) {
                command.action = Action::Refuse;
                command.problem = "option '--hub-fingerprint' needs the SHA-256 fingerprint of the hub's certificate (64 hex digits)";
                return command;
            }
            ++index;
            command.hubFingerprint = fingerprint;
        } else {
            command.action = Action::Refuse;
            command.problem = argument.starts_with("-") ? "unknown option '" + std::string(argument) + "'"
                                                        : "unexpected argument '" + std::string(argument) + "'";
            return command;
        }
    }
    if (command.hubFingerprint && !command.pairWith && command.action == Action::Run) {
        command.action = Action::Refuse;
        command.problem = "option '--hub-fingerprint' goes with '--pair ADDRESS'";
    }
    return command;
}

std::string AgentCommandLine::version() {
    return stringWithFormat("tovrin-agent %s (build %s)", TovrinApplication::bundleShortVersion, TovrinApplication::bundleVersion);
}

std::string AgentCommandLine::usage() {
    return stringWithFormat(
        "Usage: tovrin-agent [-h | --help | --version | --pair ADDRESS [--hub-fingerprint SHA256]]\n"
        "\n"
        "Runs the Tovrin hub in the foreground until SIGINT, SIGTERM or SIGHUP: the local API on TCP %d\n"
        "(HTTP) and TCP %d (TLS) of every IPv4 address, and the sync with handsets on UDP 47147.\n"
        "\n"
        "Options:\n"
        "  -h, --help    print this text and exit\n"
        "  --version     print the version and exit\n"
        "  --pair ADDRESS\n"
        "                pair with the hub at ADDRESS (its user approves) and run as its client: the\n"
        "                setting \"mastermode\" goes off, the hub's home replaces this one, and device\n"
        "                commands go through the hub. Later starts connect to that hub by themselves.\n"
        "                First the SHA-256 fingerprint of the hub's certificate is shown: on a terminal\n"
        "                the agent pairs once you confirm it is the one the hub shows; otherwise give it\n"
        "  --hub-fingerprint SHA256\n"
        "                the fingerprint the hub's certificate must have (64 hex digits, \":\" allowed,\n"
        "                as `openssl x509 -noout -fingerprint -sha256` prints it); another one, or none\n"
        "                given without a terminal, and the agent pairs with nothing and ends with status 3\n"
        "\n"
        "Environment:\n"
        "  TOVRIN_HOME          keep settings, caches and temporary files in this one folder\n"
        "                       (data/, cache/ and tmp/ in it)\n"
        "  %s      the HTTP port (default %d, or the setting \"webport\")\n"
        "  %s  the TLS port (default %d, or the setting \"webtlsport\")\n"
        "  %s     the interface multicasts use (default: that of the IPv4 default route)\n"
        "  XDG_DATA_HOME, XDG_CACHE_HOME, TMPDIR\n"
        "                       where the folders below are when TOVRIN_HOME is not set\n"
        "\n"
        "Files:\n"
        "  $XDG_DATA_HOME/Tovrin Agent/        settings (default ~/.local/share/Tovrin Agent):\n"
        "      Tovrin.plist the home, TovrinCodes.plist user codes, com.tovrin.agent.plist settings,\n"
        "      Keychain.plist secrets, TovrinAgent.pem and TovrinAgent.priv the TLS identity\n"
        "  $XDG_CACHE_HOME/com.tovrin.agent/   caches (default ~/.cache/com.tovrin.agent)\n"
        "  $TMPDIR/tovrin-<uid>/TovrinLog.txt  the log, written while diagnostics are on\n"
        "                                      (default /tmp/tovrin-<uid>)\n"
        "Error lines also go to standard error, whether diagnostics are on or not.\n"
        "\n"
        "Exit status: 0 once stopped by a signal; 1 when a port cannot be bound; 2 for a bad command line;\n"
        "3 when the hub to pair with was not confirmed.\n"
        "The API is described in docs/API.md.\n",
        static_cast<int>(TovrinWebService::defaultPort), static_cast<int>(TovrinWebService::defaultSSLPort),
        TovrinWebService::portEnvironmentVariable, static_cast<int>(TovrinWebService::defaultPort),
        TovrinWebService::sslPortEnvironmentVariable, static_cast<int>(TovrinWebService::defaultSSLPort),
        TovrinNetwork::interfaceEnvironmentVariable);
}
