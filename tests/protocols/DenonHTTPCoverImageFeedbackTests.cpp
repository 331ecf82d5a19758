// Cover art of Denon receivers, a whole HTTP reply per delivery.
#include <gtest/gtest.h>

#include "protocols/FamilyTranscriptHarness.h"
#include "support/LogCapture.h"

TEST(DenonHTTPCoverImageFeedback, TheBodyAfterTheHeaderGoesOutInACopyOfTheTunerRecord) {
    const Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0xFF, 0xD9};
    FamilyTranscriptHarness denon(familyDevice(16, "Denon", "http", "TEST-CODESET"));
    Bytes reply{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0', '\r', '\n', '\r', '\n'};
    reply.insert(reply.end(), jpeg.begin(), jpeg.end());
    const auto run = denon.feed({reply});
    ASSERT_EQ(run.feedback().size(), 1u);
    EXPECT_EQ(run.feedback()[0].value.objectAtIndex(0).objectForKey("jacketimage"), Value(jpeg));
    EXPECT_TRUE(run.feedback()[0].params.isNil());
    EXPECT_TRUE(run.activityController->tunerArray().isNil());

    LogCapture log;
    Bytes headless(jpeg);
    headless.insert(headless.begin(), {'H', 'T', 'T', 'P', '\r', '\n'});
    EXPECT_TRUE(denon.feed({headless}).feedback().empty());
    EXPECT_TRUE(log.logged("denonHTTPCoverImageFeedback: no end of header in 19 bytes"));
}
