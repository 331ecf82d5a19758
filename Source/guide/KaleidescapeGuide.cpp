// Kaleidescape movies: the player's list as large-artwork rows, its details, and play or details
// requests for a chosen movie.
#include "guide/KaleidescapeGuide.h"

#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "guide/GuideDelegate.h"
#include "protocols/ProtocolFeedbackHelpers.h"

// Shows a Kaleidescape player's movies as playlist rows and turns the commands on those rows into
// requests. Two devices take part: power and play go to the guide's own device, while the movie
// list and a movie's details are asked of the shadow device. Requests go out through send, which
// drops them with a warning when no controller is found. Nothing waits for a reply: movies and
// details arrive later, through kaleidescapeIncMovies and kaleidescapeIncMovie.
bool KaleidescapeGuide::isKaleidescapeSource(const GuideDelegate& guide) {
    const std::optional<std::string> codeSet = guide.codeSetUUID();
    return codeSet == std::optional<std::string>(kCodeSetKaleidescape) || codeSet == std::optional<std::string>(kCodeSetKaleidescapeWeb);
}

// A value that is no array gives no rows, and an entry that is no dictionary is skipped, so there
// can be fewer rows than movies. Each row keeps the movie's whole record, because
// kaleidescapePlaylistCommand later reads id, title and rating from the row itself.
Array KaleidescapeGuide::kaleidescapeRows(const Value& movies) {
    MutableArray rows = MutableArray::make();
    for (const Value& movie : movies.asArray().value_or(Array::make())) {
        const std::optional<Dictionary> record = movie.asDictionary();
        if (!record) continue;
        MutableDictionary row = record->mutableCopy();
        row.setObject(Value("open"), "tap");
        row.setObject(Value(1), "accessory");
        rows.addObject(Value(row));
    }
    return rows.copy();
}

void KaleidescapeGuide::kaleidescapeIncMovies(const Value& movies) {
    const Array rows = kaleidescapeRows(movies);
    GuideViewControllerProtocol* view = guide_.guideView();
    if (!view) return;
    view->setPlaylistBack(false);
    view->setPlaylistTitle("Kaleidescape Movies");
    view->setPlaylistLargeMedia(true);
    view->reloadFavorites();
    view->setPlaylistItems(rows);
    view->setPlaylistShowSectionIndexes(true);
    view->setPlaylistHasSearch(true);
}

void KaleidescapeGuide::kaleidescapeIncMovie(const Value& details) {
    if (GuideViewControllerProtocol* view = guide_.guideView()) view->openKaleidescapeMovie(details);
}

void KaleidescapeGuide::send(const std::string& command, const Value& device, const Dictionary& params) const {
    const std::optional<Dictionary> record = device.asDictionary();
    // The lookup is made only for a dictionary, so a guide without a shadow device ends in the
    // warning below.
    const auto controller = record ? TovrinApplication::shared().controllerForDevice(device) : nullptr;
    if (!controller) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDevice, "guide: no connection for %@ to send %@", device.objectForKey("uuid"), Value(command));
        return;
    }
    // Empty params are sent as no params at all, not as an empty dictionary.
    controller->sendCommand(command, *record, params.count() ? std::optional<Dictionary>(params) : std::nullopt);
}

bool KaleidescapeGuide::kaleidescapeSelectedPlaylist(const Value& row, std::int64_t /*index*/) {
    if (row.asDictionary()) return true;
    send("POWER ON", guide_.device(), Dictionary::make());
    if (GuideViewControllerProtocol* view = guide_.guideView()) {
        view->resetPlaylistState();
        view->setPlaylistBack(false);
        view->setPlaylistTitle("Kaleidescape Movies");
        view->setPlaylistLargeMedia(true);
    }
    // The player's web interface (the activity's shadow device) answers with the movies (32009).
    const Value web = guide_.shadowDevice();
    const auto controller = web.asDictionary() ? TovrinApplication::shared().controllerForDevice(web) : nullptr;
    // A busy controller is not asked again; the title and layout set above stay either way.
    if (controller && !controller->isBusy()) send(".MOVIE STATUS", web, Dictionary::make());
    return true;
}

void KaleidescapeGuide::kaleidescapePlaylistCommand(const std::string& command, const Array& rows) {
    const Value row = rows.firstObject();
    const std::optional<std::string> id = textFromValue(row.objectForKey("id"));
    // Only the first row counts, and without an id no command does anything, not even "info",
    // which searches by title.
    if (!id) return;
    if (command == "play") {
        send(".PLAY STATUS", guide_.device(), Dictionary::make({{"param", *id}, {"param2", ""}}));
    } else if (command == "open") {
        send(".MOVIE DETAIL STATUS", guide_.shadowDevice(), Dictionary::make({{"param", *id}}));
    } else if (command == "info") {
        // A rating named "TV-PG" searches with filter 6; "PG-13" or no rating at all searches with
        // 2.
        const bool tv = row.objectForKey("rating").objectForKey("name").asString().value_or("").starts_with("TV");
        if (GuideViewControllerProtocol* view = guide_.guideView()) view->searchWithFilter(row.objectForKey("title").asString(), tv ? 6 : 2);
    }
}
