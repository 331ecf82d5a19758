// ATV4ValueNames: the fixed tables of the protocol's names.
#include "appletv/ATV4ValueNames.h"

#include <array>
#include <utility>

#include "appletv/ATV4Log.h"
#include "appletv/MediaRemoteEnvelope.h"
#include "net/HTTPText.h"
#include "platform/Format.h"

namespace {

// The lookup behind nearly all the name tables: the value is the index. Negative values, values
// past the end and null entries all yield the fallback, so a table can mark a gap with nullptr.
// The order of a table is part of its meaning; inserting a name in the middle renames every value
// after it. Taking std::int64_t lets narrower enum values and computed offsets pass without
// wrapping.
template <std::size_t N>
std::string named(const std::array<const char*, N>& names, std::int64_t value, const char* other) {
    // The range tests must come before the array access. The null test comes last, since it reads
    // the entry, and it also keeps a null pointer from reaching the std::string constructor.
    return value >= 0 && value < static_cast<std::int64_t>(N) && names[static_cast<std::size_t>(value)] ? names[static_cast<std::size_t>(value)]
                                                                                                         : other;
}

// Kept as a character pointer so that it can serve both as the fallback argument of named and as a
// direct return value that converts to std::string.
constexpr const char* undocumented = "Undocumented";

// Envelope error codes with a text of their own.
constexpr std::pair<std::uint32_t, const char*> errorTexts[] = {
    {0, "No Error"},
    {2, "Invalid Operation"},
    {3, "Operation not permitted"},
    {4, "Client does not exist"},
    {5, "Origin does not exist"},
    {6, "Unsupported operation"},
    {7, "Failed to set picked route"},
    {8, "Failed to register custom origin"},
    {9, "Failed to remove custom origin"},
    {10, "The application activity does not exist"},
    {11, "The app has not setup a browsable content endpoint"},
    {12, "The requested browsable content API is not supported by the application."},
    {13, "The notfication has not been whitelisted by the server."},
    {14, "Operation requires a client callback to have been registered."},
    {15, "Operation requires a client data source to have been registered."},
    {16, "Requested data is out of date and should be requested again"},
    {17, "The device's enforced volume limit has been exceeded. The system will ignore the volume adjustment until overridden."},
    {18, "Volume value is out of range (must be between 0.0 and 1.0, where 1.0 is the loudest)."},
    {19, "Volume is already at the maximum value."},
    {20, "Volume is already muted."},
    {21, "Voice input endpoint does not exist."},
    {22, "The voice input device is not registered or does not exist."},
    {23, "Encryption failure."},
    {24, "Endpoint does not exist."},
    {25, "The client's application cancelled the operation."},
    {26, "The operation timed out."},
    {27, "The specified player path object was invalid. (No Now Playing Client?)"},
    {28, "Adding or removing devices from the AV output context has failed."},
    {29, "Could not find the specified now playing player"},
    {30, "The specified content item does not exist."},
    {31, "The specified offset is invalid."},
    {32, "The specified output context is invalid."},
    {33, "One or more specified output devices are not groupable."},
    {34, "The specified output context does not support adding more than one output device."},
    {35, "Could not find the specified now playing client"},
    {36, "Endpoint volume control is only possible if the endpoint is picked or remote controllable."},
    {37, "Output device volume control is only possible if the endpoint is picked or remote controllable."},
    {38, "Coder must support key-value coding"},
    {39, "Could not find the given outputDevice"},
    {100, "Failed to connect to remote television."},
    {101, "Authentication token is invalid."},
    {102, "Recording session is already in progress on this device."},
    {103, "The device is not currently recording."},
    {104, "The client has disconnected."},
    {105, "The server has disconnected."},
    {106, "The connection has been cancelled by the client."},
    {107, "Pairing functionality is locked due to security reasons."},
    {108, "The client's operating system version is too old."},
    {109, "The client's application version is too old."},
    {110, "The device is not paired"},
    {111, "The pin pairing dialog was removed by the user before pairing occoured"},
    {112, "The pin pairing dialog was removed by a timeout before pairing occoured"},
    {113, "The connection timedout"},
    {114, "Pairing with this device is blocked"},
    {115, "The device is going to sleep"},
    {116, "Connection blocked by server."},
    {117, "MRAVEndpoint was deallocated while waiting for device to connect."},
    {200, "Output context modification caused a device to no longer be a proxy group player."},
    {201, "Output context modification caused a device to become a proxy group player."},
    {202, "Output context modification requested no topology change."},
};

// Pairing status names from -6779 up.
constexpr std::array<const char*, 80> pairingStatusNames = {
    "Uncodumented", "Uncodumented", "Uncodumented", "Uncodumented", "Uncodumented", "Uncodumented", "kPermissionErr", "kDeprecatedErr",
    "kAsyncNoErr", "kUpgradeErr", "kOrderErr", "kSecurityRequiredErr", "kLookErr", "kWouldBlockErr", "kEndOfDataErr", "kCountErr",
    "kNoSpaceErr", "kInternalErr", "kNoAddressAckErr", "kBackoffErr", "kCollisionErr", "kNoAckErr", "kSkipErr", "kTypeErr", "kOpenErr",
    "kAuthenticationErr", "kConnectionErr", "kEndingErr", "kOverrunErr", "kUnderrunErr", "kDateErr", "kMismatchErr", "kWriteErr",
    "kReadErr", "kNotPreparedErr", "kNameErr", "kSizeErr", "kMalformedErr", "kFlagErr", "kBadReferenceErr", "kNotWritableErr",
    "kNotReadableErr", "kValueErr", "kUnexpectedErr", "kUnsupportedErr", "kIncompatibleErr", "kIntegrityErr", "kUnsupportedDataErr",
    "kImmutableErr", "kDuplicateErr", "kNoResourcesErr", "kNoMemoryErr", "kNotFoundErr", "kDeletedErr", "kCannotCancelErr",
    "kAlreadyCanceledErr", "kCanceledErr", "kTimeoutErr", "kAlreadyInUseErr", "kNotInUseErr", "kAlreadyInitializedErr",
    "kNotInitializedErr", "kFormatErr", "kSignatureErr", "kVersionErr", "kNotHandledErr", "kChecksumErr", "kResponseErr", "kRequestErr",
    "kRangeErr", "kStateErr", "kIDErr", "kCommandErr", "kUserRequiredErr", "kParamErr", "kPathErr", "kExecutionStateErr", "kSelectorErr",
    "kOptionErr", "kUnknownErr",
};
// The status that maps to index 0. With 80 entries the table covers -6779 to -6700, so a change to
// this number or to the table's length shifts or cuts the names.
constexpr std::int32_t firstPairingStatus = -6779;

// Joins the names of the set bits in the order of the list, not in the order of the number. With
// the input mode names, 5 gives "Motion | Digitizer".
std::string joinedBits(std::int32_t flags, std::initializer_list<std::pair<std::int32_t, const char*>> bits) {
    // Zero needs its own answer, because the loop would find no bit and return an empty text.
    if (flags == 0) return "None";
    std::string text;
    for (const auto& [bit, name] : bits) {
        // Bits that are not in the list are passed over in silence: 9 with the input mode names
        // gives just "Motion", and 8 alone gives an empty text. Callers that need to see such bits
        // must print the number as well.
        if (!(flags & bit)) continue;
        if (!text.empty()) text += " | ";
        text += name;
    }
    return text;
}

// Turns a word into a mode number, ignoring ASCII case, so "Off" and "OFF" match "off". Several
// words may lead to the same mode, and the first match wins.
std::int32_t modeFromString(const std::optional<std::string>& text, std::initializer_list<std::pair<const char*, std::int32_t>> names) {
    // No text at all and an unrecognised text are told apart: a missing value means 1, the "off"
    // mode of both callers, while an unknown word falls through to 0, which their name tables call
    // "Unknown".
    if (!text) return 1;
    for (const auto& [name, mode] : names) {
        if (equalsIgnoringASCIICase(*text, name)) return mode;
    }
    return 0;
}

}  // namespace

