// The names the Apple TV plug-in logs for protocol values, and the feedback values it derives.
#include <gtest/gtest.h>

#include "appletv/ATV4ValueNames.h"
#include "support/LogCapture.h"

// Two kinds of fallback are kept apart here. Message types 0 and 70 have an entry of their own
// that reads "Unknown", while 45 and -3 have no entry and give "UndocumentedType". Error codes do
// the same with the number added in hex and decimal: 150 gives "Unknown Error: 0x96 (150)", 203
// gives "Undocumented error: 0xcb (203)".
TEST(ATV4ValueNames, TablesAndWhatValuesOutsideThemGive) {
    using N = ATV4ValueNames;
    // The expected texts are compared exactly, so spelling, case and punctuation are part of what
    // is pinned. Flags are joined bit by bit: 5 is 1 + 4 and gives "Motion | Digitizer". A value
    // with only an unnamed bit, 8, gives an empty text, whereas 0 gives "None".
    struct Case {
        std::string got;
        const char* expected;
    } cases[] = {
        {N::stringFromMediaRemoteMessageType(0), "Unknown"},
        {N::stringFromMediaRemoteMessageType(70), "Unknown"},
        {N::stringFromMediaRemoteMessageType(45), "UndocumentedType"},
        {N::stringFromMediaRemoteMessageType(-3), "UndocumentedType"},
        {N::stringFromMediaRemoteMessageErrorCode(0), "No Error"},
        {N::stringFromMediaRemoteMessageErrorCode(1), "Unknown Error: 0x1 (1)"},
        {N::stringFromMediaRemoteMessageErrorCode(150), "Unknown Error: 0x96 (150)"},
        {N::stringFromMediaRemoteMessageErrorCode(50), "Undocumented error: 0x32 (50)"},
        {N::stringFromMediaRemoteMessageErrorCode(113), "The connection timedout"},
        {N::stringFromMediaRemoteMessageErrorCode(202), "Output context modification requested no topology change."},
        {N::stringFromMediaRemoteMessageErrorCode(203), "Undocumented error: 0xcb (203)"},
        {N::stringFromCommand(16), "FastForward30Seconds"},
        {N::stringFromCommand(17), "UndocumentedCommand"},
        {N::stringFromCommand(52), "InserIntoPlaybackQueue"},
        {N::stringFromCommand(59), "UndocumentedCommand"},
        {N::stringFromInputModeFlags(5), "Motion | Digitizer"},
        {N::stringFromInputModeFlags(8), ""},
        {N::stringFromInputModeFlags(0), "None"},
        {N::stringFromVolumeControlCapabilities(3), "Relative | Absolute"},
        {N::stringFromShuffleMode(7, true), "!"},
        {N::stringFromShuffleMode(2, false), "Albums"},
        {N::stringFromRepeatMode(2, true), "O"},
        {N::stringFromRepeatMode(9, false), "UndocumentedRepeatMode"},
        {N::stringFromCryptoPairingStatus(-6754), "kAuthenticationErr"},
        {N::stringFromCryptoPairingStatus(-6779), "Uncodumented"},
        {N::stringFromCryptoPairingStatus(-6700), "kUnknownErr"},
        {N::stringFromCryptoPairingStatus(-6699), "Unknown"},
        {N::stringFromTLV8ErrorCode(2), "setup code or signature verification failed"},
        {N::stringFromTLV8ErrorCode(8), "undocumented error"},
        {N::stringFromOriginType(1), "Local"},
        {N::stringFromOriginType(0), "(unknown: 0)"},
        {N::stringFromTransactionName(2), "ContentItemMetadataChanged"},
        {N::stringFromTransactionName(8), "Undocumented"},
        {N::stringFromTransactionName(UINT64_MAX), "Undocumented"},
        {N::stringFromKeyboardReturnKeyType(11), "Continue"},
        {N::stringFromAudioRecordingState(2), "Not Recording"},
        {N::stringFromInputMode(1), "game"},
        {N::stringFromInputMode(2), "unknown"},
        {N::stringFromVirtualEventPhase(6), "undocumented phase"},
        {N::stringFromSendCommandSendError(0), "Undocumented"},
        {N::stringFromDeviceClass(4), "AppleTV"},
    };
    for (const Case& row : cases) EXPECT_EQ(row.got, row.expected);

    LogCapture log;
    // An empty description is replaced by the number in hex and decimal, and the warning checked
    // next tells that a name was missing.
    EXPECT_EQ(N::stringDescription("", 7), "<unknown>: 0x7 (7)");
    EXPECT_TRUE(log.contains("atv4: wrn: +stringDescription | missing description"));
}

// Text becomes a mode first and a mode becomes a feedback value second: "ON" gives repeat mode 3,
// and mode 3 gives feedback 1.
TEST(ATV4ValueNames, ModesFromTextAndFeedbackValues) {
    using N = ATV4ValueNames;
    EXPECT_EQ(N::repeatModeFromString("ON"), 3);
    EXPECT_EQ(N::shuffleModeFromString("ON"), 3);
    // A missing text counts as mode 1, which differs from a text that is present but not
    // recognised: "sometimes" gives 0.
    EXPECT_EQ(N::repeatModeFromString(std::nullopt), 1);
    EXPECT_EQ(N::shuffleModeFromString(std::nullopt), 1);
    EXPECT_EQ(N::repeatModeFromString("Single"), 2);
    EXPECT_EQ(N::shuffleModeFromString("albums"), 2);
    EXPECT_EQ(N::shuffleModeFromString("sometimes"), 0);

    // Several states share a play state: 0, 3 and 4 all give 3, and 1 and 5 both give 1. State 6
    // has no counterpart and must give no value rather than a default.
    struct Case {
        int state;
        std::optional<int> playState;
    } states[] = {{0, 3}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 1}, {6, std::nullopt}};
    for (const Case& row : states) EXPECT_EQ(N::numberFromPlaybackState(row.state), row.playState) << row.state;
    EXPECT_EQ(N::numberFromShuffleMode(3), 1);
    EXPECT_EQ(N::numberFromRepeatMode(2), 2);
    EXPECT_EQ(N::numberFromRepeatMode(3), 1);
    // One past the highest repeat mode tested above gives no value, not 0.
    EXPECT_EQ(N::numberFromRepeatMode(4), std::nullopt);
    // A handset needs the keyboard's kind: an e-mail keyboard is not a default one.
    EXPECT_EQ(N::numberFromKeyboardType(7), 7);
    EXPECT_EQ(N::numberFromKeyboardReturnKeyType(6), 6);
}
