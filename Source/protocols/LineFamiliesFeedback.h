/*
 * Gives six device protocols one entry point, parse, so a caller can treat them alike through
 * FeedbackFamily. The classes add no fields and parse is const, so they keep no state of their own
 * between lines; anything that must last belongs to what the reply and context refer to.
 */
#pragma once
// Line protocols of receivers, multi-room systems, sensors and players: each family parses one
// line (context.scanner).

#include "feedback/FeedbackFamily.h"

class RussoundFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

class SensorStateFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

class PositionFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

class MarantzOlderFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

class McIntoshFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

class NADFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
