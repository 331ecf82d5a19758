// Favourite channels: the order of a guide's favourites, the favourite list's adding and matching
// rules, its repair against the listings, and saving it back into its guide.

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "configsync/ChannelGuidesSync.h"
#include "configsync/TovrinGranule.h"
#include "listings/Channel.h"
#include "listings/Favorites.h"
#include "listings/RoviGuideSource.h"
#include "listings/TovrinGuides.h"
#include "support/ChannelGuidesHub.h"
#include "support/LogCapture.h"

namespace fs = std::filesystem;

namespace {

Dictionary favorite(std::initializer_list<std::pair<std::string_view, Value>> entries) { return Dictionary::make(entries); }

// A favourite without a channel shows as "-", so an expected list can also state where such an
// entry is sorted.
std::vector<std::string> channels(const Array& favorites) {
    std::vector<std::string> numbers;
    for (const Value& f : favorites) numbers.push_back(f.objectForKey("channel").asString().value_or("-"));
    return numbers;
}

// The source has to be attached before favourites are assigned, because a guide without sources
// takes none.
TovrinGuide listingsGuide(const std::shared_ptr<RoviGuideSource>& source) {
    TovrinGuide guide(std::string("Den"));
    guide.assignGuideSource(source);
    return guide;
}

}  // namespace

TEST(ChannelGuide, FavouritesAreKeptInChannelOrderAndWrittenForTheGuidesOwnSourcesOnly) {
    const auto cable = RoviGuideSource::make("Cable", "US", "en", "", "1");
    TovrinGuide guide = listingsGuide(cable);
    // Building the guide may have set the flag; clearing it lets the check below prove that
    // assigning favourites sets it.
    guide.setIsChanged(false);
    guide.assignFavoriteChannels(Array::make({favorite({{"channel", "12"}, {"guideSourceUUID", cable->uuid()}}),
                                              favorite({{"chname", "none"}, {"guideSourceUUID", cable->uuid()}}),
                                              favorite({{"channel", "2"}, {"guideSourceUUID", cable->uuid()}}),
                                              favorite({{"channel", "10"}, {"guideSourceUUID", "S-other"}})}));
    // The order is numeric: as text, "10" and "12" would come before "2". The entry without a
    // channel goes last, and here the favourite of the other source is still present.
    EXPECT_EQ(channels(guide.favoriteChannels()), (std::vector<std::string>{"2", "10", "12", "-"}));
    EXPECT_TRUE(guide.isChanged());
    // The favourite of another source stays in memory but is not written.
    EXPECT_EQ(channels(*guide.guideDictionary().objectForKey("data").objectForKey("favoriteChannels").asArray()),
              (std::vector<std::string>{"2", "12", "-"}));

    // Toggling a listings channel inserts it in order, and again removes it.
    MutableArray list = guide.mutableFavoriteChannels();
    // A listings channel spells its keys "Channel" and "DisplayName", while a favourite uses
    // "channel" and "chname". The toggle therefore has to build a favourite from it, which
    // channels() then finds under the lower-case key.
    const Dictionary five = Dictionary::make({{"Channel", "5"}, {"DisplayName", "FIVE"}, {"guideSourceUUID", cable->uuid()}});
    TovrinGuide::toggleFavoriteRoviChannel(Value(five), list);
    EXPECT_EQ(channels(list), (std::vector<std::string>{"2", "5", "10", "12", "-"}));
    EXPECT_EQ(TovrinGuide::setFavoriteRoviChannels(Array::make({five}), list).count(), list.count());  // already there once
    TovrinGuide::toggleFavoriteRoviChannel(Value(five), list);
    EXPECT_EQ(channels(list), (std::vector<std::string>{"2", "10", "12", "-"}));

    // A playlist guide or one without sources takes no favourites; a locked value alone makes "data".
    TovrinGuide empty(std::string("Empty"));
    empty.assignFavoriteChannels(Array::make({favorite({{"channel", "1"}})}));
    EXPECT_EQ(empty.numberOfFavoriteChannels(), 0u);
    EXPECT_FALSE(empty.isChanged());
    // An explicit false still counts as a value and is written. The refused favourite leaves no
    // favoriteChannels key beside it.
    empty.setLocked(Value(false));
    EXPECT_EQ(Value(empty.guideDictionary()),
              Value(Dictionary::make({{"name", "Empty"}, {"guideSourceUUIDs", Array::make()}, {"data", Dictionary::make({{"locked", false}})}})));
}

