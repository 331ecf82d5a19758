// Which requests skip the worker queue: the button presses, handled on the main thread, whose work
// (sessions, the devices' lines) is the main thread's, and the small replies built from the
// published configuration alone and the event stream's upgrade, handled on the loop that read them. Everything else stays on the
// workers, so that a slow endpoint never holds up a loop.
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceRequest.h"

namespace {

struct Case {
    const char* method;
    const char* target;
    bool onMainThread;
    bool onConnectionLoop = false;
};

class ButtonPressThreadTest : public ::testing::TestWithParam<Case> {};

TEST_P(ButtonPressThreadTest, OnlyButtonPressesAndSmallRepliesSkipTheWorkers) {
    const Case& c = GetParam();
    const std::string text = std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    TovrinWebServiceRequest::Peer peer;
    peer.address = "127.0.0.1";
    peer.localNetwork = true;
    const auto request =
        TovrinWebServiceRequest::requestWithData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), peer);
    ASSERT_TRUE(request);
    EXPECT_EQ(TovrinWebServiceAPI::servesOnMainThread(*request), c.onMainThread) << c.method << " " << c.target;
    EXPECT_EQ(TovrinWebServiceAPI::servesOnConnectionLoop(*request), c.onConnectionLoop) << c.method << " " << c.target;
}

INSTANTIATE_TEST_SUITE_P(Requests, ButtonPressThreadTest,
                         ::testing::Values(Case{"POST", "/api/v1/sendcommands", true}, Case{"POST", "/api/v1/refreshcommands", true},
                                           Case{"POST", "/api/v1/stopcommands", true},
                                           Case{"POST", "/api/v1/sendcommands?session=X", true},
                                           Case{"GET", "/api/v1/sendcommands", false}, Case{"HEAD", "/api/v1/sendcommands", false},
                                           Case{"POST", "/api/v1/sendcommands/extra", false}, Case{"POST", "/api/v1/login", false},
                                           Case{"POST", "/api/v2/pairdevice", false}, Case{"GET", "/api/v1/stream", false, true},
                                           Case{"HEAD", "/api/v1/config", false, true}, Case{"GET", "/api/v1/activities", false, true},
                                           Case{"GET", "/api/v1/activities?x=1", false, true},
                                           // the whole configuration is built and compressed: a worker's job
                                           Case{"GET", "/api/v1/config", false}, Case{"POST", "/api/v1/config", false},
                                           Case{"HEAD", "/api/v1/activities", false}, Case{"GET", "/api/v1/devices", false}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = std::string(info.param.method) + "_" + info.param.target;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name + "_" + std::to_string(info.index);
                         });

}  // namespace
