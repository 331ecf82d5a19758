// tovrin-agent: the hub's background process.
//
// For now it prepares its directories, takes the hub-agent role and runs the main run loop until
// SIGINT or SIGTERM, which stop the loop and end the process with status 0.
#include <csignal>
#include <cstdio>

#include <boost/asio/signal_set.hpp>

#include "activities/ActivityAnalytics.h"
#include "activities/DeviceAnalytics.h"
#include "codesets/TovrinCodeSetMonitor.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/FileCache.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Directories.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopAsio.h"

int main() {
    // A peer that closes its socket while the hub writes must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    TovrinApplication& application = TovrinApplication::shared();
    application.setTovrinAgent(true);
    application.setAppClass(2);

    const std::string settings = Directories::settingsDirectory();
    Directories::cachesDirectory();
    Directories::temporaryDirectory();
    FileCache::installURLResponseCache();
    TovrinCodeSetMonitor::setupDatabaseLocation();
    application.reloadUserCodes();

    RunLoop& mainLoop = RunLoop::main();
    // Asio's own handler only records the signal; the stop runs on the main loop.
    boost::asio::signal_set signals(ioContextOf(mainLoop), SIGINT, SIGTERM);
    signals.async_wait([&mainLoop](const boost::system::error_code& error, int signal) {
        if (error) return;
        TovrinLogMessage(3, TovrinLogContextDefault, "received signal %d, stopping", signal);
        mainLoop.stop();
    });

    mainLoop.perform([&settings] {
        TovrinLogMessage(3, TovrinLogContextDefault, "tovrin-agent running, settings: %@", settings);
        std::printf("tovrin-agent is running; settings are in %s\n", settings.c_str());
        std::fflush(stdout);
    });
    mainLoop.run();
    // Usage noted in the last seconds is written, not dropped.
    ActivityAnalytics::shared().flush();
    DeviceAnalytics::shared().stop();
    // Changes already announced are on disk before the process ends.
    TovrinConfiguration::shared().waitForSaves();
    return 0;
}
