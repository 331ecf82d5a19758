#pragma once
// PairSet: a two-way map between items and their pair items, each item on at most one side once.
//
//   PairSet pairs;
//   pairs.addItem("handset-1", "session-7");   // true
//   pairs.addItem("session-7", "other");       // false: "session-7" is taken, nothing changes
//   pairs.itemForItem("session-7");            // "handset-1"
//   pairs.removeItem("handset-1");             // removes the pair from both sides
//
// Items are texts (the keys of the platform's dictionaries). aToB() holds every pair as
// first -> pair item, bToA() the other way round; enumeration follows aToB's order.
// No lock: the owner serialises access.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class PairSet {
public:
    using Enumerator = std::function<void(const std::string& item, const std::string& pairItem, bool& stop)>;

    PairSet();

    // False, and no change, when either item already occurs on either side. An item may be its
    // own partner.
    bool addItem(std::string_view item, std::string_view withPairItem);
    std::optional<std::string> itemForItem(std::string_view item) const;
    bool containsItem(std::string_view item) const;
    // Removes the pair holding the item, on whichever side; nothing happens for an absent item.
    void removeItem(std::string_view item);
    void enumerateItemsAndPairItemsUsingBlock(const Enumerator& block) const;

    const MutableDictionary& aToB() const { return aToB_; }
    const MutableDictionary& bToA() const { return bToA_; }
    // The description of aToB.
    std::string description() const;

private:
    MutableDictionary aToB_;
    MutableDictionary bToA_;
};
