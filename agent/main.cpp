// tovrin-agent: the hub's background process.
//
// Brings the hub up through AgentAppDelegate with the headless user interface, runs the main run
// loop until SIGINT, SIGTERM or SIGHUP, then takes the hub down (goodbye to the handsets, services
// stopped, everything saved) and ends with status 0. A port it cannot serve ends it the same way
// with status 1, so that a service manager sees the failure, as do changes that could not be written
// (a full or read-only disk, said on standard error); a bad command line ends it with status 2 and a
// port setting it cannot use with status 78, before anything starts (see AgentCommandLine).
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <malloc.h>

#include <boost/asio/signal_set.hpp>

#include "activities/ActivityAnalytics.h"
#include "activities/ActivityControllerManager.h"
#include "activities/CommandLabels.h"
#include "activities/DeviceAnalytics.h"
#include "agent/AgentAppDelegate.h"
#include "agent/AgentClientRole.h"
#include "agent/AgentCloudChannels.h"
#include "agent/AgentCommandLine.h"
#include "agent/AgentConfigHomes.h"
#include "agent/AgentGuide.h"
#include "agent/HeadlessUserInterface.h"
#include "agent/StartUpPages.h"
#include "agent/VeltisHub.h"
#include "appletv/ATV4Plugin.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "integrations/ChromecastPlugin.h"
#include "integrations/HubManifestParsers.h"
#include "integrations/PlexCloud.h"
#include "integrations/PlexDiscoveryHandOff.h"
#include "integrations/PlexServerDevice.h"
#include "listings/TovrinGuides.h"
#include "medialibrary/DACPLibrary.h"
#include "medialibrary/KodiGuideLibraryImpl.h"
#include "medialibrary/PlexGuideLibrary.h"
#include "net/FileCache.h"
#include "net/TovrinNetwork.h"
#include "net/TovrinNetworkInterfaces.h"
#include "platform/Directories.h"
#include "platform/DispatchQueue.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"
#include "platform/ProcessLimits.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopAsio.h"
#include "platform/UserDefaults.h"
#include "remoteaccess/RemoteAccessService.h"
#include "sync/TovrinSync.h"
#include "voice/AlexaService.h"
#include "voice/GoogleSmartHome.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceListener.h"

namespace {

// An interface named but missing is not fatal (it may come up later), but it is said once.
void checkConfiguredInterface() {
    const char* name = std::getenv(TovrinNetwork::interfaceEnvironmentVariable);
    if (!name || !*name) return;
    const auto interfaces = TovrinNetworkInterfaces::make();
    if (interfaces && interfaces->containsInterface(name)) return;
    TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault,
                     "%s=%s: no such network interface; the interface of the default route is used until it appears",
                     TovrinNetwork::interfaceEnvironmentVariable, name);
}

// "HTTP on TCP 47147, TLS on TCP 47148, handset sync on UDP 47147": only the ports that listen.
std::string servedPorts() {
    int http = 0;
    int tls = 0;
    if (const auto service = TovrinApplication::shared().tovrinSync().webService()) {
        for (const auto& instance : service->instances()) {
            if (!instance->isListening()) continue;
            (instance->useSSL() ? tls : http) = instance->listenPort();
        }
    }
    std::string ports = stringWithFormat("HTTP on TCP %d", http);
    if (tls) {
        ports += stringWithFormat(", TLS on TCP %d", tls);
    } else if (TovrinApplication::shared().tovrinWebBackend()) {
        // The TLS port opens once the hub's identity exists, which a first start makes meanwhile
        // (and a disk that cannot take it keeps closed, as the lines about it say).
        ports += stringWithFormat(", TLS on TCP %d once its identity is made", static_cast<int>(TovrinWebService::configuredSSLPort()));
    }
    return ports + stringWithFormat(", handset sync on UDP %d", static_cast<int>(TovrinSync::rsPort));
}

}  // namespace

