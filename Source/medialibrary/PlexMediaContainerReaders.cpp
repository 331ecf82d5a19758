/*
 * Turns Plex media containers, already parsed into nested values with "name", "attributes" and
 * "valueArray", into flat dictionaries. The list readers walk a container's children and build one
 * record from each; an incomplete child is logged and dropped, and the rest of the list survives.
 * Optional attributes that are absent or empty are generally left out of a record, so consumers
 * must expect missing keys. metadata() picks a builder by element type for mixed lists, and
 * trackListFromPlaylist() relies on it. The server dictionary supplies image URLs and identifies
 * the device when librarySections() and playlists() add ids to the shared DeviceStatus.
 */
#include "medialibrary/PlexMediaContainerReaders.h"

#include "config/DeviceStatus.h"
#include "foundation/StringDisplay.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Scanner.h"

namespace {

// One element's attributes; "present" means there and not empty.
class PlexElement {
public:
    // Missing attributes, or attributes that are not a dictionary, become an empty dictionary, so
    // the lookups below need no check of their own.
    explicit PlexElement(const Value& element)
        : element_(element), attributes_(element.objectForKey("attributes").asDictionary().value_or(Dictionary::make())) {}
    // Pairs an element with attributes from elsewhere. name() and children() still read the
    // element, which lets album() and seasons() fill in attributes while keeping the tag name.
    // With an empty Value it serves purely as an attribute reader, as episode() does for the
    // container's attributes.
    PlexElement(const Value& element, Dictionary attributes) : element_(element), attributes_(std::move(attributes)) {}

