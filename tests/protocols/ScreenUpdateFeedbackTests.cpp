// Screen images a device sends as bytes.
#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "protocols/FamilyTranscriptHarness.h"

TEST(ScreenUpdateFeedback, TheBytesGoOnWholeAsAScreenUpdate) {
    FamilyTranscriptHarness screen(familyDevice(1, "Acme", "http", kCodeSetRemoteBuddy));
    // Holds a zero byte, line breaks and bytes that are not valid UTF-8, so treating the image as
    // text would cut or change it.
    const Bytes image{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0xFF, 0xFE};
    const auto run = screen.feed({image});
    ASSERT_EQ(run.feedback().size(), 1u);
    EXPECT_EQ(run.feedback()[0].code, FeedbackScreenUpdate);
    EXPECT_EQ(run.feedback()[0].value, Value(image));
}
