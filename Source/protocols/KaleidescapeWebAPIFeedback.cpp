/*
 * Turns each JSON reply of the web API into the next login request or into guide data, chosen by
 * the reply's "cmd". Login runs in a fixed order: "createSession" brings a challenge, whose
 * encrypted answer goes out as ".AUTH STATUS"; "authenticate" then takes the session from the
 * cookie kept for the device, passes it to the player's own controller and asks for the movie
 * list. "getMovies" and "getMovieDetails" end in feedback for the media guide. A reply that is not
 * a JSON object matters only when it reports a connection error, as the queued commands are then
 * dropped.
 */
#include "protocols/KaleidescapeWebAPIFeedback.h"

#include <array>
#include <memory>

#include <openssl/evp.h>

#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "devices/DeviceCookies.h"
#include "feedback/CommandParser.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"
#include "platform/JSONSerialization.h"
#include "platform/UserDefaults.h"
#include "protocols/GuideListItems.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

constexpr const char* kFamily = "movie server web API";

// Reads the setting at each call instead of keeping the key. Exactly 32 digits give 16 bytes, two
// digits to a byte: "1f" becomes 1 * 16 + 15 = 31. A wrong length and a single bad digit both give
// no key and end in the same warning.
std::optional<Bytes> handshakeKey() {
    const auto text = UserDefaults::standardUserDefaults().stringForKey(KaleidescapeWebAPIFeedback::keySetting);
    std::optional<Bytes> key;
    if (text && text->size() == 32) {
        key = Bytes();
        // The `key` test ends the loop once a bad digit has reset the key; without it the next
        // pass would push into an empty optional.
        for (std::size_t i = 0; key && i < text->size(); i += 2) {
            const int high = hexDigitValue((*text)[i]), low = hexDigitValue((*text)[i + 1]);
            if (high < 0 || low < 0) {
                key.reset();
            } else {
                key->push_back(static_cast<std::uint8_t>(high * 16 + low));
            }
        }
    }
    if (!key) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "%s: no usable \"%s\" setting (32 hexadecimal digits), cannot log in", kFamily,
                         KaleidescapeWebAPIFeedback::keySetting);
        return std::nullopt;
    }
    return key;
}

// Does nothing when the device is not a dictionary. Empty params are passed on as no params at
// all. `secret` sets the controller's secretControlKey; the callers use it for the requests that
// carry the challenge response or the session.
void sendRequest(CommandController& controller, const std::string& name, const Value& device, const Dictionary& params, bool secret = false) {
    const auto record = device.asDictionary();
    if (!record) return;
    controller.sendCommand(name, *record, CommandSendOptions{}, params.empty() ? std::nullopt : std::optional<Dictionary>(params),
                           secret ? Dictionary::make({{CommandController::secretControlKey, true}}) : Dictionary::make());
}

// Reads the cookie of the replying device but sends the session through the controller of the
// parser's own device. Without a session it returns before any request, so the movie list is not
// asked for either; a player without a controller only loses the two player requests.
void startSession(CommandParser& parser, const FeedbackReply& reply) {
    const auto cookie = DeviceCookies::cookieForDevice(Value(reply.device));
    static constexpr std::string_view kSession = "control_session=";
    const std::size_t at = cookie ? cookie->find(kSession) : std::string::npos;
    if (at == std::string::npos) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "%s: logged in, but no session cookie was kept", kFamily);
        return;
    }
    std::string session = cookie->substr(at + kSession.size());
    // The value ends at the next ';' or with the text: "control_session=ab12; Path=/" gives
    // "ab12". Without a ';' find returns npos, and substr then keeps all that is left.
    session = session.substr(0, session.find(';'));
    const Value player = parser.device();
    const auto playerController = parser.ta().controllerForDevice(player);
    if (playerController) {
        sendRequest(*playerController, ".SESSION STATUS", player, Dictionary::make({{"param", session}}), true);
        sendRequest(*playerController, ".LOG STATUS", player, Dictionary::make({{"param", parser.ta().userAgentDashed(true)}}));
    }
    sendRequest(reply.controller, ".MOVIE STATUS", Value(reply.device), Dictionary::make());
}

}  // namespace

