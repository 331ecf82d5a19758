#pragma once
// The volume text after an older Marantz receiver's "@VOL:": "-355" is -35.5 dB, "+05" 5 dB.
// Nothing when the three sign-and-digit characters are not all there. Any thread.

#include <optional>
#include <string_view>

std::optional<double> decodeMarantzVolume(std::string_view text);
