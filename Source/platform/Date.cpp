/*
 * Takes wall-clock readings and shifts them to the 2001 reference date.
 */
#include "platform/Date.h"

#include <chrono>

Date Date::now() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const double seconds = std::chrono::duration<double>(sinceEpoch).count();
    return dateWithTimeIntervalSince1970(seconds);
}

// Negative once this date has passed.
double Date::timeIntervalSinceNow() const { return seconds_ - now().seconds_; }
