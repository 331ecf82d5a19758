#pragma once
// The keys of the listings client's work: RoviIDKey names one program- or credit-details request
// (identifier and "verbose" flag), RoviGridKey one four-hour part of one day of one service's grid.
//
//   auto key = RoviIDKey::make("123", false);               // nothing for an empty identifier
//   RoviGridKey part("20442", 2014, 3, 5, 2);               // 2014-03-05, 08:00-11:59 local
//   part.cat();                                             // "2044220143" + "52": no separators
//   Dictionary coded = part.codedForm();                    // how the parts cache stores it
//
// Keys are values: they never change once made, so a copy is the key itself. Equality compares
// every field; hashing uses the identifier (RoviIDKey) or cat() (RoviGridKey), so keys that are
// not equal may share a hash. Neither checks its date fields.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Value.h"

class RoviIDKey {
public:
    // initWithRoviID:verbose:
    static std::optional<RoviIDKey> make(const std::optional<std::string>& roviID, bool verbose);
    // initWithCoder: nothing when "roviID" is missing or empty.
    static std::optional<RoviIDKey> fromCodedForm(const Dictionary& coded);
    Dictionary codedForm() const;  // encodeWithCoder:

    const std::string& roviID() const { return roviID_; }
    bool verbose() const { return verbose_; }
    std::size_t hash() const { return std::hash<std::string>()(roviID_); }
    friend bool operator==(const RoviIDKey&, const RoviIDKey&) = default;
    // "<RoviIDKey 0x..., roviID: %@, verbose: yes|no>"
    std::string description() const;

private:
    RoviIDKey(std::string roviID, bool verbose) : roviID_(std::move(roviID)), verbose_(verbose) {}
    std::string roviID_;
    bool verbose_;
};

class RoviGridKey {
public:
    RoviGridKey(std::string serviceID, std::uint64_t year, std::uint64_t month, std::uint64_t day, std::int32_t dayPart)
        : serviceID_(std::move(serviceID)), year_(year), month_(month), day_(day), dayPart_(dayPart) {}
    // initWithCoder: nothing when a field is missing or of another kind.
    static std::optional<RoviGridKey> fromCodedForm(const Dictionary& coded);
    Dictionary codedForm() const;  // encodeWithCoder: "serviceID", "year", "month", "day", "dayPart"

    const std::string& serviceID() const { return serviceID_; }
    std::uint64_t year() const { return year_; }
    std::uint64_t month() const { return month_; }
    std::uint64_t day() const { return day_; }
    std::int32_t dayPart() const { return dayPart_; }

    std::string cat() const;
    std::size_t hash() const { return std::hash<std::string>()(cat()); }
    friend bool operator==(const RoviGridKey&, const RoviGridKey&) = default;
    // "<RoviGridKey 0x..., serviceID: %@, date: %d-%02d-%02d, dayPart: %d>"
    std::string description() const;

private:
    std::string serviceID_;
    std::uint64_t year_;
    std::uint64_t month_;
    std::uint64_t day_;
    std::int32_t dayPart_;
};

struct RoviIDKeyHash {
    std::size_t operator()(const RoviIDKey& key) const { return key.hash(); }
};
struct RoviGridKeyHash {
    std::size_t operator()(const RoviGridKey& key) const { return key.hash(); }
};
