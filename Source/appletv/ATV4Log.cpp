// ATV4LogMessage: the plug-in's level tags and method signs over the hub's log call.
#include "appletv/ATV4Log.h"

#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

// Decides whether a log line is written and turns it into one hub log call. Levels 1 to 3 pass;
// others, out-of-range ones included, pass only while diagnostics are collected.
bool ATV4LogWritten(int level) { return (level >= 1 && level <= 3) || TovrinConfiguration::collectingDiagnostics(); }

void ATV4LogText(int level, bool classMethod, std::string_view method, const std::string& message) {
    struct Tag {
        const char* text;
        int logLevel;
    };
    // Indexed by level, so the order matters: level 3 gives "err" at hub level 1, level 0 "dbg" at
    // 5.
    static constexpr Tag tags[] = {{"dbg", 5}, {"nfo", 3}, {"wrn", 2}, {"err", 1}};
    const Tag tag = level >= 0 && level <= 3 ? tags[level] : Tag{"unknown", 5};
    if (!ATV4LogWritten(level)) return;
    const std::string sign = method.empty() ? "?" : classMethod ? "+" : "-";
    const std::string name = method.empty() ? "unknown?" : std::string(method);
    TovrinLogMessage(tag.logLevel, TovrinLogContextDefault, "atv4: %@: %@%@%@%@", std::string(tag.text), sign, name,
                     std::string(message.empty() ? "" : " | "), message);
}
