#pragma once
// Receivers over HTTP: the status XML of Yamaha and Denon receivers, and cover art sent as bytes.

#include "feedback/FeedbackFamily.h"

class ReceiverXMLStatusFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

// Cover art as the whole reply: the now-playing record's "jacketimage".
class TunerCoverImageFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

// Denon cover art over HTTP: the bytes after the reply's header.
class DenonHTTPCoverImageFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

// Screen data (bytes that are not text) as a screen update.
class ScreenUpdateFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
