// The listings client's REST replies (JSON) turned into the records its delegate receives.

#include <algorithm>

#include "foundation/FormatNumbers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "listings/Rovi.h"
#include "listings/RoviParser.h"
#include "platform/Format.h"

namespace {

// Typed reads: nothing when the value is of another kind (or its container is missing).
std::optional<std::string> jsonString(const Value& from, std::string_view key) { return from.objectForKey(key).asString(); }
// Gives a null Value for anything but a number, so callers can test for presence and read the
// number in one if statement. Numbers sent as text are not accepted here; those fields are read
// with jsonString and then integerValue.
Value jsonNumber(const Value& from, std::string_view key) {
    const Value value = from.objectForKey(key);
    return value.isNumber() ? value : Value();
}
std::optional<Array> jsonArray(const Value& from, std::string_view key) { return from.objectForKey(key).asArray(); }
// Gives a null Value for anything but a dictionary. Lookups can therefore be nested without checks
// between them: a missing container makes the final read come back as nothing.
Value jsonDictionary(const Value& from, std::string_view key) {
    const Value value = from.objectForKey(key);
    return value.isDictionary() ? value : Value();
}
bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }
std::string numberText(const Value& number) { return number.description(); }

// Sets the text when it is there and not empty.
void setNonEmpty(MutableDictionary& record, const char* key, const std::optional<std::string>& text) {
    // Missing or empty text leaves the key out of the record, so a key written through here always
    // has text behind it.
    if (nonEmpty(text)) record.setObject(Value(*text), key);
}

// Builds one credit, or a null Value when the credit handle has no Id; roviProgramDetailsRecord
// leaves such credits out.
Value roviProgramCreditEntry(const Value& element) {
    const std::optional<std::string> id = jsonString(jsonDictionary(element, "CreditHandle"), "Id");
    if (!nonEmpty(id)) return Value();
    MutableDictionary entry = MutableDictionary::make({{"Id", Value(*id)}});
    for (const char* key : {"CreditName", "CreditType", "IsCelebrity", "IsOrganization", "PartName"}) setNonEmpty(entry, key, jsonString(element, key));
    // The flag is stored as the text "true" or "false", not as a boolean. A credit without a type
    // is classified as if its type were "", so the key is present in every entry.
    entry.setObject(Value(RoviParser::isCastCreditType(jsonString(element, "CreditType").value_or("")) ? "true" : "false"), "IsTovrinCastMember");
    const Value image = jsonDictionary(element, "Image");
    const std::optional<std::string> url = jsonString(image, "ImageUrl");
    const std::optional<std::string> horizontal = jsonString(image, "ImageHorizontalResolution");
    const std::optional<std::string> vertical = jsonString(image, "ImageVerticalResolution");
    // The three image keys are written together or not at all, so a reader that finds ImageUrl can
    // count on both resolutions. They arrive as text here, while the program's own image has them
    // as numbers.
    if (nonEmpty(url) && horizontal && vertical) {
        entry.setObject(Value(*url), "ImageUrl");
        entry.setObject(Value(*horizontal), "ImageHorizontalResolution");
        entry.setObject(Value(*vertical), "ImageVerticalResolution");
    }
    return Value(entry);
}

// Builds one airing, or a null Value when the program, the channel or a time that converts to a
// date is missing. The reply's ProgramId goes out under the key SourceId, and AiringTime holds a
// Date, not the reply's text.
Value roviAiringEntry(const Value& element) {
    const std::optional<std::string> programID = jsonString(element, "ProgramId");
    const std::optional<std::string> channel = jsonString(element, "Channel");
    const std::optional<std::string> time = jsonString(element, "AiringTime");
    const std::optional<Date> date = time ? Rovi::convertRFC3339Time(*time, true) : std::nullopt;
    if (!nonEmpty(programID) || !nonEmpty(channel) || !date) return Value();
    MutableDictionary entry = MutableDictionary::make({{"SourceId", Value(*programID)}, {"Channel", Value(*channel)}, {"AiringTime", Value(*date)}});
    setNonEmpty(entry, "EpisodeTitle", jsonString(element, "EpisodeTitle"));
    return Value(entry);
}

