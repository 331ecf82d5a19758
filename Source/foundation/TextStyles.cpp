/*
 * Builds plain colour and styled-text values.
 */
#include "foundation/TextStyles.h"

// Bits 24-31 of the number are ignored, and alpha is passed on without clamping.
Color colorWithHexNumber(std::uint32_t number, double alpha) {
    const auto component = [number](int shift) { return static_cast<double>((number >> shift) & 0xFF) / 255.0; };
    return {component(16), component(8), component(0), alpha};
}

std::optional<AttributedString> attributedStringWithPlaceholder(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return AttributedString{*text, Color::gray()};
}
