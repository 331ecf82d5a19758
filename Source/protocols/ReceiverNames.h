#pragma once
// The receiver makers' names of their numeric input and listening-mode codes, as the receivers'
// protocols list them (case and punctuation kept). Every lookup is exact; a code that is not
// listed gives "UNKNOWN".
//
//   receiverOnkyoInput(0x2B)                 -> "NETWORK"
//   receiverPioneerMode(1, "Older Models")   -> "PRO LOGIC II MUSIC"   (the device's "cat")
//   receiverYamahaInput('1' * 256 + '0')     -> "MULTI CH IN"

#include <cstdint>
#include <string>
#include <string_view>

std::string receiverOnkyoInput(std::int64_t code);
std::string receiverOnkyoMode(std::int64_t code);
std::string receiverSonyInput(std::int64_t code);
std::string receiverPioneerInput(std::int64_t code);
// cat: the device record's "cat"; models from "2009 Models" and "Older Models" name five codes
// differently.
std::string receiverPioneerMode(std::int64_t code, std::string_view cat);
std::string receiverYamahaInput(std::int64_t code);
std::string receiverYamahaMode(std::int64_t code);