// Builds one season from identifiers and years that arrive as text. Missing text is read as "" and
// fails the greater-than-zero tests, so a season without an Id is dropped, and so is one numbered
// "0". Years that are not positive only leave their own key out.
Value roviSeasonEntry(const Value& element) {
    const std::int64_t cosmoID = integerValue(jsonString(jsonDictionary(element, "SeasonId"), "Id").value_or(""));
    const std::int64_t number = integerValue(jsonString(element, "SeasonNumber").value_or(""));
    if (cosmoID <= 0 || number <= 0) return Value();
    MutableDictionary entry = MutableDictionary::make({{"cosmoID", Value(cosmoID)}});
    if (const std::int64_t end = integerValue(jsonString(element, "SeasonEndYear").value_or("")); end > 0) entry.setObject(Value(end), "endYear");
    if (const Value episodes = jsonNumber(element, "TotalEpisodes")) entry.setObject(episodes, "episodeCount");
    entry.setObject(Value(number), "seasonNumber");
    if (const std::int64_t start = integerValue(jsonString(element, "SeasonYear").value_or("")); start > 0) entry.setObject(Value(start), "startYear");
    setNonEmpty(entry, "title", jsonString(element, "SeasonName"));
    return Value(entry);
}

// Turns a program details reply into one flat record. Optional fields are left out when missing;
// only a failed status, reported errors, an empty program or a missing identifier makes the whole
// result null.
Value roviProgramDetailsRecord(const Value& reply) {
    const Value result = jsonDictionary(reply, "ProgramDetailsResult");
    const std::optional<std::string> status = jsonString(result, "Status");
    const std::optional<Array> errors = jsonArray(result, "Errors");
    const Value program = jsonDictionary(result, "Program");
    // A missing status fails this comparison too, as an absent optional never equals the text. An
    // Errors array that is present but empty is accepted.
    if (status != "PNE" || (errors && !errors->empty()) || program.count() == 0) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "Rovi: parseJSONResults: program details: server error: %@", reply);
        return Value();
    }
    const std::optional<std::string> cosmoID = jsonString(jsonDictionary(program, "ProgramHandle"), "Id");
    if (!nonEmpty(cosmoID)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "Rovi: parseJSONResults: program details: error: missing cosmo ID in response: %@", reply);
        return Value();
    }
    MutableDictionary record = MutableDictionary::make({{"cosmoID", Value(*cosmoID)}});
    setNonEmpty(record, "Category", jsonString(program, "Category"));
    setNonEmpty(record, "CopyText", jsonString(program, "CopyText"));
    // Numeric fields of this record are converted to text, here and for the year, sequence, stars
    // and image sizes below. Readers of the record should expect strings for them.
    if (const Value runtime = jsonNumber(program, "Runtime")) record.setObject(Value(numberText(runtime)), "Duration");
    // Stored even when the text is empty, as is Season below, unlike the fields that go through
    // setNonEmpty.
    if (const std::optional<std::string> episode = jsonString(program, "EpisodeNumber")) record.setObject(Value(*episode), "EpisodeNumber");
    setNonEmpty(record, "EpisodeTitle", jsonString(program, "EpisodeTitle"));
    setNonEmpty(record, "MovieRating", jsonString(program, "MovieRating"));
    const std::optional<std::string> programType = jsonString(program, "ProgramType");
    setNonEmpty(record, "ProgramType", programType);
    const Value releaseYear = jsonNumber(program, "ReleaseYear");
    if (releaseYear) record.setObject(Value(numberText(releaseYear)), "ReleaseYear");
    if (const std::optional<std::string> season = jsonString(program, "Season")) record.setObject(Value(*season), "Season");
    if (const Value sequence = jsonNumber(program, "SeasonSequence")) record.setObject(Value(numberText(sequence)), "SeasonSequence");
    // The series identifier becomes an integer, while the program's own cosmoID stays text in the
    // same record.
    if (const std::optional<std::string> series = jsonString(program, "SeriesId"); nonEmpty(series)) {
        record.setObject(Value(integerValue(*series)), "seriesID");
    }
    if (const Value stars = jsonNumber(program, "StarRating")) record.setObject(Value(numberText(stars)), "StarRating");
    setNonEmpty(record, "Subcategory", jsonString(program, "Subcategory"));
    setNonEmpty(record, "Title", jsonString(program, "MasterTitle"));
    setNonEmpty(record, "TVRating", jsonString(program, "TVRating"));
    // Only the first image is considered. If it lacks its address or either resolution the record
    // gets no image, even when later ones are complete.
    if (const std::optional<Array> images = jsonArray(program, "ProgramImages"); images && !images->empty()) {
        const Value image = images->firstObject();
        const std::optional<std::string> url = jsonString(image, "ImageUrl");
        const Value horizontal = jsonNumber(image, "ImageHorizontalResolution"), vertical = jsonNumber(image, "ImageVerticalResolution");
        if (nonEmpty(url) && horizontal && vertical) {
            record.setObject(Value(*url), "ImageUrl");
            record.setObject(Value(numberText(horizontal)), "ImageHorizontalResolution");
            record.setObject(Value(numberText(vertical)), "ImageVerticalResolution");
        }
    }
    // Credits without an Id have been dropped by the time of the count below, so ProgramCredit is
    // either absent or a list with at least one entry. ListingsAiring follows the same rule.
    MutableArray credits = MutableArray::make();
    for (const Value& element : jsonArray(program, "Credits").value_or(Array::make())) {
        if (const Value entry = roviProgramCreditEntry(element)) credits.addObject(entry);
    }
    if (credits.count() > 0) record.setObject(Value(credits), "ProgramCredit");
    MutableArray airings = MutableArray::make();
    // The schedule sits beside the program in the result, not inside it.
    for (const Value& element : jsonArray(jsonDictionary(result, "Schedule"), "Airings").value_or(Array::make())) {
        if (const Value entry = roviAiringEntry(element)) airings.addObject(entry);
    }
    if (airings.count() > 0) record.setObject(Value(airings), "ListingsAiring");
    if (programType == "Series") {
        MutableArray seasons = MutableArray::make();
        // Collects the latest end year over the seasons, starting from -1 so that the check below
        // can tell that none was found. With a ReleaseYear of 2008 and seasons ending in 2009,
        // with no end year, and in 2013, it goes 2009, 2009, 2013, and 2013 is stored.
        std::int64_t endYear = -1;
        // Without a release year of at least 1 the end year is never collected, so the record has
        // no endYear of its own. The seasons are still listed with theirs.
        const bool released = releaseYear && integerValueOfObject(releaseYear) >= 1;
        for (const Value& element : jsonArray(program, "ShowSeasons").value_or(Array::make())) {
            const Value entry = roviSeasonEntry(element);
            if (!entry) continue;
            seasons.addObject(entry);
            const std::int64_t seasonEnd = entry.objectForKey("endYear").asInteger().value_or(0);
            if (released && seasonEnd > endYear) endYear = seasonEnd;
        }
        // Orders the seasons by number whatever their order in the reply: 3, 1, 2 becomes 1, 2, 3.
        // The sort works on the array's own storage, and being stable it keeps seasons with the
        // same number in reply order.
        std::stable_sort(seasons.mutableValues().begin(), seasons.mutableValues().end(), [](const Value& a, const Value& b) {
            return a.objectForKey("seasonNumber").asInteger().value_or(0) < b.objectForKey("seasonNumber").asInteger().value_or(0);
        });
        if (seasons.count() > 0) record.setObject(Value(seasons), "seasons");
        if (endYear > 0) record.setObject(Value(endYear), "endYear");
        // The count is read from the page's TotalRows, which arrives as text, and not from the
        // number of episodes on the page.
        const std::int64_t unsequenced = integerValue(jsonString(jsonDictionary(result, "UnsequencedEpisodePage"), "TotalRows").value_or(""));
        if (unsequenced > 0) record.setObject(Value(unsequenced), "unsequencedEpisodeCount");
    }
    return Value(record);
}

