#include "protocols/MarantzVolume.h"

std::optional<double> decodeMarantzVolume(std::string_view text) {
    // Three characters: a sign or digit, then digits. A text cut short is no volume at all, not 0 dB.
    if (text.size() < 3) return std::nullopt;
    const char sign = text[0];
    if (sign != '-' && sign != '+' && (sign < '0' || sign > '9')) return std::nullopt;
    int whole = (sign >= '0' && sign <= '9') ? sign - '0' : 0;
    for (std::size_t i = 1; i < 3; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        whole = whole * 10 + (text[i] - '0');
    }
    const bool negative = sign == '-';
    double volume = negative ? -whole : whole;
    // A fourth character "5" is half a dB further from zero.
    if (text.size() > 3 && text[3] == '5') volume += negative ? -0.5 : 0.5;
    return volume;
}