    std::string name() const { return element_.objectForKey("name").asString().value_or(""); }
    // Empty text is folded into nullopt here and present() is built on this, so code that has
    // checked present() may dereference text() for the same key.
    std::optional<std::string> text(std::string_view key) const {
        std::optional<std::string> value = attributes_.stringForKey(key);
        if (value && value->empty()) return std::nullopt;
        return value;
    }
    bool present(std::string_view key) const { return text(key).has_value(); }
    // The number goes through an int even though the return type is wider, so larger values belong
    // in longValue(). A caller that must tell a missing attribute from a real 0 has to ask
    // present() first.
    std::int64_t integer(std::string_view key) const {
        int value = 0;
        Scanner(text(key).value_or("")).scanInt(&value);
        return value;
    }
    // Scans straight into 64 bits, for values that can outgrow an int: a file of 3,000,000,000
    // bytes is already past the 32-bit limit of 2,147,483,647.
    std::int64_t longValue(std::string_view key) const {
        std::int64_t value = 0;
        Scanner(text(key).value_or("")).scanInteger(&value);
        return value;
    }
    double real(std::string_view key) const {
        double value = 0;
        Scanner(text(key).value_or("")).scanDouble(&value);
        return value;
    }
    // Falls back from titleSort to title and then to empty text, so records can store it as
    // "nameSort" without a check.
    std::string sortName() const { return text("titleSort").value_or(text("title").value_or("")); }
    Array children() const { return element_.objectForKey("valueArray").asArray().value_or(Array::make()); }
    const Dictionary& attributes() const { return attributes_; }
    const Value& element() const { return element_; }

private:
    Value element_;
    Dictionary attributes_;
};

// Leaves the key out instead of storing empty text, so a key's existence in the record means there
// is something to show.
void setPresentText(MutableDictionary& record, std::string_view key, const PlexElement& e, std::string_view attribute) {
    if (auto value = e.text(attribute)) record.setObject(Value(*value), key);
}

// The attribute is read as an epoch number but stored as the text that stringWithEpoch() makes of
// it.
void setDate(MutableDictionary& record, std::string_view key, const PlexElement& e, std::string_view attribute) {
    if (e.present(attribute)) record.setObject(Value(stringWithEpoch(e.real(attribute))), key);
}

// Drops a zero as well as a missing value, for fields where 0 tells nothing: a viewOffset of "0"
// leaves "playOffset" out of the record.
void setNonZeroInteger(MutableDictionary& record, std::string_view key, const PlexElement& e, std::string_view attribute) {
    if (e.present(attribute) && e.integer(attribute) != 0) record.setObject(Value(e.integer(attribute)), key);
}

// Keeps a zero, unlike setNonZeroInteger(): a viewCount of "0" is stored as a "playCount" of 0,
// and a parentIndex of "0" still gives a "seasonNumber".
void setPresentInteger(MutableDictionary& record, std::string_view key, const PlexElement& e, std::string_view attribute) {
    if (e.present(attribute)) record.setObject(Value(e.integer(attribute)), key);
}

// 0 watched, 1 partly watched, 2 not watched.
std::int64_t singleItemPlayed(const PlexElement& e) {
    // viewCount is tested first, so an item seen before and now being watched again stays watched:
    // viewCount 1 with viewOffset 60000 gives 0, while viewOffset 60000 alone gives 1.
    if (e.integer("viewCount") != 0) return 0;
    return e.integer("viewOffset") != 0 ? 1 : 2;
}

void setGroupPlayed(MutableDictionary& record, const PlexElement& e) {
    // Without both counts the status is unknown and the key is left out. The codes match
    // singleItemPlayed(): of 10 leaves, 10 viewed gives 0, 4 viewed gives 1 and none gives 2.
    // Because the >= test comes first, a group with 0 leaves and 0 viewed gives 0.
    if (!e.present("leafCount") || !e.present("viewedLeafCount")) return;
    const std::int64_t leaves = e.integer("leafCount"), viewed = e.integer("viewedLeafCount");
    record.setObject(Value(viewed >= leaves ? 0 : viewed == 0 ? 2 : 1), "playedBubbleStatus");
}

// The n-th "/"-separated component (the empty text before a leading "/" is the first).
std::optional<std::string> pathComponent(const std::string& path, std::size_t n) {
    // For "/library/metadata/123/children" and n = 3, the loop steps over three slashes and the
    // result is "123". A path with too few slashes gives nullopt, but a trailing slash can give an
    // empty string, so the two cases are distinct for the caller.
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto slash = path.find('/', start);
        if (slash == std::string::npos) return std::nullopt;
        start = slash + 1;
    }
    const auto end = path.find('/', start);
    return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

Array plexGenreNames(const Array& children) {
    MutableArray names = MutableArray::make();
    for (const Value& child : children) {
        const PlexElement c(child);
        if (c.name() == "Genre" && c.present("tag")) names.addObject(Value(*c.text("tag")));
    }
    return names.copy();
}

// The image is optional: without a thumb or a server address the URL comes back empty and no key
// is set.
void setPlexImageURL(MutableDictionary& record, const PlexMediaContainerReaders& readers, const PlexElement& e) {
    if (const std::string url = readers.imageURLForThumbnail(e.text("thumb").value_or("")); !url.empty()) record.setObject(Value(url), "imageURL");
}

void setGenres(MutableDictionary& record, const PlexElement& e) {
    const Array genres = plexGenreNames(e.children());
    if (!genres.empty()) record.setObject(Value(genres), "genres");
}

// Genres, people, country, HD flag, file and chapters of a movie or episode.
void addVideoChildren(MutableDictionary& record, const PlexElement& e, bool chapters, const std::optional<std::string>& studio) {
    // The lists are filled in one pass and stored after the loop, because the credits depend on
    // the complete cast and an empty list should leave no key behind. The country is written
    // directly, so with several Country children the last one stays.
    MutableArray genres = MutableArray::make(), directors = MutableArray::make(), writers = MutableArray::make(), starring = MutableArray::make(),
                 cast = MutableArray::make(), chapterList = MutableArray::make();
    bool mediaSeen = false;
    for (const Value& child : e.children()) {
        const PlexElement c(child);
        const std::string name = c.name();
        const std::optional<std::string> tag = c.text("tag");
        if (name == "Genre" && tag) genres.addObject(Value(*tag));
        else if (name == "Director" && tag) directors.addObject(Value(*tag));
        else if (name == "Writer" && tag) writers.addObject(Value(*tag));
        else if (name == "Role") {
            // A Role with an id keeps its whole attribute dictionary, since programCredits() reads
            // both "tag" and "role" from it. A Role without an id contributes just its name to
            // "starring".
            if (c.present("id")) cast.addObject(Value(c.attributes()));
            else if (tag) starring.addObject(Value(*tag));
        } else if (name == "Country" && tag) record.setObject(Value(*tag), "country");
        else if (name == "Media" && !mediaSeen) {
            // An item may have several Media children, and the first one supplies the HD flag,
            // file and size. The flag is set before anything is read, so a first Media that lacks
            // these values is not made up for by a later one.
            mediaSeen = true;
            // A resolution of 576 gives false, while 720 and 1080 give true. When the attribute is
            // missing or reads as 0 the key is left out, which keeps "unknown" apart from "not
            // HD".
            if (const std::int64_t resolution = c.integer("videoResolution"); c.present("videoResolution") && resolution != 0)
                record.setObject(Value(resolution > 576), "isHDVideo");
            const Array parts = c.children();
            // Only the first child is looked at, and it must be a Part; the file and size of
            // further parts are not recorded.
            if (!parts.empty() && PlexElement(parts.objectAtIndex(0)).name() == "Part") {
                const PlexElement part(parts.objectAtIndex(0));
                setPresentText(record, "file", part, "file");
                if (part.present("size")) record.setObject(Value(part.longValue("size")), "size");
            }
        } else if (name == "Chapter" && chapters) {
            // The offset is divided by 1000 and rounded half up: 90499 gives 90 and 90500 gives
            // 91. longValue() keeps large offsets from passing through an int.
            const std::int64_t offset = c.longValue("startTimeOffset");
            const std::uint64_t start = static_cast<std::uint64_t>(offset / 1000 + (offset % 1000 > 499 ? 1 : 0));
            // Each chapter is a dictionary with a single entry whose key is the label itself, for
            // example "Chapter 3" mapped to 91. The order of the chapters therefore rests on the
            // array.
            chapterList.addObject(Value(Dictionary::make({{"Chapter " + std::to_string(static_cast<unsigned>(c.integer("index"))), Value(start)}})));
        }
    }
    // The cast has no entry here, as it reaches the record through "ProgramCredit" alone. The
    // pairs hold references, so the arrays must stay alive while this table is used.
    const std::pair<const char*, const MutableArray&> lists[] = {
        {"genres", genres}, {"directors", directors}, {"writers", writers}, {"starring", starring}, {"chapters", chapterList}};
    for (const auto& [key, list] : lists)
        if (!list.empty()) record.setObject(Value(list.copy()), key);
    // Names in "starring" are not passed on, so a person without an id gets no credit. If no Role
    // had an id, the result is empty and "ProgramCredit" is left out.
    const Array credits = PlexMediaContainerReaders::programCredits(cast.copy(), directors.copy(), writers.copy(),
                                                                    studio ? Array::make({Value(*studio)}) : Array::make());
    if (!credits.empty()) record.setObject(Value(credits), "ProgramCredit");
}

void logSkipped(const char* kind, const Value& element) {
    // One format per kind keeps the lines the same as the other readers'.
    const std::string line = std::string("plex: skipping incomplete ") + kind + ": ";
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextPlex, "%@%@", line, element);
}

