#pragma once
// Favorites: the user's channel favourites, kept as "TovrinChannels.plist" in the settings
// directory. Only the replacement of the whole set exists in this build:
//   Favorites::resetWithDictionary(favourites);   // written as a binary property list (atomically)
//   Favorites::reset();                           // deletes the file
// False (logged) when the file cannot be written or removed.

#include <optional>

#include "platform/Value.h"

class Favorites {
public:
    static constexpr const char* fileName = "TovrinChannels.plist";

    static bool resetWithDictionary(const std::optional<Dictionary>& favorites);
    static bool reset() { return resetWithDictionary(std::nullopt); }
};
