#include "guide/GuideRows.h"

#include <algorithm>

#include "foundation/TovrinImage.h"
#include "guide/GuideViewControllerProtocol.h"

Value guideImageNamed(std::string_view name) {
    const std::optional<TovrinImage> image = TovrinImage::imageNamed(name);
    return image ? Value(image->name()) : Value();
}

Value guideChannelIcon(std::string_view callSign, const std::optional<std::string>& url) {
    const std::optional<TovrinImage> image = TovrinImage::channelIcon(callSign, url);
    return image ? Value(image->name()) : Value();
}

MutableDictionary newGuideRow(const GuideRowFields& fields, GuideViewControllerProtocol* view) {
    MutableDictionary row = MutableDictionary::make();
    if (fields.name) row.setObject(Value(*fields.name), "chname");
    if (fields.nameSort) row.setObject(Value(*fields.nameSort), "nameSort");
    row.setObject(Value(fields.userDataType), "userDataType");
    if (fields.channelNumber) {
        row.setObject(Value(*fields.channelNumber), "channel");
    } else if (fields.imageURL) {
        row.setObject(Value(*fields.imageURL), "imageURL");
        if (view) view->setPlaylistLargeMedia(true);
    } else if (fields.imageNamed) {
        row.setObject(guideImageNamed(*fields.imageNamed), "image");
    }
    if (fields.left) row.setObject(Value(*fields.left), "left");
    if (fields.right) row.setObject(Value(*fields.right), "right");
    if (fields.meta) row.setObject(Value(*fields.meta), "meta");
    if (!fields.userData.isNil()) row.setObject(fields.userData, "userData");
    return row;
}

// The listings search text of a series and episode: "<series> <episode>", the series without a
// trailing " (yyyy)".
std::optional<std::string> guideSeriesSearchFilter(const std::optional<std::string>& series, const std::optional<std::string>& episode) {
    if (!series || series->empty() || !episode || episode->empty()) return std::nullopt;
    std::string title = *series;
    if (title.size() >= 7 && title[title.size() - 7] == ' ' && title[title.size() - 6] == '(' && title.back() == ')' &&
        std::all_of(title.end() - 5, title.end() - 1, [](char c) { return c >= '0' && c <= '9'; }))
        title.resize(title.size() - 7);
    return title + " " + *episode;
}
