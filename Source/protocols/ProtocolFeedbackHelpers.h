#pragma once
// Small pieces the receiver and player families share: who the activity's main device is, the
// now-playing record of the activity's tuner list, strict number reads, and the follow-up requests
// a family sends back through a command controller.
//
//   if (!isSameDevice(parser.device(), device)) return;      // act for the main device only
//   storeNowPlayingRecord(parser, record);                    // one-element tuner list
//   std::optional<std::int64_t> n = strictInteger(" 42 ");    // 42; "4x" and "" give nothing
//
// Every function runs on the caller's thread (the delivering command controller's).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/Scanner.h"
#include "platform/Value.h"

class CommandController;
class CommandParser;

// Both records name the same device ("uuid" present and equal).
bool isSameDevice(const Value& a, const Value& b);

// Stores the record as the activity controller's one-element tuner list (nothing without one): the
// families whose record is the whole now-playing state replace the list rather than its first entry.
void storeNowPlayingRecord(const CommandParser& parser, const Dictionary& record);
// The same, only when the record differs from the stored one, and then reported as the device's
// tuner update (3112).
void replaceNowPlayingRecord(CommandParser& parser, const Dictionary& record, const Value& device);

// The activity controller applies the device's new record (ActivityController::updateDevice, on
// its own loop); nothing without an activity controller.
void updateActivityDevice(const CommandParser& parser, const Dictionary& record);
// The same with the record as the configuration now holds it (after a granule changed it).
void refreshActivityDevice(const CommandParser& parser, const std::string& uuid);

// Decimal integer with optional sign, surrounding white space allowed, nothing else.
std::optional<std::int64_t> strictInteger(std::string_view text);
// A JSON or query value as an integer: numbers as they are, texts through strictInteger.
std::optional<std::int64_t> integerFromValue(const Value& value);
// A number's or a text's text form ("5" for 5 and for "5"); nothing for other kinds.
std::optional<std::string> textFromValue(const Value& value);

// ASCII letters to upper case; other characters unchanged.
std::string uppercaseASCII(std::string_view text);
// The value of one hexadecimal digit (either case); -1 for any other character.
int hexDigitValue(char c);
// Trims white space, line breaks and the end-of-file character 0x1A from both ends.
std::string trimmedReplyText(std::string_view text);

// A reply read until the device closed comes whole, head included: the length of that head, read
// by the one HTTP/1 reader (lines may end in LF alone, a status line at its code); nothing when the
// reply does not start with a whole HTTP response head.
std::optional<std::size_t> httpReplyHeadLength(std::span<const std::uint8_t> reply);

// A reply cut to a length fit for a log line (whole characters, "..." when cut); JSON with its
// secrets redacted first (SecretRedaction.h).
Value loggableReply(std::string_view text);

// "h:m:s" at the scanner, as the players' own readers take it: a number that cannot be read counts
// as 0, so "--:--:--" (nothing playing) is a time of 0 and the handset does not keep the last
// title's time; nothing when out of range (hours above maxHours, minutes or seconds above 59).
std::optional<std::int64_t> scanClockTime(Scanner& scanner, std::int64_t maxHours);

// Removes count bytes (at most all of them) from the front of a device's byte buffer.
void consumeFront(Bytes& buffer, std::size_t count);
// The buffer's first message up to and including its terminator, removed from the buffer; nothing
// while the terminator has not arrived.
std::optional<Bytes> takeTerminatedMessage(Bytes& buffer, char terminator);

// Sends a follow-up request through the controller, with no delay, repeat, refresh or power toggle.
void sendFollowUp(CommandController& controller, const std::string& name, const Dictionary& device,
                  const std::optional<Dictionary>& params = std::nullopt);

// A request object as compact JSON text (the JSON writer escapes every value); "" for an object JSON
// cannot hold (a date or data inside).
std::string compactJSONText(const Value& object);