// Groups search hits by their type, giving a dictionary from type to a list of entries in reply
// order. An empty results array gives an empty dictionary, whereas a missing one is logged and
// gives a null Value.
Value roviSearchRecord(const Value& reply) {
    const Value response = jsonDictionary(reply, "searchResponse");
    const Value code = jsonNumber(jsonDictionary(response, "controlSet"), "code");
    if (!code || integerValueOfObject(code) != 200) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "Rovi: parseJSONResults: search: error: (%@) %@", code, reply);
        return Value();
    }
    const std::optional<Array> results = jsonArray(response, "results");
    if (!results) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "Rovi: parseJSONResults: search: error: missing search results: %@", reply);
        return Value();
    }
    MutableDictionary byType = MutableDictionary::make();
    for (const Value& element : *results) {
        const std::optional<std::string> type = jsonString(element, "type");
        // Hits of other types are skipped without a log message. The type text also becomes the
        // key of the group below, so these four are the only keys the record can have.
        if (!element.isDictionary() || !type || (*type != "movie" && *type != "tvseries" && *type != "episode" && *type != "onetimeonly")) continue;
        const Value video = jsonDictionary(element, "video");
        const Value id = jsonNumber(element, "id");
        const std::optional<std::string> title = jsonString(video, "masterTitle");
        // A hit needs a numeric id and a title; one bad hit is dropped without failing the rest of
        // the search.
        if (!id || !nonEmpty(title)) continue;
        MutableDictionary entry = MutableDictionary::make({{"title", Value(*title)}, {"id", Value(numberText(id))}});
        // The entry's category is filled from the reply's subcategory.
        setNonEmpty(entry, "category", jsonString(video, "subcategory"));
        setNonEmpty(entry, "duration", jsonString(video, "duration"));
        setNonEmpty(entry, "programType", jsonString(video, "programType"));
        if (*type == "tvseries") {
            // Seasons numbered 0 are not counted, so seasons 0, 1 and 2 give a seasonCount of 2.
            std::int64_t seasonCount = 0;
            for (const Value& season : jsonArray(video, "seasons").value_or(Array::make())) {
                if (integerValueOfObject(jsonNumber(season, "number")) != 0) ++seasonCount;
            }
            if (seasonCount > 0) entry.setObject(Value(seasonCount), "seasonCount");
        }
        setNonEmpty(entry, "subtitle", jsonString(video, "episodeTitle"));
        if (const Value year = jsonNumber(video, "releaseYear")) entry.setObject(Value(numberText(year)), "year");
        setNonEmpty(entry, "synopsis", jsonString(jsonDictionary(video, "synopsis"), "synopsis"));
        // The first hit of a type creates its list and registers it before anything is added. The
        // add below must reach the list held by the dictionary, so this depends on array handles
        // sharing their storage; a deep copy here would lose the entries.
        MutableArray list = byType.mutableArrayForKey(*type).value_or(MutableArray::make());
        if (!byType.containsKey(*type)) byType.setObject(Value(list), *type);
        list.addObject(Value(entry));
    }
    return Value(byType);
}

