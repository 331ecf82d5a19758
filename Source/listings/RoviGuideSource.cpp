/*
 * Holds one listings line-up: the fields that identify it, and a list of channel records that
 * stays absent until it is assigned or read from a record. Both factories go through the same
 * field check, and fromRecord adds the uuid and any stored channels to what make built. Channel
 * queries work on that list and hand back separate arrays, with one predicate deciding every
 * filter other than FilterNone. The uuid should be in place before channels are assigned, because
 * each dictionary record is stamped with the value it has at that moment.
 */
#include "listings/RoviGuideSource.h"

#include "listings/Channel.h"
#include "platform/Format.h"

namespace {

bool filled(const std::optional<std::string>& text) { return text && !text->empty(); }

// A value that is not an array contains nothing, so a channel without attributes simply fails the
// test. Elements that are not text never equal the wanted text.
bool arrayContainsText(const Value& array, std::string_view text) {
    const std::optional<Array> values = array.asArray();
    if (!values) return false;
    for (const Value& value : *values)
        if (value.asString() == text) return true;
    return false;
}

}  // namespace

std::shared_ptr<RoviGuideSource> RoviGuideSource::make(const std::optional<std::string>& name,
                                                       const std::optional<std::string>& countryCode,
                                                       const std::optional<std::string>& languageCode,
                                                       const std::optional<std::string>& postalCode,
                                                       const std::optional<std::string>& serviceID) {
    // Empty text counts as missing. The postal code is left out of this check because a line-up
    // may have none.
    if (!filled(name) || !filled(countryCode) || !filled(languageCode) || !filled(serviceID)) return nullptr;
    auto source = std::make_shared<RoviGuideSource>();
    source->setName(name);
    source->countryCode_ = countryCode;
    source->languageCode_ = languageCode;
    // An empty postal code is stored as absent, so sources made with "" and with nothing compare
    // equal in matchesGuideSource.
    if (filled(postalCode)) source->postalCode_ = postalCode;
    source->serviceID_ = serviceID;
    source->setIsChanged(false);
    return source;
}

std::shared_ptr<RoviGuideSource> RoviGuideSource::fromRecord(const std::string& uuid, const Dictionary& record) {
    std::shared_ptr<RoviGuideSource> source =
        make(record.stringForKey(GuideSourceKeyName), record.stringForKey(GuideSourceKeyCountryCode),
             record.stringForKey(GuideSourceKeyLanguageCode), record.stringForKey(GuideSourceKeyPostalCode),
             record.stringForKey(GuideSourceKeyServiceID));
    if (!source) return nullptr;
    source->setUuid(uuid);
    if (const std::optional<Array> channels = record.arrayForKey(GuideSourceKeyRoviChannels)) {
        source->internalChannels_ = channels->mutableCopy();
    }
    // Cleared last, so that filling in the uuid and channels does not leave a source just read
    // from its record marked as changed.
    source->setIsChanged(false);
    return source;
}

std::shared_ptr<RoviGuideSource> RoviGuideSource::roviGuideSourceFromGuideSource(const std::shared_ptr<GuideSource>& source) {
    if (!source || source->type() != GuideTypeRovi) return nullptr;
    return std::dynamic_pointer_cast<RoviGuideSource>(source);
}

// Country, language and service must be present on both sides: two sources that both lack a
// country do not match. Postal codes compare as optionals, so absent equals absent, but "90210"
// does not equal absent. Channels play no part.
bool RoviGuideSource::matchesGuideSource(const GuideSource* other) const {
    if (!GuideSource::matchesGuideSource(other)) return false;
    const auto* rovi = dynamic_cast<const RoviGuideSource*>(other);
    if (!rovi) return false;
    auto same = [](const std::optional<std::string>& a, const std::optional<std::string>& b) { return a && b && *a == *b; };
    return same(countryCode_, rovi->countryCode_) && same(languageCode_, rovi->languageCode_) &&
           same(serviceID_, rovi->serviceID_) && postalCode_ == rovi->postalCode_;
}

