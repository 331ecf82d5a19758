#pragma once
// The hub configuration a test starts from: a document it knows, whatever an earlier test left.
//
//   installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}})}));
//   installHubConfiguration(rooms, {{"state", state}});   further top-level entries
//
// The document is at version 74 with sync id 10 and home "H-1". The current document and the
// counter's high-water mark are dropped first, so the sync id really starts at 10, and so are the
// device secrets (DeviceSecrets.h) that the keychain kept.
//
//   largeHomeDocument()   20 rooms of 25 devices ("D-<room>-<device>") and 5 activities
//                         ("A-<room>-<activity>") each, rooms "R-<room>": the size of a large home
//   largeHomeDocument(200)   the same rooms, 200 of them (5,000 devices)
//   itemGranule("tovrin{homeName}", 2, "Home")   a granule as producers make them (value and key
//                                                left out when nil)
//   setDocumentValue(Value(5), "sync");   a top-level entry of the shared document changed in place
//                                         (nil removes it), as a test's starting point, not a granule

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Value.h"

inline constexpr int kLargeHomeRooms = 20;
inline constexpr int kLargeHomeDevicesPerRoom = 25;
std::string largeHomeDeviceUUID(int room, int device);
MutableDictionary largeHomeDocument(int rooms = kLargeHomeRooms);

Dictionary itemGranule(std::string_view path, std::uint64_t operation, const Value& value = Value(), const Value& key = Value());

void setDocumentValue(const Value& value, std::string_view key);

// What the configuration file on disk holds now (nil when it is missing or unreadable).
Value readDocumentFile();

void installHubConfiguration(const MutableArray& rooms,
                             std::initializer_list<std::pair<std::string_view, Value>> moreEntries = {});

// This process becomes the hub: the hub agent with master mode on.
void becomeHubForTesting();

