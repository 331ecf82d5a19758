// Sensor state reports, one per line:
//
//   "sensor state,1:5,80"           sensor 5 reads 80 (feedback 27)
//
// A line that does not fit the grammar is logged at the trace level.

#include "protocols/SensorStateFeedback.h"

#include "feedback/CommandParser.h"
#include "platform/Format.h"
#include "protocols/ReceiverFeedbackHelpers.h"

void SensorStateFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    scanner.scanUpToString("state,");
    if (!scanner.scanString("state,")) return logIgnoredLine("sensorStateLineFeedback", "unknown line", scanner.string());
    int a = 0, sensor = 0, reading = 0;
    if (!scanner.scanInt(&a) || !scanner.scanString(":") || !scanner.scanInt(&sensor) || !scanner.scanString(",") ||
        !scanner.scanInt(&reading)) {
        return logIgnoredLine("sensorStateLineFeedback", "incomplete state", scanner.string());
    }
    parser.incFeedbackParam(FeedbackSensor, Value(stringWithFormat("%d", sensor)), Value(stringWithFormat("%d", reading)),
                     reply.device, 0);
}
