// DACP requests: the send hooks, library fetches with their retries, playback and AirPlay
// speakers, artwork through the file cache, and the chapter decoder's limits.
#include <gtest/gtest.h>

#include "DACPTestLibrary.h"
#include "feedback/FeedbackCodes.h"
#include "foundation/StringEscaping.h"
#include "net/FileCache.h"
#include "platform/RunLoop.h"
#include "support/LogCapture.h"

namespace {

// Runs both send hooks for each command. willSendCommand tells whether it is written to the
// connection now, and shouldLogAbandonedCommand whether a command that was not written is
// reported. Held commands and the keyboard and gesture ones are not written but stay unreported,
// while MENU and CURSOR UP on the Apple TV are reported.
TEST(DACPSendHooks, WhatIsWrittenHeldOrDroppedByTheActivitysMainDevice) {
    struct Case {
        // Selects the activity's main device. Any text other than "itunes" or "atv" falls through
        // to the third device below.
        const char* main;  // "itunes", "atv", "other"
        const char* name;
        // Null means that the command has no such key at all, which is not the same as an empty
        // parameter.
        const char* param;
        const char* param2;
        bool written;
        bool reportedWhenDropped;
    };
    // With iTunes as main device, speaker ids are written when they are "0" or start with 0x, also
    // in a list with commas. Names are not written, and neither is a toggle, even with an id. A
    // playlist needs both of its ids. The last row shows that these rules end with the two known
    // devices: there a speaker's name is written as it stands.
    const Case cases[] = {
        {"itunes", ".AIRPLAY SET", "0x1A2B", nullptr, true, false},
        {"itunes", ".AIRPLAY SET", "0,0x1a2b", nullptr, true, false},
        {"itunes", ".AIRPLAY SET", "Kitchen", nullptr, false, false},
        {"itunes", ".AIRPLAY SET", "Cafe", nullptr, false, false},  // a name, however hexadecimal it looks
        {"itunes", ".AIRPLAY SET", "Deaf,Bed", nullptr, false, false},
        {"itunes", ".AIRPLAY TOGGLE SET", "0x1a2b", nullptr, false, false},
        {"itunes", ".PLAYLIST SET", "Road Trip", nullptr, false, false},
        {"itunes", ".PLAYLIST SET", "0x1", "0x2", true, false},
        {"itunes", "MENU", nullptr, nullptr, true, false},
        {"atv", "MENU", nullptr, nullptr, false, true},
        {"atv", "CURSOR UP", nullptr, nullptr, false, true},
        {"atv", ".KEY STRING", "a", nullptr, false, false},
        {"atv", ".KEY STRING END", nullptr, nullptr, false, false},
        {"atv", ".GESTURE TOUCH DOWN SET", nullptr, nullptr, false, false},
        {"atv", ".PLAY SET", "1", nullptr, true, false},
        {"other", ".AIRPLAY SET", "Kitchen", nullptr, true, false},
    };
    for (const Case& c : cases) {
        DACPTestLibrary lib;
        const std::string main = c.main;
        // This device shares the "dacp" method but has another codeset, so the method alone must
        // not bring the iTunes or Apple TV rules into force.
        Dictionary other = Dictionary::make({{"uuid", "TV-1"}, {"method", "dacp"}, {"codesetuuid", "0000"}});
        lib.playOn(main == "itunes" ? lib.iTunes : main == "atv" ? lib.appleTV : other, Value());
        MutableDictionary command = MutableDictionary::make({{"name", c.name}});
        if (c.param) command.setObject(c.param, "param");
        if (c.param2) command.setObject(c.param2, "param2");
        // The connection does not decide: only the activity's main device does.
        CommandController& connection = lib.controllerOf(lib.iTunes);
        EXPECT_EQ(lib.parser->willSendCommand(command, connection), c.written) << c.main << " " << c.name << " " << (c.param ? c.param : "");
        EXPECT_EQ(lib.parser->shouldLogAbandonedCommand(command, connection), c.reportedWhenDropped) << c.main << " " << c.name;
    }
}

// Follows a name from the escape through percent-encoding to the request. Backslashes must be
// escaped as well as quotes: a name ending in a single backslash would otherwise escape the
// closing quote and let the value run on.
TEST(DACPRequests, NamesInDAAPQueriesCannotEndTheQuotedValue) {
    // In the C++ literal the backslash is doubled. The result really holds one backslash before
    // the quote, and in the next line two between AC and DC.
    EXPECT_EQ(DACPLibrary::daapQueryEscaped("Guns N' Roses"), "Guns N\\' Roses");
    EXPECT_EQ(DACPLibrary::daapQueryEscaped("AC\\DC"), "AC\\\\DC");
    // The connection percent-encodes what remains: the backslash too, so the peer sees \'.
    EXPECT_EQ(percentEscaped(DACPLibrary::daapQueryEscaped("Guns N' Roses & Co")), "Guns%20N%5C'%20Roses%20%26%20Co");

    DACPTestLibrary lib;
    DeviceStatus::shared().setStatusObjectForDevice(41, Value(lib.iTunes), "databaseId");
    DeviceStatus::shared().setStatusObjectForDevice(131081, Value(lib.iTunes), "serverVersion");
    lib.library().dacpFetchAlbumsForArtist(Dictionary::make({{"name", "Guns N' Roses"}, {"persistentId", 5}}));
    EXPECT_EQ(lib.sentNames(), (std::vector<std::string>{".ALBUMS FOR ARTIST STATUS 41 Guns N\\' Roses"}));
    // Asking for an artist's albums also remembers the artist. dacpPlayPlaylistItem uses
    // currentArtistId to queue a song by artist instead of by playlist.
    EXPECT_EQ(lib.status(lib.iTunes, "currentArtistId"), Value(5));
    // An Apple TV is asked by the artist's id.
    lib.playOn(lib.appleTV, Value());
    DeviceStatus::shared().setStatusObjectForDevice(1, Value(lib.appleTV), "databaseId");
    lib.library().dacpFetchAlbumsForArtist(Dictionary::make({{"name", "X"}, {"persistentId", 5}}));
    EXPECT_EQ(lib.sent(lib.appleTV), (std::vector<std::string>{".ALBUMS FOR ARTIST STATUS 1 5"}));
}

// A fetch made while the database id is unknown waits and tries again every half second. The test
// checks that repeated calls share one chain of retries, and that the chain ends at its limit.
TEST(DACPRequests, ArtistFetchRetriesAreCoalescedAndBounded) {
    DACPTestLibrary lib;
    DACPLibrary library = lib.library();
    // Lowers the limit so that a chain ends after about one and a half seconds. The state is
    // shared with the handles that lib.library() returns, so it applies to them too.
    library.state().retryLimit = 3;
    // Asked five times before the library is known: one chain of retries, one request once it is.
    for (int i = 0; i < 5; ++i) library.dacpFetchArtists();
    // After 0.7 seconds the retry at 0.5 has found no id. The id is then set, and the next 0.7
    // seconds cover the retry at 1.0, which sends the request before the third and last one is
    // needed.
    RunLoop::current()->runForInterval(0.7);
    DeviceStatus::shared().setStatusObjectForDevice(41, Value(lib.iTunes), "databaseId");
    RunLoop::current()->runForInterval(0.7);
    EXPECT_EQ(lib.sentNames(), (std::vector<std::string>{".ARTISTS STATUS 41"}));

    // A library that never answers: the chain gives up, and a late id starts nothing.
    DeviceStatus::shared().removeStatusObjectForDevice(Value(lib.iTunes), "databaseId");
    LogCapture log;
    library.dacpFetchArtists();
    // Three retries half a second apart, later on a busy machine.
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return log.contains("artists not fetched"); }, 30)) << log.text();
    DeviceStatus::shared().setStatusObjectForDevice(41, Value(lib.iTunes), "databaseId");
    // Longer than the half second between two retries, so a chain still alive would have found the
    // id and sent something.
    RunLoop::current()->runForInterval(0.7);
    EXPECT_TRUE(lib.sentNames().empty());
}

