#pragma once
// Colours and styled texts of the agent's windows, as plain values the user-interface port draws:
//
//   colorWithHexNumber(0xFF8000, 1.0)           -> {1.0, 128/255, 0.0, 1.0} (sRGB)
//   attributedStringWithPlaceholder("Search")   -> "Search" in grey over its whole length

#include <cstdint>
#include <optional>
#include <string>

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    // The platform's grey: half white, opaque.
    static constexpr Color gray() { return {0.5, 0.5, 0.5, 1}; }
    bool operator==(const Color&) const = default;
};

// A text drawn in one foreground colour over its whole length.
struct AttributedString {
    std::string text;
    Color foregroundColor;

    bool operator==(const AttributedString&) const = default;
};

// Red from bits 16-23, green from bits 8-15, blue from bits 0-7, each divided by 255.
Color colorWithHexNumber(std::uint32_t number, double alpha);
// The placeholder of an input field: the text in grey; nothing for a missing text.
std::optional<AttributedString> attributedStringWithPlaceholder(const std::optional<std::string>& text);
