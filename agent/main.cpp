// tovrin-agent: the hub's background process.
//
// Brings the hub up through AgentAppDelegate with the headless user interface, runs the main run
// loop until SIGINT, SIGTERM or SIGHUP, then takes the hub down (goodbye to the handsets, services
// stopped, everything saved) and ends with status 0; with status 1 and a line on standard error
// when changes could not be written (a full or read-only disk).
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/signal_set.hpp>

#include "activities/ActivityAnalytics.h"
#include "activities/DeviceAnalytics.h"
#include "agent/AgentAppDelegate.h"
#include "agent/HeadlessUserInterface.h"
#include "agent/VeltisHub.h"
#include "config/TovrinConfiguration.h"
#include "foundation/FileCache.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Directories.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopAsio.h"
#include "platform/UserDefaults.h"
#include "webservice/TovrinWebServiceInstance.h"

int main() {
    // A peer that closes its socket while the hub writes must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string settings = Directories::settingsDirectory();
    Directories::cachesDirectory();
    Directories::temporaryDirectory();
    FileCache::installURLResponseCache();

    RunLoop& mainLoop = RunLoop::main();
    // Asio's own handler only records the signal; the stop runs on the main loop.
    // A hang-up (the terminal or the session went away) ends the agent as cleanly as SIGTERM.
    boost::asio::signal_set signals(ioContextOf(mainLoop), SIGINT, SIGTERM, SIGHUP);
    signals.async_wait([&mainLoop](const boost::system::error_code& error, int signal) {
        if (error) return;
        TovrinLogMessage(3, TovrinLogContextDefault, "received signal %d, stopping", signal);
        mainLoop.stop();
    });

    // Button presses are handled on this loop: their connections are read here too, so that a
    // press reaches its device without waking another thread.
    TovrinWebServiceInstance::setPlainConnectionsOnMainLoop(true);

    HeadlessUserInterface userInterface;
    AgentAppDelegate delegate(userInterface, VeltisHub::shared());
    delegate.applicationDidFinishLaunching();

    TovrinLogMessage(3, TovrinLogContextDefault, "tovrin-agent running, settings: %@", settings);
    std::printf("tovrin-agent is running; settings are in %s\n", settings.c_str());
    std::fflush(stdout);
    mainLoop.run();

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
        std::fprintf(stderr, "tovrin-agent: changes to the home configuration could not be written to %s and are lost\n",
                     TovrinConfiguration::configurationFilePath().c_str());
    }
    if (!settingsWritten) {
        std::fprintf(stderr, "tovrin-agent: changed settings could not be written and are lost: %s\n", settingsProblem.c_str());
    }
    // Work of the global queue may still be running (the TLS key being made at a first start);
    // static destructors and the libraries' exit handlers would tear OpenSSL and the queues down
    // under it, so the process ends here without them.
    std::fflush(nullptr);
    std::_Exit(configurationWritten && settingsWritten ? 0 : 1);
}