// An empty playlists reply marks the Apple TV as having no guide content. A movies fetch made
// while its ids are missing is then given up instead of retried.
TEST(DACPRequests, MoviesWaitForTheAppleTVUnlessItHasNoGuideContent) {
    DACPTestLibrary lib;
    lib.playOn(lib.appleTV, Value());
    lib.replyFrom(lib.appleTV, ".PLAYLISTS STATUS", Bytes());
    EXPECT_EQ(lib.status(lib.appleTV, "missingMediaGuideContent"), Value(true));
    lib.library().dacpFetchMovies();
    RunLoop::current()->runForInterval(0.7);
    DeviceStatus::shared().setStatusObjectForDevice(1, Value(lib.appleTV), "databaseId");
    DeviceStatus::shared().setStatusObjectForDevice(2, Value(lib.appleTV), "basePlaylistId");
    RunLoop::current()->runForInterval(0.7);
    // Both ids have been there for longer than a retry interval, so an empty list shows that no
    // retry was waiting.
    EXPECT_TRUE(lib.sent(lib.appleTV).empty());
    // The mark stops the waiting, not the request: with both ids known the same call sends at
    // once.
    lib.library().dacpFetchMovies();
    EXPECT_EQ(lib.sent(lib.appleTV), (std::vector<std::string>{".MOVIES STATUS 1 2"}));
}