// The common loop of the list readers. The build callback returns a record, or nullopt for a child
// it cannot use, and such a child costs one warning instead of the whole list. Records keep the
// order of the children. A null kind would turn the warning off.
template <typename Build>
Array plexRecords(const Value& container, const char* kind, Build build) {
    MutableArray records = MutableArray::make();
    for (const Value& child : PlexElement(container).children()) {
        if (std::optional<Dictionary> record = build(child)) records.addObject(Value(*record));
        else if (kind) logSkipped(kind, child);
    }
    return records.copy();
}

// Adds to a list by reading it, copying it, appending and writing the copy back. A status that is
// absent or not an array starts a new list. Values are not compared with those already there, so
// appending the same id twice stores it twice.
void appendToStatusList(const Dictionary& server, const char* key, const std::string& value) {
    DeviceStatus& status = DeviceStatus::shared();
    const Value current = status.statusObjectForDevice(Value(server), key);
    MutableArray list = current.asArray() ? current.asArray()->mutableCopy() : MutableArray::make();
    list.addObject(Value(value));
    status.setStatusObjectForDevice(Value(list.copy()), Value(server), key);
}

}  // namespace

PlexMediaContainerReaders::PlexMediaContainerReaders(Dictionary server) : server_(std::move(server)) {}

std::string PlexMediaContainerReaders::imageURLForThumbnail(const std::string& path) const {
    // The port may be stored as text or as a number, and both end up as the same text in the URL.
    // The path is appended directly after the port, so it has to bring its own leading slash. An
    // empty result means there is no image, which the callers test for.
    const std::string address = server_.stringForKey("address").value_or("");
    if (path.empty() || address.empty()) return "";
    const Value port = server_.objectForKey("port");
    const std::string portText = port.isString() ? *port.asString() : std::to_string(port.asInteger().value_or(0));
    return "http://" + address + ":" + portText + path;
}

