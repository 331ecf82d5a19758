#include "guide/GuideDelegate.h"

void GuideDelegate::incFeedback(const Value& value, std::int32_t type, const Value& device) {
    // The guide state is not built yet: nothing of it follows feedback.
    (void)value;
    (void)type;
    (void)device;
}

void GuideDelegate::setPlaylistObject(const Value& value, std::string_view key) { playlist_.setObject(value, key); }