// Checks which command plays an item, by server version, playlist type and media kind. The
// playlist's own type is looked at first, and for type 0 the media kind decides.
TEST(DACPPlayback, PlaylistItemsBySeverVersionPlaylistTypeAndMediaKind) {
    struct Case {
        std::int64_t version;
        std::int64_t type;
        // When this is not set, the item gets no mediaKind key at all.
        std::optional<std::int64_t> kind;
        const char* currentArtist;
        // The empty string means that no request is sent, as for media kind 9.
        std::string expected;
    };
    // The numbers can be traced to the setup below: 0x12c is item 300, 0x67 is playlist 103, and 7
    // is the item's place in it. Type 1 goes by persistent ids at version 131081 and through the
    // queue at 131082, while type 11 uses its own command even at 131082. In the audiobook row
    // 0xb80c, the books playlist, takes the place of 0x1003. In type 0, a song is queued from
    // playlist 101 unless a current artist is known, here 77.
    const Case cases[] = {
        {131081, 1, 1, nullptr, ".PLAYLIST ITEM SET 0xabc 0x1003 0x12c"},
        {131082, 1, 1, nullptr, ".PLAYLIST QUEUE PLAYLIST ITEM SET 7 103"},
        {131080, 9, 5, nullptr, ".PLAYLIST ITEM SET 0xabc 0xb80c 0x12c"},  // an audiobook plays from the books playlist
        {131082, 9, 0, nullptr, ".PLAYLIST QUEUE PLAYLIST ITEM SET 7 103"},
        {131082, 11, 0, nullptr, ".PLAYLIST ITEMID SET 0x67 0x12c"},
        {131082, 0, 0, nullptr, ".PLAYLIST QUEUE SONG ITEM SET 300 101"},
        {131082, 0, 0, "77", ".PLAYLIST QUEUE ARTIST ITEM SET 300 77"},
        {131082, 0, 3, nullptr, ".PLAYLIST QUEUE SINGLE SONG ITEM SET 300"},
        {131082, 0, 5, nullptr, ".PLAYLIST QUEUE ALBUM ITEM SET 300 9001"},
        {131082, 0, 9, nullptr, ""},
    };
    for (const Case& c : cases) {
        DACPTestLibrary lib;
        DeviceStatus::shared().setStatusObjectForDevice(c.version, Value(lib.iTunes), "serverVersion");
        DeviceStatus::shared().setStatusObjectForDevice(0xabc, Value(lib.iTunes), "databasePersistentId");
        DeviceStatus::shared().setStatusObjectForDevice(0xb80c, Value(lib.iTunes), "booksPlaylistId");
        if (c.currentArtist) DeviceStatus::shared().setStatusObjectForDevice(std::atoll(c.currentArtist), Value(lib.iTunes), "currentArtistId");
        // The state outlives the temporary handle, so the call further down sees this list. Its
        // one entry, with specialPlaylist 6, is where the 101 in the song row comes from.
        lib.library().state().dacpPlaylists =
            Array::make({Value(Dictionary::make({{"id", 101}, {"type", 0}, {"specialPlaylist", 6}, {"persistentId", 0x1001}}))});
        auto item = MutableDictionary::make({{"id", 300}, {"containerItemId", 7}, {"albumId", 9001}});
        if (c.kind) item.setObject(*c.kind, "mediaKind");
        lib.library().dacpPlayPlaylistItem(Dictionary::make({{"id", 103}, {"type", c.type}, {"persistentId", 0x1003}}), item);
        const auto sent = lib.sentNames();
        // Compares the first request alone and turns an empty list into an empty string, so the
        // row that expects nothing needs no branch of its own.
        EXPECT_EQ(sent.empty() ? std::string() : sent.front(), c.expected) << c.version << " type " << c.type;
    }
}

