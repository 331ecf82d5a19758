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

// A recorded reply, read until the receiver closed: cut anywhere in its head (or right after it)
// it reports nothing; cut in the image, the bytes after the head are what the receiver sent.
TEST(DenonHTTPCoverImageFeedback, ARecordedReplyCutAtEveryByte) {
    const Bytes reply = readTranscriptFixture("denon/cover-image-reply.bin");
    const std::string text = stringFromBytes(reply);
    const std::size_t headLength = text.find("\r\n\r\n") + 4;
    ASSERT_LT(headLength, reply.size());
    FamilyTranscriptHarness denon(familyDevice(16, "Denon", "http", "TEST-CODESET"));
    for (std::size_t length = 0; length <= reply.size(); ++length) {
        SCOPED_TRACE(length);
        const auto run = denon.feed({Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(length))});
        if (length <= headLength) {
            ASSERT_TRUE(run.feedback().empty());
            continue;
        }
        ASSERT_EQ(run.feedback().size(), 1u);
        ASSERT_EQ(run.feedback()[0].value.objectAtIndex(0).objectForKey("jacketimage"),
                  Value(Bytes(reply.begin() + static_cast<std::ptrdiff_t>(headLength), reply.begin() + static_cast<std::ptrdiff_t>(length))));
    }
}

// The head is an HTTP head: one of LF-ended lines is one; a blank line inside bytes that do not
// start with a head is no head's end.
TEST(DenonHTTPCoverImageFeedback, OnlyAnHTTPHeadIsTakenForAHead) {
    const Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0, '\r', '\n', '\r', '\n', 'J', 'F', 'I', 'F', 0x00, 0xFF, 0xD9};
    FamilyTranscriptHarness denon(familyDevice(16, "Denon", "http", "TEST-CODESET"));
    Bytes bareLineFeeds = bytesFromString("HTTP/1.1 200 OK\nContent-Type: image/jpeg\n\n");
    bareLineFeeds.insert(bareLineFeeds.end(), jpeg.begin(), jpeg.end());
    const auto run = denon.feed({bareLineFeeds});
    ASSERT_EQ(run.feedback().size(), 1u);
    EXPECT_EQ(run.feedback()[0].value.objectAtIndex(0).objectForKey("jacketimage"), Value(jpeg));

    LogCapture log;
    EXPECT_TRUE(denon.feed({jpeg}).feedback().empty());
    EXPECT_TRUE(log.logged("denonHTTPCoverImageFeedback: no end of header in 15 bytes"));
}