TEST(FavoriteList, AddingFollowsTheListType) {
    LogCapture log;
    const Dictionary cbs = favorite({{"chname", "CBS"}, {"channel", "10"}, {"id", "0110"}});
    Favorites guideFavorites(0);
    guideFavorites.addFavorites(Array::make({favorite({{"channel", "100"}}), favorite({{"channel", "9"}}), cbs}));
    // Added as 100, 9, 10 and kept by number, so 9 comes first although it is the last in text
    // order.
    EXPECT_EQ(channels(*guideFavorites.favorites()), (std::vector<std::string>{"9", "10", "100"}));
    // Cleared so that the next add proves a duplicate leaves both the count and the flag alone.
    guideFavorites.setChanged(false);
    // Equal under the matching rules: name ignoring case, number and id by value.
    guideFavorites.addFavorite(favorite({{"chname", "cbs"}, {"channel", "10"}, {"id", "110"}}));
    EXPECT_EQ(guideFavorites.count(), 3u);
    EXPECT_FALSE(guideFavorites.changed());
    // The channel is a number value here, not text, so the entry is refused with a log line and
    // the count stays at 3.
    guideFavorites.addFavorite(favorite({{"chname", "NBC"}, {"channel", Value(4)}}));
    EXPECT_EQ(guideFavorites.count(), 3u);
    EXPECT_TRUE(log.contains("with invalid favorite channel class type NSNumber")) << log.text();
    guideFavorites.removeFavoriteAtIndex(0);  // guide favourites are not removed by index
    EXPECT_EQ(guideFavorites.count(), 3u);

    // A list of type 1 keeps repeats: the same favourite added twice counts 2, where the type 0
    // list above refused the second one.
    Favorites items(1);
    items.addFavorite(cbs);
    items.addFavorite(cbs);
    EXPECT_EQ(items.count(), 2u);
    // Index 2 is one past the end of a list of two, and has to be ignored.
    items.removeFavoriteAtIndex(2);
    EXPECT_EQ(items.count(), 2u);
    // The first reload empties the list and returns true; the second finds it already empty and
    // returns false.
    EXPECT_TRUE(items.reload());
    EXPECT_EQ(items.count(), 0u);
    EXPECT_FALSE(items.reload());
}