// Starts with A and C active and B not. The commands carry the complete set of speakers that
// should play, so a toggle has to send the others along.
TEST(DACPPlayback, SpeakerSetsAndSeeking) {
    DACPTestLibrary lib;
    lib.library().state().dacpSpeakers = Array::make({
        Value(Dictionary::make({{"name", "A"}, {"machineAddress", 6699}, {"isActive", true}})),
        Value(Dictionary::make({{"name", "B"}, {"machineAddress", 0}})),
        Value(Dictionary::make({{"name", "C"}, {"machineAddress", 0xFFFF}, {"isActive", true}})),
    });
    DACPLibrary library = lib.library();
    // B joins A and C in the order of the list, which gives 0x1a2b,0,0xffff. The address zero is
    // written as a plain 0, without the 0x.
    library.dacpToggleSetAirPlaySpeakerByName("B");
    // Leaves 0xffff alone. B is missing from it because sending a set does not change the stored
    // isActive marks; both toggles start from the list above.
    library.dacpToggleSetAirPlaySpeakerByName("A");
    library.dacpSetAirPlaySpeakerByName("B");
    // A name that is not in the list sends nothing, so the expected commands go straight from B to
    // the seek.
    library.dacpSetAirPlaySpeakerByName("Nobody");
    // The position is given in seconds and sent in milliseconds: 90 becomes 90000.
    library.dacpPlaySet(90);
    EXPECT_EQ(lib.sentNames(), (std::vector<std::string>{".AIRPLAY SET 0x1a2b,0,0xffff", ".AIRPLAY SET 0xffff", ".AIRPLAY SET 0",
                                                         ".PLAY SET 90000"}));
    // Toggling the only active speaker off would leave none: nothing is sent.
    lib.library().state().dacpSpeakers = Array::make({Value(Dictionary::make({{"name", "A"}, {"machineAddress", 1}, {"isActive", true}}))});
    lib.library().dacpToggleSetAirPlaySpeakerByName("A");
    EXPECT_TRUE(lib.sentNames().empty());
}

