// TovrinApplication: who this process is (application and platform identity, the user agent of
// the HTTP client) and whether it holds the hub role.

#include <fstream>
#include <string_view>

#include <sys/utsname.h>
#include <unistd.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/DebugBreak.h"
#include "foundation/StringEscaping.h"
#include "net/TovrinNetwork.h"
#include "net/URLConnectionHost.h"
#include "platform/Directories.h"
#include "platform/Format.h"
#include "platform/UserDefaults.h"

namespace {

// Filled once by platformIdentity() and read-only afterwards. A field whose source yields nothing
// stays empty; the public getters report that through checked().
struct PlatformIdentity {
    std::string name;
    std::string version;
    std::string build;
    std::string model;
    std::string architecture;
    std::string locale;
};

// Strips one pair of matching quotes, so "Debian" in double quotes becomes Debian, while a value
// with differing ends is returned as it is. The size test keeps a lone quote character from
// counting as both ends. Escapes inside the quotes are not processed.
std::string unquoted(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

// The first file that opens decides: a field absent from /etc/os-release gives an empty string and
// is not looked for in the second path.
std::string osReleaseField(std::string_view field) {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        if (!file) continue;
        for (std::string line; std::getline(file, line);) {
            // The length test keeps line[field.size()] in range, and the '=' test demands the
            // whole key: looking for VERSION_ID, index 10 must hold '='. A search for NAME skips
            // PRETTY_NAME because the match must start at column 0.
            if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == '=') {
                return unquoted(std::string_view(line).substr(field.size() + 1));
            }
        }
        break;
    }
    return {};
}

// A file that cannot be opened leaves the line empty, which the caller takes as "no value".
// Trailing blanks and line ends are trimmed, so a line of blanks counts as empty too.
std::string firstLineOfFile(const char* path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// The platform's locale identifier: "de_DE" from "de_DE.UTF-8@euro"; the C locale is en_US_POSIX.
std::string localeIdentifier() {
    // The first variable that is set and not empty settles the result: LC_ALL=C gives en_US_POSIX
    // even when LANG is de_DE.UTF-8.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        std::string identifier(value);
        // Cutting before the comparison lets "C.UTF-8" count as "C". Without a '.' or '@' the
        // search returns npos and the whole value is kept.
        identifier = identifier.substr(0, identifier.find_first_of(".@"));
        if (identifier == "C" || identifier == "POSIX" || identifier.empty()) return "en_US_POSIX";
        return identifier;
    }
    return "en_US_POSIX";
}

// The function-local static is built on the first call, once even with several threads, so later
// changes to the environment or the files are not seen.
const PlatformIdentity& platformIdentity() {
    static const PlatformIdentity identity = [] {
        PlatformIdentity found;
        utsname system{};
        const bool haveUname = uname(&system) == 0;
        found.name = osReleaseField("NAME");
        if (found.name.empty() && haveUname) found.name = system.sysname;
        found.version = osReleaseField("VERSION_ID");
        if (haveUname) {
            found.build = system.release;
            found.architecture = system.machine;
        }
        found.model = firstLineOfFile("/sys/devices/virtual/dmi/id/product_name");
        // Must follow the uname step, since the fallback copies the architecture, for example
        // "x86_64" on a machine without a DMI product name.
        if (found.model.empty()) found.model = found.architecture;
        found.locale = localeIdentifier();
        return found;
    }();
    return identity;
}

// Taken when the program starts, before anything asks for the application object.
const Date launchDate = Date::now();

// Returns the reference it was given, which may be to a caller's temporary. The getters return by
// value, so the copy is made before that temporary dies; do not bind the result to a reference.
const std::string& checked(const std::string& value) {
    if (value.empty()) DebugBreak::debugBreak();
    return value;
}

// The HTTP and WebSocket clients' questions, answered by the application and the configuration;
// installed when the program starts, before any client runs.
class ApplicationURLConnectionHost final : public URLConnectionHost {
public:
    std::string userAgentFull() const override { return TovrinApplication::shared().userAgentFull(); }
    std::string userAgentSyncEventStream() const override { return TovrinApplication::shared().userAgentSyncEventStream(); }
    URLClientIdentity clientIdentity() const override {
        const TovrinApplication& application = TovrinApplication::shared();
        // Values are matched to the fields by position, so this order must follow the declaration
        // of URLClientIdentity.
        return {application.applicationName(), application.applicationVersion(), application.platformName(),
                application.platformVersion(), application.platformModel(), application.deviceName(),
                application.localSenderID()};
    }
    bool tovrinWebBackend() const override { return TovrinApplication::shared().tovrinWebBackend(); }
    std::optional<std::string> remoteAccessCertificate() const override {
        return TovrinConfiguration::shared().remoteAccessCertificate();
    }
    bool collectingDiagnostics() const override { return TovrinConfiguration::collectingDiagnostics(); }
    bool isDebugBuild() const override { return TovrinConfiguration::isDebugBuild(); }
};

