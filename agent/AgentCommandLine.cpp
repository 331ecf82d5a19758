/*
 * Turns the program's arguments into an action with its options, and checks the port settings
 * before the hub tries to use them. Parsing looks at the arguments alone, while the port check
 * reads the environment and the stored settings. Both report a mistake as text and neither prints
 * nor exits, so the caller decides what to show and which status to end with.
 */
#include "agent/AgentCommandLine.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "config/TovrinApplication.h"
#include "net/TovrinNetwork.h"
#include "remoteaccess/RemoteAccessHubTrust.h"
#include "platform/Format.h"
#include "platform/UserDefaults.h"
#include "webservice/TovrinWebService.h"

// Reads left to right and returns at the first mistake, with `problem` saying what was wrong. Help
// and version do not end the loop, so "--help --bogus" is refused rather than answered with the
// help text.
AgentCommandLine AgentCommandLine::parse(int argc, const char* const* argv) {
    AgentCommandLine command;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "-h" || argument == "--help") {
            command.action = Action::Help;
        } else if (argument == "--version") {
            // Help wins over version in either order: "--version --help" overwrites the action,
            // and "--help --version" leaves it alone.
            if (command.action != Action::Help) command.action = Action::Version;
        } else if (argument == "--pair") {
            // An address, never an option or nothing: "--pair --help" is a mistake, not a request.
            if (index + 1 >= argc || std::string_view(argv[index + 1]).empty() || argv[index + 1][0] == '-') {
                command.action = Action::Refuse;
                command.problem = "option '--pair' needs the address of a hub";
                return command;
            }
            // Steps over the address so that the loop does not read it as an argument of its own.
            // If the option is repeated, the last address counts.
            command.pairWith = argv[++index];
        } else if (argument == "--hub-fingerprint") {
            // A missing value and a malformed one both end up as nullopt and get the same message.
            // Otherwise the normalized form is stored, not the text as typed.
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
    // Checked after the loop so that the two options may come in either order. Only a plain run is
    // refused; with help or version the fingerprint has no effect, and the request is still
    // answered.
    if (command.hubFingerprint && !command.pairWith && command.action == Action::Run) {
        command.action = Action::Refuse;
        command.problem = "option '--hub-fingerprint' goes with '--pair ADDRESS'";
    }
    return command;
}

namespace {

// Digits alone, 1 to 65535: a number with anything after it is a mistake, not a port.
bool isPortNumber(std::string_view text) {
    // Five characters are enough for 65535 and keep the sum at 99999 or less, so it cannot
    // overflow an int. Leading zeros count towards the length: "00080" is port 80, but "000080" is
    // refused.
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (const char c : text) {
        // std::isdigit is undefined for negative values other than EOF, which a plain char can
        // hold for bytes above 127; hence the cast.
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + (c - '0');
    }
    // The length limit alone still lets "0" and "65536" through; this range test refuses them.
    return value >= 1 && value <= 65535;
}

// The problem with one port's setting, or nothing when it is absent or a port.
std::optional<std::string> problemWithPort(const char* environmentVariable, const char* defaultsKey) {
    // A variable that is set but empty counts as absent, so the stored setting is checked instead.
    // A variable with a bad value is reported even when the setting is good.
    if (const char* text = std::getenv(environmentVariable); text && *text) {
        if (isPortNumber(text)) return std::nullopt;  // the environment wins over the setting
        return stringWithFormat("%s=%s: not a port number from 1 to 65535", environmentVariable, text);
    }
    const Value stored = UserDefaults::standardUserDefaults().objectForKey(defaultsKey);
    if (stored.isNil()) return std::nullopt;
    // Booleans are kept out of the numeric test, so that a stored true does not pass as port 1.
    const std::optional<std::int64_t> number = stored.isBoolean() ? std::nullopt : stored.asInteger();
    const std::optional<std::string> text = stored.asString();
    // The setting may be a number or text: 8080 and "8080" are both accepted, and the text form
    // must meet the same digits-only rule as the environment variable.
    if ((number && *number >= 1 && *number <= 65535) || (text && isPortNumber(*text))) return std::nullopt;
    return stringWithFormat("the setting \"%s\" (%@): not a port number from 1 to 65535", defaultsKey, stored);
}

}  // namespace

// Returns the first problem found, the HTTP port before the TLS port. The two are compared only
// once each setting has passed by itself, so the clash message always names a usable port number.
std::optional<std::string> AgentCommandLine::portProblem() {
    if (auto problem = problemWithPort(TovrinWebService::portEnvironmentVariable, TovrinWebService::portDefaultsKey)) return problem;
    if (auto problem = problemWithPort(TovrinWebService::sslPortEnvironmentVariable, TovrinWebService::sslPortDefaultsKey)) return problem;
    const std::uint16_t port = TovrinWebService::configuredPort();
    if (port == TovrinWebService::configuredSSLPort()) {
        return stringWithFormat("HTTP and TLS are both given TCP port %d; they need two ports", static_cast<int>(port));
    }
    return std::nullopt;
}

std::string AgentCommandLine::version() {
    return stringWithFormat("tovrin-agent %s (build %s)", TovrinApplication::bundleShortVersion, TovrinApplication::bundleVersion);
}

std::string AgentCommandLine::usage() {
    // The text is a format string: its seven conversions must match the arguments at the end in
    // number, order and type, and a literal percent sign would have to be doubled. The spaces
    // after each inserted variable name are fixed, so a name of another length shifts its column.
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
        "                       a port that is not a number from 1 to 65535 stops the start (status 78)\n"
        "  %s     the interface multicasts use (default: that of the IPv4 default route)\n"
        "  XDG_DATA_HOME, XDG_CACHE_HOME, TMPDIR\n"
        "                       where the folders below are when TOVRIN_HOME is not set\n"
        "\n"
        "Files:\n"
        "  $XDG_DATA_HOME/Tovrin Agent/        settings (default ~/.local/share/Tovrin Agent):\n"
        "      Tovrin.plist the home, TovrinCodes.plist user codes, com.tovrin.agent.plist settings,\n"
        "      Keychain.plist secrets, TovrinAgent.pem and TovrinAgent.priv the TLS identity\n"
        "  $XDG_CACHE_HOME/com.tovrin.agent/   caches (default ~/.cache/com.tovrin.agent)\n"
        "  $TMPDIR/tovrin-<uid>/TovrinLog.txt  the log (default /tmp/tovrin-<uid>): errors always,\n"
        "                                      everything while diagnostics are on\n"
        "Standard error gets only failures of the hub itself (a port it cannot bind, a file it cannot\n"
        "write), one line each with the journal's priority prefix (\"<3>\").\n"
        "\n"
        "Exit status: 0 once stopped by a signal; 1 when a port cannot be bound or changes could not be\n"
        "written; 2 for a bad command line; 3 when the hub to pair with was not confirmed; 78 for a port\n"
        "setting the hub cannot use.\n"
        "The API is described in docs/API.md.\n",
        static_cast<int>(TovrinWebService::defaultPort), static_cast<int>(TovrinWebService::defaultSSLPort),
        TovrinWebService::portEnvironmentVariable, static_cast<int>(TovrinWebService::defaultPort),
        TovrinWebService::sslPortEnvironmentVariable, static_cast<int>(TovrinWebService::defaultSSLPort),
        TovrinNetwork::interfaceEnvironmentVariable);
}
