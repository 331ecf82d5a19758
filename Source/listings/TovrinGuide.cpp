/*
 * Keeps a guide's sources and favourite channels, and converts them to and from the record kept in
 * the channels file. Changes to the name, the sources or the favourites set isChanged_, while
 * calls that change nothing return early and leave it alone. The first source decides the type,
 * and favourites are accepted just for a Rovi guide, so sources must be assigned before
 * favourites. The static helpers work on favourite lists passed in by the caller, which reach a
 * guide through assignFavoriteChannels().
 */
#include "listings/TovrinGuide.h"

#include <algorithm>

#include "foundation/StringGenerators.h"
#include "foundation/UnicodeText.h"
#include "listings/Channel.h"
#include "listings/TovrinGuides.h"
#include "platform/Format.h"

namespace {

// A missing number, or one that is not a string, comes back as "", which the callers treat as
// having no number.
std::string channelNumber(const Value& favorite) {
    return favorite.objectForKey(FavoriteChannelKeyNumber).asString().value_or("");
}

}  // namespace

TovrinGuide::TovrinGuide(const std::optional<std::string>& name) : uuid_(stringWithUUID()), name_(name) {}

// Null sources are left out here and wherever else sources are added, because the other methods
// use the held pointers without a check.
TovrinGuide::TovrinGuide(std::string uuid, const std::vector<std::shared_ptr<GuideSource>>& guideSources) : uuid_(std::move(uuid)) {
    for (const auto& source : guideSources)
        if (source) guideSources_.push_back(source->copy());
}

// Reads the form that guideDictionary() writes. Sources keep the order of the UUID list, which
// matters because the first one sets the type. Favourites are taken in their stored order without
// sorting, and the guide starts out unchanged.
TovrinGuide::TovrinGuide(std::string uuid, const Dictionary& guideDictionary, const TovrinGuides& tovrinGuides)
    : uuid_(std::move(uuid)), name_(guideDictionary.stringForKey(GuideKeyName)) {
    if (const std::optional<Array> uuids = guideDictionary.arrayForKey(GuideKeyGuideSourceUUIDs)) {
        for (const Value& sourceUUID : *uuids) {
            if (auto source = tovrinGuides.guideSourceWithUUID(sourceUUID.asString().value_or(""))) guideSources_.push_back(source);
        }
    }
    const Value data = guideDictionary.objectForKey(GuideKeyData);
    if (const std::optional<Array> favorites = data.objectForKey(GuideKeyFavoriteChannels).asArray()) {
        favoriteChannels_ = favorites->copy();
    }
    locked_ = data.objectForKey(GuideKeyLocked);
}

TovrinGuide::TovrinGuide(const TovrinGuide& other)
    : uuid_(other.uuid_), name_(other.name_), favoriteChannels_(other.favoriteChannels_), locked_(other.locked_), isChanged_(other.isChanged_) {
    for (const auto& source : other.guideSources_) guideSources_.push_back(source->copy());
}

TovrinGuide& TovrinGuide::operator=(const TovrinGuide& other) {
    // The full copy is built first and then moved in, so an exception while copying leaves this
    // guide as it was. The temporary selects the move assignment, so this does not call itself.
    if (this != &other) *this = TovrinGuide(other);
    return *this;
}

void TovrinGuide::setName(const std::optional<std::string>& name) {
    if (name_ && name && *name_ == *name) return;  // without a current name every name differs
    // Passing nullopt removes the name, and guideDictionary() then leaves out its key.
    name_ = name;
    isChanged_ = true;
}

std::uint32_t TovrinGuide::type() const { return guideSources_.empty() ? GuideTypeNone : guideSources_.front()->type(); }

// Returns true when the guide took the source. An equal source is replaced in place, so the order
// and with it the guide's type position stay the same, but just when the new one is marked
// changed. An unknown source goes to the end.
bool TovrinGuide::assignGuideSource(const std::shared_ptr<GuideSource>& source) {
    if (!source) return false;
    for (auto& held : guideSources_) {
        if (!held->isEqualToGuideSource(source.get())) continue;
        if (!source->isChanged()) return false;
        held = source;
        isChanged_ = true;
        return true;
    }
    guideSources_.push_back(source);
    isChanged_ = true;
    return true;
}