// The array's element type is deduced from the literals as const char*, and its length from their
// number, so adding a name needs no size change. Modes from 2 upwards give "unknown".
std::string ATV4ValueNames::stringFromInputMode(std::uint8_t mode) { return named(std::array{"gesture", "game"}, mode, "unknown"); }

// Here 0 is itself a known phase called "unknown"; a number outside the table gets the different
// text "undocumented phase", so the two can be told apart in a log.
std::string ATV4ValueNames::stringFromVirtualEventPhase(std::int32_t phase) {
    return named(std::array{"unknown", "began", "moved", "stationary", "ended", "cancelled"}, phase, "undocumented phase");
}

// Codes 0 to 7 have texts, with 0 standing for success. The code is unsigned, so only the upper
// bound matters: 8 already gives "undocumented error".
std::string ATV4ValueNames::stringFromTLV8ErrorCode(std::uint8_t code) {
    return named(std::array{"success", "unexpected error", "setup code or signature verification failed", "authentication attempts coming too quickly",
                            "server cannot accept any more pairings", "maximum number of authentication attempts reached",
                            "pairing method unavailable", "server cannot accept a pairing request at this time"},
                 code, "undocumented error");
}

// Appends the code to a description in hex and decimal: "Unknown Error" with 150 becomes "Unknown
// Error: 0x96 (150)".
std::string ATV4ValueNames::stringDescription(std::string_view description, std::int32_t errorCode) {
    std::string text(description);
    // An empty description is logged as a warning and replaced, so the result never starts with a
    // bare colon.
    if (text.empty()) {
        ATV4LogMessage(ATV4LogLevelWarning, true, "stringDescription", "missing description");
        text = "<unknown>";
    }
    return stringWithFormat("%@: 0x%x (%d)", text, errorCode, errorCode);
}

