#pragma once
// TovrinListProtocol: the visible-device list as the handset window reads and reorders it.
// Records are the received sync messages with "address" and "time" added; one per "sender".
// Main thread only.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/Value.h"

class TovrinListProtocol {
public:
    // What findSenderIndex answers when no record matches.
    static constexpr std::size_t notFound = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());

    virtual ~TovrinListProtocol() = default;

    virtual void addTovrin(const Dictionary& record) = 0;
    virtual void removeAllTovrins() = 0;
    // Every record equal to it; nothing removes nothing.
    virtual void removeTovrin(const std::optional<Dictionary>& record) = 0;
    virtual void removeTovrinsInArray(const Array& records) = 0;
    // The first record equal to the old one becomes the new one; nothing when none is equal.
    virtual void replaceTovrin(const Dictionary& oldRecord, const Dictionary& newRecord) = 0;
    // The list becomes these records (the window's sort).
    virtual void replaceTovrins(const Array& records) = 0;
    // A frozen copy: later changes of the list do not show in it.
    virtual Array tovrinList() const = 0;
};