// Favourites of the removed source stay in memory; guideDictionary() leaves them out of the
// record. Removing the first source can change the guide's type.
bool TovrinGuide::removeGuideSource(const GuideSource* source) {
    if (!source) return false;
    const auto found = std::find_if(guideSources_.begin(), guideSources_.end(),
                                    [source](const auto& held) { return held->isEqualToGuideSource(source); });
    if (found == guideSources_.end()) return false;
    guideSources_.erase(found);
    isChanged_ = true;
    return true;
}

void TovrinGuide::removeAllGuideSources() {
    // Without sources the favourites and the changed flag are left untouched.
    if (guideSources_.empty()) return;
    guideSources_.clear();
    favoriteChannels_.reset();
    isChanged_ = true;
}

std::vector<std::shared_ptr<GuideSource>> TovrinGuide::configuredGuideSources() const {
    std::vector<std::shared_ptr<GuideSource>> copies;
    for (const auto& source : guideSources_) copies.push_back(source->copy());
    return copies;
}

bool TovrinGuide::containsGuideSource(const GuideSource* source) const { return source && containsGuideSourceUUID(source->uuid()); }

bool TovrinGuide::containsGuideSourceUUID(std::string_view uuid) const {
    return std::any_of(guideSources_.begin(), guideSources_.end(), [uuid](const auto& held) { return held->uuid() == uuid; });
}

bool TovrinGuide::favoriteChannelLess(const Value& a, const Value& b) {
    const std::string first = channelNumber(a);
    const std::string second = channelNumber(b);
    // If just one number is empty, the other favourite goes first: for "7" and "" second.empty()
    // is true, so "7" is less. Two empty numbers compare as equal, and a stable sort keeps their
    // order.
    if (first.empty() != second.empty()) return second.empty();
    return numericCompare(first, second) < 0;
}

void TovrinGuide::assignFavoriteChannels(const Array& favoriteChannels) {
    if (!isRoviGuide()) return;
    // The given list is compared before sorting, so the same favourites in another order count as
    // a change.
    if (favoriteChannels_ && favoriteChannels_->isEqual(favoriteChannels)) return;
    std::vector<Value> sorted;
    // Each record is copied so that a caller still holding a mutable one cannot change the guide's
    // list.
    for (const Value& favorite : favoriteChannels) sorted.push_back(favorite.copy());
    std::stable_sort(sorted.begin(), sorted.end(), favoriteChannelLess);
    favoriteChannels_ = Array::make(std::move(sorted));
    isChanged_ = true;
}

Array TovrinGuide::favoriteChannels() const { return favoriteChannels_.value_or(Array::make()); }

// The records are mutable copies, so editing them leaves the guide alone until the list is passed
// to assignFavoriteChannels().
MutableArray TovrinGuide::mutableFavoriteChannels() const {
    MutableArray copies = MutableArray::make();
    for (const Value& favorite : favoriteChannels()) copies.addObject(favorite.mutableCopy());
    return copies;
}

// Builds the record from the current state without changing the guide. The UUID is not part of it,
// so whoever stores the record must keep the UUID beside it.
MutableDictionary TovrinGuide::guideDictionary() const {
    MutableDictionary record = MutableDictionary::make();
    if (name_) record.setObject(*name_, GuideKeyName);
    MutableArray uuids = MutableArray::make();
    for (const auto& source : guideSources_) uuids.addObject(source->uuid());
    record.setObject(uuids, GuideKeyGuideSourceUUIDs);
    MutableDictionary data = MutableDictionary::make();
    if (favoriteChannels_ && !favoriteChannels_->empty()) {
        MutableArray kept = MutableArray::make();
        for (const Value& favorite : *favoriteChannels_) {
            // A favourite whose source the guide no longer holds is not written: with favourites
            // from sources A, A and B and just A held, 2 are kept.
            if (containsGuideSourceUUID(favorite.objectForKey(FavoriteChannelKeyGuideSourceUUID).asString().value_or(""))) {
                kept.addObject(favorite);
            }
        }
        data.setObject(kept, GuideKeyFavoriteChannels);
    }
    if (locked_) data.setObject(locked_, GuideKeyLocked);
    // The data key is left out when there are neither favourites nor a locked value.
    if (!data.empty()) record.setObject(data, GuideKeyData);
    return record;
}

