#pragma once
// UUID syntax: 8-4-4-4-12 hexadecimal digits, the only form of a device's identifier allowed to
// become part of a file name (cache files named after a device).
//
//   isPlainUUID("0A1B2C3D-0000-4000-8000-00000000000F")   -> true
//   isPlainUUID("../../etc/passwd")                       -> false
//
// Runs on any thread.

#include <string_view>

bool isPlainUUID(std::string_view text);
