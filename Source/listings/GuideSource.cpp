/*
 * Holds what the kinds of guide source share: identity, name, type and the changed flag.
 * fromRecord picks the subclass by the stored type and leaves the reading to it;
 * guideSourceDictionary writes the common part back, without the UUID, which is passed separately
 * on reading.
 */
#include "listings/GuideSource.h"

#include "foundation/StringGenerators.h"
#include "listings/PlaylistGuideSource.h"
#include "listings/RoviGuideSource.h"
#include "platform/Format.h"

GuideSource::GuideSource(std::uint32_t type) : uuid_(stringWithUUID()), type_(type) {}

std::shared_ptr<GuideSource> GuideSource::fromRecord(const std::string& uuid, const Dictionary& record) {
    if (record.objectForKey(GuideSourceKeyType).asUnsigned() == GuideTypeRovi) return RoviGuideSource::fromRecord(uuid, record);
    return PlaylistGuideSource::fromRecord(uuid, record);
}

// Absent and empty text count as different here, so replacing one with the other marks the source
// changed, although compare() orders them alike.
bool GuideSource::assignText(std::optional<std::string>& field, const std::optional<std::string>& value) {
    if (field == value) return false;
    field = value;
    isChanged_ = true;
    return true;
}

void GuideSource::setName(const std::optional<std::string>& name) { assignText(name_, name); }

ComparisonResult GuideSource::compare(const GuideSource& other) const {
    const int byName = name_.value_or("").compare(other.name_.value_or(""));
    // The UUID breaks ties, giving sources with equal names a fixed order.
    const int result = byName != 0 ? byName : uuid_.compare(other.uuid_);
    return result < 0 ? OrderedAscending : result > 0 ? OrderedDescending : OrderedSame;
}

MutableDictionary GuideSource::guideSourceDictionary() const {
    MutableDictionary record = MutableDictionary::make();
    if (name_) record.setObject(*name_, GuideSourceKeyName);
    record.setObject(Value(type_), GuideSourceKeyType);
    return record;
}

std::string GuideSource::description() const {
    return stringWithFormat("<GuideSource: 0x%llx, name: \"%@\", changed: %@, uuid: %@>", address(),
                            name_.value_or(""), yesNo(isChanged_), uuid_);
}

// Uses new because the copy constructor is protected and out of make_shared's reach.
std::shared_ptr<GuideSource> GuideSource::copy() const { return std::shared_ptr<GuideSource>(new GuideSource(*this)); }
