/*
 * Keeps a list of favourite channel records with a changed flag that decides whether save()
 * writes. Added records are checked for repeats by favoriteIsEqualToChannelObject and sorted by
 * channel number, unless the list is an item list. For a guide's list the path is
 * liveFavoritesForActivity or setGuide, then edits or validateWithCurrentListings, then save(),
 * which puts the list into the guide and the guide into the store. writeFavoritesDictionary and
 * haveFavorites work on the settings file as a whole and touch no list.
 */
#include "listings/Favorites.h"

#include <algorithm>

#include "foundation/CollectionHelpers.h"
#include "foundation/StringComparison.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "listings/Channel.h"
#include "listings/TovrinChannelsFile.h"
#include "listings/TovrinGuides.h"

namespace {

// The constructor and setType take any number, and the methods test against just one of these two.
// Another type would therefore refuse repeats and sort like type 0, but would not validate or
// save.
constexpr std::int32_t kGuideFavorites = 0;
constexpr std::int32_t kItemList = 1;

// A value the channel object lacks matches anything; a favourite lacking the value only matches a
// missing one.
bool sameText(const Value& objectValue, const Value& favoriteValue, bool numeric) {
    if (!objectValue) return true;
    const std::optional<std::string> a = objectValue.asString();
    const std::optional<std::string> b = favoriteValue.asString();
    // A value that is present but not text fails here, even if both sides hold the same one.
    if (!a || !b) return false;
    if (numeric) return numericCompare(*a, *b) == 0;
    return containsString(Array::make({Value(*b)}), *a, CaseInsensitiveSearch | DiacriticInsensitiveSearch);
}

// Stricter than sameText: a logo missing on either side is a mismatch, so callers must decide
// beforehand what an absent listings logo means.
bool sameLogo(const Value& objectLogo, const Value& favoriteLogo) {
    const std::optional<std::string> a = objectLogo.asString();
    const std::optional<std::string> b = favoriteLogo.asString();
    return a && b && containsString(Array::make({Value(*b)}), *a, CaseInsensitiveSearch | DiacriticInsensitiveSearch);
}

struct ObjectKeys {
    const char* name;
    const char* number;
    const char* identifier;
    const char* logo;
};

// Maps the two record layouts onto one set of roles, so the same comparison serves listings
// records and stored favourites. An unknown kind yields no keys, and the caller then reads the
// channel's values as missing.
std::optional<ObjectKeys> keysForKind(std::int64_t kind) {
    if (kind == Favorites::listingsRecord) return ObjectKeys{RoviChannelKeyDisplayName, RoviChannelKeyChannel, RoviChannelKeySourceId, RoviChannelKeyImageUrl};
    if (kind == Favorites::favoriteRecord) return ObjectKeys{FavoriteChannelKeyName, FavoriteChannelKeyNumber, FavoriteChannelKeyID, FavoriteChannelKeyImageURL};
    return std::nullopt;
}

}  // namespace

// Creates the list on first use. Until then favorites_ is unset, which count() reports as 0 and
// favorites() as nothing.
MutableArray& Favorites::storage() {
    if (!favorites_) favorites_ = MutableArray::make();
    return *favorites_;
}

// Replaces the current list, with an empty one when there is no guide. The changed flag is left as
// it was.
void Favorites::setGuide(const std::optional<TovrinGuide>& guide) {
    guide_ = guide;
    favorites_ = guide ? guide->mutableFavoriteChannels() : MutableArray::make();
}

std::optional<Array> Favorites::favorites() const {
    if (!favorites_) return std::nullopt;
    return favorites_->copy();
}

void Favorites::addOneFavorite(const Value& favorite) {
    // The repeat check runs before the type checks, so a repeat is skipped without a log line.
    // Item lists may hold repeats.
    if (type_ != kItemList && indexOfFavorite(favorite) != notFound) return;
    const Value identifier = favorite.objectForKey(FavoriteChannelKeyID);
    // A missing identifier or number is accepted; only one that is present and not text causes the
    // record to be dropped.
    if (identifier && !identifier.isString()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "favorites: dropping favorite %@ with invalid favorite ID class type %@", favorite,
                         identifier.typeName());
        return;
    }
    const Value number = favorite.objectForKey(FavoriteChannelKeyNumber);
    if (number && !number.isString()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "favorites: dropping favorite %@ with invalid favorite channel class type %@",
                         favorite, number.typeName());
        return;
    }
    // Appends at the end, so callers must run sortFavorites afterwards to restore channel order.
    // The flag is set only here, so a refused record does not cause a save.
    storage().addObject(favorite.copy());
    changed_ = true;
}

