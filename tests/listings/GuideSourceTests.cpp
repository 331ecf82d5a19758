// Guide sources: the records they read and write, when two describe the same line-up, and the
// line-up's channel filters.

#include <gtest/gtest.h>

#include "listings/Channel.h"
#include "listings/PlaylistGuideSource.h"
#include "listings/RoviGuideSource.h"

// Checks guide sources through their public calls. Sources are built with make or read from a
// stored record, then compared with literal dictionaries, with one another, and with the channel
// lists expected for each filter. The tests share no source: each builds its own, so the changed
// flag starts from a known state. That flag ties the last two tests together, since setName and
// assignChannels raise it only for a real difference.
TEST(GuideSource, RecordsReadAndWrittenByType) {
    const auto cable = RoviGuideSource::make("Cable", "US", "en", "", "7");
    ASSERT_TRUE(cable);
    EXPECT_FALSE(cable->isChanged());
    // The whole dictionary is compared, so an extra key fails just as a missing one does. The
    // empty fourth argument must leave no entry at all, and the uuid is not part of the record.
    EXPECT_EQ(Value(cable->guideSourceDictionary()),
              Value(Dictionary::make({{"name", "Cable"}, {"type", 1}, {"countryCode", "US"}, {"languageCode", "en"}, {"serviceID", "7"}})));
    EXPECT_FALSE(RoviGuideSource::make("Cable", "US", "", "", "7"));  // no language

    // A stored line-up is taken in but never written back.
    const Dictionary legacy = Dictionary::make({{"type", 1}, {"name", "Old"}, {"countryCode", "US"}, {"languageCode", "en"}, {"serviceID", "7"},
                                                {"roviChannels", Array::make({Dictionary::make({{"Channel", "2"}})})}});
    const auto read = RoviGuideSource::roviGuideSourceFromGuideSource(GuideSource::fromRecord("S-1", legacy));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->uuid(), "S-1");
    EXPECT_EQ(read->numberOfChannels(), 1u);
    // The count of 1 above shows that the stored line-up was read, so its absence here comes from
    // the writing side alone.
    EXPECT_FALSE(read->guideSourceDictionary().containsKey("roviChannels"));

    const auto unnamed = GuideSource::fromRecord("S-2", Dictionary::make({{"type", 2}}));
    EXPECT_EQ(unnamed->type(), GuideTypePlaylist);
    EXPECT_EQ(unnamed->name(), std::nullopt);  // not "Media Provider"
    EXPECT_EQ(PlaylistGuideSource().name(), "Media Provider");
}

TEST(GuideSource, SameLineUpUnderAnotherNameMatchesButIsNotTheSameSource) {
    const auto a = RoviGuideSource::make("Cable", "US", "en", "", "7");
    const auto b = RoviGuideSource::make("Cable HD", "US", "en", "", "7");
    // Differs from the first source only in the fourth argument, "" against "10001", so the failed
    // match below can have no other cause.
    const auto elsewhere = RoviGuideSource::make("Cable", "US", "en", "10001", "7");
    EXPECT_TRUE(a->matchesGuideSource(b.get()));
    EXPECT_FALSE(a->isEqualToGuideSource(b.get()));
    EXPECT_FALSE(a->matchesGuideSource(elsewhere.get()));
    const PlaylistGuideSource media;
    EXPECT_FALSE(a->matchesGuideSource(&media));
    // Asked in both directions, because the answer must not depend on which of the two types is
    // asked.
    EXPECT_FALSE(media.matchesGuideSource(a.get()));

    // Setting the name already held must leave the flag down. This has to come first, as the next
    // call raises it.
    a->setName(std::string("Cable"));
    EXPECT_FALSE(a->isChanged());
    a->setName(std::string("Cable TV"));
    EXPECT_TRUE(a->isChanged());
}

TEST(GuideSource, ChannelsAreTaggedAndFiltered) {
    const auto cable = RoviGuideSource::make("Cable", "US", "en", "", "7");
    // The records cover a type with attributes, a type alone (twice) and attributes alone. Channel
    // 901 has no "SourceType", so a filter must cope with the missing key.
    const Array lineUp = Array::make({
        Dictionary::make({{"Channel", "2"}, {"SourceType", "Basic"}, {"SourceAttributeTypes", Array::make({"HD"})}}),
        Dictionary::make({{"Channel", "500"}, {"SourceType", "Premium"}}),
        Dictionary::make({{"Channel", "900"}, {"SourceType", "PPV"}}),
        Dictionary::make({{"Channel", "901"}, {"SourceAttributeTypes", Array::make({"PPV", "HD"})}}),
    });
    cable->assignChannels(lineUp);
    EXPECT_TRUE(cable->isChanged());
    EXPECT_FALSE(lineUp.objectAtIndex(0).objectForKey("guideSourceUUID"));  // the caller's records stay as they were
    EXPECT_EQ(cable->channels().objectAtIndex(0).objectForKey("guideSourceUUID"), Value(cable->uuid()));
    cable->setIsChanged(false);
    // These records already carry this source's tag, so assigning them again yields the line-up
    // held and is no change.
    cable->assignChannels(cable->channels());
    EXPECT_FALSE(cable->isChanged());

    struct Case {
        std::int64_t filter;
        std::vector<std::string> channels;
    };
    // Filter 4 finds "PPV" both as a type (900) and as an attribute (901). Filter 1 takes 901
    // along with the "Basic" channel although it has no type, and 7 selects nothing.
    const Case cases[] = {
        {0, {"2", "500", "900", "901"}}, {1, {"2", "901"}}, {2, {"2", "900", "901"}}, {3, {"500"}}, {4, {"900", "901"}}, {7, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> numbers;
        for (const Value& channel : cable->channelsWithFilter(c.filter)) numbers.push_back(*RoviChannel::number(channel));
        EXPECT_EQ(numbers, c.channels) << "filter " << c.filter;
        // Counting is a call of its own, so it is held to the size of the list that the same
        // filter returns.
        EXPECT_EQ(cable->numberOfChannelsWithFilter(c.filter), c.channels.size());
    }
    // A favourite made from a listings record without a logo has no "imageURL".
    EXPECT_FALSE(Channel::channelFromRoviChannel(cable->channels().objectAtIndex(0)).containsKey("imageURL"));
}
