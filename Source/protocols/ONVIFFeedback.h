#pragma once
// ONVIF cameras over SOAP: device information, capabilities, media profiles and the stream URI,
// each reply starting the next request and each answer stored on the camera's record.
//
// Replies are read into dictionaries as the platform's XML-to-dictionary reader gives them:
// element names with their prefixes are keys, an element that occurs several times is a list,
// attributes are keys with a leading "_", and an element with only text is that text.

#include "feedback/FeedbackFamily.h"
#include "platform/Value.h"

class ONVIFFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

// The document's root element in that form; nothing when the text is not well-formed XML.
std::optional<Dictionary> onvifDictionaryWithXML(const std::string& text);