void Favorites::sortFavorites() {
    if (type_ == kItemList || !favorites_) return;
    std::vector<Value>& values = favorites_->mutableValues();
    // The sort is stable, so entries with equal numbers keep the order they were added in. Digit
    // runs compare by value, which puts "9" before "10"; an entry without a number compares as
    // empty text.
    std::stable_sort(values.begin(), values.end(), [](const Value& a, const Value& b) {
        return numericCompare(a.objectForKey(FavoriteChannelKeyNumber).asString().value_or(""),
                              b.objectForKey(FavoriteChannelKeyNumber).asString().value_or("")) < 0;
    });
}

void Favorites::addFavorite(const Value& favorite) {
    addOneFavorite(favorite);
    sortFavorites();
}

void Favorites::addFavorites(const std::optional<Array>& favorites) {
    if (!favorites) return;
    if (type_ == kItemList) {
        // Item lists take the whole batch as it comes, without the identifier and number checks
        // that addOneFavorite makes.
        for (const Value& favorite : *favorites) storage().addObject(favorite.copy());
        if (!favorites->empty()) changed_ = true;
        return;
    }
    for (const Value& favorite : *favorites) addOneFavorite(favorite);
    // Sorting once after the batch is enough, since the repeat check scans the whole list and does
    // not rely on its order.
    sortFavorites();
}

void Favorites::removeAllFavorites() {
    // An already empty list stays unchanged, so clearing it does not trigger a save.
    if (count() == 0) return;
    favorites_ = MutableArray::make();
    changed_ = true;
}

void Favorites::removeFavoriteAtIndex(std::size_t index) {
    // Removal by position applies to item lists alone; for other types the call does nothing.
    if (type_ != kItemList || index >= count()) return;
    favorites_->removeObjectAtIndex(index);
    changed_ = true;
}

void Favorites::replaceFavoriteAtIndex(std::size_t index, const Value& favorite) {
    // This also covers a list that has not been created, since count() is then 0, and so guards
    // the dereference below.
    if (index >= count()) return;
    favorites_->replaceObjectAtIndex(index, favorite);
    changed_ = true;
}

// Counts the favourites whose number occurs in the listings, each at most once. The listings must
// be in ascending channel order because the inner loop stops early; the order of the favourites
// does not matter.
std::size_t Favorites::countWithFilteredChannels(const Array& listings) const {
    std::size_t counted = 0;
    if (!favorites_) return 0;
    for (const Value& favorite : *favorites_) {
        const std::string number = favorite.objectForKey(FavoriteChannelKeyNumber).asString().value_or("");
        for (const Value& channel : listings) {
            const std::string listed = channel.objectForKey(RoviChannelKeyChannel).asString().value_or("");
            if (listed == number) {
                ++counted;
                break;
            }
            // Past this point only higher numbers follow. With listings "5", "7", "9", a favourite
            // "6" stops at "7" uncounted, while "7" is counted by the equality test above.
            if (numericCompare(number, listed) < 0) break;
        }
    }
    return counted;
}

