#pragma once
// IGDSearch: one SSDP search for a gateway's service type, the mapping requests' own discovery.
//
//   auto search = IGDSearch::start("urn:schemas-upnp-org:device:InternetGatewayDevice:1", "192.168.1.1",
//       {3.5, 3},
//       [](const std::string& target, const Dictionary& headers, const Bytes& description) { ... },
//       [](const std::string& target) { ... });   // once, after the last M-SEARCH and fetch
//   search->cancel();                               // nothing is reported afterwards
//
// M-SEARCH goes to 239.255.255.250:1900 at 0, interval, 2 x interval ... (1 + reattempts sends);
// the search ends answerWindow seconds after the last one. Only replies from the gateway whose
// LOCATION names the gateway are taken (another host of the home network cannot pose as the
// router); each LOCATION is fetched once per search (time-out, size cap) and reported with the
// reply's headers, keyed "R-" plus the upper-case header name.
//
// Threads: runs on the run loop of the thread that started it, and reports there.

#include <functional>
#include <memory>
#include <string>

#include "platform/Value.h"

class IGDSearch : public std::enable_shared_from_this<IGDSearch> {
public:
    struct Timing {
        double repeatInterval = 3.5;
        int reattempts = 3;
        double answerWindow = 3.6;
    };
    using FoundBlock = std::function<void(const std::string& target, const Dictionary& headers, const Bytes& description)>;
    using CompletionBlock = std::function<void(const std::string& target)>;

    static constexpr const char* multicastAddress = "239.255.255.250";
    static constexpr unsigned short multicastPort = 1900;
    static constexpr double descriptionTimeout = 4.0;
    static constexpr std::uint64_t maximumDescriptionLength = 256 * 1024;

    static std::shared_ptr<IGDSearch> start(std::string target, std::string gateway, Timing timing, FoundBlock found,
                                            CompletionBlock completion);
    ~IGDSearch();
    void cancel();

    // The reply's head as "R-NAME" -> value; nothing when it is not an HTTP 200 reply.
    static std::optional<Dictionary> responseHeaders(std::string_view datagram);

private:
    struct Socket;
    IGDSearch(std::string target, std::string gateway, Timing timing, FoundBlock found, CompletionBlock completion);
    void sendSearch();
    void receive(const std::string& sender, std::string_view datagram);
    void fetchDescription(const std::string& location, const Dictionary& headers);
    void finishIfDone();

    std::string target_;
    std::string gateway_;
    Timing timing_;
    FoundBlock found_;
    CompletionBlock completion_;
    std::shared_ptr<Socket> socket_;
    std::shared_ptr<class Timer> timer_;
    std::vector<std::string> fetchedLocations_;
    int sends_ = 0;
    int pendingFetches_ = 0;
    bool searching_ = true;
    bool finished_ = false;
};