// Turns a season reply into a record with its episodes. The season number in the request key, read
// as 0 when absent, selects the layout: below 0 the episodes are in the reply itself, from 0 up
// they are in its "season" dictionary. Numbering changes at a different point, between 0 and 1.
Value roviSeasonInfoRecord(const Value& reply, const Dictionary& key) {
    const Value code = jsonNumber(reply, "code");
    if (!code || integerValueOfObject(code) != 200) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "Rovi: parseJSONResults: season info: error: (%@) %@", code, reply);
        return Value();
    }
    const std::int64_t season = key.integerForKey("seasonNumber").value_or(0);
    const Value container = season < 0 ? reply : jsonDictionary(reply, "season");
    std::vector<Value> episodes;
    const std::vector<Value> listed = jsonArray(container, "episodes").value_or(Array::make()).values();
    // Episodes outside a numbered season are numbered by their place in the list, replacing any
    // number they came with. The position advances before the dictionary check, so a skipped
    // element leaves a gap: an episode, a stray string and another episode give 1 and 3. The
    // number is set on a copy, which leaves the reply unchanged.
    if (season < 1) {
        std::int64_t position = 0;
        for (const Value& episode : listed) {
            ++position;
            const std::optional<Dictionary> fields = episode.asDictionary();
            if (!fields) continue;
            MutableDictionary copy = fields->mutableCopy();
            copy.setObject(Value(position), "number");
            episodes.push_back(Value(copy));
        }
    } else {
        // In a numbered season the reply's own numbers are used, and episodes without one are
        // dropped.
        for (const Value& episode : listed) {
            if (jsonNumber(episode, "number")) episodes.push_back(episode);
        }
        // A numbered season with no usable episode gives a null Value without a log message. For
        // seasons below 1 an empty list still yields a record.
        if (episodes.empty()) return Value();
        // Numbers are compared as doubles, so a fractional number keeps its place between whole
        // ones. Equal numbers stay in reply order.
        std::stable_sort(episodes.begin(), episodes.end(), [](const Value& a, const Value& b) {
            return a.objectForKey("number").asDouble().value_or(0) < b.objectForKey("number").asDouble().value_or(0);
        });
    }
    // Both identifiers are taken from the request key rather than the reply, so the record carries
    // the same values the request was made with.
    MutableDictionary record = MutableDictionary::make({{"cosmoID", key.objectForKey("cosmoID")}, {"seasonNumber", key.objectForKey("seasonNumber")}});
    const std::optional<std::string> start = jsonString(container, "start"), end = jsonString(container, "end");
    // The two dates are stored as a pair; one alone is ignored.
    if (nonEmpty(start) && nonEmpty(end)) {
        record.setObject(Value(*start), "start");
        record.setObject(Value(*end), "end");
    }
    const std::optional<std::string> title = jsonString(container, "title");
    // The reply's title wins. Without one, season 0 or below becomes "Other Episodes" and season 3
    // becomes "Season 3", so a name is present in every record.
    if (nonEmpty(title)) record.setObject(Value(*title), "name");
    else if (season < 1) record.setObject(Value("Other Episodes"), "name");
    else record.setObject(Value(stringWithFormat("Season %u", static_cast<unsigned>(season))), "name");
    MutableArray entries = MutableArray::make();
    for (const Value& episode : episodes) {
        const Value number = jsonNumber(episode, "number");
        const std::int32_t cosmoID = static_cast<std::int32_t>(integerValue(jsonString(jsonDictionary(episode, "ids"), "cosmoId").value_or("")));
        const std::optional<std::string> name = jsonString(episode, "title");
        // This check can drop episodes that passed the earlier selection, so the "episodes" list
        // below may be empty even for a numbered season.
        if (!number || cosmoID == 0 || !nonEmpty(name)) continue;
        entries.addObject(Value(Dictionary::make({{"episodeCosmoID", Value(cosmoID)}, {"episodeName", Value(*name)}, {"episodeNumber", number}})));
        // The series name comes from the first kept episode that has one, and later episodes do
        // not replace it.
        if (!record.containsKey("seriesName")) setNonEmpty(record, "seriesName", jsonString(episode, "seriestitle"));
    }
    record.setObject(Value(entries), "episodes");
    return Value(record);
}

