#pragma once
// The TLS library's latest error as an Error, for the hub identity and TLS set-up:
//
//   if (!SSL_CTX_use_certificate(context, certificate)) {
//       std::optional<Error> error = lastOpenSSLError();
//       // domain "com.tovrin.error", code 0x0A00009C, "error:0A00009C:SSL routines::..."
//   }
//
// The domain is the hub's reverse-DNS identifier prefix followed by ".error". The code is that of
// the most recent entry of this thread's OpenSSL error queue, read without removing it (0 with an
// empty queue); the description is OpenSSL's one-line text of that code. Nothing when that text
// is not UTF-8.

#include <optional>

#include "platform/Error.h"

std::optional<Error> lastOpenSSLError();
