#include "foundation/TovrinEventTypes.h"

#include <functional>

TovrinEventKind TovrinEventKind::of(std::int64_t type, const Dictionary& params) {
    TovrinEventKind kind;
    kind.type_ = type;
    const auto subject = [&](std::initializer_list<const char*> keys) {
        std::size_t at = 0;
        for (const char* key : keys) kind.subject_[at++] = params.objectForKey(key);
    };
    switch (type) {
    case TovrinWebServiceEventTypes::webServiceEventIncomingFeedback:
        kind.merge_ = Merge::state;
        subject({"device_uuid", "activity_uuid", "type", "params"});
        break;
    case TovrinWebServiceEventTypes::webServiceEventDeviceStatus:
        kind.merge_ = Merge::state;
        subject({"device_uuid", "key"});
        break;
    case TovrinWebServiceEventTypes::webServiceEventCommandResponse:
        kind.merge_ = Merge::bytes;
        subject({"device_uuid", "command_name", "params"});
        break;
    case TovrinWebServiceEventTypes::webServiceEventStatusUpdate:
        subject({"device_uuid", "activity_uuid"});
        break;
    default:
        break;
    }
    std::size_t hash = std::hash<std::int64_t>()(type);
    for (const Value& value : kind.subject_) hash = hash * 1000003u ^ value.hash();
    kind.hash_ = hash;
    return kind;
}

bool TovrinEventKind::operator==(const TovrinEventKind& other) const {
    return hash_ == other.hash_ && type_ == other.type_ && merge_ == other.merge_ && subject_ == other.subject_;
}
