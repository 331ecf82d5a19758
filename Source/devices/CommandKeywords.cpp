// Filling in a command code: parameter placeholders, then the hub's keywords, each found in the
// code's own text only (CommandKeywords.h).
#include "devices/CommandKeywords.h"

#include <ctime>
#include <functional>

#include "config/DeviceSecrets.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/SonosNativeIdentifier.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "devices/DeviceCookies.h"
#include "foundation/DataHelpers.h"
#include "foundation/HTMLEntities.h"
#include "foundation/StringEscaping.h"
#include "foundation/StringGenerators.h"
#include "net/HTTPTraceMasking.h"
#include "net/TovrinNetwork.h"
#include "platform/Date.h"

// --- CommandText ---------------------------------------------------------------------------------

void CommandText::append(std::string text, Kind kind) {
    // Empty pieces are never stored, so the last segment in the list really is the end of the
    // text, which decodedBytes() relies on.
    if (text.empty()) return;
    // Only code is merged onto code. A keyword value, secret or parameter keeps a segment of its
    // own, because masked() searches for each secret's whole text and decodedBytes() treats
    // parameters differently from their neighbours.
    if (!segments_.empty() && segments_.back().kind == kind && kind == Kind::Code) {
        segments_.back().text += text;
        return;
    }
    segments_.push_back(Segment{std::move(text), kind});
}

void CommandText::appendCode(std::string_view text) {
    if (text.empty()) return;
    // Onto the last code segment in place, without a string made for the call.
    if (!segments_.empty() && segments_.back().kind == Kind::Code) {
        segments_.back().text.append(text);
        return;
    }
    segments_.push_back(Segment{std::string(text), Kind::Code});
}

std::string CommandText::joined() const {
    std::string result;
    for (const Segment& segment : segments_) result += segment.text;
    return result;
}

std::size_t CommandText::replaceInCode(std::string_view needle, const std::string& value, Kind kind) {
    // An empty needle would be found at every position without moving forward, so it counts as no
    // match.
    if (needle.empty()) return 0;
    std::size_t count = 0;
    std::vector<Segment> result;
    result.reserve(segments_.size());
    // Rebuilds the list instead of editing it: each code segment is cut at its matches and the
    // value goes between the pieces. With "##" as needle and "7" as value, the code "a=##&b"
    // becomes the code "a=", the value "7" and the code "&b", and the count is 1.
    for (Segment& segment : segments_) {
        if (segment.kind != Kind::Code) {
            result.push_back(std::move(segment));
            continue;
        }
        std::size_t start = 0;
        for (std::size_t found = segment.text.find(needle); found != std::string::npos; found = segment.text.find(needle, start)) {
            if (found > start) result.push_back(Segment{segment.text.substr(start, found - start), Kind::Code});
            // An empty value still removes the needle and still counts. The pieces on both sides
            // stay separate segments, so "$CO##UNT$" with an empty value does not become a keyword
            // that scanKeywords() could find.
            if (!value.empty()) result.push_back(Segment{value, kind});
            // The search goes on behind the match in the old text, so the inserted value is never
            // looked at and matches do not overlap: "$$$" holds one "$$" and leaves a single "$".
            start = found + needle.size();
            count += 1;
        }
        if (start < segment.text.size()) result.push_back(Segment{segment.text.substr(start), Kind::Code});
    }
    // Other segments were moved out of segments_ in the loop, so the old list is unusable until
    // this assignment.
    segments_ = std::move(result);
    return count;
}

bool CommandText::kindContainsAnyOf(Kind kind, std::string_view bytes) const {
    for (const Segment& segment : segments_) {
        if (segment.kind == kind && segment.text.find_first_of(bytes) != std::string::npos) return true;
    }
    return false;
}

