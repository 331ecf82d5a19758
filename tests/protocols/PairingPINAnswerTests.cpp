// A handset's answer to a PIN request (PairingPINRequests) through the feedback parser of a DISH
// receiver and of a Vizio TV: the request that feedback 45 names takes the PIN to the device's
// pairing command, stays open after a refused PIN, and closes once the device is paired.
#include <algorithm>

#include <gtest/gtest.h>

#include "RequestingFamilyHarness.h"
#include "feedback/PairingPINRequests.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/URLConnectionTestSupport.h"

namespace {


using Answer = PairingPINRequests::Answer;

Dictionary configured(const char* uuid, const char* codeSet, std::int64_t type) {
    const MutableDictionary record = MutableDictionary::make({{"uuid", uuid}, {"type", type}, {"method", "http"}, {"brand", "Test"}, {"codesetuuid", codeSet},
                                                              {"address", "127.0.0.1"},
                                                              {"port", static_cast<std::int64_t>(LocalServers::freeLoopbackPort())}});
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({record})}})}));
    return record.copy();
}

struct PINHarness : RequestingFamilyHarness {
    PINHarness(const Dictionary& record) : RequestingFamilyHarness(record, {".PAIR STATUS", ".PAIR CANCEL STATUS"}) {
        PairingPINRequests::shared().reset();
    }
    ~PINHarness() { PairingPINRequests::shared().reset(); }

    // The request the last feedback 45 named.
    std::string request() const {
        for (auto it = delegate.feedback.rbegin(); it != delegate.feedback.rend(); ++it) {
            if (it->code == FeedbackPairingRequest) return it->params.objectForKey(PairingPINRequests::requestKey).asString().value_or("");
        }
        return "";
    }
    bool sent(const std::string& command) {
        return waitFor([&] {
            const std::vector<std::string> names = namedRequests();
            return std::find(names.begin(), names.end(), command) != names.end();
        });
    }
};

}  // namespace

TEST(PairingPINAnswer, ADISHReceiverGetsThePINOfItsRequestUntilItIsPaired) {
    LogCapture log;
    PINHarness h(configured("DISH-1", kCodeSetDISH, 18));
    h.deliver(R"({"result":1})", "REGISTER", Dictionary::make());
    const std::string request = h.request();
    ASSERT_EQ(request.size(), 36u);

    EXPECT_EQ(PairingPINRequests::shared().answer(request, "1111"), Answer::Forwarded);
    ASSERT_TRUE(h.sent(".PAIR STATUS param=1111"));
    // A refused PIN leaves the request open; the receiver asking again keeps it.
    h.deliver(R"({"result":0})", ".PAIR STATUS", Dictionary::make({{"param", "1111"}}));
    h.deliver(R"({"result":1})", "REGISTER", Dictionary::make());
    EXPECT_EQ(h.request(), request);
    EXPECT_EQ(PairingPINRequests::shared().answer(request, "2222"), Answer::Forwarded);
    ASSERT_TRUE(h.sent(".PAIR STATUS param=2222"));

    // Paired: the credentials come (feedback 60) and the request is gone.
    h.deliver(R"({"result":1,"name":"hub","passwd":"pw"})", ".PAIR STATUS", Dictionary::make({{"param", "2222"}}));
    EXPECT_EQ(h.delegate.feedback.back().code, FeedbackAuthentication);
    EXPECT_EQ(PairingPINRequests::shared().answer(request, "3333"), Answer::UnknownRequest);
    EXPECT_FALSE(log.containsWord("1111"));
    EXPECT_FALSE(log.containsWord("2222"));
}

TEST(PairingPINAnswer, AVizioTVGetsThePINWithItsPairingTokenAndThePairingEndsTheRequest) {
    LogCapture log;
    PINHarness h(configured("VIZIO-1", kCodeSetVizio, 23));
    h.deliver(R"({"STATUS":{"RESULT":"SUCCESS"},"ITEM":{"PAIRING_REQ_TOKEN":718263}})", ".PAIR START STATUS", Dictionary::make());
    const std::string request = h.request();
    ASSERT_EQ(request.size(), 36u);
    EXPECT_EQ(PairingPINRequests::shared().answer(request, "4321"), Answer::Forwarded);
    ASSERT_TRUE(h.sent(".PAIR STATUS param=4321 param2=718263"));
    // A refused PIN emits nothing and leaves the request open.
    h.deliver(R"({"STATUS":{"RESULT":"INVALID_PIN"}})", ".PAIR STATUS", Dictionary::make());
    EXPECT_EQ(PairingPINRequests::shared().answer(request, "1234"), Answer::Forwarded);
    ASSERT_TRUE(h.sent(".PAIR STATUS param=1234 param2=718263"));
    h.deliver(R"({"STATUS":{"RESULT":"SUCCESS"},"ITEM":{"AUTH_TOKEN":"dG9rZW4"}})", ".PAIR STATUS", Dictionary::make());
    EXPECT_EQ(PairingPINRequests::shared().answer(request, "1234"), Answer::UnknownRequest);
    EXPECT_FALSE(log.containsWord("4321"));
}

TEST(PairingPINAnswer, EachDeviceHasItsOwnRequestAndABoundedNumberOfAnswers) {
    PINHarness vizio(configured("VIZIO-2", kCodeSetVizio, 23));
    vizio.deliver(R"({"STATUS":{"RESULT":"SUCCESS"},"ITEM":{"PAIRING_REQ_TOKEN":5}})", ".PAIR START STATUS", Dictionary::make());
    const std::string request = vizio.request();
    // Another device's request is another one; answering it gives this TV nothing.
    auto other = CommandParser::commandParserWithDelegate(&vizio.delegate, {}, nullptr);
    other->incPairingRequest(Value(Dictionary::make({{"uuid", "DISH-9"}})));
    EXPECT_NE(vizio.request(), request);
    for (int answer = 0; answer < PairingPINRequests::maximumAttempts; ++answer) {
        EXPECT_EQ(PairingPINRequests::shared().answer(request, std::to_string(1000 + answer)), Answer::Forwarded);
    }
    EXPECT_EQ(PairingPINRequests::shared().answer(request, "9999"), Answer::UnknownRequest);
    ASSERT_TRUE(vizio.sent(".PAIR STATUS param=1004 param2=5"));
    EXPECT_EQ(vizio.namedRequests().size(), static_cast<std::size_t>(PairingPINRequests::maximumAttempts));
    // The TV asking after that opens a new request.
    vizio.deliver(R"({"STATUS":{"RESULT":"SUCCESS"},"ITEM":{"PAIRING_REQ_TOKEN":6}})", ".PAIR START STATUS", Dictionary::make());
    EXPECT_NE(vizio.request(), request);
    EXPECT_EQ(PairingPINRequests::shared().answer(vizio.request(), "2468"), Answer::Forwarded);
    ASSERT_TRUE(vizio.sent(".PAIR STATUS param=2468 param2=6"));
}
