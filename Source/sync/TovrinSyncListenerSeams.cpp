// The UDP sync listener and its messages are not built yet; these calls say so and do nothing.

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "sync/TovrinSync.h"

void TovrinSync::sendAnnounce(bool reply) {
    TovrinLogMessage(4, TovrinLogContextSync, "sendAnnounce:%d: no UDP sync in this build, nothing sent", reply ? 1 : 0);
}

void TovrinSync::sendGoodbye() { TovrinLogMessage(4, TovrinLogContextSync, "sendGoodbye: no UDP sync in this build, nothing sent"); }

void TovrinSync::startRSListener() {
    TovrinLogMessage(4, TovrinLogContextSync, "startRSListener: no UDP sync in this build, nothing opened");
}

void TovrinSync::stopRSListener() {
    TovrinLogMessage(4, TovrinLogContextSync, "stopRSListener: no UDP sync in this build, nothing closed");
}
