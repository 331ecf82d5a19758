// The native identifier of a Sonos player from its record's serial number.

#include <gtest/gtest.h>

#include "config/SonosNativeIdentifier.h"

// The dashes and everything from the colon on are dropped and 01400 is appended:
// 00-0E-58-12-34-56:7 gives 000E58123456, then 000E5812345601400. The flags add the prefix and the
// #0 suffix independently. An empty serial still gives 01400, while an absent one gives nothing,
// whatever the flags.
TEST(SonosNativeIdentifier, FromTheSerialNumber) {
    struct Case {
        std::optional<std::string> serial;
        bool rincon, zeroSuffix;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"00-0E-58-12-34-56:7", false, false, "000E5812345601400"},
        {"00-0E-58-12-34-56:7", true, false, "x-rincon:RINCON_000E5812345601400"},
        {"00-0E-58-12-34-56:7", false, true, "000E5812345601400#0"},
        {"00-0E-58-12-34-56:7", true, true, "x-rincon:RINCON_000E5812345601400#0"},
        {"000E58123456", false, false, "000E5812345601400"},  // no model part
        {"", false, false, "01400"},
        {std::nullopt, true, true, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(serialNumberToSonosNative(c.serial, c.rincon, c.zeroSuffix), c.expected) << c.serial.value_or("(none)");
}