int main(int argc, char** argv) {
    const AgentCommandLine command = AgentCommandLine::parse(argc, argv);
    switch (command.action) {
    case AgentCommandLine::Action::Help:
        std::fputs(AgentCommandLine::usage().c_str(), stdout);
        return 0;
    case AgentCommandLine::Action::Version:
        std::printf("%s\n", AgentCommandLine::version().c_str());
        return 0;
    case AgentCommandLine::Action::Refuse:
        std::fprintf(stderr, "tovrin-agent: %s\nTry 'tovrin-agent --help'.\n", command.problem.c_str());
        return AgentCommandLine::usageStatus;
    case AgentCommandLine::Action::Run:
        break;
    }

    // Before any thread starts. glibc gives each thread that meets a busy arena one of its own and
    // keeps what it freed there: a configuration built or sent by one worker after another grew the
    // hub by megabytes per fetch. One arena (each thread's small-block cache spares it the lock on
    // most calls); large buffers (configurations, their gzip) mapped on their own and unmapped when
    // freed, at a fixed threshold rather than one that rises with the largest buffer freed so far.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024);

    // A peer that closes its socket while the hub writes must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A socket per handset connection and device link: the usual soft limit of 1,024 is too few.
    const std::uint64_t openFiles = raiseOpenFileLimit();

    const std::string settings = Directories::settingsDirectory();
    Directories::cachesDirectory();
    Directories::temporaryDirectory();
    checkConfiguredInterface();
    if (const std::optional<std::string> problem = AgentCommandLine::portProblem()) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "%@; the hub does not start", *problem);
        std::fflush(nullptr);
        std::_Exit(AgentCommandLine::configurationStatus);
    }
    // As nginx does, the ports are tried before anything starts: a hub that cannot serve them
    // changes nothing (a port taken later, the TLS one at a first start, is caught below).
    if (!TovrinWebServiceListener::portIsAvailable(TovrinWebService::configuredPort()) ||
        !TovrinWebServiceListener::portIsAvailable(TovrinWebService::configuredSSLPort())) {
        std::fflush(nullptr);
        std::_Exit(1);
    }
    FileCache::installURLResponseCache();
    RemoteAccessService::installIntoLowerLayers();
    PlexCloud::installIntoLowerLayers();
    PlexServerDevice::installIntoLowerLayers();
    PlexDiscoveryHandOff::followDiscoveredServers();
    DACPMediaLibrary::installIntoLowerLayers();
    KodiGuideLibraryImpl::install();
    PlexGuideLibrary::installIntoLowerLayers();
    HubManifestParsers::installIntoLowerLayers();
    ChromecastPlugin::installIntoLowerLayers();
    TovrinGuides::installIntoLowerLayers();
    AgentGuide::installIntoLowerLayers();
    ActivityControllerManager::installIntoLowerLayers();
    CommandLabels::installIntoLowerLayers();
    AlexaService::installIntoLowerLayers();
    GoogleSmartHome::installIntoLowerLayers();
    installCloudVoiceChannels();
    ATV4Plugin::installIntoLowerLayers();
    // The homes of the cloud account: the configuration package and the cloud, for configsync.
    installAgentConfigHomes();
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "open file limit: %lu", openFiles);

    RunLoop& mainLoop = RunLoop::main();
    // Asio's own handler only records the signal; the stop runs on the main loop.
    // A hang-up (the terminal or the session went away) ends the agent as cleanly as SIGTERM.
    boost::asio::signal_set signals(ioContextOf(mainLoop), SIGINT, SIGTERM, SIGHUP);
    signals.async_wait([&mainLoop](const boost::system::error_code& error, int signal) {
        if (error) return;
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "received signal %d, stopping", signal);
        mainLoop.stop();
    });
    // A web port that cannot be bound, now or when the TLS port opens later: the listener has said
    // why on standard error; the hub stops as after a signal and ends with status 1.
    // Before the loop runs, the flag alone keeps it from running (a stop asked for then would be
    // taken by the first wait of the shut-down instead).
    std::atomic<bool> cannotServe{false};
    std::atomic<bool> loopStarting{false};
    const ObserverToken listenFailure = NotificationCenter::defaultCenter().addObserverForName(
        TovrinWebServiceListenFailedNotification, nullptr, nullptr, [&mainLoop, &cannotServe, &loopStarting](const Notification&) {
            cannotServe = true;
            if (loopStarting) mainLoop.stop();
        });

    // Button presses and device replies are handled on this loop: the home's connections are
    // served here too, so that a press reaches its device, and a reply the handsets' event
    // streams, without waking another thread.
    TovrinWebServiceInstance::setHomeConnectionsOnMainLoop(true);

    HeadlessUserInterface userInterface;
    AgentAppDelegate delegate(userInterface, VeltisHub::shared());
    delegate.applicationDidFinishLaunching();
    // A hub named by --pair whose certificate is not confirmed: the agent stops as after a signal.
    std::atomic<bool> pairingRefused{false};
    AgentClientRole::startAfterLaunch(delegate, command.pairWith, command.hubFingerprint, [&mainLoop, &pairingRefused] {
        pairingRefused = true;
        mainLoop.stop();
    });

    if (!TovrinApplication::shared().tovrinSync().isListening()) cannotServe = true;  // its reason is on standard error

    loopStarting = true;
    if (!cannotServe) {
        const std::string ports = servedPorts();
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "tovrin-agent running: %@; settings: %@", ports, settings);
        std::printf("tovrin-agent is running: %s; settings are in %s\n", ports.c_str(), settings.c_str());
        std::fflush(stdout);
        // What start-up alone ran need not stay mapped while the hub serves. Behind the main loop's
        // first turn, off it: the first requests do not wait for the walk of the mappings.
        mainLoop.perform([] {
            DispatchQueue::global().async([] {
                const std::uint64_t released = releaseStartUpPages();
                TovrinLogMessage(TovrinLogLevelVerbose, TovrinLogContextDefault, "start-up pages released: %llu kB", static_cast<unsigned long long>(released));
            });
        });
        mainLoop.run();
    }
    NotificationCenter::defaultCenter().removeObserver(listenFailure);

    delegate.applicationWillTerminate();
    // Usage noted in the last seconds is written, not dropped.
    ActivityAnalytics::shared().flush();
    DeviceAnalytics::shared().stop();
    // What they wrote goes through the configuration's writer, and settings are otherwise written
    // by an exit hook that _Exit skips: both are put on disk here, a retry still waiting included.
    const bool configurationWritten = TovrinConfiguration::shared().finishSaves();
    std::string settingsProblem;
    const bool settingsWritten = UserDefaults::standardUserDefaults().synchronize(&settingsProblem);
    if (!configurationWritten) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "changes to the home configuration could not be written to %@ and are lost",
                         TovrinConfiguration::configurationFilePath());
    }
    if (!settingsWritten) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "changed settings could not be written and are lost: %@", settingsProblem);
    }
    // The cloud session's last secrets (a login's cookie and token) are written behind the main loop.
    const bool keychainWritten = Keychain::shared().flush() == errSecSuccess;
    if (!keychainWritten) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "the keychain could not be written; the last cloud session is lost");
    }
    // Work of the global queue may still be running (the TLS key being made at a first start);
    // static destructors and the libraries' exit handlers would tear OpenSSL and the queues down
    // under it, so the process ends here without them.
    std::fflush(nullptr);
    if (pairingRefused) std::_Exit(AgentCommandLine::pairingRefusedStatus);
    std::_Exit(!cannotServe && configurationWritten && settingsWritten && keychainWritten ? 0 : 1);
}