// Turns an episode reply into a record. The episode name, series name and series identifier are
// required, and lacking one of them the reply is logged and a null Value returned.
Value roviEpisodeInfoRecord(const Value& reply, const Dictionary& key) {
    const Value code = jsonNumber(reply, "code");
    if (!code || integerValueOfObject(code) != 200) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "Rovi: parseJSONResults: episode info: error: (%@) %@", code, reply);
        return Value();
    }
    const Value video = jsonDictionary(reply, "video");
    const std::optional<std::string> name = jsonString(video, "episodeTitle"), series = jsonString(video, "masterTitle");
    const std::int64_t seriesCosmoID = integerValue(jsonString(jsonDictionary(video, "seriesIds"), "seriesId").value_or(""));
    if (!nonEmpty(name) || !nonEmpty(series) || seriesCosmoID == 0) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "Rovi: parseJSONResults: episode info: error: missing key information: %@", reply);
        return Value();
    }
    MutableDictionary record = MutableDictionary::make({{"cosmoID", key.objectForKey("cosmoID")},
                                                        {"name", Value(*name)},
                                                        {"seriesName", Value(*series)},
                                                        {"seriesCosmoID", Value(seriesCosmoID)}});
    // Numbers stay numbers in this record, unlike in the program details record, where they become
    // text.
    if (const Value duration = jsonNumber(video, "duration")) record.setObject(duration, "duration");
    setNonEmpty(record, "originalAirDate", jsonString(video, "originalAirDate"));
    // Written in every record: a reply without a season number goes through "" and is stored as 0,
    // so 0 also stands for an unknown season.
    record.setObject(Value(integerValue(jsonString(video, "seasonNumber").value_or(""))), "seasonNumber");
    // The number within the season becomes episodeNumber, and the number within the whole series
    // becomes seriesNumber.
    if (const Value episode = jsonNumber(video, "seasonSequence")) record.setObject(episode, "episodeNumber");
    if (const Value seriesNumber = jsonNumber(video, "seriesSequence")) record.setObject(seriesNumber, "seriesNumber");
    if (const Value stars = jsonNumber(video, "starRating")) record.setObject(stars, "starRating");
    setNonEmpty(record, "subcategory", jsonString(video, "subcategory"));
    if (const std::optional<std::string> rating = jsonString(video, "tvRating")) record.setObject(Value(*rating), "tvRating");
    setNonEmpty(record, "synopsis", jsonString(jsonDictionary(video, "synopsis"), "synopsis"));
    return Value(record);
}

}  // namespace

