/*
 * Builds the two request keys, turns them into dictionaries for storage and back, and gives the
 * texts used for logs and hashing. Reading mirrors writing: the field names in codedForm() and
 * fromCodedForm() must match, or a stored key no longer loads. A failed load gives nothing instead
 * of a partly filled key.
 */
#include "listings/RoviKeys.h"

#include "platform/Format.h"

std::optional<RoviIDKey> RoviIDKey::make(const std::optional<std::string>& roviID, bool verbose) {
    if (!roviID || roviID->empty()) return std::nullopt;
    return RoviIDKey(*roviID, verbose);
}

std::optional<RoviIDKey> RoviIDKey::fromCodedForm(const Dictionary& coded) {
    // A missing "verbose" counts as false; the identifier goes through make(), so both ways to a
    // key refuse an empty one.
    return make(coded.stringForKey("roviID"), coded.integerForKey("verbose").value_or(0) != 0);
}

Dictionary RoviIDKey::codedForm() const {
    return Dictionary::make({{"roviID", Value(roviID_)}, {"verbose", Value(static_cast<std::int32_t>(verbose_ ? 1 : 0))}});
}

std::string RoviIDKey::description() const {
    return stringWithFormat("<RoviIDKey %p, roviID: %@, verbose: %@>", static_cast<const void*>(this), Value(roviID_),
                            Value(verbose_ ? "yes" : "no"));
}

std::optional<RoviGridKey> RoviGridKey::fromCodedForm(const Dictionary& coded) {
    const std::optional<std::string> serviceID = coded.stringForKey("serviceID");
    const std::optional<std::int64_t> year = coded.integerForKey("year"), month = coded.integerForKey("month"),
                                      day = coded.integerForKey("day"), dayPart = coded.integerForKey("dayPart");
    if (!serviceID || !year || !month || !day || !dayPart) return std::nullopt;
    // Written as 32-bit integers; read back the same way.
    return RoviGridKey(*serviceID, static_cast<std::uint32_t>(*year), static_cast<std::uint32_t>(*month),
                       static_cast<std::uint32_t>(*day), static_cast<std::int32_t>(*dayPart));
}

Dictionary RoviGridKey::codedForm() const {
    // Reading casts back through uint32, so a year of 3000000000 is stored as -1294967296 and
    // returns as 3000000000. Values from 2^32 up would not survive.
    return Dictionary::make({{"serviceID", Value(serviceID_)},
                             {"year", Value(static_cast<std::int32_t>(year_))},
                             {"month", Value(static_cast<std::int32_t>(month_))},
                             {"day", Value(static_cast<std::int32_t>(day_))},
                             {"dayPart", Value(dayPart_)}});
}

std::string RoviGridKey::cat() const {
    // January 11 and November 1 both add "111" here, so equal texts do not prove equal keys;
    // operator== decides.
    return stringWithFormat("%@%d%d%d%d", Value(serviceID_), static_cast<int>(year_), static_cast<int>(month_),
                            static_cast<int>(day_), dayPart_);
}

std::string RoviGridKey::description() const {
    return stringWithFormat("<RoviGridKey %p, serviceID: %@, date: %d-%02d-%02d, dayPart: %d>", static_cast<const void*>(this),
                            Value(serviceID_), static_cast<int>(year_), static_cast<int>(month_), static_cast<int>(day_), dayPart_);
}
