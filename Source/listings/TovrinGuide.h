#pragma once
// TovrinGuide: one channel guide of the home: its ordered guide sources (the first decides the
// guide's type), the user's favourite channels and a locked flag. Activities name it by "uuid"
// ("guideUUID").
//
//   TovrinGuide guide(std::string("Living Room Guide"));       // a new UUID, no sources
//   guide.assignGuideSource(RoviGuideSource::make(...));         // marks the guide changed
//   guide.assignFavoriteChannels(favourites);                    // listings guides only; sorted
//   guides.assignGuide(guide);                                   // back into the store
//
// A guide is a value: copying it copies its sources (the favourite records, immutable, are
// shared). The guide store hands out copies; an edited copy changes the store only when it is
// assigned back, and an unchanged copy (isChanged false) is refused there.
//
// The favourite-list helpers match a listings channel record to a favourite by its source and its
// channel number, and insert in channel order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listings/GuideSource.h"
#include "platform/Value.h"

class TovrinGuides;

inline constexpr const char* GuideKeyName = "name";
inline constexpr const char* GuideKeyGuideSourceUUIDs = "guideSourceUUIDs";
inline constexpr const char* GuideKeyData = "data";
inline constexpr const char* GuideKeyFavoriteChannels = "favoriteChannels";
inline constexpr const char* GuideKeyLocked = "locked";

class TovrinGuide {
public:
    explicit TovrinGuide(const std::optional<std::string>& name);  // initWithName
    TovrinGuide(std::string uuid, const std::vector<std::shared_ptr<GuideSource>>& guideSources);  // initWithUUID:guideSources:
    // initWithUUID:guideDictionary:tovrinGuides: the sources are the store's copies by UUID; a UUID
    // the store does not know is left out (logged by the store).
    TovrinGuide(std::string uuid, const Dictionary& guideDictionary, const TovrinGuides& tovrinGuides);
    TovrinGuide(const TovrinGuide& other);
    TovrinGuide& operator=(const TovrinGuide& other);
    TovrinGuide(TovrinGuide&&) = default;
    TovrinGuide& operator=(TovrinGuide&&) = default;

    const std::string& uuid() const { return uuid_; }
    const std::optional<std::string>& name() const { return name_; }
    void setName(const std::optional<std::string>& name);
    bool isChanged() const { return isChanged_; }
    void setIsChanged(bool changed) { isChanged_ = changed; }

    bool isEqualToGuide(const TovrinGuide* other) const { return other && other->uuid_ == uuid_; }
    std::uint32_t type() const;  // the first source's type; 0 without sources
    bool isGuideType(std::uint32_t type) const { return !guideSources_.empty() && guideSources_.front()->type() == type; }
    bool isRoviGuide() const { return isGuideType(GuideTypeRovi); }
    bool isPlaylistGuide() const { return isGuideType(GuideTypePlaylist); }

    // --- Guide sources ---
    // The guide keeps the given object itself.
    bool assignGuideSource(const std::shared_ptr<GuideSource>& source);
    bool removeGuideSource(const GuideSource* source);
    void removeAllGuideSources();  // also empties the favourites
    std::vector<std::shared_ptr<GuideSource>> configuredGuideSources() const;  // copies, in order
    bool containsGuideSource(const GuideSource* source) const;
    bool containsGuideSourceUUID(std::string_view uuid) const;
    std::size_t numberOfGuideSources() const { return guideSources_.size(); }

    // --- Locked flag (does not mark the guide changed) ---
    const Value& locked() const { return locked_; }
    void setLocked(const Value& locked) { locked_ = locked; }
    bool isLocked() const { return locked_.asBool().value_or(false); }

    // --- Favourite channels ---
    void assignFavoriteChannels(const Array& favoriteChannels);
    Array favoriteChannels() const;
    MutableArray mutableFavoriteChannels() const;
    std::size_t numberOfFavoriteChannels() const { return favoriteChannels_ ? favoriteChannels_->count() : 0; }

    // The record written into the channels file.
    MutableDictionary guideDictionary() const;
    std::string descriptionIndented(bool indented) const;
    std::string description() const { return descriptionIndented(false); }

    // --- Favourite lists against listings channel records ---
    static constexpr std::size_t notFound = INT64_MAX;
    static std::size_t indexOfFavoriteRoviChannel(const Value& roviChannel, const Array& favoriteChannels);
    static bool isFavoriteRoviChannel(const Value& roviChannel, const Array& favoriteChannels);
    static void toggleFavoriteRoviChannel(const Value& roviChannel, MutableArray& favoriteChannels);
    static Array convertRoviChannels(const Array& roviChannels);
    static Array assignFavoriteRoviChannels(const Array& roviChannels) { return convertRoviChannels(roviChannels); }
    static MutableArray setFavoriteRoviChannels(const Array& roviChannels, const Array& favoriteChannels);
    static MutableArray clearFavoriteRoviChannels(const Array& roviChannels, const Array& favoriteChannels);
    // The favourites order: with a channel number first, by number (digit runs by value), then without.
    static bool favoriteChannelLess(const Value& a, const Value& b);

private:
    std::string uuid_;
    std::optional<std::string> name_;
    std::vector<std::shared_ptr<GuideSource>> guideSources_;
    std::optional<Array> favoriteChannels_;  // immutable records
    Value locked_;
    bool isChanged_ = false;
};
