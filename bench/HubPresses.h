#pragma once
// HubPresses: the hub in this process (its web service on the main run loop, as in the agent) with
// a home of one device on a loopback line, pressed through POST /api/v1/sendcommands on one
// keep-alive connection.
//
//   press::HubPresses presses(/*onSession=*/true);
//   if (!presses.ok()) { state.SkipWithError(presses.whyNot()); return; }
//   double us = presses.press();          // send to the first byte at the device, in µs
//   presses.request();                    // the HTTP request each press sends (for the floor)
//   if (presses.refused()) ...            // an answer without "success"
//
// The first press opens the device's line (and, onSession, names the session later presses use).
//
// A benchmark that presses another kind of device beside the line adds its code sets and device
// records, and sends its own requests to webPort():
//   press::HubPresses presses(true, {appleTVCodeSet}, {appleTVRecord});
#include <string>
#include <vector>

#include "PressTiming.h"
#include "platform/Value.h"

namespace press {

class HubPresses {
public:
    explicit HubPresses(bool onSession, const std::vector<Value>& moreCodeSets = {}, const std::vector<Value>& moreDevices = {});
    ~HubPresses();
    HubPresses(const HubPresses&) = delete;
    HubPresses& operator=(const HubPresses&) = delete;

    bool ok() const { return whyNot_.empty(); }
    const char* whyNot() const { return whyNot_.c_str(); }
    const std::string& request() const { return request_; }
    double press();
    bool refused() const;
    std::uint16_t webPort() const;

private:
    LoopbackListener deviceListener_;
    int client_ = -1;
    int device_ = -1;
    std::size_t sent_ = 0;
    std::string request_;
    std::string whyNot_;
    std::unique_ptr<Reader> responses_;
    std::unique_ptr<Reader> deviceReader_;
};

}  // namespace press
