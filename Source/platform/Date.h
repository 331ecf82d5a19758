#pragma once
// Date: an instant, kept as the platform keeps it: seconds since 2001-01-01 00:00:00 UTC
// (the reference date), as a double. Property lists store exactly this number.

#include <compare>

class Date {
public:
    static constexpr double kReferenceDateSince1970 = 978307200.0;

    Date() = default;
    static Date now();
    static Date dateWithTimeIntervalSinceReferenceDate(double seconds) { return Date(seconds); }
    static Date dateWithTimeIntervalSince1970(double seconds) { return Date(seconds - kReferenceDateSince1970); }

    double timeIntervalSinceReferenceDate() const { return seconds_; }
    double timeIntervalSince1970() const { return seconds_ + kReferenceDateSince1970; }
    double timeIntervalSinceNow() const;
    Date dateByAddingTimeInterval(double seconds) const { return Date(seconds_ + seconds); }

    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;

private:
    explicit Date(double seconds) : seconds_(seconds) {}
    double seconds_ = 0;
};