std::size_t CommandText::findInCode(std::string_view needle) const {
    std::size_t offset = 0;
    for (const Segment& segment : segments_) {
        if (segment.kind == Kind::Code) {
            const std::size_t found = segment.text.find(needle);
            // The lengths of all earlier segments count, whatever their kind. With code "GET ",
            // parameter "A##" and code "&b=##", searching for "##" gives 4 + 3 + 3 = 10; the one
            // inside the parameter is passed over.
            if (found != std::string::npos) return offset + found;
        }
        offset += segment.text.size();
    }
    return std::string::npos;
}

namespace {

// Accepts both letter cases; -1 marks a character that is no hexadecimal digit, which
// decodeEscapes() tests before it combines two digits.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one segment's escapes into `out`; `atEnd` says whether the text ends with it.
void decodeEscapes(std::string_view text, bool atEnd, Bytes& out) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c != '\\') {
            out.push_back(static_cast<std::uint8_t>(c));
            i += 1;
            continue;
        }
        // A lone backslash in last place has nothing to pair with. It is dropped at the end of the
        // whole text, but kept when another segment follows, since the two are not decoded
        // together.
        if (i + 1 >= n) {
            if (!atEnd) out.push_back('\\');
            return;
        }
        const char next = text[i + 1];
        if (next == 'r') {
            out.push_back('\r');
            i += 2;
            continue;
        }
        if (next != 'x') {
            out.push_back('\\');
            // The character after the backslash is consumed with it. Two backslashes followed by
            // "x41" therefore come out unchanged: the second backslash is already used up and
            // cannot start an escape.
            out.push_back(static_cast<std::uint8_t>(next));
            i += 2;
            continue;
        }
        if (i + 3 >= n) {
            // "\x" or "\xH" at the end of the text is dropped; at a segment boundary it is copied.
            if (!atEnd) out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(i), text.end());
            return;
        }
        const int high = hexDigitValue(text[i + 2]);
        const int low = hexDigitValue(text[i + 3]);
        if (high < 0 || low < 0) {
            out.push_back('\\');
            out.push_back('x');
            // Only the backslash and the "x" are passed over, so what follows is examined afresh.
            // In "\x\r1" the "\x" is copied, then "\r" still becomes a carriage return, then "1"
            // is copied.
            i += 2;
            continue;
        }
        // For "\x1E" this is 1 * 16 + 14 = 30, one byte in place of four characters.
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
        i += 4;
    }
}

}  // namespace

std::string CommandText::masked(std::string text) const {
    for (const Segment& segment : segments_) {
        // An empty secret would match at every position. Other kinds are left readable, so a value
        // is hidden only if its keyword was stored as Secret.
        if (segment.kind != Kind::Secret || segment.text.empty()) continue;
        // Matching is exact, on the value as it was inserted, including any percent escapes. The
        // search resumes behind the mask just written, so a secret that also occurs in the mask
        // text cannot make the loop run forever.
        for (std::size_t at = text.find(segment.text); at != std::string::npos; at = text.find(segment.text, at + kMaskedSecretText.size())) {
            text.replace(at, segment.text.size(), kMaskedSecretText);
        }
    }
    return text;
}

Bytes CommandText::decodedBytes(bool decodeParameters) const {
    // Decoding never lengthens a text: one allocation holds the bytes.
    std::size_t size = 0;
    for (const Segment& segment : segments_) size += segment.text.size();
    Bytes out;
    out.reserve(size);
    if (decodeParameters) {
        // Joining first lets an escape reach across segments. For code "\x##;" with parameter "1E"
        // this gives the single byte 0x1E before the ";", while the loop below copies "\x" and
        // then "1E" as four plain characters.
        decodeEscapes(joined(), true, out);
        return out;
    }
    for (std::size_t index = 0; index < segments_.size(); ++index) {
        const Segment& segment = segments_[index];
        if (segment.kind == Kind::Parameter) {
            out.insert(out.end(), segment.text.begin(), segment.text.end());
        } else {
            // Keyword and secret values take this path too, which is how the "\x02" text of
            // $LGTOGGLE$ turns into one byte. Only the last segment may drop a cut-off escape.
            decodeEscapes(segment.text, index + 1 == segments_.size(), out);
        }
    }
    return out;
}