TEST(DACPArtwork, RepliesAreCachedUnderADigestAndServedFromTheCache) {
    DACPTestLibrary lib;
    DeviceStatus::shared().setStatusObjectForDevice(5, Value(lib.iTunes), "databaseId");
    // The PNG signature followed by four zero bytes. It is no complete picture, but it is
    // accepted, so the check looks at how the data begins and does not decode it.
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0};
    // The image bytes hold no id. Database 5 and item 1234 come from the parameters of the
    // command, and both the reported itemID and the cache key are made from them.
    lib.reply(".ARTWORK ITEM STATUS", png, Dictionary::make({{"param", "5"}, {"param2", "1234"}}));
    const auto artwork = lib.feedbackWithCode(FeedbackBrowserArtwork);
    ASSERT_EQ(artwork.size(), 1u);
    EXPECT_EQ(artwork[0]->value.objectForKey("itemID"), Value(1234));
    EXPECT_EQ(*artwork[0]->value.objectForKey("tovrinImage").asData(), png);
    // The file is named by the digest of the key, never by the key itself.
    const auto cache = FileCache::shared();
    ASSERT_TRUE(cache);
    EXPECT_EQ(DACPLibrary::dacpImageCacheKeyForDatabaseID(5, 1234), std::optional<std::string>("dacp-image-5-1234"));
    EXPECT_EQ(readFile(std::filesystem::path(cache->cacheDirectory()) / md5String("dacp-image-5-1234")), png);

    // Asked again: from the cache, on the next turn of the run loop, no request.
    lib.delegate.feedback.clear();
    lib.library().dacpFetchArtworkForItem(Dictionary::make({{"id", 1234}}));
    // The cached image must not be reported inside the call itself, so there is nothing yet before
    // the run loop turns.
    EXPECT_TRUE(lib.feedbackWithCode(FeedbackBrowserArtwork).empty());
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return !lib.feedbackWithCode(FeedbackBrowserArtwork).empty(); }, 5));
    EXPECT_EQ(lib.feedbackWithCode(FeedbackBrowserArtwork).size(), 1u);
    lib.library().dacpFetchArtworkForItem(Dictionary::make({{"id", 99}}));
    // Only item 99 was requested. A request for 1234 would stand before it in the list and would
    // mean that the cache was missed.
    EXPECT_EQ(lib.sentNames(), (std::vector<std::string>{".ARTWORK ITEM STATUS 5 99"}));

    // Not an image, or too large to be one the hub keeps: reported without an image, not cached.
    Bytes huge = png;
    // One byte over the limit, with the PNG signature still in front, so the size is the one
    // reason to refuse it.
    huge.resize(DACPLibrary::maximumArtworkBytes + 1);
    lib.delegate.feedback.clear();
    lib.reply(".ARTWORK ITEM STATUS", huge, Dictionary::make({{"param", "5"}, {"param2", "77"}}));
    lib.reply(".ARTWORK ITEM STATUS", Bytes{'<', 'h', 't', 'm', 'l'}, Dictionary::make({{"param", "5"}, {"param2", "78"}}));
    ASSERT_EQ(lib.feedbackWithCode(FeedbackBrowserArtwork).size(), 2u);
    // Both refused replies are still reported, so whoever asked gets an answer for the item,
    // without an image.
    for (const auto* f : lib.feedbackWithCode(FeedbackBrowserArtwork)) EXPECT_TRUE(f->value.objectForKey("tovrinImage").isNull());
    EXPECT_FALSE(cache->cacheDataForKey("dacp-image-5-77"));
}

