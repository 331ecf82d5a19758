/*
 * Builds the guide's row dictionaries from a set of optional fields, writing a key only for a
 * field that was given, apart from the type code, which is written every time. The two image
 * helpers turn a lookup into the image's name, or nil when nothing is found.
 */
#include "guide/GuideRows.h"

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
    // The order decides which artwork wins: with channelNumber "702" and an imageURL both set, the
    // row gets only "channel", and the view is not switched to large media.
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
    // Not an optional like the other fields: a nil Value is what marks it as not given.
    if (!fields.userData.isNil()) row.setObject(fields.userData, "userData");
    return row;
}
