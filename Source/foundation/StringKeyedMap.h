#pragma once
// StringKeyedMap: a hash map keyed by text that a string_view finds without making a string.
//
//   StringKeyedMap<Route> routes;
//   if (auto found = routes.find(std::string_view(path)); found != routes.end()) ...

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

struct TransparentStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <class T>
using StringKeyedMap = std::unordered_map<std::string, T, TransparentStringHash, std::equal_to<>>;
