#pragma once
// DebugBreak::debugBreak(): called after the log line of a point that should not be reached (a
// failed conversion, a missing value). It does nothing; set a debugger breakpoint on it to stop
// there.

class DebugBreak {
public:
    static void debugBreak();
};
