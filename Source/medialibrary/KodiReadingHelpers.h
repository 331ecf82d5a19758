#pragma once
// What every reader of the Kodi media library shares: typed field reads that treat a field of
// another kind as absent, the image URLs of the player's web server, the parallel name and id
// arrays the player sends, the cast-member test and the three played-state rules.
//
//   KodiRecord song(entry);                          // entry: one JSON object of the reply
//   std::optional<std::string> label = song.text("label");
//   Value id = xbmcFirstValidID(song.array("artist"), song.array("artistid"));   // nil when none
//   std::string url = xbmcImageURLFromImageURI(device, "image://music@x.jpg/");  // "" for ""
//
// Image URLs carry no credentials: they reach handsets. Whoever fetches an image of a player with
// a password adds xbmcImageRequestHeaders(device) to the request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// One record of a JSON-RPC result, read field by field; a field of another kind reads as absent.
class KodiRecord {
public:
    explicit KodiRecord(const Value& record);

    std::optional<std::string> text(std::string_view key) const;
    // A text that is present and not empty.
    std::optional<std::string> nonEmptyText(std::string_view key) const;
    // A number (booleans are not numbers here), as the value it is.
    Value number(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    Array array(std::string_view key) const;  // empty when absent
    bool hasArray(std::string_view key) const;
    std::optional<Dictionary> dictionary(std::string_view key) const;
    bool has(std::string_view key) const { return record_.containsKey(key); }

private:
    Dictionary record_;
};

// "http://address:port/image/<escaped path>" on the device's web server; "" for an empty path or a
// device without an address.
std::string xbmcImageURLFromImageURI(const Dictionary& device, std::string_view path);
// "Authorization: Basic ..." for a device with a user ("auth1") or a password (DeviceSecrets.h); empty
// otherwise. For the hub's own image requests only, never for what goes to handsets.
Dictionary xbmcImageRequestHeaders(const Dictionary& device);
// Sets key to the image URL of the record's field when there is one.
void setKodiImageURL(MutableDictionary& item, std::string_view key, const KodiRecord& record, std::string_view field,
                     const Dictionary& device);

// The id paired with the first text of the name array; nil when the arrays differ in length, no
// name is a text, or the id there is not a number.
Value xbmcFirstValidID(const Array& names, const Array& ids);
// The first text of the array; nothing when none is.
std::optional<std::string> firstText(const Array& values);
// The texts of the array, in order.
Array textElements(const Array& values);

// A cast member the readers accept: a non-empty "name", and "role" and "thumbnail" absent or texts.
bool xbmcIsValidCastMember(const Value& member);

// The played state (0 played, 1 partly played, 2 not played); nothing when the rule does not apply.
std::optional<std::int64_t> kodiCountRule(const KodiRecord& record);
std::optional<std::int64_t> kodiLastPlayedRule(const KodiRecord& record);
std::optional<std::int64_t> kodiEpisodeRule(const KodiRecord& record);

// One item per record that build accepts (build returns nothing for a record it drops), in order.
template <typename Build>
Array kodiItemsFromRecords(const Array& entries, Build build) {
    MutableArray items = MutableArray::make();
    for (const Value& entry : entries)
        if (std::optional<Dictionary> item = build(KodiRecord(entry))) items.addObject(Value(*item));
    return items.copy();
}

// "serverVersionDict" of the device is later than major.minor.patch (missing parts count as 0).
bool kodiVersionIsLaterThan(const Dictionary& device, std::uint64_t major, std::uint64_t minor, std::uint64_t patch);
