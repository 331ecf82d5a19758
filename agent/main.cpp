// tovrin-agent: the hub's background process.
//
// Brings the hub up through AgentAppDelegate with the headless user interface, runs the main run
// loop until SIGINT or SIGTERM, then takes the hub down (goodbye to the handsets, services stopped,
// everything saved) and ends with status 0.
#include <csignal>
#include <cstdint>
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
#include "platform/ProcessLimits.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopAsio.h"
#include "platform/UserDefaults.h"
#include "webservice/TovrinWebServiceInstance.h"

int main() {
    // A peer that closes its socket while the hub writes must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A socket per handset connection and device link: the usual soft limit of 1,024 is too few.
    const std::uint64_t openFiles = raiseOpenFileLimit();

    const std::string settings = Directories::settingsDirectory();
    Directories::cachesDirectory();
    Directories::temporaryDirectory();
    FileCache::installURLResponseCache();
    TovrinLogMessage(3, TovrinLogContextDefault, "open file limit: %@", openFiles);

    RunLoop& mainLoop = RunLoop::main();
    // Asio's own handler only records the signal; the stop runs on the main loop.
    boost::asio::signal_set signals(ioContextOf(mainLoop), SIGINT, SIGTERM);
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
    // by an exit hook that _Exit skips: both are put on disk here.
    TovrinConfiguration::shared().waitForSaves();
    UserDefaults::standardUserDefaults().synchronize();
    // Everything is on disk now. Work of the global queue may still be running (the TLS key being
    // made at a first start); static destructors and the libraries' exit handlers would tear
    // OpenSSL and the queues down under it, so the process ends here without them.
    std::fflush(nullptr);
    std::_Exit(0);
}