bool PlexMediaContainerReaders::isMovieElement(const Value& element) {
    const PlexElement e(element);
    return e.name() == "Video" && e.text("type") == "movie";
}
bool PlexMediaContainerReaders::isTVShowEpisodeElement(const Value& element) {
    const PlexElement e(element);
    return e.name() == "Video" && e.text("type") == "episode";
}
bool PlexMediaContainerReaders::isAlbumElement(const Value& element) {
    const PlexElement e(element);
    return e.name() == "Directory" && e.text("type") == "album";
}
bool PlexMediaContainerReaders::isSongElement(const Value& element) {
    const PlexElement e(element);
    return e.name() == "Track" && e.text("type") == "track";
}

Array PlexMediaContainerReaders::programCredits(const Array& cast, const Array& directors, const Array& writers, const Array& studios) {
    MutableArray credits = MutableArray::make();
    // The flags are stored as the texts "true" and "false", not as booleans, so consumers have to
    // compare strings. One castMember argument drives both cast flags.
    auto credit = [&](const Value& name, const std::string& part, bool castMember, bool organization) {
        credits.addObject(Value(Dictionary::make({{"CreditName", name}, {"PartName", part}, {"IsCelebrity", castMember ? "true" : "false"},
                                                  {"IsTovrinCastMember", castMember ? "true" : "false"},
                                                  {"IsOrganization", organization ? "true" : "false"}})));
    };
    for (const Value& role : cast) {
        const std::string part = role.objectForKey("role").asString().value_or("");
        // A cast member without a part name is credited as "Guest Star", so PartName is filled in
        // for each entry.
        credit(role.objectForKey("tag"), part.empty() ? "Guest Star" : part, true, false);
    }
    // The cast has to be added before this test, because it decides whether there are credits at
    // all: without cast members, the directors, writers and studios are left out as well.
    if (credits.empty()) return credits.copy();
    for (const Value& name : directors) credit(name, "Director", false, false);
    for (const Value& name : writers) credit(name, "Writer", false, false);
    for (const Value& name : studios) credit(name, "Production Company", false, true);
    return credits.copy();
}

Array PlexMediaContainerReaders::librarySections(const Value& container) const {
    MutableArray records = MutableArray::make();
    for (const Value& child : PlexElement(container).children()) {
        const PlexElement e(child);
        const std::string type = e.text("type").value_or("");
        // Maps the section type to the number stored under "type": movie gives 1, show gives 3 and
        // artist gives 0. Any other type gives -1, which is neither listed in the status nor
        // turned into a record.
        const std::int64_t kind = type == "movie" ? 1 : type == "show" ? 3 : type == "artist" ? 0 : -1;
        // The id is noted before the title is checked, so a section with a key but no title enters
        // the device's status list even though it gets no record.
        if (kind >= 0 && e.text("key"))
            appendToStatusList(server_, kind == 1 ? "movieDatabaseIDs" : kind == 3 ? "tvShowDatabaseIDs" : "musicDatabaseIDs", *e.text("key"));
        if (kind < 0 || !e.present("title") || !e.present("key")) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextPlex, "Plex: skipping incomplete playlist: %@", child);
            continue;
        }
        records.addObject(Value(Dictionary::make({{"name", *e.text("title")}, {"nameSort", e.sortName()}, {"stringId", *e.text("key")}, {"type", kind}})));
    }
    return records.copy();
}