// Defined before the flag below because initialisation within a source file runs in order of
// definition; its static storage keeps the installed address valid after start-up.
ApplicationURLConnectionHost applicationURLConnectionHost;
// The comma expression exists to run install() during static initialisation; the value true is
// never read.
[[maybe_unused]] const bool applicationURLConnectionHostInstalled =
    (URLConnectionHost::install(&applicationURLConnectionHost), true);

}  // namespace

std::string TovrinApplication::applicationName() const { return bundleName; }

std::string TovrinApplication::applicationNameCleanType(std::int64_t type) const {
    std::string name = applicationName();
    // "Tovrin Agent" becomes "TovrinAgent", a single product token for the user agent. Other types
    // keep the blank.
    if (type == 1) std::erase(name, ' ');
    return name;
}

std::string TovrinApplication::applicationVersion() const { return bundleShortVersion; }
std::string TovrinApplication::applicationBuild() const { return bundleVersion; }

std::int64_t TovrinApplication::applicationBuildNumber() const { return std::strtoll(bundleVersion, nullptr, 10); }

std::string TovrinApplication::applicationBundleID() const { return Directories::applicationIdentifier; }

std::string TovrinApplication::deviceName() const {
    char name[256] = {};
    // One byte is held back so the zeroed buffer stays terminated even if a long name is
    // truncated. On failure the name is empty and goes through checked().
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    return checked(name);
}

std::string TovrinApplication::deviceNameCleanType(std::int64_t type) const {
    std::string name = deviceName();
    switch (type) {
    case 1:
        std::erase(name, '"');
        // The typographic apostrophe takes several bytes in UTF-8, so it is replaced as a string,
        // not as a char.
        name = stringByReplacingOccurrencesOfString(name, "\u2019", "'");
        return name;
    case 2:
        // Removal comes before escaping, so "Living Room/2" yields "LivingRoom2" with no escapes
        // for the blank or slash.
        std::erase_if(name, [](char c) { return c == '/' || c == ' '; });
        return percentEscaped(name);
    case 3:
        return name.empty() ? platformModel() : name;
    default:
        return name;
    }
}

std::string TovrinApplication::platformName() const { return checked(platformIdentity().name); }
std::string TovrinApplication::platformVersion() const { return checked(platformIdentity().version); }
std::string TovrinApplication::platformBuild() const { return checked(platformIdentity().build); }
std::string TovrinApplication::platformModel() const { return checked(platformIdentity().model); }
std::string TovrinApplication::platformArchitecture() const { return checked(platformIdentity().architecture); }
std::string TovrinApplication::platformLocale() const { return checked(platformIdentity().locale); }

std::string TovrinApplication::localSenderID() const {
    // Without a MAC address the empty string takes the place of the missing value, and checked()
    // reports it.
    return checked(TovrinNetwork::getMACAddressWithDelimeter(0).value_or(""));
}

std::string TovrinApplication::identifierForVendor() const { return localSenderID(); }

Date TovrinApplication::launchTime() const { return launchDate; }

std::string TovrinApplication::userAgentFull() const {
    return stringWithFormat("%@/%@ (Build %@; %@; %@; %@; %@; %@; %@; %@) Tovrin/%@", applicationNameCleanType(1),
                            applicationVersion(), applicationBuild(), platformModel(), platformName(),
                            platformArchitecture(), platformVersion(), platformBuild(), platformLocale(), "release",
                            applicationVersion());
}

std::string TovrinApplication::userAgentSyncEventStream() const {
    // Arguments fill the placeholders by position, twelve here against eleven in userAgentFull().
    // With the default class the parenthesis ends in "release; 2)".
    return stringWithFormat("%@/%@ (Build %@; %@; %@; %@; %@; %@; %@; %@; %@) Tovrin/%@", applicationNameCleanType(1),
                            applicationVersion(), applicationBuild(), platformModel(), platformName(),
                            platformArchitecture(), platformVersion(), platformBuild(), platformLocale(), "release",
                            Value(appClass()), applicationVersion());
}

std::string TovrinApplication::userAgentDashed(bool dashed) const {
    const char* separator = dashed ? "-" : "/";
    return stringWithFormat("Tovrin%@%@%@%@", separator, platformModel(), separator, applicationVersion());
}

std::string TovrinApplication::userAgentSimple() const { return stringWithFormat("Tovrin/%@", applicationVersion()); }

std::string TovrinApplication::userAgent() const {
    const std::string name = platformName();
    const std::string version = platformVersion();
    const std::string locale = platformLocale();
    // One missing part drops the whole platform suffix, leaving the plain "/" form. Otherwise the
    // result reads like "Tovrin/x86_64/0.1, Debian/12 de_DE".
    if (name.empty() || version.empty() || locale.empty()) return userAgentDashed(false);
    return stringWithFormat("%@, %@/%@ %@", userAgentDashed(false), name, version, locale);
}

bool TovrinApplication::tovrinWebBackend() const {
    // The two atomic flags are tested first, so the user defaults are consulted only in an
    // unsandboxed hub agent.
    return isTovrinAgent() && !tovrinAgentSandbox() && UserDefaults::standardUserDefaults().boolForKey("mastermode");
}