// The challenge is checked before the key is read, so a malformed one returns nothing without the
// warning about the setting.
std::optional<std::string> KaleidescapeWebAPIFeedback::keaTrans(std::string_view challenge) {
    if (challenge.empty() || challenge.size() > 8) return std::nullopt;
    const std::string padded = std::string(8 - challenge.size(), '0') + std::string(challenge);
    std::array<std::uint8_t, 16> block{};
    for (int pair = 0; pair < 4; ++pair) {
        const int high = hexDigitValue(padded[2 * pair]), low = hexDigitValue(padded[2 * pair + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The bytes go in last first: "1a2b" is padded to "00001a2b" and fills block[0] to
        // block[3] with 2b 1a 00 00. The other twelve bytes stay 0.
        block[3 - pair] = static_cast<std::uint8_t>(high * 16 + low);
    }
    const auto key = handshakeKey();
    if (!key) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const std::array<std::uint8_t, 16> zeroVector{};
    std::array<std::uint8_t, 32> out{};
    int written = 0;
    // The input is exactly one block, so the update call alone yields all 16 bytes, and with
    // padding off there is no final block to fetch. Any other count is treated as a failure.
    if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr, key->data(), zeroVector.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(cipher.get(), 0) != 1 ||
        EVP_EncryptUpdate(cipher.get(), out.data(), &written, block.data(), static_cast<int>(block.size())) != 1 || written != 16)
        return std::nullopt;
    // Reversed like the input: cipher bytes starting 01 02 03 04 give "04030201".
    return stringWithFormat("%02x%02x%02x%02x", out[3], out[2], out[1], out[0]);
}

// Works on a copy, so the movie's own fields stay beside the added ones. "left" and "right" are
// set even when empty; "chname" and "imageURL" appear only when their source field is text.
Dictionary KaleidescapeWebAPIFeedback::movieItem(const Dictionary& movie, const std::string& address) {
    const JSONReplyFields fields(movie, kFamily);
    MutableDictionary item = movie.mutableCopy();
    if (auto title = fields.text("title")) item.setObject(Value(*title), "chname");

    std::string right;
    if (const auto rating = fields.dictionary("rating"))
        if (auto description = JSONReplyFields(*rating, kFamily).text("description")) right += *description;
    // A runtime of 125 reads "2:05 ". 0 or less is left out.
    if (const auto runtime = fields.wholeNumber("runtime"); runtime && *runtime > 0) {
        if (!right.empty()) right += "    ";
        right += stringWithFormat("%d:%02d ", static_cast<int>(*runtime / 60), static_cast<int>(*runtime % 60));
    }
    if (const auto genres = fields.array("genres")) {
        if (!right.empty()) right += "    ";
        if (!genres->empty())
            if (const auto first = genres->objectAtIndex(0).asDictionary())
                if (auto name = JSONReplyFields(*first, kFamily).text("name")) right += *name;
    }
    item.setObject(Value(right), "right");

    std::string left = fields.textOrNumber("releaseYear").value_or("");
    if (const auto actors = fields.array("actors")) {
        // Counts the names written, to pick the separator: 1999 with two names reads "1999 – A,
        // B". The loop's limit counts array entries instead, so an entry without a name still uses
        // up one of the three places.
        std::size_t named = 0;
        for (std::size_t i = 0; i < actors->count() && i < 3; ++i) {
            const auto actor = actors->objectAtIndex(i).asDictionary();
            const auto name = actor ? JSONReplyFields(*actor, kFamily).text("name") : std::nullopt;
            if (!name) continue;
            if (named == 0 && !left.empty()) left += " \u2013 ";
            if (named > 0) left += ", ";
            left += *name;
            ++named;
        }
    }
    item.setObject(Value(left), "left");

    // Nothing is put between address and path, so the cover path has to bring its own leading "/".
    if (auto cover = fields.text("coverUrl"))
        item.setObject(Value("http://" + address + stringByReplacingOccurrencesOfString(*cover, "\\/", "/")), "imageURL");
    return item.copy();
}

void KaleidescapeWebAPIFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    const auto object = JSONSerialization::JSONObjectWithData(reply.data).asDictionary();
    if (!object) {
        if (reply.text.find("~~ERROR_STATUS") != std::string::npos) {
            // The connection failed: what was queued for its next opening must not go out.
            if (auto& queued = reply.controller.connectCommands(); queued && !queued->empty()) queued->removeAllObjects();
        } else {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "%s: reply is not a JSON object, ignoring it", kFamily);
        }
        return;
    }
    if (object->empty()) return;
    const JSONReplyFields fields(*object, kFamily);
    const std::string command = fields.text("cmd").value_or("");
    const Value device(reply.device);
    if (command == "createSession") {
        const auto challenge = fields.text("authChallenge");
        // When keaTrans gives nothing, no request goes out and the login stays at this step.
        if (const auto response = challenge ? keaTrans(*challenge) : std::nullopt)
            sendRequest(reply.controller, ".AUTH STATUS", device, Dictionary::make({{"param", *response}}), true);
    } else if (command == "authenticate") {
        startSession(parser, reply);
    } else if (command == "getMovies") {
        const auto movies = fields.array("movies");
        if (!movies) return;
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "KEAOS Movies: %lu", static_cast<unsigned long>(movies->count()));
        const std::string address = reply.device.stringForKey("address").value_or("");
        std::vector<Dictionary> items;
        for (const Value& movie : *movies)
            if (const auto record = movie.asDictionary()) items.push_back(movieItem(*record, address));
        parser.incFeedbackType(Value(sortedByChannelName(std::move(items))), FeedbackBrowserMovies, reply.command, reply.params, device);
    } else if (command == "getMovieDetails") {
        MutableDictionary details = object->mutableCopy();
        // The details carry the parser's own device, while the feedback itself is reported for the
        // device that replied.
        details.setObject(parser.device(), "devices");
        parser.incFeedbackType(Value(details.copy()), FeedbackBrowserMovieDetails, reply.command, reply.params, device);
    }
}
