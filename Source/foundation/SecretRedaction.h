#pragma once
// Secrets in what the hub shows of its records and of what peers send: the configuration handed to
// callers that may not see device credentials, and every log line that carries a peer's payload
// (WebSocket messages, JSON bodies, event parameters) or a URL (request lines, URL actions). The
// log travels with diagnostics uploads, and diagnostics can be switched on from the home network,
// so a log line holds nothing secret.
//
//   isSecretKey("auth1")         true for device credentials ("auth1", "auth2"), "cookie", "pin",
//                                the pairing secrets of media players ("cltk", "atv4"), a light
//                                bridge's user ("hueusername"), "pmspass", "passw", "passwd", "pwd",
//                                and any key that ends in "token", "password" or "secret" (any case)
//   isKeychainKey("auth2")       true for the secret keys whose values live in the keychain, not in
//                                the home's document (config/DeviceSecrets.h moves them there):
//                                "auth2", "cookie", "pmsPass", "atoken", "rtoken", "vtoken" and a
//                                media-server record's "AccessToken" (exact case). Every one of
//                                them is a secret key; the other secret keys stay in the document
//   isTextEntryCommand(".KEY STRING")
//                                true for the commands whose parameter is text a user typed (a
//                                keyboard's text, a password field's included): ".KEY STRING" and the
//                                host's typed keys (".KEY " and more)
//   withoutSecrets(value)        a copy without the secret keys, at any depth
//   withUnseenSecretsKept(copy, original, moved)
//                                the copy, with what withoutSecrets took from the original put
//                                back: each secret key that a record of the original holds and the
//                                copy's same record lacks. Records are the same by their place:
//                                a dictionary's entry by its key, an array's element by its "uuid"
//                                (an element without one is matched by nothing, so that no secret
//                                lands on another record). A record the copy dropped stays dropped;
//                                a secret key the copy holds keeps the copy's value. An element
//                                whose "uuid" is among `moved` (records the copy sends elsewhere)
//                                is matched by nothing either: it keeps only what it brought.
//   redactedForLog(value)        a copy in which these values read "<redacted>", at any depth:
//                                  - the secret keys' values;
//                                  - a granule's "dataValue" when its "path" has a secret key among
//                                    its "{key}" atoms or its "dataKey" is one ("rooms[0]{devices}[1]{auth2}");
//                                  - a text-entry command's parameters ("param" to "param5" and
//                                    "params" of a dictionary whose "command" or "name" is one).
//                                The log call (TovrinLog.h) hands every Value, Dictionary and Array
//                                argument through it; texts made from a peer's bytes go through the
//                                other helpers here at their call site.
//   redactedPayloadForLog(bytes) JSON text redacted so (as JSON text); anything else "<N bytes>"
//   redactedURLForLog("https://u:pw@h/p?pairing_token=1&a=2#f")
//                                "https://u:<redacted>@h/p?pairing_token=<redacted>&a=<redacted>#<redacted>":
//                                the password, every query value (any may carry a token) and the
//                                fragment; a bare target ("/p?x=1") is treated the same
//
// Any thread.

#include <set>
#include <string>
#include <string_view>

#include "platform/Value.h"

inline constexpr std::string_view kRedactedText = "<redacted>";

bool isSecretKey(std::string_view key);
bool isKeychainKey(std::string_view key);
bool isTextEntryCommand(std::string_view command);
Value withoutSecrets(const Value& value);
Value withUnseenSecretsKept(const Value& copy, const Value& original, const std::set<std::string, std::less<>>& moved = {});
Value redactedForLog(const Value& value);
std::string redactedPayloadForLog(const Bytes& payload);
std::string redactedURLForLog(std::string_view url);