// Chapter data built by hand: "sean" at 16, the count (chapters + 1) at 24, chapters from 36.
Bytes chapterData(const std::vector<std::string>& titles, std::size_t trailingPad = 0) {
    Bytes data(36, 0);
    const char sean[] = "sean";
    std::copy(sean, sean + 4, data.begin() + 16);
    // The lowest byte of the count that starts at 24. Two titles are stored as 3. A single byte is
    // written, so the helper is good for up to 254 titles.
    data[27] = static_cast<std::uint8_t>(titles.size() + 1);
    for (std::size_t i = 0; i < titles.size(); ++i) {
        Bytes title;
        // Each character takes two bytes with the low one first, so "One" becomes six bytes. This
        // is right for plain ASCII titles, the kind used here.
        for (char c : titles[i]) title.insert(title.end(), {static_cast<std::uint8_t>(c), 0});
        // For "One" this is 6 + 21 = 27.
        const std::uint32_t size = static_cast<std::uint32_t>(title.size() + 21);
        // 0x03E8 is 1000, and the decoder gives start times in whole seconds, which is why the
        // chapters below are all expected at 1.
        Bytes chap = {'c', 'h', 'a', 'p', 0, 0, 0x03, 0xE8};  // starts at 1000 ms
        chap.resize(16, 0);
        for (int shift = 24; shift >= 0; shift -= 8) chap.push_back(static_cast<std::uint8_t>(size >> shift));
        chap.insert(chap.end(), {'n', 'a', 'm', 'e'});
        // Fills up to the place where the title starts, 39 bytes into the chapter. The size stands
        // at 16 and the "name" tag at 20.
        chap.resize(39, 0);
        chap.insert(chap.end(), title.begin(), title.end());
        // Two zero bytes separate a chapter from the next. The last one gets none, so the data
        // ends exactly with its title and a read past the title leaves the buffer.
        if (i + 1 < titles.size()) chap.resize(chap.size() + 2, 0);
        data.insert(data.end(), chap.begin(), chap.end());
    }
    data.resize(data.size() + trailingPad, 0);
    return data;
}

TEST(DACPChapters, DecodesUpToTheLastByteAndNeverPastIt) {
    // The header takes 36 bytes, the first chapter 39 + 6 + 2 and the second 39 + 6, together 128.
    const Bytes two = chapterData({"One", "Two"});
    EXPECT_EQ(DACPLibrary::dacpChapterData(two.data(), two.size()),
              Value(Array::make({Value(Dictionary::make({{"One", 1}})), Value(Dictionary::make({{"Two", 1}}))})));
    // The name atom of the last chapter may end at the last byte, its title cut there.
    const Bytes cut(two.begin(), two.end() - 1);
    EXPECT_EQ(DACPLibrary::dacpChapterData(cut.data(), cut.size()).count(), 2u);
    // A chapter before the last that leaves no room for the next one makes the whole list nil.
    const Bytes missingSecond(two.begin(), two.begin() + 36 + 39 + 6 + 2);
    // These 83 bytes hold the header and the whole first chapter with its padding, while the count
    // still promises a second. The complete first chapter is not returned on its own.
    EXPECT_TRUE(DACPLibrary::dacpChapterData(missingSecond.data(), missingSecond.size()).isNil());
    const Bytes header(two.begin(), two.begin() + 36);
    // The header alone still announces two chapters, and with no room for the first the result is
    // nil, not an empty list.
    EXPECT_TRUE(DACPLibrary::dacpChapterData(header.data(), header.size()).isNil());
    Bytes noChapterExpected = two;
    // The stored count is one more than the number of chapters, so 1 means none.
    noChapterExpected[27] = 1;
    EXPECT_TRUE(DACPLibrary::dacpChapterData(noChapterExpected.data(), noChapterExpected.size()).isNil());
    // An untitled chapter gets a number.
    const Bytes untitled = chapterData({""}, 1);
    EXPECT_EQ(DACPLibrary::dacpChapterData(untitled.data(), untitled.size()), Value(Array::make({Value(Dictionary::make({{"Chapter 1", 1}}))})));
    // Every prefix: nothing read past the end (the sanitizers watch).
    for (std::size_t n = 0; n <= two.size(); ++n) {
        const Bytes prefix(two.begin(), two.begin() + static_cast<std::ptrdiff_t>(n));
        (void)DACPLibrary::dacpChapterData(prefix.data(), prefix.size());
    }
}

}  // namespace