// Known codes return their text alone, without the number. Other codes go through
// stringDescription, which adds it, because the text by itself would not say which code came in.
std::string ATV4ValueNames::stringFromMediaRemoteMessageErrorCode(std::uint32_t code) {
    // A linear search over pairs, since the codes have wide gaps: nothing is listed between 39 and
    // 100 or between 117 and 200. The order of the table does not affect the result as long as no
    // code appears twice.
    for (const auto& [known, text] : errorTexts) {
        if (known == code) return text;
    }
    // Splits the unlisted codes into two groups: 1 and 118 to 199 read "Unknown Error", while the
    // rest, such as 40 or 203, read "Undocumented error". A code from this range that is later
    // given its own text is found by the loop first.
    const bool unknown = code == 1 || (code >= 118 && code <= 199);
    // The signed cast affects only the decimal part. A code above 2147483647 shows there as
    // negative, while the hex part keeps the same 32 bits.
    return stringDescription(unknown ? "Unknown Error" : "Undocumented error", static_cast<std::int32_t>(code));
}

// The names live with the envelope type, not in a table here. The result is copied into a
// std::string so that callers own it.
std::string ATV4ValueNames::stringFromMediaRemoteMessageType(std::int32_t type) { return std::string(MediaRemoteEnvelope::typeDisplayName(type)); }

std::string ATV4ValueNames::stringFromCommand(std::int32_t command) {
    // The command number is the index, so each nullptr holds the place of a number without a name;
    // removing one would shift all later names. For example, 17 is a gap, 18 is "SkipForward" and
    // 45 is "SeekToPlaybackPosition". The declared size of 59 makes 58, "PrepareForSetQueue", the
    // last known command.
    static constexpr std::array<const char*, 59> names = {
        "Unknown", "Play", "Pause", "TogglePlayPause", "Stop", "NextTrack", "PreviousTrack", "AdvanceShuffleMode", "AdvanceRepeatMode",
        "BeginFastForward", "EndFastForward", "BeginRewind", "EndRewind", "Rewind15Seconds", "FastForward15Seconds", "Rewind30Seconds",
        "FastForward30Seconds", nullptr, "SkipForward", "SkipBackward", "ChangePlaybackRate", "RateTrack", "LikeTrack", "DislikeTrack",
        "BookmarkTrack", "NextChapter", "PreviousChapter", "NextAlbum", "PreviousAlbum", "NextPlaylist", "PreviousPlaylist", "BanTrack",
        "AddTrackToWishList", "RemoveTrackFromWishList", "NextInContext", "PreviousInContext", nullptr, nullptr, nullptr, nullptr, nullptr,
        "ResetPlaybackTimeout", nullptr, nullptr, nullptr, "SeekToPlaybackPosition", "ChangeRepeatMode", "ChangeShuffleMode",
        "SetPlaybackQueue", "AddNowPlayingItemToLibrary", "CreateRadioStation", "AddItemToLibrary", "InserIntoPlaybackQueue",
        "EnableLanguageOption", "DisableLanguageOption", "ReorderPlaybackQueue", "RemoveFromPlaybackQueue", "PlayItemInPlaybackQueue",
        "PrepareForSetQueue",
    };
    return named(names, command, "UndocumentedCommand");
}

// The mini form gives one character for tight displays. Both forms use the same numbering, so a
// new mode has to be added to both arrays. In the mini form "?" is the known value 0 and "!" is a
// number outside the table.
std::string ATV4ValueNames::stringFromShuffleMode(std::int32_t mode, bool mini) {
    return mini ? named(std::array{"?", "O", "A", "S"}, mode, "!") : named(std::array{"Unknown", "Off", "Albums", "Songs"}, mode, "UndocumentedShuffleMode");
}

