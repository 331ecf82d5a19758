/*
 * Logs each alert before checking its texts, so one dropped for an empty title or message still
 * leaves a trace.
 */
#include "agent/Alert.h"

#include "agent/UserInterfacePort.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

void Alert::showAlertMessage(UserInterfacePort& ui, const std::string& message, const std::string& title) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "showAlertMessage: %@: %@", title, message);
    if (title.empty() || message.empty()) return;
    ui.showNotice(title, message);
}
