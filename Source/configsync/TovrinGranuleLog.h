#pragma once
// Failure log lines of the granule code, private to Source/configsync. A failure that should never
// happen in a sound configuration also stops in the debugger (logFailureAndBreak).

#include <string_view>

#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

template <class... Args>
void logFailure(CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, format, args...);
}

template <class... Args>
void logFailureAndBreak(CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, format, args...);
    DebugBreak::debugBreak();
}
