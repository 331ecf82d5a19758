/*
 * Takes over the process's log sink for its lifetime and gathers messages as newline-ended lines
 * in one string guarded by a mutex.
 */
#include "support/PlatformLogCapture.h"

PlatformLogCapture::PlatformLogCapture() : before_(PlatformLog::setSink(this)) {}

PlatformLogCapture::~PlatformLogCapture() { PlatformLog::setSink(before_); }

std::string PlatformLogCapture::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

// The newline put in front lets the first line match too; "failed" is not found inside "it
// failed".
bool PlatformLogCapture::logged(const std::string& message) const { return ("\n" + text()).find("\n" + message + "\n") != std::string::npos; }

bool PlatformLogCapture::passes(int) const { return true; }

void PlatformLogCapture::write(int, std::string_view, std::string message) {
    if (message.empty() || message.back() != '\n') message.push_back('\n');
    std::lock_guard lock(mutex_);
    text_ += message;
}