// Built like the shuffle variant, with "N" for none, "O" for one and "A" for all. The letters
// overlap with the shuffle ones, where "O" means off and "A" albums, so a mini text is only clear
// when the reader knows which mode it shows.
std::string ATV4ValueNames::stringFromRepeatMode(std::int32_t mode, bool mini) {
    return mini ? named(std::array{"?", "N", "O", "A"}, mode, "!") : named(std::array{"Unknown", "None", "One", "All"}, mode, "UndocumentedRepeatMode");
}

// The numbers returned follow stringFromShuffleMode: 1 off, 2 albums, 3 songs. A plain "on" picks
// songs. Null gives 1 and an unknown word gives 0.
std::int32_t ATV4ValueNames::shuffleModeFromString(const std::optional<std::string>& text) {
    return modeFromString(text, {{"off", 1}, {"none", 1}, {"album", 2}, {"albums", 2}, {"song", 3}, {"songs", 3}, {"on", 3}});
}

// Uses the numbering of stringFromRepeatMode, where 2 is one and 3 is all. A plain "on" means
// repeat all, and "single" is accepted for one.
std::int32_t ATV4ValueNames::repeatModeFromString(const std::optional<std::string>& text) {
    return modeFromString(text, {{"off", 1}, {"none", 1}, {"one", 2}, {"single", 2}, {"all", 3}, {"on", 3}});
}

std::string ATV4ValueNames::stringFromSendCommandSendError(std::int32_t) { return undocumented; }

std::string ATV4ValueNames::stringFromHandlerReturnStatus(std::int32_t) { return undocumented; }

// Codes outside the table would need the platform's security-framework texts, which Linux lacks.
std::string ATV4ValueNames::stringFromCryptoPairingStatus(std::int32_t status) {
    // The status becomes an index by subtracting the first one: -6754 minus -6779 is 25, which is
    // "kAuthenticationErr". The subtraction is widened to 64 bits first, because a large positive
    // status plus 6779 would overflow 32 bits. Statuses outside the table, including 0, give
    // "Unknown".
    return named(pairingStatusNames, static_cast<std::int64_t>(status) - firstPairingStatus, "Unknown");
}

// This order is also what numberFromPlaybackState relies on when it folds the six states into
// three numbers, so keep the two in step.
std::string ATV4ValueNames::stringFromPlaybackState(std::int32_t state) {
    return named(std::array{"Unknown", "Playing", "Paused", "Stopped", "Interrupted", "Seeking"}, state, undocumented);
}

std::string ATV4ValueNames::stringFromKeyboardState(std::int32_t state) {
    return named(std::array{"Unknown", "NotEditing", "DidBeginEditing", "Editing", "TextDidChange", "DidEndEditing", "Response"}, state, undocumented);
}

std::string ATV4ValueNames::stringFromKeyboardAutocapitalizationType(std::int32_t type) {
    return named(std::array{"None", "Words", "Sentences", "AllCharacters"}, type, undocumented);
}

std::string ATV4ValueNames::stringFromKeyboardType(std::int32_t type) {
    return named(std::array{"Default", "ASCII", "NumbersAndPunctuation", "URL", "NumberPad", "PhonePad", "NamePhonePad", "EmailAddress",
                            "DecimalPad", "Twitter", "WebSearch", "Alphabet", "PasscodePad"},
                 type, undocumented);
}

// Value 0 is "Default", which the keyboard description above leaves out of its log text.
std::string ATV4ValueNames::stringFromKeyboardReturnKeyType(std::int32_t type) {
    return named(std::array{"Default", "Go", "Google", "Join", "Next", "Route", "Search", "Send", "Yahoo", "Done", "EmergencyCall", "Continue"},
                 type, undocumented);
}

std::string ATV4ValueNames::stringFromAudioSessionType(std::int32_t type) {
    return named(std::array{"Default", "LongForm", "Independent"}, type, undocumented);
}

std::string ATV4ValueNames::stringFromDeviceClass(std::int32_t deviceClass) {
    return named(std::array{"Invalid", "iPhone", "iPod", "iPad", "AppleTV", "iFPGA", "Watch", "Accessory", "Bridge", "Mac"}, deviceClass,
                 undocumented);
}