Array PlexMediaContainerReaders::playlists(const Value& container) const {
    MutableArray records = MutableArray::make();
    for (const Value& child : PlexElement(container).children()) {
        const PlexElement e(child);
        if (e.name() != "Playlist" || e.text("type") != "playlist" || !e.present("title") || !e.present("ratingKey") || !e.present("key")) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextPlex, "Plex: skipping incomplete actual playlist: %@", child);
            continue;
        }
        // Only an explicit count of 0 drops the playlist; one that gives no leafCount at all is
        // kept, and its record simply has no "count".
        if (e.present("leafCount") && e.integer("leafCount") == 0) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextPlex, "Plex: skipping empty playlist: %@", child);
            continue;
        }
        // Reached only after both checks, so each id added here belongs to a playlist that also
        // gets a record.
        appendToStatusList(server_, "playlistDatabaseIDs", *e.text("ratingKey"));
        MutableDictionary record = MutableDictionary::make(
            {{"name", *e.text("title")}, {"nameSort", e.sortName()}, {"stringId", *e.text("ratingKey")}, {"playlistFile", *e.text("key")}});
        setDate(record, "dateAdded", e, "addedAt");
        setNonZeroInteger(record, "time", e, "duration");
        setNonZeroInteger(record, "count", e, "leafCount");
        setPresentText(record, "synopsis", e, "summary");
        setDate(record, "dateUpdated", e, "updatedAt");
        if (e.present("composite"))
            if (const std::string url = imageURLForThumbnail(*e.text("composite")); !url.empty()) record.setObject(Value(url), "imageURL");
        // playlistType wins over smart: "video" gives 1 and "audio" gives 0 whatever smart says.
        // With another or no playlistType, a non-zero smart gives 5, and everything else stays at
        // 9.
        std::int64_t type = 9;
        if (e.present("playlistType") || e.present("smart")) {
            const std::string playlistType = e.text("playlistType").value_or("");
            type = playlistType == "video" ? 1 : playlistType == "audio" ? 0 : e.integer("smart") != 0 ? 5 : 9;
        }
        record.setObject(Value(type), "type");
        records.addObject(Value(record.copy()));
    }
    return records.copy();
}

std::optional<Dictionary> PlexMediaContainerReaders::movie(const Value& element) const {
    const PlexElement e(element);
    // These checks come first because the record below dereferences title and key directly. The
    // caller decides whether a nullopt is logged: movies() does so through plexRecords(), while
    // trackListFromPlaylist() skips quietly.
    if (!isMovieElement(element) || !e.present("title") || !e.present("ratingKey") || !e.present("key")) return std::nullopt;
    MutableDictionary record = MutableDictionary::make(
        {{"name", *e.text("title")}, {"nameSort", e.sortName()}, {"id", e.integer("ratingKey")}, {"playlistFile", *e.text("key")}});
    setDate(record, "dateAdded", e, "addedAt");
    setPresentText(record, "rating", e, "contentRating");
    setNonZeroInteger(record, "time", e, "duration");
    if (e.present("rating")) record.setObject(Value(e.real("rating")), "scoreRating");
    setPresentText(record, "studio", e, "studio");
    setPresentText(record, "synopsis", e, "summary");
    setDate(record, "dateUpdated", e, "updatedAt");
    setPresentInteger(record, "playCount", e, "viewCount");
    record.setObject(Value(singleItemPlayed(e)), "playedBubbleStatus");
    setPlexImageURL(record, *this, e);
    setNonZeroInteger(record, "playOffset", e, "viewOffset");
    setNonZeroInteger(record, "year", e, "year");
    // Adds what comes from child elements rather than attributes. Chapters are requested here,
    // whereas episode() asks for none.
    addVideoChildren(record, e, true, e.text("studio"));
    record.setObject(Value(1), "mediaKind");
    return record.copy();
}