// Compares a favourite with a channel record of either layout. The sides are not interchangeable:
// values missing from channelObject match anything, values missing from the favourite do not.
// matchMask may be null; it is zeroed first and filled only in a partial match, so an exact match
// leaves it 0.
bool Favorites::favoriteIsEqualToChannelObject(const Value& favorite, const Value& channelObject, std::int64_t ofChannelType,
                                               std::int64_t options, std::uint64_t* matchMask) const {
    if (matchMask) *matchMask = 0;
    const std::optional<ObjectKeys> keys = keysForKind(ofChannelType);
    const Value name = keys ? channelObject.objectForKey(keys->name) : Value();
    const Value number = keys ? channelObject.objectForKey(keys->number) : Value();
    const Value identifier = keys ? channelObject.objectForKey(keys->identifier) : Value();
    const Value logo = keys ? channelObject.objectForKey(keys->logo) : Value();
    const bool names = sameText(name, favorite.objectForKey(FavoriteChannelKeyName), false);
    const bool numbers = sameText(number, favorite.objectForKey(FavoriteChannelKeyNumber), true);
    const bool identifiers = sameText(identifier, favorite.objectForKey(FavoriteChannelKeyID), true);
    const Value favoriteLogo = favorite.objectForKey(FavoriteChannelKeyImageURL);
    if (options == exactMatch) {
        // A channel without a logo requires a favourite without one, unlike the other three
        // values, where a missing channel value matches anything.
        const bool logos = logo ? sameLogo(logo, favoriteLogo) : !favoriteLogo;
        return names && numbers && identifiers && logos;
    }
    if (options != partialMatch) return false;
    std::uint64_t mask = 0;
    if (names) mask |= matchedName;
    if (identifiers) mask |= matchedID;
    // A number alone is weak evidence and counts only together with an equal logo. A favourite
    // with the channel's name but another id and number gives mask 1; one agreeing only in number
    // and logo gives 4.
    if (numbers && logo && sameLogo(logo, favoriteLogo)) mask |= matchedNumberAndLogo;
    if (matchMask) *matchMask = mask;
    return mask != 0;
}

// The stored entry takes the channel's role here, so a stored entry that lacks a name or
// identifier matches a new favourite that has one, provided the rest agrees.
std::size_t Favorites::indexOfFavorite(const Value& favorite) const {
    if (!favorites_) return notFound;
    for (std::size_t index = 0; index < favorites_->count(); ++index) {
        if (favoriteIsEqualToChannelObject(favorite, favorites_->objectAtIndex(index), favoriteRecord, exactMatch, nullptr)) return index;
    }
    return notFound;
}

void Favorites::validateWithCurrentListings(const Array& listings) {
    // Empty listings return early; otherwise no favourite would find a match and the whole list
    // would be dropped.
    if (type_ != kGuideFavorites || count() == 0 || listings.empty()) return;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "favorites: validateWithCurrentListings: validating %lu favorite channels", count());
    bool changed = false;
    std::vector<Value> validated;
    for (const Value& favorite : *favorites_) {
        // An exact match anywhere in the listings wins over a partial match that comes earlier, so
        // a favourite that is still correct is never rewritten from another channel.
        const bool exact = std::any_of(listings.begin(), listings.end(), [&](const Value& channel) {
            return favoriteIsEqualToChannelObject(favorite, channel, listingsRecord, exactMatch, nullptr);
        });
        if (exact) {
            validated.push_back(favorite);
            continue;
        }
        const Value* matched = nullptr;
        // The first partial match in listings order is used, whichever of the mask bits it matched
        // on.
        for (const Value& channel : listings) {
            if (favoriteIsEqualToChannelObject(favorite, channel, listingsRecord, partialMatch, nullptr)) {
                matched = &channel;
                break;
            }
        }
        changed = true;
        if (!matched) continue;  // dropped
        // Repairs go into a mutable copy of the entry, and the finished list replaces favorites_
        // only at the end.
        MutableDictionary repaired = favorite.mutableCopy().asMutableDictionary().value_or(MutableDictionary::make());
        // Brings one value into line with the matched channel. A value the channel lacks is
        // removed, a differing one is replaced, and one that differs only in case or diacritics
        // keeps the favourite's own spelling.
        auto repair = [&](const char* favoriteKey, const char* listingsKey, bool numeric) {
            const Value current = repaired.objectForKey(favoriteKey);
            if (!current) return;  // a missing value stays missing
            const Value listed = matched->objectForKey(listingsKey);
            if (!listed) {
                repaired.removeObjectForKey(favoriteKey);
            } else if (!sameText(listed, current, numeric)) {
                repaired.setObject(listed, favoriteKey);
            }
        };
        repair(FavoriteChannelKeyNumber, RoviChannelKeyChannel, true);
        repair(FavoriteChannelKeyName, RoviChannelKeyDisplayName, false);
        repair(FavoriteChannelKeyID, RoviChannelKeySourceId, true);
        // Unlike the values above, a logo missing from the favourite is filled in, because an
        // exact match needs the logo present on both sides or on neither.
        const Value listedLogo = matched->objectForKey(RoviChannelKeyImageUrl);
        if (!listedLogo) {
            repaired.removeObjectForKey(FavoriteChannelKeyImageURL);
        } else if (!sameLogo(listedLogo, repaired.objectForKey(FavoriteChannelKeyImageURL))) {
            repaired.setObject(listedLogo, FavoriteChannelKeyImageURL);
        }
        validated.push_back(Value(repaired).copy());
    }
    // Of repeated channels only the last stays. Dropping a repeat changes the list too, so that the
    // repaired list is saved.
    std::vector<Value> unique;
    for (std::size_t index = 0; index < validated.size(); ++index) {
        const std::optional<std::string> number = validated[index].objectForKey(FavoriteChannelKeyNumber).asString();
        // Numbers are compared here as exact text, and entries without a number are not treated as
        // repeats. Numbers "5", "7", "5" leave the second and third entries.
        const bool repeatedLater = number && std::any_of(validated.begin() + static_cast<std::ptrdiff_t>(index) + 1, validated.end(),
                                                         [&number](const Value& later) {
                                                             return later.objectForKey(FavoriteChannelKeyNumber).asString() == number;
                                                         });
        if (repeatedLater) {
            changed = true;
            continue;
        }
        unique.push_back(validated[index]);
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "favorites: validateWithCurrentListings: validated %lu favorite channels, changed %@",
                     unique.size(), changed ? "YES" : "NO");
    favorites_ = MutableArray::make(std::move(unique));
    // The flag is only ever raised here, so an earlier edit that is still unsaved stays marked
    // when validation finds nothing to change.
    if (changed) changed_ = true;
}

