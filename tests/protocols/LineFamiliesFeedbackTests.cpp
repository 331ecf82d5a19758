// Every line family at once: replies meant for other families and garbage report nothing.
#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "protocols/FamilyTranscriptHarness.h"
#include "support/LogCapture.h"

// Each family gets the same mixed input and must come through it with no feedback and still
// willing to read on. A pattern loosened in one family until it accepts another's line shows up
// here, as does a reader that gives up on bad bytes.
TEST(LineFamiliesFeedback, RepliesOfOtherFamiliesAndGarbageAreHarmless) {
    // Created before the loop, because the log checks at the end look for messages written while
    // the devices were being fed.
    LogCapture log;
    const Dictionary devices[] = {
        familyDevice(14, "Russound"), familyDevice(16, "McIntosh"), familyDevice(16, "NAD"),
        familyDevice(16, "Marantz", "lineio-crlf", "TEST-CODESET", "Older Models"),
        familyDevice(1, "Acme", "lineio", kCodeSetSensorState),
        familyDevice(2, "Pioneer", "lineio", kCodeSetPioneerBluRay),
        familyDevice(14, "Mirage"), familyDevice(16, "Emotiva"), familyDevice(14, "Shinybow"),
    };
    // Complete commands of other families come first, then bytes that are not valid UTF-8, then
    // bare opening characters with nothing after them, and last a 4000-character line of unclosed
    // brackets and an odd number of quotes.
    const std::string junk = std::string("PWR0\r\n@MAIN:VOL=-20\r\nMV505\r\n\x01\x02\xff\xfe\r\n[\r\n!\r\n@\r\nstate,\r\n") +
                             std::string(4000, '(') + "\r\n\"\"\"\r\n";
    for (const auto& device : devices) {
        // A fresh harness per device keeps half-read input of one family away from the next.
        FamilyTranscriptHarness h(device);
        const auto run = h.feed(junk);
        EXPECT_TRUE(run.feedback().empty()) << device.stringForKey("brand").value_or("") << ::testing::PrintToString(run.summaries());
        EXPECT_TRUE(run.goOn);
    }
    // The receiver families say what they passed over.
    for (const char* family : {"nadLineFeedback", "marantzOlderLineFeedback", "russoundLineFeedback", "sensorStateLineFeedback",
                               "positionLineFeedback"})
        EXPECT_TRUE(log.logged(std::string(family) == "positionLineFeedback" ? std::string(family) + ": not a position, ignoring: PWR0"
                                                                            : std::string(family) + ": unknown line, ignoring: PWR0"))
            << family;
}