// --- WS-Security ---------------------------------------------------------------------------------

std::string webServicesSecurityHeader(const std::string& username, const std::string& password, const Bytes& nonce,
                                      const std::string& created) {
    // The digest covers the raw nonce, the creation text and the password, in exactly this order,
    // as the WS-Security password digest demands. The header carries the nonce in Base64 and the
    // same creation text, so the receiver can compute the digest again; a different text in either
    // place would make it fail. The password itself does not go into the header.
    Bytes material = nonce;
    material.insert(material.end(), created.begin(), created.end());
    material.insert(material.end(), password.begin(), password.end());
    const std::string digest = base64EncodedString(sha1Digest(material));
    return "<Security s:mustUnderstand=\"1\" xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
           "<UsernameToken><Username>" + stringByEncodingXMLEntities(username) + "</Username>"
           "<Password Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" + digest +
           "</Password>"
           "<Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
           base64EncodedString(nonce) + "</Nonce>"
           "<Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">" + created +
           "</Created></UsernameToken></Security>";
}

std::string webServicesSecurityCreatedNow() {
    // The cast drops the fraction of a second, as the format has whole seconds only.
    const std::time_t seconds = static_cast<std::time_t>(Date::now().timeIntervalSince1970());
    std::tm parts{};
    // gmtime_r fills the caller's own structure, where gmtime would use a shared one, and gives
    // UTC, which the "Z" in the format promises.
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// --- Substitution --------------------------------------------------------------------------------

namespace {

// Text is taken as it is and an integer becomes decimal text. Anything else gives nothing, and the
// callers then leave the placeholder or keyword standing.
std::optional<std::string> textOf(const Value& value) {
    if (std::optional<std::string> text = value.asString()) return text;
    if (std::optional<std::int64_t> number = value.asInteger()) return std::to_string(*number);
    return std::nullopt;
}

// The difference matters to the rules table: an empty text deletes the keyword from the command,
// while no value leaves it in place.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

std::string lowercased(std::string text) {
    // The detour through unsigned char is needed because std::tolower is undefined for negative
    // values other than EOF, which a plain char above 127 may be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    // Continues behind the inserted text, so a replacement that contains `from` is not replaced
    // again. `from` must not be empty, or the search would never run out of matches.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
}

// The path of a URL text ("http://h:80/onvif/media?x" -> "/onvif/media?x"); nothing without one.
std::optional<std::string> urlPath(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (slash == std::string::npos) return std::nullopt;
    return url.substr(slash);
}

// Keywords whose values are credentials, tokens or cookies: never shown in a trace.
bool isSecretKeyword(std::string_view keyword) {
    // Names are compared whole, dollar signs included, with the names in the rules table. A new
    // keyword that yields a credential has to be added here as well, otherwise its value is stored
    // as Keyword and masked() leaves it readable. $DNAMEB64$ is listed because its value can end
    // in a token.
    static constexpr std::string_view kSecret[] = {"$AUTH1$", "$AUTH2$", "$ATOKEN$", "$RTOKEN$", "$COOKIE$", "$USERTOKEN$", "$ARLOTOKEN$",
                                                   "$RINGTOKEN$", "$WSSUSERTOKEN$", "$HWB64ID$", "$IAPIK$", "$IAPICS$", "$DNAMEB64$",
                                                   "$DISHCID$", "$HUEID$"};
    for (std::string_view secret : kSecret) {
        if (keyword == secret) return true;
    }
    return false;
}

// The keywords in order of appearance (repeats kept): "$", a name of two or more characters, "$".
std::vector<std::string> scanKeywords(const CommandText& text) {
    std::vector<std::string> keywords;
    for (const CommandText::Segment& segment : text.segments()) {
        // Parameters are already in place when this runs; skipping them keeps a "$AUTH2$" typed by
        // a caller from being filled in.
        if (segment.kind != CommandText::Kind::Code) continue;
        const std::string& code = segment.text;
        std::size_t at = code.find('$');
        while (at != std::string::npos) {
            const std::size_t close = code.find('$', at + 1);
            // A dollar sign without a partner in the same segment ends the scan of that segment;
            // pairs are not formed across segments.
            if (close == std::string::npos) break;
            if (close == at + 1) {  // "$$": the second may open a keyword
                at = close;
                continue;
            }
            // A text between two dollars is collected whether or not a rule exists for it; an
            // unknown name matches nothing in the table later and stays in the command.
            if (close - at - 1 >= 2) keywords.push_back(code.substr(at, close - at + 1));
            at = code.find('$', close + 1);
        }
    }
    return keywords;
}

}  // namespace

std::int64_t CommandController::substituteCommandKeywords(std::string& text, const Dictionary& entry, bool escapeParameters, bool* reject) {
    // The whole text counts as code here, and joining it afterwards loses the kinds. A caller that
    // must mask secrets or keep parameters undecoded needs the CommandText overload.
    CommandText segments(text);
    const std::int64_t count = substituteCommandKeywords(segments, entry, escapeParameters, reject);
    text = segments.joined();
    return count;
}

// Fills parameters first and keywords second, both in place. The result counts replaced
// placeholders only, not keywords. `reject` may be null; it is only ever set to true, so the
// caller must clear it beforehand. A rejection does not stop the work: the remaining keywords are
// still filled in.
std::int64_t CommandController::substituteCommandKeywords(CommandText& text, const Dictionary& entry, bool escapeParameters, bool* reject) {
    using Kind = CommandText::Kind;
    // 1. Parameter values.
    static constexpr const char* kPlaceholders[] = {"##", "$$", "^^", "~~", "@@5"};
    // The position in this array selects the placeholder, so both arrays must keep the same order.
    // A null pointer means the parameter was not given, and its placeholder stays in the text.
    const std::array<const Value*, 5> parameters = parameterValues(entry);
    std::int64_t count = 0;
    for (std::size_t index = 0; index < 5; ++index) {
        if (!parameters[index]) continue;
        std::optional<std::string> value = textOf(*parameters[index]);
        if (!value) continue;
        if (escapeParameters) {
            // The slash variant applies to the first parameter alone, and only when the
            // controller's encoding style is "slash"; the other four always get the plain percent
            // escape.
            value = index == 0 && encodingStyle_ == std::optional<std::string>("slash") ? percentEscapedWithSlash(*value) : percentEscaped(*value);
        }
        // 2. Placeholders, in this order, in the code's own text.
        count += static_cast<std::int64_t>(text.replaceInCode(kPlaceholders[index], *value, Kind::Parameter));
    }

    // 3. and 4. Keywords.
    const std::vector<std::string> keywords = scanKeywords(text);
    // Most of the work below, the device dictionary and the rules table, is needed for keywords
    // only.
    if (keywords.empty()) return count;
    // An entry without a device gets an empty dictionary, so the lookups below need no check of
    // their own.
    const Dictionary device = entry.objectForKey("device").asDictionary().value_or(Dictionary::make());
    const Value deviceValue(device);
    auto deviceText = [&](const char* key) { return textOf(device.objectForKey(key)); };
    auto devicePassword = [&] { return DeviceSecrets::passwordForDevice(deviceValue); };
    auto status = [&](const char* key) { return textOf(DeviceStatus::shared().statusObjectForDevice(deviceValue, key)); };
    // Used for the user name and password, whose escaping follows the caller's flag. Rules such as
    // $DEVICENAMEH$ and $IAPIK$ escape in either case.
    auto escapedIfAsked = [&](std::optional<std::string> value) -> std::optional<std::string> {
        if (value && escapeParameters) return percentEscaped(*value);
        return value;
    };
    auto hubName = [] { return TovrinApplication::shared().deviceNameCleanType(1); };
    auto mac = [this] { return getMACAddressWithWarning(); };
    // Returning no value leaves the keyword in the text; the flag is what tells the caller that
    // the command must not go out like that.
    auto rejected = [&]() -> std::optional<std::string> {
        if (reject) *reject = true;
        return std::nullopt;
    };

    using Rule = std::function<std::optional<std::string>()>;
    // Each rule is a function so that it runs only for a keyword that is present. That matters
    // because some have effects: $LGTOGGLE$ changes controller state and $WSSUSERTOKEN$ draws a
    // nonce. No value leaves the keyword as it is, while an empty text, as $COOKIE$ gives without
    // a cookie, removes it. The rules capture locals by reference and must not outlive this call.
    const std::pair<const char*, Rule> table[] = {
        {"$COUNT$", [&] { return std::optional<std::string>(std::to_string(commandID_)); }},
        {"$COUNT9$", [&] { return std::optional<std::string>(std::to_string(commandID_ % 10)); }},
        {"$DEVICENAME$", [&] { return std::optional<std::string>(hubName()); }},
        {"$DEVICENAMEH$", [&] { return std::optional<std::string>(percentEscaped(hubName())); }},
        {"$DNAMEB64$", [&]() -> std::optional<std::string> {
             // Only the name is in Base64. When a vendor token exists for this device it is
             // appended in plain form, as "&token=" and the token.
             std::string value = base64String(hubName());
             std::optional<std::string> text = DeviceCookies::vendorTokenForDeviceUUID(deviceUUID_);
             if (text) value += "&token=" + *text;
             return value;
         }},
        {"$DEVICEID$", [&] { return textOf(TovrinConfiguration::shared().tovrinData().objectForKey("home")); }},
        {"$MAC$", [&] { return std::optional<std::string>(replacingAll(mac(), "-", ":")); }},
        {"$RMAC$", [&] { return deviceText("persistent"); }},
        {"$DMAC$", [&] { return std::optional<std::string>(lowercased(mac())); }},
        {"$LMAC$", [&] { return std::optional<std::string>(replacingAll(lowercased(mac()), "-", "")); }},
        {"$TAG$", [&] { return std::optional<std::string>(stringWithUUID().substr(0, 15)); }},
        {"$ZONE$", [&] { return std::optional<std::string>(deviceText("zone").value_or("main")); }},
        {"$SONOSID$", [&] { return serialNumberToSonosNative(deviceText("serial"), false, false); }},
        {"$SERIAL$", [&] { return deviceText("serial"); }},
        {"$KSN$", [&] { return std::optional<std::string>(deviceText("serial") ? "#" + *deviceText("serial") : "01"); }},
        // The user the bridge issued to the hub goes to the bridge alone, whatever another device's code names.
        {"$HUEID$", [&]() -> std::optional<std::string> {
             if (deviceText("codesetuuid") != std::optional<std::string>(kCodeSetHue)) return std::nullopt;
             return textOf(TovrinConfiguration::shared().tovrinData().objectForKey("hueUsername"));
         }},
        {"$COOKIE$", [&] { return std::optional<std::string>(DeviceCookies::cookieForDevice(device).value_or("")); }},
        {"$ARLOTOKEN$", [&] { return status("arloToken"); }},
        {"$RINGTOKEN$", [&] { return status("ringToken"); }},
        {"$ARLOUSERID$", [&] { return status("arloUserID"); }},
        {"$LGTOGGLE$", [&] {
             // The first use gives "\x02", later ones "\x01" for as long as the flag stays set.
             // The value is four characters of text here and becomes a byte only in
             // decodedBytes().
             const bool first = !sendDuplicate_;
             sendDuplicate_ = true;
             return std::optional<std::string>(first ? "\\x02" : "\\x01");
         }},
        {"$LIP$", [&] { return std::optional<std::string>(TovrinNetwork::getIPAddress().value_or("")); }},
        // Without a known player a Kodi request would carry the keyword itself as its player.
        {"$PLAYERID$", [&] {
             std::optional<std::string> value = status("xbmcActivePlayerID");
             return value ? value : rejected();
         }},
        {"$TIMELINEPLAYINGTYPE$", [&] {
             std::optional<std::string> value = status("plexTimelinePlayingType");
             return value ? value : rejected();
         }},
        {"$CINPUTHASH$", [&] { return status("currentInputHash"); }},
        {"$DISHCID$", [&] { return nonEmpty(status("dishConnectionID")); }},
        {"$IAPIK$", [&]() -> std::optional<std::string> {
             std::optional<std::string> key = keychainSetting(cloudAPIClientKeyService);
             return key ? std::optional<std::string>(percentEscaped(*key)) : std::nullopt;
         }},
        {"$IAPICS$", [&]() -> std::optional<std::string> {
             std::optional<std::string> secret = keychainSetting(cloudAPIClientSecretService);
             return secret ? std::optional<std::string>(percentEscaped(*secret)) : std::nullopt;
         }},
        {"$USERTOKEN$", [&] { return textOf(entry.objectForKey("usertoken")); }},
        {"$AUTH1$", [&] { return escapedIfAsked(deviceText("auth1") ? deviceText("auth1") : auth1_); }},
        {"$AUTH2$", [&] {
             // The device's own password wins; the controller's auth2_ is the fallback. $AUTH1$
             // follows the same order for the user name.
             std::optional<std::string> password = devicePassword();
             return escapedIfAsked(password ? password : auth2_);
         }},
        {"$AVTURL$", [&] { return deviceText("avt"); }},
        {"$AVTEURL$", [&] { return deviceText("avte"); }},
        {"$RENDERURL$", [&] { return deviceText("render"); }},
        {"$ONVIFURL$", [&] { return deviceText("onvifurl"); }},
        {"$ONVIFMURL$", [&]() -> std::optional<std::string> {
             const Value media = device.objectForKey("onvifdc").objectForKey("tt:Media").objectForKey("tt:XAddr");
             std::optional<std::string> url = nonEmpty(media.asString());
             return url ? urlPath(*url) : std::nullopt;
         }},
        {"$WSSUSERTOKEN$", [&]() -> std::optional<std::string> {
             // The nonce comes from the system's random source; a generator failure sends nothing.
             std::optional<Bytes> nonce = randomDataWithLength(20);
             if (!nonce) return rejected();
             // A missing user name or password becomes an empty text and the header is still
             // built; only a missing nonce rejects the command.
             return webServicesSecurityHeader(deviceText("auth1").value_or(""), devicePassword().value_or(""), *nonce,
                                              webServicesSecurityCreatedNow());
         }},
        {"$EURL$", [&] { return deviceText("endpoint"); }},
        {"$ATOKEN$", [&] { return textOf(TovrinConfiguration::shared().accessTokenForDevice(deviceValue)); }},
        {"$RTOKEN$", [&] { return textOf(TovrinConfiguration::shared().refreshTokenForDevice(deviceValue)); }},
        {"$HEOSPID$", [&] {
             std::optional<std::string> value = deviceText("heospid");
             return value ? value : rejected();
         }},
        {"$HEOSGID$", [&] {
             std::optional<std::string> value = deviceText("heosgid");
             return value ? value : rejected();
         }},
        {"$HWUID$", [&] {
             std::optional<std::string> value = deviceText("hwuid");
             return value ? value : rejected();
         }},
        {"$HWB64ID$", [&] { return honeywellBase64Token(); }},
    };
    // The list was taken before the first replacement, and inserted values are not code, so a
    // value that looks like a keyword is never filled in itself.
    for (const std::string& keyword : keywords) {
        for (const auto& [name, rule] : table) {
            if (keyword != name) continue;
            if (text.findInCode(keyword) == std::string::npos) break;  // a repeat: already replaced
            // All occurrences are replaced at once with one value, so $LGTOGGLE$ written twice in
            // a code changes the flag once and both places get the same text. The kind chosen here
            // decides whether masked() hides the value.
            if (std::optional<std::string> value = rule()) text.replaceInCode(keyword, *value, isSecretKeyword(keyword) ? Kind::Secret : Kind::Keyword);
            break;
        }
    }
    return count;
}
