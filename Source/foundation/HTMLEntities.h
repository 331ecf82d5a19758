#pragma once
// Character references of HTML text, undone, and the five of XML made for text going into markup.
//
//   stringByDecodingHTMLEntities("Rock &amp; Roll")   -> "Rock & Roll"
//   stringByDecodingHTMLEntities("&#233;t&#xE9;")     -> "été"
//   stringByDecodingHTMLEntities("&amp;amp;")          -> "&amp;"   (one pass; call again for two)
//   stringByDecodingHTMLEntities("a &bogus; b & c")   -> "a &bogus; b & c"
//   stringByEncodingXMLEntities("a<b & 'c'")          -> "a&lt;b &amp; &apos;c&apos;"
//
// Named references are those of HTML 4 (Latin-1, the special characters and the common symbols)
// plus "&apos;"; each must end with ";". Numeric references (decimal or hexadecimal) that name no
// character (zero, a surrogate, beyond U+10FFFF) and unknown names are left as they stand. Any
// thread.

#include <string>
#include <string_view>

std::string stringByDecodingHTMLEntities(std::string_view text);
// For element text and attribute values alike: & < > " ' become references.
std::string stringByEncodingXMLEntities(std::string_view text);