TEST(FavoriteList, ValidationRepairsAgainstTheListings) {
    const Array listings = Array::make({
        Dictionary::make({{"Channel", "2"}, {"DisplayName", "ABC"}, {"SourceId", "12"}, {"ImageUrl", "http://l/abc.png"}}),
        Dictionary::make({{"Channel", "5"}, {"DisplayName", "FOX"}, {"SourceId", "15"}, {"ImageUrl", "http://l/fox.png"}}),
        Dictionary::make({{"Channel", "7"}, {"DisplayName", "NBC"}, {"SourceId", "17"}}),
    });
    struct Case {
        const char* name;
        Array favorites;
        std::vector<std::string> channelsAfter;
        bool changed;
        // Compared with the last favourite left after validation. Each case that leaves something
        // leaves exactly one entry, so first and last are the same. An empty Value means that the
        // favourite must have no logo.
        Value firstLogo;
    };
    // The listings above decide each outcome. In the renumbering case the name FOX and id 15 match
    // the second listing while number 50 does not, so the number becomes 5 and the missing logo is
    // filled in as well. In the last case "ABC" and "abc" are the same favourite, because names
    // match without regard to case.
    const Case cases[] = {
        {"exact matches stay", Array::make({favorite({{"chname", "ABC"}, {"channel", "2"}, {"id", "12"}, {"imageURL", "http://l/abc.png"}})}),
         {"2"}, false, Value("http://l/abc.png")},
        {"another logo is repaired", Array::make({favorite({{"chname", "ABC"}, {"channel", "2"}, {"id", "12"}, {"imageURL", "http://old"}})}),
         {"2"}, true, Value("http://l/abc.png")},
        {"a moved channel is renumbered", Array::make({favorite({{"chname", "FOX"}, {"channel", "50"}, {"id", "15"}})}), {"5"}, true,
         Value("http://l/fox.png")},
        {"a logo the listings lack goes", Array::make({favorite({{"chname", "NBC"}, {"channel", "7"}, {"id", "17"}, {"imageURL", "x"}})}),
         {"7"}, true, Value()},
        {"no match is dropped", Array::make({favorite({{"chname", "ZZZ"}, {"channel", "99"}, {"id", "999"}})}), {}, true, Value()},
        // Only a repeat was removed: the list still counts as changed, so that it is saved.
        {"repeats keep the last",
         Array::make({favorite({{"chname", "ABC"}, {"channel", "2"}, {"id", "12"}, {"imageURL", "http://l/abc.png"}}),
                      favorite({{"chname", "abc"}, {"channel", "2"}, {"id", "12"}, {"imageURL", "http://l/abc.png"}})}),
         {"2"}, true, Value("http://l/abc.png")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Favorites list(0);
        // The first case expects the flag to be unset at the end, so neither filling the list this
        // way nor validating a full match may set it.
        list.setInternalFavorites(c.favorites.mutableCopy());
        list.validateWithCurrentListings(listings);
        EXPECT_EQ(channels(*list.favorites()), c.channelsAfter);
        EXPECT_EQ(list.changed(), c.changed);
        // The case that drops its only favourite has no entry left to take a logo from.
        if (!c.channelsAfter.empty()) { EXPECT_EQ(list.favorites()->lastObject().objectForKey("imageURL"), c.firstLogo); }
    }
    // Nothing to validate against: nothing happens.
    Favorites untouched(0);
    untouched.setInternalFavorites(MutableArray::make({favorite({{"channel", "99"}})}));
    untouched.validateWithCurrentListings(Array::make());
    EXPECT_EQ(untouched.count(), 1u);
    // Channel 99 is not among the listed 2, 5 and 7, so the filtered count is 0 while the
    // favourite itself stays in the list.
    EXPECT_EQ(untouched.countWithFilteredChannels(listings), 0u);
}

namespace {

// Stores one guide that has a listings source and no favourites yet. The tests reach it the way an
// activity does, by the guide's uuid.
class SavedFavorites : public ChannelGuidesHub {
protected:
    void SetUp() override {
        ChannelGuidesHub::SetUp();
        std::optional<TovrinGuides> guides = TovrinGuides::defaultGuides();
        source_ = RoviGuideSource::make("Cable", "US", "en", "", "1");
        TovrinGuide guide = listingsGuide(source_);
        guideUUID_ = guide.uuid();
        // The guide must be assigned and saved before a test body starts, since the tests look it
        // up again through liveFavoritesForActivity instead of using this object.
        guides->assignGuide(guide);
        guides->save();
    }
    Dictionary activity() const { return Dictionary::make({{"guideUUID", guideUUID_}}); }

    std::shared_ptr<RoviGuideSource> source_;
    std::string guideUUID_;
};

}  // namespace

TEST_F(SavedFavorites, AChangedListIsSavedIntoItsGuide) {
    std::optional<Favorites> live = Favorites::liveFavoritesForActivity(Value(activity()));
    ASSERT_TRUE(live);
    // The favourite names the guide's own source, because a guide leaves favourites of another
    // source out when it is written.
    live->addFavorite(favorite({{"chname", "ABC"}, {"channel", "2"}, {"guideSourceUUID", source_->uuid()}}));
    live->save();
    EXPECT_FALSE(live->changed());
    // A second lookup shows that the favourite reached the stored guide and not just the list that
    // was edited.
    std::optional<Favorites> again = Favorites::liveFavoritesForActivity(Value(activity()));
    ASSERT_TRUE(again);
    EXPECT_EQ(channels(*again->favorites()), (std::vector<std::string>{"2"}));
    // An unknown guide uuid and an activity without one both give no list at all, which differs
    // from a guide with an empty list.
    EXPECT_FALSE(Favorites::liveFavoritesForActivity(Value(Dictionary::make({{"guideUUID", "G-none"}}))));
    EXPECT_FALSE(Favorites::liveFavoritesForActivity(Value(Dictionary::make())));
}

TEST_F(SavedFavorites, ReadersOnOtherThreadsSeeWholeGuides) {
    // The writer saves versions 1..N, each guide holding N favourites named "v<N>"; a reader
    // must never see a guide whose favourites mix two versions.
    constexpr int versions = 12;
    std::atomic<bool> done{false};
    // The readers only count what is wrong; the main thread makes the assertion once they have
    // finished.
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const std::optional<Favorites> live = Favorites::liveFavoritesForActivity(Value(activity()));
                // The guide starts without favourites, so a reader that runs before version 1 is
                // saved sees an empty list, which is not a mixture.
                if (!live || live->count() == 0) continue;
                // All checks of a round use this one array, so a save in between cannot make the
                // comparison itself mix versions.
                const Array all = *live->favorites();
                const Value version = all.objectAtIndex(0).objectForKey("chname");
                for (const Value& f : all)
                    if (f.objectForKey("chname") != version) ++mixed;
                // The name also tells the size: "v7" must come with 7 favourites. This catches a
                // list with some entries missing, whose names would still agree. A name that is
                // not text falls back to "v0", and since empty lists were skipped above, that
                // counts as a mismatch.
                if (all.count() != static_cast<std::size_t>(std::stoi(version.asString().value_or("v0").substr(1)))) ++mixed;
            }
        });
    }
    for (int version = 1; version <= versions; ++version) {
        std::optional<Favorites> live = Favorites::liveFavoritesForActivity(Value(activity()));
        ASSERT_TRUE(live);
        // Each version is built from nothing, so version 3 holds channels 1, 2 and 3, all named
        // "v3".
        live->removeAllFavorites();
        for (int channel = 1; channel <= version; ++channel) {
            live->addFavorite(favorite({{"chname", "v" + std::to_string(version)}, {"channel", std::to_string(channel)},
                                        {"guideSourceUUID", source_->uuid()}}));
        }
        live->save();
    }
    // The readers loop until this flag is set. They capture locals by reference, so they must be
    // joined before the test returns, and the count is final only after the join.
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(mixed.load(), 0);
    // The last save wins: version 12 leaves 12 favourites.
    EXPECT_EQ(Favorites::liveFavoritesForActivity(Value(activity()))->count(), static_cast<std::size_t>(versions));
}
