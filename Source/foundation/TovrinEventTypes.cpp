/*
 * Derives a key from an event's type and parameters, so that events about the same subject compare
 * equal, and attaches the merge rule of the type. of() fills in all three parts; hash() and
 * operator== then work on type and subject.
 */
#include "foundation/TovrinEventTypes.h"

#include <functional>
#include <initializer_list>

TovrinEventKind::Merge TovrinEventKind::mergeOf(std::int64_t type) {
    switch (type) {
    case TovrinWebServiceEventTypes::webServiceEventIncomingFeedback:
    case TovrinWebServiceEventTypes::webServiceEventDeviceStatus: return Merge::state;
    case TovrinWebServiceEventTypes::webServiceEventCommandResponse: return Merge::bytes;
    default: return Merge::record;
    }
}

TovrinEventKind TovrinEventKind::of(std::int64_t type, const Dictionary& params) {
    TovrinEventKind kind;
    kind.type_ = type;
    kind.merge_ = mergeOf(type);
    // Keys fill the slots from the first on, so their order is part of the identity, and a list
    // must not be longer than subject_.
    const auto subject = [&](std::initializer_list<const char*> keys) {
        std::size_t at = 0;
        for (const char* key : keys) kind.subject_[at++] = params.objectForKey(key);
    };
    switch (type) {
    case TovrinWebServiceEventTypes::webServiceEventIncomingFeedback: subject({"device_uuid", "activity_uuid", "type", "params"}); break;
    case TovrinWebServiceEventTypes::webServiceEventDeviceStatus: subject({"device_uuid", "key"}); break;
    case TovrinWebServiceEventTypes::webServiceEventStatusUpdate: subject({"device_uuid", "activity_uuid"}); break;
    // Other types leave the subject unset, so two events of such a type are equal whatever their
    // parameters.
    default: break;
    }
    return kind;
}

// Covers the same members as operator==, so equal kinds hash alike; merge_ is left out of both
// because the type determines it.
std::size_t TovrinEventKind::hash() const {
    std::size_t hash = std::hash<std::int64_t>()(type_);
    for (const Value& value : subject_) hash = hash * 1000003u ^ value.hash();
    return hash;
}

bool TovrinEventKind::operator==(const TovrinEventKind& other) const {
    return type_ == other.type_ && subject_ == other.subject_;
}
