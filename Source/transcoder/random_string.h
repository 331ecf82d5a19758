#pragma once
// Random identifier texts of the transcoder: names of temporary child directories (10 characters)
// and HLS session identifiers (20 characters).
//
//   tc::randomString(20) -> "7QK2M0ZP4D9XW1B8HT5C"
//
// Each character is drawn uniformly from "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" with the kernel's
// random source (getrandom), so an identifier cannot be guessed from earlier ones. Never fails;
// any thread may call it.

#include <cstddef>
#include <string>

namespace tc {

std::string randomString(std::size_t length);

}  // namespace tc
