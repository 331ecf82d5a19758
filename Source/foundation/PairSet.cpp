/*
 * Keeps two mirrored dictionaries, so that either item of a pair finds the other by key. Adding
 * and removing change both together.
 */
#include "foundation/PairSet.h"

PairSet::PairSet() : aToB_(MutableDictionary::make()), bToA_(MutableDictionary::make()) {}

bool PairSet::addItem(std::string_view item, std::string_view withPairItem) {
    // Both items are checked before either write, so a refused pair leaves no half entry behind.
    if (containsItem(item) || containsItem(withPairItem)) return false;
    aToB_.setObject(Value(withPairItem), item);
    bToA_.setObject(Value(item), withPairItem);
    return true;
}

std::optional<std::string> PairSet::itemForItem(std::string_view item) const {
    if (std::optional<std::string> pairItem = aToB_.stringForKey(item)) return pairItem;
    return bToA_.stringForKey(item);
}

bool PairSet::containsItem(std::string_view item) const { return itemForItem(item).has_value(); }

void PairSet::removeItem(std::string_view item) {
    // The partner is fetched before anything is removed, because it is the key for the other
    // dictionary. For an item paired with itself, this branch clears both sides.
    if (std::optional<std::string> pairItem = aToB_.stringForKey(item)) {
        aToB_.removeObjectForKey(item);
        bToA_.removeObjectForKey(*pairItem);
    } else if (std::optional<std::string> firstItem = bToA_.stringForKey(item)) {
        bToA_.removeObjectForKey(item);
        aToB_.removeObjectForKey(*firstItem);
    }
}

void PairSet::enumerateItemsAndPairItemsUsingBlock(const Enumerator& block) const {
    if (!block) return;
    // A snapshot of the pairs, so that a block that changes the set does not upset the walk.
    const Dictionary pairs = aToB_.copy();
    bool stop = false;
    for (const DictionaryEntry& entry : pairs) {
        block(entry.key, entry.value.asString().value_or(std::string()), stop);
        // The block that sets stop has already handled its own pair; only later pairs are skipped.
        if (stop) break;
    }
}

std::string PairSet::description() const { return Value(aToB_).description(); }
