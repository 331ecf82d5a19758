/*
 * Looks for the first "<BinaryState>" marker and reports the whole number behind it as power;
 * lacking either, it reports nothing.
 */
#include "protocols/SwitchStateFeedback.h"

#include "feedback/CommandParser.h"

void SwitchStateFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    Scanner& scanner = *context.scanner;
    scanner.scanUpToString("<BinaryState>");
    int state = 0;
    if (!scanner.scanString("<BinaryState>") || !scanner.scanInt(&state)) return;
    context.parser.incPower(state, 0, Value(reply.device));
}
