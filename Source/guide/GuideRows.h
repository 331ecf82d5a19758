#pragma once
// Guide rows: the one row format every family builds and every guide view shows (a mutable
// dictionary), and the helpers the families share to fill it.
//
//   MutableDictionary row = newGuideRow({.name = "Artists", .imageNamed = "guide-artist36", .userDataType = 3}, view);
//
// Keys: "chname" title, "channel" number text shown in place of artwork, "imageURL" artwork URL,
// "image" a named image (its resource name) or image bytes, "left"/"right" detail texts, "meta" a
// further line, "userData" the record behind the row, "userDataType" the row's kind (a family code
// that doubles as the level code "display"), "tap" "play"/"open"/"info"/"none", "accessory",
// "watched" 1.0/0.5/0.0, "container" YES for a folder, "count" recordings folded into a DVR row.
//
// Building (the rules of every family's builder):
//   1. "chname" when a name is given; "userDataType" always.
//   2. Artwork, first that applies: a channel number as "channel"; else an image URL as "imageURL"
//      (the view is told to use large media); else a named image that exists as "image". So a row
//      never has more than one of the three.
//   3. "left", "right", "meta" and "userData" when given.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

class GuideViewControllerProtocol;

struct GuideRowFields {
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> nameSort = std::nullopt;
    std::optional<std::string> channelNumber = std::nullopt;
    std::optional<std::string> imageNamed = std::nullopt;
    std::optional<std::string> imageURL = std::nullopt;
    std::optional<std::string> left = std::nullopt;
    std::optional<std::string> right = std::nullopt;
    std::optional<std::string> meta = std::nullopt;
    Value userData = Value();
    std::uint64_t userDataType = 0;
};

// view may be nullptr (a guide without a view still builds rows).
MutableDictionary newGuideRow(const GuideRowFields& fields, GuideViewControllerProtocol* view);

// The value of a row's "image" for a named image: its name when the image exists, else nil.
Value guideImageNamed(std::string_view name);
// The value of a row's "image" for a channel's icon (by call sign, else by logo URL); nil when none.
Value guideChannelIcon(std::string_view callSign, const std::optional<std::string>& url);

// The DVR families' grouping of recordings: one group row per key at the top level (with the number
// of its recordings under countKey), every recording of the key in its folder (filter = the key),
// recordings without a key at the top only.
std::vector<MutableDictionary> dvrGroupedRows(const Array& recordings, const std::optional<std::string>& filter,
                                              const std::function<std::optional<std::string>(const Value&)>& groupKey,
                                              std::string_view countKey = "count");
