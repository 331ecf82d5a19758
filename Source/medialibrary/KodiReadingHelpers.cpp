/*
 * Reads single fields of a Kodi record with type checks, and derives from them the image URLs,
 * name and id pairs and played states that the readers put into their items. KodiRecord wraps one
 * entry of a reply, and its integer read builds on its number read, so both accept the same kinds
 * of value. The three played-state rules take such a record and return nothing when the fields
 * they need are absent, which lets a reader leave the key out. The version test differs in that it
 * reads the device's stored status and not a reply.
 */
#include "medialibrary/KodiReadingHelpers.h"

#include <tuple>

#include "config/DeviceSecrets.h"
#include "config/DeviceStatus.h"
#include "foundation/StringEscaping.h"

namespace {

bool isPlainNumber(const Value& value) { return value.isInteger() || value.isReal(); }

}  // namespace

// An entry that is not a dictionary becomes an empty one, so its fields read as absent and a
// reader that requires a name or an id drops it.
KodiRecord::KodiRecord(const Value& record) : record_(record.asDictionary().value_or(Dictionary::make())) {}

std::optional<std::string> KodiRecord::text(std::string_view key) const { return record_.stringForKey(key); }

std::optional<std::string> KodiRecord::nonEmptyText(std::string_view key) const {
    std::optional<std::string> value = text(key);
    if (value && value->empty()) return std::nullopt;
    return value;
}

Value KodiRecord::number(std::string_view key) const {
    const Value value = record_.objectForKey(key);
    return isPlainNumber(value) ? value : Value();
}

std::optional<std::int64_t> KodiRecord::integer(std::string_view key) const { return number(key).asInteger(); }

Array KodiRecord::array(std::string_view key) const { return record_.arrayForKey(key).value_or(Array::make()); }

bool KodiRecord::hasArray(std::string_view key) const { return record_.objectForKey(key).isArray(); }

std::optional<Dictionary> KodiRecord::dictionary(std::string_view key) const {
    if (auto value = record_.dictionaryForKey(key)) return *value;
    return std::nullopt;
}

std::string xbmcImageURLFromImageURI(const Dictionary& device, std::string_view path) {
    if (path.empty()) return "";
    const std::string address = device.stringForKey("address").value_or("");
    if (address.empty()) return "";
    const Value port = device.objectForKey("port");
    std::string url = "http://" + address;
    // The port may be stored as text or as a number: "8080" and 8080 both give ":8080". With any
    // other kind the URL has no port part.
    if (port.isString() || isPlainNumber(port)) url += ":" + (port.isString() ? *port.asString() : std::to_string(port.asInteger().value_or(0)));
    return url + "/image/" + percentEscaped(path);
}

Dictionary xbmcImageRequestHeaders(const Dictionary& device) {
    const std::string user = device.stringForKey("auth1").value_or(""), password = DeviceSecrets::passwordForDevice(Value(device)).value_or("");
    // Either half is enough for a header: user "kodi" without a password encodes "kodi:".
    if (user.empty() && password.empty()) return Dictionary::make();
    return Dictionary::make({{"Authorization", "Basic " + base64String(user + ":" + password)}});
}

void setKodiImageURL(MutableDictionary& item, std::string_view key, const KodiRecord& record, std::string_view field,
                     const Dictionary& device) {
    const std::string url = xbmcImageURLFromImageURI(device, record.text(field).value_or(""));
    if (!url.empty()) item.setObject(Value(url), key);
}

Value xbmcFirstValidID(const Array& names, const Array& ids) {
    if (names.count() != ids.count()) return Value();
    for (std::size_t i = 0; i < names.count(); ++i) {
        if (!names.objectAtIndex(i).isString()) continue;
        const Value id = ids.objectAtIndex(i);
        // The first text decides alone. With names ["A", "B"] and ids [null, 5] the result is nil,
        // not 5, because 5 belongs to another name.
        return isPlainNumber(id) ? id : Value();
    }
    return Value();
}

std::optional<std::string> firstText(const Array& values) {
    for (const Value& value : values)
        if (value.isString()) return value.asString();
    return std::nullopt;
}

Array textElements(const Array& values) {
    MutableArray texts = MutableArray::make();
    for (const Value& value : values)
        if (value.isString()) texts.addObject(value);
    return texts.copy();
}

bool xbmcIsValidCastMember(const Value& member) {
    const Value name = member.objectForKey("name"), role = member.objectForKey("role"), thumbnail = member.objectForKey("thumbnail");
    return member.isDictionary() && name.isString() && !name.asString()->empty() && (role.isNil() || role.isString()) &&
           (thumbnail.isNil() || thumbnail.isString());
}

std::optional<std::int64_t> kodiCountRule(const KodiRecord& record) {
    const std::optional<std::int64_t> count = record.integer("playcount");
    if (!count) return std::nullopt;
    return *count == 0 ? 2 : 0;
}

std::optional<std::int64_t> kodiLastPlayedRule(const KodiRecord& record) {
    const std::optional<std::string> lastPlayed = record.text("lastplayed");
    const std::optional<std::int64_t> count = record.integer("playcount");
    if (!lastPlayed || !count) return std::nullopt;
    // Played needs both a date and a count above 0. A date with count 0 gives 1, and an empty date
    // gives 2 whatever the count.
    if (!lastPlayed->empty() && *count > 0) return 0;
    return lastPlayed->empty() ? 2 : 1;
}

std::optional<std::int64_t> kodiEpisodeRule(const KodiRecord& record) {
    const std::optional<std::int64_t> count = record.integer("playcount"), watched = record.integer("watchedepisodes");
    if (!count && !watched) return std::nullopt;
    // A play count above 0 settles it; otherwise all episodes must be watched: 10 of 10 gives 0, 4
    // of 10 gives 1, 0 of 10 gives 2. Without the test on watched, two absent fields would compare
    // equal and read as played.
    if (count.value_or(0) > 0 || (watched && record.integer("episode") == watched)) return 0;
    return watched.value_or(0) == 0 ? 2 : 1;
}

bool kodiVersionIsLaterThan(const Dictionary& device, std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
    const Value version = DeviceStatus::shared().statusObjectForDevice(Value(device), "serverVersionDict");
    auto part = [&](const char* key) { return version.objectForKey(key).asUnsigned().value_or(0); };
    // Tuples compare from the left, so 13.0.0 is later than 12.9.9. An equal version is not later.
    return std::make_tuple(part("major"), part("minor"), part("patch")) > std::make_tuple(major, minor, patch);
}