std::optional<Dictionary> PlexMediaContainerReaders::episode(const Value& element, const Dictionary& topAttributes) const {
    const PlexElement e(element);
    // The title is not required, unlike for a movie: an episode without one is kept, with no
    // "name" and with a "nameSort" that may be empty.
    if (!isTVShowEpisodeElement(element) || !e.present("ratingKey") || !e.present("key")) return std::nullopt;
    // Wraps the container's attributes so they follow the same rule that empty counts as missing.
    // That lets the fallbacks below move on to the episode's own attributes.
    const PlexElement top(Value(), topAttributes);
    MutableDictionary record = MutableDictionary::make({{"episodeId", e.integer("ratingKey")}});
    setPresentText(record, "name", e, "title");
    record.setObject(Value(e.sortName()), "nameSort");
    record.setObject(Value(*e.text("key")), "playlistFile");
    setDate(record, "dateAdded", e, "addedAt");
    setNonZeroInteger(record, "time", e, "duration");
    setPresentInteger(record, "episodeNumber", e, "index");
    setPresentText(record, "firstAired", e, "originallyAvailableAt");
    setPresentInteger(record, "seasonNumber", e, "parentIndex");
    if (e.present("rating")) record.setObject(Value(e.real("rating")), "scoreRating");
    setPresentText(record, "synopsis", e, "summary");
    setDate(record, "dateUpdated", e, "updatedAt");
    setNonZeroInteger(record, "playOffset", e, "viewOffset");
    setPresentText(record, "year", e, "year");
    setPlexImageURL(record, *this, e);
    setPresentInteger(record, "playCount", e, "viewCount");
    record.setObject(Value(singleItemPlayed(e)), "playedBubbleStatus");
    // The container's value for the show goes before the episode's own. When metadata() calls with
    // empty top attributes, the episode's value is the one used.
    if (auto rating = top.text("grandparentContentRating") ? top.text("grandparentContentRating") : e.text("contentRating"))
        record.setObject(Value(*rating), "rating");
    const std::optional<std::string> studio = top.text("grandparentStudio") ? top.text("grandparentStudio") : e.text("grandparentStudio");
    if (studio) record.setObject(Value(*studio), "studio");
    // The show's id is taken from the container's theme path: "/library/metadata/123/theme/456"
    // gives "123". If the path is missing or too short, the episode's grandparentRatingKey is
    // used, and if that fails too, "seriesId" is left out.
    std::optional<std::string> series = pathComponent(top.text("grandparentTheme").value_or(""), 3);
    if (!series || series->empty()) series = e.text("grandparentRatingKey");
    // Puts the text into a one-entry dictionary so that integer() can parse it by the same rules
    // as any other attribute.
    if (series && !series->empty()) record.setObject(Value(PlexElement(Value(), Dictionary::make({{"v", *series}})).integer("v")), "seriesId");
    if (auto name = top.text("grandparentTitle") ? top.text("grandparentTitle") : e.text("grandparentTitle")) record.setObject(Value(*name), "seriesName");
    addVideoChildren(record, e, false, studio);
    record.setObject(Value(4), "mediaKind");
    return record.copy();
}

std::optional<Dictionary> PlexMediaContainerReaders::song(const Value& element, const Dictionary& topAttributes) const {
    const PlexElement e(element);
    // As with episodes, a missing title does not reject a song; ratingKey and key do, since "id"
    // and "playlistFile" are built from them.
    if (!isSongElement(element) || !e.present("ratingKey") || !e.present("key")) return std::nullopt;
    MutableDictionary record = MutableDictionary::make({{"id", e.integer("ratingKey")}, {"playlistFile", *e.text("key")}});
    setPresentText(record, "name", e, "title");
    record.setObject(Value(e.sortName()), "nameSort");
    setNonZeroInteger(record, "time", e, "duration");
    setPresentInteger(record, "trackNumber", e, "index");
    setPresentText(record, "artist", e, "grandparentTitle");
    setPresentInteger(record, "artistiId", e, "grandparentRatingKey");
    setPresentText(record, "album", e, "parentTitle");
    setPresentInteger(record, "albumId", e, "parentRatingKey");
    setPlexImageURL(record, *this, e);
    // The section id belongs to the container, not to the track, so songs that come through
    // metadata(), which passes empty attributes, do not carry it.
    if (auto section = topAttributes.stringForKey("librarySectionUUID"); section && !section->empty()) record.setObject(Value(*section), "librarySectionUUID");
    record.setObject(Value(0), "mediaKind");
    return record.copy();
}