void RoviGuideSource::assignChannels(const Array& channels) {
    // Handing back an equal list, such as the result of channels(), keeps the stored list and
    // leaves the changed flag alone.
    if (internalChannels_ && Array(*internalChannels_).isEqual(channels)) return;
    MutableArray tagged = MutableArray::make();
    for (const Value& channel : channels) {
        // The tag goes into a copy, so the caller's records stay as they were. Elements that are
        // not dictionaries are kept without a tag.
        const Value copy = channel.mutableCopy();
        if (const std::optional<MutableDictionary> record = copy.asMutableDictionary()) {
            MutableDictionary(*record).setObject(uuid(), FavoriteChannelKeyGuideSourceUUID);
        }
        if (copy) tagged.addObject(copy);
    }
    internalChannels_ = tagged;
    setIsChanged(true);
}

Array RoviGuideSource::channels() const { return internalChannels_ ? internalChannels_->copy() : Array::make(); }

Array RoviGuideSource::channelsWithFilter(std::int64_t filter) const {
    if (filter == FilterNone) return channels();
    MutableArray matching = MutableArray::make();
    if (internalChannels_)
        for (const Value& channel : *internalChannels_)
            if (channelMatchesType(channel, filter)) matching.addObject(channel);
    return matching.copy();
}

std::size_t RoviGuideSource::numberOfChannels() const { return internalChannels_ ? internalChannels_->count() : 0; }

std::size_t RoviGuideSource::numberOfChannelsWithFilter(std::int64_t filter) const {
    return filter == FilterNone ? numberOfChannels() : channelsWithFilter(filter).count();
}

// A channel without a source type counts as non-premium, since an absent kind differs from
// "Premium"; a "PPV" channel passes that filter too. An unknown filter such as 9 matches nothing,
// so channelsWithFilter returns an empty array for it.
bool RoviGuideSource::channelMatchesType(const Value& channel, std::int64_t filter) {
    const Value attributes = channel.objectForKey(RoviChannelKeySourceAttributeTypes);
    const std::optional<std::string> kind = channel.objectForKey(RoviChannelKeySourceType).asString();
    switch (filter) {
        case FilterNone: return true;
        case FilterHD: return arrayContainsText(attributes, "HD");
        case FilterNonPremium: return kind != "Premium";
        case FilterPremium: return kind == "Premium";
        case FilterPayPerView: return kind == "PPV" || arrayContainsText(attributes, "PPV");
        default: return false;
    }
}

MutableDictionary RoviGuideSource::guideSourceDictionary() const {
    MutableDictionary record = GuideSource::guideSourceDictionary();
    if (countryCode_) record.setObject(*countryCode_, GuideSourceKeyCountryCode);
    if (languageCode_) record.setObject(*languageCode_, GuideSourceKeyLanguageCode);
    if (filled(postalCode_)) record.setObject(*postalCode_, GuideSourceKeyPostalCode);
    if (serviceID_) record.setObject(*serviceID_, GuideSourceKeyServiceID);
    return record;
}

std::string RoviGuideSource::description() const {
    return stringWithFormat(
        "<RoviGuideSource: 0x%llx, name: \"%@\", country: %@, language: %@, postalCode: %@, serviceID: %@, changed: %@, uuid: %@>",
        address(), name().value_or(""), countryCode_.value_or("(null)"), languageCode_.value_or("(null)"),
        postalCode_.value_or("(null)"), serviceID_.value_or("(null)"), yesNo(isChanged()), uuid());
}

std::shared_ptr<GuideSource> RoviGuideSource::copy() const {
    std::shared_ptr<RoviGuideSource> copied(new RoviGuideSource(*this));
    // The copy constructor duplicates only the array handle, so the list is copied here to let the
    // two sources change their channels independently.
    if (internalChannels_) copied->internalChannels_ = internalChannels_->mutableCopy();
    return copied;
}
