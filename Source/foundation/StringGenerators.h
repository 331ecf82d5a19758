#pragma once
// Fresh identifiers and codes, drawn from the cryptographic random source.
//
//   stringWithUUID()     -> "1B4E28BA-2FA1-4D2E-883F-0016D3CCA427" (version 4, upper-case, 36 characters)
//   stringWithPIN()      -> "0427" (uniform below 10000)
//   stringWithPairID()   -> 16 upper-case hex digits (a UUID without dashes, cut)
//   stringWithDNSGUID()  -> 40 upper-case hex digits (two UUIDs without dashes, cut)
//
// None of them fails. Every function may run on any thread.

#include <string>

std::string stringWithUUID();
std::string stringWithPIN();
std::string stringWithPairID();
std::string stringWithDNSGUID();