std::optional<Dictionary> PlexMediaContainerReaders::album(const Value& element, const std::optional<std::string>& parentID) const {
    PlexElement e(element);
    // The all-tracks entry of an artist: index 0, the artist's id.
    if (!e.present("index")) {
        // The missing attributes are filled in on a copy so that the entry passes the same checks
        // as a real album below. Its tag name is not changed, so it must still be a Directory with
        // a title.
        MutableDictionary attributes = e.attributes().mutableCopy();
        attributes.setObject(Value("0"), "index");
        attributes.setObject(Value("album"), "type");
        // The caller's parent id is preferred. Without one, the id is cut from the entry's key, so
        // "/library/metadata/57/children" gives "57". If neither yields an id, a ratingKey the
        // entry already has is left as it is.
        std::optional<std::string> id = parentID && !parentID->empty() ? parentID : pathComponent(e.text("key").value_or(""), 3);
        if (id) attributes.setObject(Value(*id), "ratingKey");
        e = PlexElement(element, attributes.copy());
    }
    if (e.name() != "Directory" || e.text("type") != "album" || !e.present("title") || !e.present("ratingKey")) return std::nullopt;
    MutableDictionary record = MutableDictionary::make(
        {{"name", *e.text("title")}, {"nameSort", e.sortName()}, {"id", e.integer("ratingKey")}, {"index", e.integer("index")}});
    setPresentInteger(record, "trackCount", e, "leafCount");
    setPresentInteger(record, "albumArtistID", e, "parentRatingKey");
    setPresentText(record, "albumArtist", e, "parentTitle");
    setPlexImageURL(record, *this, e);
    setNonZeroInteger(record, "year", e, "year");
    setGenres(record, e);
    return record.copy();
}

Array PlexMediaContainerReaders::movies(const Value& container) const {
    return plexRecords(container, "movie", [&](const Value& child) { return movie(child); });
}

Array PlexMediaContainerReaders::episodes(const Value& container) const {
    // The container's attributes are taken once and given to each child, because show-level values
    // such as the rating and studio may be stated there instead of on the episodes.
    const Dictionary top = PlexElement(container).attributes();
    return plexRecords(container, "episode", [&](const Value& child) { return episode(child, top); });
}

Array PlexMediaContainerReaders::songs(const Value& container) const {
    const Dictionary top = PlexElement(container).attributes();
    return plexRecords(container, "song", [&](const Value& child) { return song(child, top); });
}

Array PlexMediaContainerReaders::albums(const Value& container, const std::optional<std::string>& parentID) const {
    return plexRecords(container, "album", [&](const Value& child) { return album(child, parentID); });
}

Array PlexMediaContainerReaders::artists(const Value& container) const {
    return plexRecords(container, "artist", [&](const Value& child) -> std::optional<Dictionary> {
        const PlexElement e(child);
        if (e.name() != "Directory" || e.text("type") != "artist" || !e.present("title") || !e.present("ratingKey")) return std::nullopt;
        MutableDictionary record = MutableDictionary::make({{"name", *e.text("title")}, {"nameSort", e.sortName()}, {"id", e.integer("ratingKey")}});
        setPlexImageURL(record, *this, e);
        setGenres(record, e);
        return record.copy();
    });
}

Array PlexMediaContainerReaders::tvShows(const Value& container) const {
    return plexRecords(container, "tv show", [&](const Value& child) -> std::optional<Dictionary> {
        const PlexElement e(child);
        if (e.name() != "Directory" || e.text("type") != "show" || !e.present("title") || !e.present("ratingKey")) return std::nullopt;
        MutableDictionary record = MutableDictionary::make({{"name", *e.text("title")}, {"nameSort", e.sortName()}, {"id", e.integer("ratingKey")}});
        setPresentInteger(record, "episodeCount", e, "leafCount");
        // For a show the status comes from its episode counts, so it can be partly watched without
        // any single episode being so.
        setGroupPlayed(record, e);
        setPlexImageURL(record, *this, e);
        setNonZeroInteger(record, "year", e, "year");
        setGenres(record, e);
        return record.copy();
    });
}

