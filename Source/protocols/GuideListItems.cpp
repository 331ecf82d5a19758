/*
 * Sorts its own copy of the items, leaving the caller's vector alone, and returns them as an
 * Array; a missing "chname" compares as an empty string.
 */
#include "protocols/GuideListItems.h"

#include <algorithm>

#include "foundation/StringComparison.h"

Array sortedByChannelName(std::vector<Dictionary> items) {
    std::stable_sort(items.begin(), items.end(), [](const Dictionary& a, const Dictionary& b) {
        return AppleListStyleLess()(a.stringForKey("chname").value_or(""), b.stringForKey("chname").value_or(""));
    });
    MutableArray list = MutableArray::make();
    for (const Dictionary& item : items) list.addObject(Value(item));
    return list.copy();
}
