#pragma once
// The text rules shared by every subsystem, in one include. Each group has its own header:
//   StringEscaping.h    URL, DAAP, Sonos and JSON escaping; MD5 and Base64 of a text
//   StringComparison.h  media-list and folder sort orders, prefix/suffix tests, edit distance
//   StringParsing.h     header values, query strings, URL paths, leading numbers
//   StringValidation.h  booleans, numbers, hex, IPv4, e-mail addresses, full names
//   StringDisplay.h     masked texts, hex dumps, logging texts, durations, sizes, error texts
//   StringDecoding.h    text from bytes in an encoding
//   StringGenerators.h  UUIDs, PINs, pairing and DNS identifiers
//   UnicodeText.h       character classes, capitalisation, collation
//
// Conventions of all of them: strings are UTF-8; lengths, indexes and orders are UTF-16 code
// units; text that is not valid UTF-8 reads as the empty text, with a log line.

#include "foundation/StringComparison.h"
#include "foundation/StringDecoding.h"
#include "foundation/StringDisplay.h"
#include "foundation/StringEscaping.h"
#include "foundation/StringGenerators.h"
#include "foundation/StringParsing.h"
#include "foundation/StringValidation.h"
#include "foundation/UnicodeText.h"
