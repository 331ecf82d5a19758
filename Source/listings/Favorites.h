#pragma once
// Favorites: the favourite channels of one channel guide (type 0), or a plain item list (type 1).
//
//   std::optional<Favorites> live = Favorites::liveFavoritesForActivity(activity);  // listings guides only
//   for (const Value& favourite : live->favorites()) ... "channel", "chname", "imageURL"
//   live->addFavorite(record);                  // type 0: no repeats, kept in channel order
//   live->validateWithCurrentListings(lineUp);  // repairs names, numbers and logos from the listings
//   live->save();                               // into its guide, through the guide store
//
// The channels file as a whole (a configuration package brings its own):
//   Favorites::resetWithDictionary(channels);   // written as "TovrinChannels.plist"
//   Favorites::reset();                         // deletes it
//   Favorites::haveFavorites();                 // whether it exists
//
// Records whose "id" or "channel" is not text are refused when added one by one (logged). Channel
// numbers and identifiers compare with digit runs by value; names and logo addresses without
// regard to case and diacritics. A list is used by one thread at a time. Logging: level 3, "def".

#include <cstdint>
#include <optional>
#include <string>

#include "listings/TovrinGuide.h"
#include "platform/Value.h"

class Favorites {
public:
    static constexpr const char* fileName = "TovrinChannels.plist";
    static constexpr std::size_t notFound = INT64_MAX;
    enum ChannelObjectKind : std::int64_t { favoriteRecord = 0, listingsRecord = 1 };
    enum MatchMode : std::int64_t { exactMatch = 0, partialMatch = 1 };
    // Partial-match mask bits.
    static constexpr std::uint64_t matchedName = 1, matchedID = 2, matchedNumberAndLogo = 4;

    explicit Favorites(std::int32_t type) : type_(type) {}  // initWithFavoritesType

    std::int32_t type() const { return type_; }
    void setType(std::int32_t type) { type_ = type; }
    bool changed() const { return changed_; }
    void setChanged(bool changed) { changed_ = changed; }
    const std::optional<MutableArray>& internalFavorites() const { return favorites_; }
    void setInternalFavorites(std::optional<MutableArray> favorites) { favorites_ = std::move(favorites); }

    void setGuide(const std::optional<TovrinGuide>& guide);  // takes the guide's favourites
    const std::optional<TovrinGuide>& guide() const { return guide_; }

    std::optional<Array> favorites() const;
    std::size_t count() const { return favorites_ ? favorites_->count() : 0; }
    void addFavorite(const Value& favorite);
    void addFavorites(const std::optional<Array>& favorites);
    void removeAllFavorites();
    void removeFavoriteAtIndex(std::size_t index);
    void replaceFavoriteAtIndex(std::size_t index, const Value& favorite);
    std::size_t countWithFilteredChannels(const Array& listings) const;
    void validateWithCurrentListings(const Array& listings);
    bool favoriteIsEqualToChannelObject(const Value& favorite, const Value& channelObject, std::int64_t ofChannelType, std::int64_t options,
                                        std::uint64_t* matchMask) const;
    std::size_t indexOfFavorite(const Value& favorite) const;
    void save();
    bool reload();
    Favorites copy() const;  // entries one level deep, same flag, no guide

    static std::optional<Favorites> liveFavoritesForActivity(const Value& activity);
    static bool writeFavoritesDictionary(const std::optional<Dictionary>& favorites);
    static bool resetWithDictionary(const std::optional<Dictionary>& favorites) { return writeFavoritesDictionary(favorites); }
    static bool reset() { return resetWithDictionary(std::nullopt); }
    static bool haveFavorites();

private:
    void addOneFavorite(const Value& favorite);
    void sortFavorites();
    MutableArray& storage();

    std::int32_t type_;
    std::optional<MutableArray> favorites_;
    bool changed_ = false;
    std::optional<TovrinGuide> guide_;
};
