#pragma once
// The web API of movie servers over HTTP (the activity's companion device of the player whose
// control-protocol lines KaleidescapeFeedback reads): the challenge-response login, the session
// handed to the player's connection, and the movie list and details for the media guide.
//
// The challenge response is one AES-128 block under the web API's own fixed handshake key. That
// key belongs to the protocol, not to a user, and this build does not carry it: it is the setting
// "kaleidescapeWebAPIKey" (32 hexadecimal digits) in the agent's user defaults. Without it no
// response is computed and the login stops (logged).

#include <optional>
#include <string>
#include <string_view>

#include "feedback/FeedbackFamily.h"

class KaleidescapeWebAPIFeedback final : public FeedbackFamily {
public:
    static constexpr const char* keySetting = "kaleidescapeWebAPIKey";

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;

    // The response to a challenge of up to 8 hexadecimal digits (shorter ones padded with leading
    // zeros): 8 lower-case hexadecimal digits; nothing for an empty, longer or non-hexadecimal
    // challenge, without the key setting, or when the cipher fails.
    static std::optional<std::string> keaTrans(std::string_view challenge);

    // A movie object of "getMovies" as a guide item: "chname", "imageURL" (on the device at
    // `address`), "left" (year and the first three actors) and "right" (rating, running time,
    // first genre) added.
    static Dictionary movieItem(const Dictionary& movie, const std::string& address);
};