std::string TovrinGuide::descriptionIndented(bool indented) const {
    const std::string prefix = indented ? "    " : "";
    std::string text = stringWithFormat("%@<TovrinGuide: 0x%llx, name: \"%@\", changed: %@, channels: %lu, uuid: %@> (\n", prefix,
                                        reinterpret_cast<std::uintptr_t>(this), name_.value_or(""), isChanged_ ? "yes" : "no",
                                        numberOfFavoriteChannels(), uuid_);
    for (const auto& source : guideSources_) text += stringWithFormat("%@    %@,\n", prefix, source->description());
    return text + prefix + ")";
}

std::size_t TovrinGuide::indexOfFavoriteRoviChannel(const Value& roviChannel, const Array& favoriteChannels) {
    const Value source = roviChannel.objectForKey(FavoriteChannelKeyGuideSourceUUID);
    const Value number = roviChannel.objectForKey(RoviChannelKeyChannel);
    for (std::size_t index = 0; index < favoriteChannels.count(); ++index) {
        const Value favorite = favoriteChannels.objectAtIndex(index);
        // Source and number must both match, so channel 5 of one source is not taken for channel 5
        // of another.
        if (favorite.objectForKey(FavoriteChannelKeyGuideSourceUUID) == source && favorite.objectForKey(FavoriteChannelKeyNumber) == number) {
            return index;
        }
    }
    return notFound;
}

bool TovrinGuide::isFavoriteRoviChannel(const Value& roviChannel, const Array& favoriteChannels) {
    return indexOfFavoriteRoviChannel(roviChannel, favoriteChannels) != notFound;
}

// Removes the matching favourite if there is one, otherwise converts the channel and inserts it by
// number. The caller's list is changed directly.
void TovrinGuide::toggleFavoriteRoviChannel(const Value& roviChannel, MutableArray& favoriteChannels) {
    const std::size_t index = indexOfFavoriteRoviChannel(roviChannel, favoriteChannels);
    if (index != notFound) {
        favoriteChannels.removeObjectAtIndex(index);
        return;
    }
    const MutableDictionary favorite = Channel::channelFromRoviChannel(roviChannel);
    const std::string number = channelNumber(Value(favorite));
    std::size_t position = 0;
    for (; position < favoriteChannels.count(); ++position) {
        const std::string other = channelNumber(favoriteChannels.objectAtIndex(position));
        // Stops at the first greater number, passing over entries without one. Adding 7 to 2, 5,
        // 10 stops at 10, position 2, and gives 2, 5, 7, 10; an equal number would stay ahead of
        // the new entry.
        if (!other.empty() && numericCompare(other, number) > 0) break;
    }
    favoriteChannels.insertObject(favorite, position);
}

// Converts the channels one for one in the given order; sorting is left to
// assignFavoriteChannels().
Array TovrinGuide::convertRoviChannels(const Array& roviChannels) {
    MutableArray favorites = MutableArray::make();
    for (const Value& channel : roviChannels) favorites.addObject(Channel::channelFromRoviChannel(channel));
    return favorites.copy();
}

// Toggling adds here, because it is called just for channels missing from the original list.
// Favourites 2 and 5 with channels 5 and 7 of the same source give 2, 5, 7.
MutableArray TovrinGuide::setFavoriteRoviChannels(const Array& roviChannels, const Array& favoriteChannels) {
    MutableArray result = favoriteChannels.mutableCopy();
    for (const Value& channel : roviChannels)
        if (!isFavoriteRoviChannel(channel, favoriteChannels)) toggleFavoriteRoviChannel(channel, result);
    return result;
}

// The reverse: toggling removes, because it is called just for channels found in the original
// list. Favourites 2 and 5 with channels 5 and 7 leave 2.
MutableArray TovrinGuide::clearFavoriteRoviChannels(const Array& roviChannels, const Array& favoriteChannels) {
    MutableArray result = favoriteChannels.mutableCopy();
    for (const Value& channel : roviChannels)
        if (isFavoriteRoviChannel(channel, favoriteChannels)) toggleFavoriteRoviChannel(channel, result);
    return result;
}
