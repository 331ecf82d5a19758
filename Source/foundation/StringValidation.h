#pragma once
// Validators for texts typed by users or received from peers.
//
//   isBooleanRepresentation(" Yes ")          -> true  (true/false/yes/no/on/off, any case)
//   isNumberRepresentationWithReason("12%", &reason) -> true, reason "percent style"
//   numberFromDecimalString("1,500")          -> 1500 (an integer Value); "1.5" -> 1.5; "abc" -> nothing
//   isHexBytesString("0aFF")                  -> true  (even length, hex digits only; "" is true)
//   isValidIPV4AddressString("10.0.0.1")      -> true  (dotted quad only)
//   isValidEmailAddressString("a@b.c")        -> true  (an "@" before the last ".", no white space)
//   isValidFullNameString("Ada Lovelace")     -> true  (a letter on each side of the first space)
//   isSafeFileName("tv.png")                  -> true  (one path component: not empty, ".", "..",
//                                                       no "/" or NUL, so it cannot leave its folder)
//
// The number reader follows the current locale (grouping and decimal separators, currency
// symbol, spelled-out numbers). Text that is not valid UTF-8 reads as the empty text (logged; see
// UnicodeText.h). Every function may run on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

bool isBooleanRepresentation(std::string_view text);
// Tries the styles "no style", "decimal style", "currency style", "percent style",
// "scientific style" and "spell out style", all six; `reason` (when given) receives the name of
// the last one that read the whole text.
bool isNumberRepresentationWithReason(std::string_view text, std::string* reason = nullptr);
// The decimal-style reader of the current locale over the whole text: an integer Value when the
// number is whole and fits, a real otherwise; nothing for text it cannot read, and for NaN and
// the infinities, which no caller can use as a count or a delay.
std::optional<Value> numberFromDecimalString(std::string_view text);
bool isHexBytesString(std::string_view text);
// Also the rule of TovrinNetwork::isValidIPV4AddressString: non-empty and a dotted IPv4 address.
bool isValidIPV4AddressString(std::string_view text);
bool isValidEmailAddressString(std::string_view text);
bool isValidFullNameString(std::string_view text);
bool isSafeFileName(std::string_view name);
