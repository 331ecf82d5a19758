// The now-playing record of a DACP status reply, and the activity's tuner record that DACP fills.
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "medialibrary/DACPLibrary.h"

namespace {

// Shifts the bytes in with the most significant first, so 00 00 01 02 at width 4 gives 258. It has
// no bounds check of its own: the caller must know that offset + width bytes exist.
std::uint64_t dacpBigEndianAt(const Bytes& body, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | body[offset + i];
    return value;
}

// Four ids of the given width, in the order of the now-playing record; none from a shorter body.
void dacpAddNowPlayingIDs(MutableDictionary& record, const Bytes& body, std::size_t width) {
    // This one check covers the four reads below: 16 bytes are needed at width 4 and 32 at width
    // 8. Bytes after that are ignored.
    if (body.size() < 4 * width) return;
    static constexpr const char* kKeys[] = {"databaseId", "containerId", "containerItemId", "trackId"};
    for (std::size_t i = 0; i < 4; ++i) record.setObject(Value(dacpBigEndianAt(body, i * width, width)), kKeys[i]);
}

}  // namespace

void DACPLibrary::dacpNowPlayingAddNowPlayingIDs(MutableDictionary& record, const Bytes& body) { dacpAddNowPlayingIDs(record, body, 4); }

void DACPLibrary::dacpATVNowPlayingAddNowPlayingIDs(MutableDictionary& record, const Bytes& body) {
    dacpAddNowPlayingIDs(record, body, 8);
}

// A missing text is stored as an empty string, so the record has the same four keys for every
// track and two records can be compared directly.
void DACPLibrary::dacpNowPlayingAddTrack(MutableDictionary& record, const DACPNowPlayingTexts& texts) {
    record.setObject(texts.track.value_or(""), "track");
    record.setObject(texts.artist.value_or(""), "artist");
    record.setObject(texts.album.value_or(""), "album");
    record.setObject(texts.genre.value_or(""), "genre");
}

// Returns true when a new record was stored, which dacpStatusResults takes as a change of track.
// An equal track returns false without touching the record or the update count.
bool DACPLibrary::dacpTunerUpdateForTrack(const DACPNowPlayingTexts& texts) {
    const auto ac = parser_.activityController();
    const Value current = ac ? ac->tunerArray().objectAtIndex(0) : Value();
    const std::pair<const std::optional<std::string>*, const char*> pairs[] = {
        {&texts.track, "trackName"}, {&texts.artist, "artist"}, {&texts.album, "album"}, {&texts.genre, "genre"}};
    auto record = MutableDictionary::make();
    for (const auto& [text, key] : pairs) {
        // dacpWalk delivers either four texts or none, so with none the record stays empty.
        if (!*text) break;
        record.setObject(**text, key);
    }
    if (current.asDictionary()) {
        bool same = true;
        // A missing text counts as a difference, so a reply without texts replaces the current
        // record.
        for (const auto& [text, key] : pairs) same = same && *text && current.objectForKey(key) == Value(**text);
        if (same) return false;
    }
    parser_.storeTunerRecord(record);
    parser_.incTunerUpdate(parser_.device());
    return true;
}

void DACPLibrary::dacpTunerUpdateForAlbumArt(const Bytes& image) {
    const auto ac = parser_.activityController();
    // Artwork is added to an existing record; with no activity or no record at index 0 the image
    // is dropped.
    if (!ac || !ac->tunerArray().objectAtIndex(0).asDictionary()) return;
    MutableDictionary record = parser_.tunerRecordCopy();
    record.setObject(image, "jacketimage");
    parser_.storeTunerRecord(record);
    parser_.incTunerUpdate(parser_.device());
}