// Checks that the reply is a dictionary, then passes it to the converter for the request in
// progress. A null Value means there is no record to deliver; the converters log the server errors
// they detect themselves. urlRequestType_ and the stored keys must still describe the request this
// reply answers when this is called.
Value Rovi::parseJSONResults(const Value& reply, std::uint64_t requestType) const {
    (void)requestType;  // the request in progress decides, as its key does
    if (!reply.isDictionary()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "Rovi: parseJSONResults: error: unexpected JSON result: (%@) %@", reply.typeName(), reply);
        return Value();
    }
    switch (urlRequestType_) {
    case RequestProgramDetailsByCosmoID: return roviProgramDetailsRecord(reply);
    case RequestSearch: return roviSearchRecord(reply);
    // With no stored key an empty dictionary is passed, which the converter reads as season 0.
    case RequestSeasonInfo: return roviSeasonInfoRecord(reply, seasonInfoKeyID_.value_or(Dictionary::make()));
    case RequestEpisodeInfo: return roviEpisodeInfoRecord(reply, episodeInfoKeyID_.value_or(Dictionary::make()));
    default:
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "Rovi: praseJSONResults: error: unhandled request type: (%u) %@",
                         static_cast<unsigned>(urlRequestType_), reply);
        return Value();
    }
}