void Favorites::save() {
    if (type_ != kGuideFavorites || !changed_) return;
    changed_ = false;
    // The store is read anew from the settings file, and only this guide is assigned into it
    // before it is written back.
    std::optional<TovrinGuides> guides = TovrinGuides::initWithSettingsFile(TovrinGuides::defaultSettingsFile());
    if (!guides || !guide_) return;
    // The list has to go into the guide before the guide goes into the store, or the store would
    // receive the guide's previous favourites.
    guide_->assignFavoriteChannels(favorites_ ? Array(*favorites_) : Array::make());
    guides->assignGuide(*guide_);
    guides->save();
}

// A guide's list is left alone and reported as success. Other types lose their entries and flag,
// and the result tells whether there was anything to clear.
bool Favorites::reload() {
    if (type_ == kGuideFavorites) return true;
    changed_ = false;
    if (count() == 0) return false;
    favorites_ = MutableArray::make();
    return true;
}

Favorites Favorites::copy() const {
    Favorites copied(type_);
    // A list that was never created stays uncreated in the copy, so favorites() gives nothing for
    // both. Without a guide, the copy's save() writes nothing.
    if (favorites_) {
        MutableArray entries = MutableArray::make();
        for (const Value& favorite : *favorites_) entries.addObject(favorite.copy());
        copied.favorites_ = entries;
    }
    copied.changed_ = changed_;
    return copied;
}

// Gives nothing when the activity has no textual guide UUID, the store cannot be opened, the guide
// is unknown, or it is not a listings guide. The returned list starts unchanged.
std::optional<Favorites> Favorites::liveFavoritesForActivity(const Value& activity) {
    const std::optional<std::string> guideUUID = activity.objectForKey("guideUUID").asString();
    if (!guideUUID) return std::nullopt;
    const std::optional<TovrinGuides> guides = TovrinGuides::defaultGuides();
    if (!guides) return std::nullopt;
    std::optional<TovrinGuide> guide = guides->guideWithUUID(*guideUUID);
    if (!guide || !guide->isRoviGuide()) return std::nullopt;
    Favorites live(kGuideFavorites);
    live.setGuide(guide);
    return live;
}

bool Favorites::writeFavoritesDictionary(const std::optional<Dictionary>& favorites) {
    const std::string path = TovrinGuides::defaultSettingsFile();
    // Resetting when there is no file already has the wanted result, so it counts as success
    // without calling publish.
    if (!favorites && !TovrinChannelsFile::exists(path)) return true;
    if (TovrinChannelsFile::publish(path, favorites)) return true;
    if (favorites) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "favorites: writing favorites failed with error %@", path);
    } else {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "favorites: resetting favorites failed with error %@", path);
    }
    return false;
}

bool Favorites::haveFavorites() { return TovrinChannelsFile::exists(TovrinGuides::defaultSettingsFile()); }
