#pragma once
// ATV4LogMessage: the Apple TV plug-in's one log call. Levels 0 debug, 1 info, 2 warning, 3 error;
// a line reads "atv4: err: -method | message". Debug lines are written only while diagnostics are
// collected.
//
//   ATV4LogMessage(ATV4LogLevelError, false, "chacha20poly1305EncryptAndSealMessage", "invalid key size: %d", size);
//
// Never put a key, PIN, typed text or decrypted frame into a line. Records and containers are
// shown as the hub's log call shows them, their secrets redacted.

#include <string>
#include <string_view>

#include "foundation/TovrinLog.h"
#include "platform/Format.h"

inline constexpr int ATV4LogLevelDebug = 0;
inline constexpr int ATV4LogLevelInfo = 1;
inline constexpr int ATV4LogLevelWarning = 2;
inline constexpr int ATV4LogLevelError = 3;

void ATV4LogText(int level, bool classMethod, std::string_view method, const std::string& message);
// False for the levels that are dropped now (debug while no diagnostics are collected).
bool ATV4LogWritten(int level);

template <typename... Arguments>
void ATV4LogMessage(int level, bool classMethod, std::string_view method, const char* format, const Arguments&... arguments) {
    // A dropped line is not formatted: debug lines sit on the path of every button press.
    if (!ATV4LogWritten(level)) return;
    ATV4LogText(level, classMethod, method, stringWithFormat(format, tovrinLoggedArgument(arguments)...));
}