// Only 1 and 2 have names. Everything else, 0 included, keeps its number in the text: 7 gives
// "(unknown: 7)".
std::string ATV4ValueNames::stringFromOriginType(std::int32_t type) {
    if (type == 1) return "Local";
    if (type == 2) return "Custom";
    return stringWithFormat("(unknown: %i)", type);
}

std::string ATV4ValueNames::stringFromVisibility(std::int32_t visibility) {
    return named(std::array{"Undefined", "AlwaysVisible", "VisibleWhenBackgrounded", "NeverVisible"}, visibility, undocumented);
}

// Values are bit masks, not indexes, so several names can apply at once: 6 gives "Buttons |
// Digitizer". A new flag needs its bit value here, not just a place in the list.
std::string ATV4ValueNames::stringFromInputModeFlags(std::int32_t flags) {
    return joinedBits(flags, {{1, "Motion"}, {2, "Buttons"}, {4, "Digitizer"}});
}

// Also a bit mask: 1 gives "Relative", 2 "Absolute", 3 "Relative | Absolute", and 0 "None".
std::string ATV4ValueNames::stringFromVolumeControlCapabilities(std::int32_t capabilities) {
    return joinedBits(capabilities, {{1, "Relative"}, {2, "Absolute"}});
}

// Names are indexed by the transaction number, with gaps at 1 and 8 held open by nullptr, so that
// 7 is "ContentItemArtworkChanged" and 9 is "PlaybackQueueRequest". Both gaps read "Undocumented".
std::string ATV4ValueNames::stringFromTransactionName(std::uint64_t name) {
    static constexpr std::array<const char*, 10> names = {"None", nullptr, "ContentItemMetadataChanged", "ContentItemInfoChanged",
                                                          "ContentItemLyricsChanged", "ContentItemLanguageOptionsChanged",
                                                          "ContentItemSectionsChanged", "ContentItemArtworkChanged", nullptr,
                                                          "PlaybackQueueRequest"};
    // The bound is checked while the value is still unsigned, so a number too large for
    // std::int64_t is turned away before the cast instead of being converted.
    return name < names.size() ? named(names, static_cast<std::int64_t>(name), undocumented) : undocumented;
}

std::string ATV4ValueNames::stringFromGameControllerProfile(std::int32_t profile) {
    return named(std::array{"None", "B239", "Extended"}, profile, undocumented);
}

// Value 0 is the known state "Unknown", while a negative number or one from 3 upwards reads
// "Undocumented".
std::string ATV4ValueNames::stringFromAudioRecordingState(std::int32_t state) {
    return named(std::array{"Unknown", "Recording", "Not Recording"}, state, undocumented);
}

// Folds the playback states into 1, 2 or 3. A state outside 0 to 5 gives no number, so callers can
// tell an unrecognised state from a stopped one.
std::optional<std::int32_t> ATV4ValueNames::numberFromPlaybackState(std::int32_t state) {
    switch (state) {
    case 1:
    // Seeking counts as playing, so the number stays at 1 while the position is being moved.
    case 5: return 1;
    case 2: return 2;
    case 0:
    case 3:
    // Unknown and interrupted share the number of stopped.
    case 4: return 3;
    default: return std::nullopt;
    }
}

// Reduces the shuffle mode to off or on: unknown and off give 0, albums and songs both give 1. The
// difference between albums and songs is lost, so the original mode cannot be recovered from the
// result.
std::optional<std::int32_t> ATV4ValueNames::numberFromShuffleMode(std::int32_t mode) {
    if (mode == 0 || mode == 1) return 0;
    if (mode == 2 || mode == 3) return 1;
    return std::nullopt;
}

// The numbering changes here and is not just shifted: one stays 2, but all turns from 3 into 1,
// and both unknown and none become 0. Passing the mode through unchanged, or subtracting one,
// would therefore mix up repeat one and repeat all.
std::optional<std::int32_t> ATV4ValueNames::numberFromRepeatMode(std::int32_t mode) {
    if (mode == 0 || mode == 1) return 0;
    if (mode == 2) return 2;
    if (mode == 3) return 1;
    return std::nullopt;
}

// Handsets need the keyboard's kind to show the right keys: the value goes on as it is.
std::int32_t ATV4ValueNames::numberFromKeyboardType(std::int32_t type) { return type; }

// Hands the value on unchanged, including numbers that stringFromKeyboardReturnKeyType has no name
// for, so the receiver has to cope with types it does not know.
std::int32_t ATV4ValueNames::numberFromKeyboardReturnKeyType(std::int32_t type) { return type; }
