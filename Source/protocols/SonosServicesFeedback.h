#pragma once
// Replies of a Sonos player's two companion devices: the radio directory (SOAP "mediaMetadata" and
// "mediaCollection" entries) and the Pandora account (XML-RPC: partner and user login, station
// list, search results, station creation). Read by scanning for fixed markers, on the text with its
// HTML entities already decoded. Tokens and the password are never logged.

#include <string>

#include "feedback/FeedbackFamily.h"

class SonosServicesFeedback {
public:
    // True when the reply was one of these services' replies; false sends it on to the player
    // reading (SonosFeedback).
    static bool parse(CommandParser& parser, const std::string& text, const FeedbackReply& reply, FeedbackContext& context);
};