Array PlexMediaContainerReaders::seasons(const Value& container) const {
    // The builder below captures this by reference, which works because plexRecords() calls it
    // before returning.
    const PlexElement top(container);
    return plexRecords(container, "season", [&](const Value& child) -> std::optional<Dictionary> {
        PlexElement e(child);
        // The all-episodes entry: season 0, the show's id.
        if (!e.present("index")) {
            // The id and the type are borrowed from the container: its key becomes the ratingKey
            // and its viewGroup becomes the type. The entry therefore survives the check below
            // only when viewGroup is "season".
            MutableDictionary attributes = e.attributes().mutableCopy();
            attributes.setObject(Value("0"), "index");
            attributes.setObject(top.attributes().objectForKey("key"), "ratingKey");
            attributes.setObject(top.attributes().objectForKey("viewGroup"), "type");
            e = PlexElement(child, attributes.copy());
        }
        if (e.name() != "Directory" || e.text("type") != "season" || !e.present("ratingKey")) return std::nullopt;
        const std::int64_t number = e.integer("index");
        MutableDictionary record = MutableDictionary::make({{"id", e.integer("ratingKey")}, {"seasonNumber", number}});
        record.setObject(Value(e.text("index") == "0" ? std::string("All Episodes") : "Season " + std::to_string(number)), "name");
        setNonZeroInteger(record, "episodeCount", e, "leafCount");
        setPlexImageURL(record, *this, e);
        setGroupPlayed(record, e);
        return record.copy();
    });
}

namespace {

// Collections, genres, decades, years and content ratings: "name" and the key.
Array plexFilterValues(const Value& container, const char* kind, bool numericID, const char* requiredType) {
    // The flag numericID decides where the key goes: as an integer under "id" for collections and
    // genres, or as unchanged text under "stringId" for decades, years and ratings. When a
    // requiredType is given, as for genres, a child without a type is skipped too; nullptr turns
    // that check off.
    return plexRecords(container, kind, [&](const Value& child) -> std::optional<Dictionary> {
        const PlexElement e(child);
        if (e.name() != "Directory" || !e.present("title") || !e.present("key")) return std::nullopt;
        if (requiredType && e.text("type") != requiredType) return std::nullopt;
        MutableDictionary record = MutableDictionary::make({{"name", *e.text("title")}});
        if (numericID) {
            // Built into a string because comparing two character pointers would compare addresses
            // instead of text. Of these lists, collections alone carry a sort name.
            if (std::string(kind) == "collection") record.setObject(Value(e.sortName()), "nameSort");
            record.setObject(Value(e.integer("key")), "id");
        } else {
            record.setObject(Value(*e.text("key")), "stringId");
        }
        return record.copy();
    });
}

}  // namespace

Array PlexMediaContainerReaders::collections(const Value& container) const { return plexFilterValues(container, "collection", true, nullptr); }
Array PlexMediaContainerReaders::genres(const Value& container) const { return plexFilterValues(container, "genre", true, "genre"); }
Array PlexMediaContainerReaders::decades(const Value& container) const { return plexFilterValues(container, "decade", false, nullptr); }
Array PlexMediaContainerReaders::years(const Value& container) const { return plexFilterValues(container, "year", false, nullptr); }
Array PlexMediaContainerReaders::ratings(const Value& container) const { return plexFilterValues(container, "rating", false, nullptr); }

// Picks the builder for an element of unknown kind. The type tests exclude one another, so their
// order does not matter. No container is at hand, so episodes and songs get empty top attributes
// and depend on what the element says itself. Other kinds give nullopt.
std::optional<Dictionary> PlexMediaContainerReaders::metadata(const Value& element) const {
    if (isMovieElement(element)) return movie(element);
    if (isTVShowEpisodeElement(element)) return episode(element, Dictionary::make());
    if (isAlbumElement(element)) return album(element, std::nullopt);
    if (isSongElement(element)) return song(element, Dictionary::make());
    return std::nullopt;
}

Array PlexMediaContainerReaders::trackListFromPlaylist(const Array& elements, const std::string& playlistID) const {
    MutableArray records = MutableArray::make();
    // Without a playlist id the records could not be tied to their playlist, so the result is an
    // empty list.
    if (playlistID.empty()) return records.copy();
    const std::int64_t id = PlexElement(Value(), Dictionary::make({{"v", playlistID}})).integer("v");
    for (const Value& element : elements) {
        const std::optional<Dictionary> record = metadata(element);
        // Elements of another kind and incomplete ones are passed over without a log line, since
        // this loop does not go through plexRecords(). The result can thus be shorter than the
        // input.
        if (!record || record->empty()) continue;
        // The playlist id is added to a copy, so each record has the same layout as from the
        // library lists plus "playlistId".
        MutableDictionary withID = record->mutableCopy();
        withID.setObject(Value(id), "playlistId");
        records.addObject(Value(withID.copy()));
    }
    return records.copy();
}
