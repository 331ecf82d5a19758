#pragma once
// ServiceBrowser: the discovery browser, handed out by TovrinApplication::serviceBrowser().
//
// Device discovery is not built yet. What exists is what the application object and the agent's
// shell need of the browser today, each saying in the log what it could not do:
//   deleteAccessToken(url)   revokes nothing (the URL, which may carry the token, is not logged)
//   startSSDPResponder()     answers no device searches (level 2, once per call)
//   stopSSDPResponder(), stopSSDPListener()   there is no socket to close: nothing
//   checkURLReset()          there are no probed URLs to forget: nothing
// ssdpResponderWanted() tells whether the last responder call was a start, so that the shell's
// switch is visible until the responder exists.

#include <atomic>
#include <string_view>

class ServiceBrowser {
public:
    void deleteAccessToken(std::string_view url);

    void startSSDPResponder();
    void stopSSDPResponder();
    void stopSSDPListener();
    void checkURLReset();

    bool ssdpResponderWanted() const { return ssdpResponderWanted_.load(); }

private:
    std::atomic<bool> ssdpResponderWanted_{false};
};
