/*
 * Turns character references back into characters, and in the other direction replaces five markup
 * characters by references. Decoding goes from one ampersand to the next, takes the text up to a
 * nearby semicolon, and asks either the digit parser or the sorted name table for a code point.
 * Both answer 0 for "none", and the ampersand is then copied as ordinary text. A character that
 * was found passes through UTF-16 to reach the UTF-8 output. Encoding is a separate pass that does
 * not use the table.
 */
#include "foundation/HTMLEntities.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/Utf16.h"

namespace {

// The name stands without "&" and ";". No entry may have character 0, because namedReference
// returns 0 for a miss.
struct NamedReference {
    std::string_view name;
    char32_t character;
};

// Sorted by name (byte order) for the binary search below.
constexpr NamedReference kNamedReferences[] = {
    {"AElig", 0x00C6},
    {"Aacute", 0x00C1},
    {"Acirc", 0x00C2},
    {"Agrave", 0x00C0},
    {"Alpha", 0x0391},
    {"Aring", 0x00C5},
    {"Atilde", 0x00C3},
    {"Auml", 0x00C4},
    {"Beta", 0x0392},
    {"Ccedil", 0x00C7},
    {"Chi", 0x03A7},
    {"Dagger", 0x2021},
    {"Delta", 0x0394},
    {"ETH", 0x00D0},
    {"Eacute", 0x00C9},
    {"Ecirc", 0x00CA},
    {"Egrave", 0x00C8},
    {"Epsilon", 0x0395},
    {"Eta", 0x0397},
    {"Euml", 0x00CB},
    {"Gamma", 0x0393},
    {"Iacute", 0x00CD},
    {"Icirc", 0x00CE},
    {"Igrave", 0x00CC},
    {"Iota", 0x0399},
    {"Iuml", 0x00CF},
    {"Kappa", 0x039A},
    {"Lambda", 0x039B},
    {"Mu", 0x039C},
    {"Ntilde", 0x00D1},
    {"Nu", 0x039D},
    {"OElig", 0x0152},
    {"Oacute", 0x00D3},
    {"Ocirc", 0x00D4},
    {"Ograve", 0x00D2},
    {"Omega", 0x03A9},
    {"Omicron", 0x039F},
    {"Oslash", 0x00D8},
    {"Otilde", 0x00D5},
    {"Ouml", 0x00D6},
    {"Phi", 0x03A6},
    {"Pi", 0x03A0},
    {"Prime", 0x2033},
    {"Psi", 0x03A8},
    {"Rho", 0x03A1},
    {"Scaron", 0x0160},
    {"Sigma", 0x03A3},
    {"THORN", 0x00DE},
    {"Tau", 0x03A4},
    {"Theta", 0x0398},
    {"Uacute", 0x00DA},
    {"Ucirc", 0x00DB},
    {"Ugrave", 0x00D9},
    {"Upsilon", 0x03A5},
    {"Uuml", 0x00DC},
    {"Xi", 0x039E},
    {"Yacute", 0x00DD},
    {"Yuml", 0x0178},
    {"Zeta", 0x0396},
    {"aacute", 0x00E1},
    {"acirc", 0x00E2},
    {"acute", 0x00B4},
    {"aelig", 0x00E6},
    {"agrave", 0x00E0},
    {"alefsym", 0x2135},
    {"alpha", 0x03B1},
    {"amp", 0x0026},
    {"and", 0x2227},
    {"ang", 0x2220},
    {"apos", 0x0027},
    {"aring", 0x00E5},
    {"asymp", 0x2248},
    {"atilde", 0x00E3},
    {"auml", 0x00E4},
    {"bdquo", 0x201E},
    {"beta", 0x03B2},
    {"brvbar", 0x00A6},
    {"bull", 0x2022},
    {"cap", 0x2229},
    {"ccedil", 0x00E7},
    {"cedil", 0x00B8},
    {"cent", 0x00A2},
    {"chi", 0x03C7},
    {"circ", 0x02C6},
    {"clubs", 0x2663},
    {"cong", 0x2245},
    {"copy", 0x00A9},
    {"crarr", 0x21B5},
    {"cup", 0x222A},
    {"curren", 0x00A4},
    {"dArr", 0x21D3},
    {"dagger", 0x2020},
    {"darr", 0x2193},
    {"deg", 0x00B0},
    {"delta", 0x03B4},
    {"diams", 0x2666},
    {"divide", 0x00F7},
    {"eacute", 0x00E9},
    {"ecirc", 0x00EA},
    {"egrave", 0x00E8},
    {"empty", 0x2205},
    {"emsp", 0x2003},
    {"ensp", 0x2002},
    {"epsilon", 0x03B5},
    {"equiv", 0x2261},
    {"eta", 0x03B7},
    {"eth", 0x00F0},
    {"euml", 0x00EB},
    {"euro", 0x20AC},
    {"exist", 0x2203},
    {"fnof", 0x0192},
    {"forall", 0x2200},
    {"frac12", 0x00BD},
    {"frac14", 0x00BC},
    {"frac34", 0x00BE},
    {"frasl", 0x2044},
    {"gamma", 0x03B3},
    {"ge", 0x2265},
    {"gt", 0x003E},
    {"hArr", 0x21D4},
    {"harr", 0x2194},
    {"hearts", 0x2665},
    {"hellip", 0x2026},
    {"iacute", 0x00ED},
    {"icirc", 0x00EE},
    {"iexcl", 0x00A1},
    {"igrave", 0x00EC},
    {"image", 0x2111},
    {"infin", 0x221E},
    {"int", 0x222B},
    {"iota", 0x03B9},
    {"iquest", 0x00BF},
    {"isin", 0x2208},
    {"iuml", 0x00EF},
    {"kappa", 0x03BA},
    {"lArr", 0x21D0},
    {"lambda", 0x03BB},
    {"lang", 0x2329},
    {"laquo", 0x00AB},
    {"larr", 0x2190},
    {"lceil", 0x2308},
    {"ldquo", 0x201C},
    {"le", 0x2264},
    {"lfloor", 0x230A},
    {"lowast", 0x2217},
    {"loz", 0x25CA},
    {"lrm", 0x200E},
    {"lsaquo", 0x2039},
    {"lsquo", 0x2018},
    {"lt", 0x003C},
    {"macr", 0x00AF},
    {"mdash", 0x2014},
    {"micro", 0x00B5},
    {"middot", 0x00B7},
    {"minus", 0x2212},
    {"mu", 0x03BC},
    {"nabla", 0x2207},
    {"nbsp", 0x00A0},
    {"ndash", 0x2013},
    {"ne", 0x2260},
    {"ni", 0x220B},
    {"not", 0x00AC},
    {"notin", 0x2209},
    {"nsub", 0x2284},
    {"ntilde", 0x00F1},
    {"nu", 0x03BD},
    {"oacute", 0x00F3},
    {"ocirc", 0x00F4},
    {"oelig", 0x0153},
    {"ograve", 0x00F2},
    {"oline", 0x203E},
    {"omega", 0x03C9},
    {"omicron", 0x03BF},
    {"oplus", 0x2295},
    {"or", 0x2228},
    {"ordf", 0x00AA},
    {"ordm", 0x00BA},
    {"oslash", 0x00F8},
    {"otilde", 0x00F5},
    {"otimes", 0x2297},
    {"ouml", 0x00F6},
    {"para", 0x00B6},
    {"part", 0x2202},
    {"permil", 0x2030},
    {"perp", 0x22A5},
    {"phi", 0x03C6},
    {"pi", 0x03C0},
    {"piv", 0x03D6},
    {"plusmn", 0x00B1},
    {"pound", 0x00A3},
    {"prime", 0x2032},
    {"prod", 0x220F},
    {"prop", 0x221D},
    {"psi", 0x03C8},
    {"quot", 0x0022},
    {"rArr", 0x21D2},
    {"radic", 0x221A},
    {"rang", 0x232A},
    {"raquo", 0x00BB},
    {"rarr", 0x2192},
    {"rceil", 0x2309},
    {"rdquo", 0x201D},
    {"real", 0x211C},
    {"reg", 0x00AE},
    {"rfloor", 0x230B},
    {"rho", 0x03C1},
    {"rlm", 0x200F},
    {"rsaquo", 0x203A},
    {"rsquo", 0x2019},
    {"sbquo", 0x201A},
    {"scaron", 0x0161},
    {"sdot", 0x22C5},
    {"sect", 0x00A7},
    {"shy", 0x00AD},
    {"sigma", 0x03C3},
    {"sigmaf", 0x03C2},
    {"sim", 0x223C},
    {"spades", 0x2660},
    {"sub", 0x2282},
    {"sube", 0x2286},
    {"sum", 0x2211},
    {"sup", 0x2283},
    {"sup1", 0x00B9},
    {"sup2", 0x00B2},
    {"sup3", 0x00B3},
    {"supe", 0x2287},
    {"szlig", 0x00DF},
    {"tau", 0x03C4},
    {"there4", 0x2234},
    {"theta", 0x03B8},
    {"thetasym", 0x03D1},
    {"thinsp", 0x2009},
    {"thorn", 0x00FE},
    {"tilde", 0x02DC},
    {"times", 0x00D7},
    {"trade", 0x2122},
    {"uArr", 0x21D1},
    {"uacute", 0x00FA},
    {"uarr", 0x2191},
    {"ucirc", 0x00FB},
    {"ugrave", 0x00F9},
    {"uml", 0x00A8},
    {"upsih", 0x03D2},
    {"upsilon", 0x03C5},
    {"uuml", 0x00FC},
    {"weierp", 0x2118},
    {"xi", 0x03BE},
    {"yacute", 0x00FD},
    {"yen", 0x00A5},
    {"yuml", 0x00FF},
    {"zeta", 0x03B6},
    {"zwj", 0x200D},
    {"zwnj", 0x200C},
};

// The character as UTF-8 (it is never a surrogate: numericReference refuses those).
void appendUtf8(std::string& out, char32_t c) {
    std::u16string units;
    // A code point past U+FFFF needs two UTF-16 units. U+1F600 less 0x10000 is 0xF600: its upper
    // bits, 0x3D, give 0xD83D and its low ten bits, 0x200, give 0xDE00.
    if (c >= 0x10000) {
        units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
        units += static_cast<char16_t>(c);
    }
    // If the conversion gives nothing, nothing is appended.
    out += fromUtf16(units).value_or("");
}

// The character a numeric reference's digits name; 0 when they name none.
char32_t numericReference(std::string_view digits, bool hex) {
    // Eight digits cannot overflow 32 bits: the largest are FFFFFFFF and 99999999. Leading zeros
    // count too, so "&#000000065;" with its nine digits is left as it stands.
    if (digits.empty() || digits.size() > 8) return 0;
    std::uint32_t value = 0;
    for (char ch : digits) {
        int d;
        // Letters are digits only in a hexadecimal reference. One character that does not fit, a
        // sign included, refuses the whole reference.
        if (ch >= '0' && ch <= '9') d = ch - '0';
        else if (hex && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
        else if (hex && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
        else return 0;
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    // Zero has to be refused in any case, since it is the answer for "none". The range test also
    // keeps the surrogate pair arithmetic in appendUtf8 valid.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return value;
}

// Names match exactly, case included: "Dagger" and "dagger" are different characters, and "AMP" is
// unknown.
char32_t namedReference(std::string_view name) {
    // The search relies on byte order: capitals before small letters, digits before letters, a
    // shorter name before its extensions ("sup", "sup1", "supe"). An entry added out of order can
    // make itself or others impossible to find.
    const auto it = std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                                     [](const NamedReference& r, std::string_view n) { return r.name < n; });
    // lower_bound stops at the first name that is not smaller, which need not be equal: "am" lands
    // on "amp". A name past the last entry gives the end, which must not be read.
    return (it != std::end(kNamedReferences) && it->name == name) ? it->character : 0;
}

}  // namespace

// Copies the plain text between references in whole pieces. i is always the first byte not yet
// handled, and each round moves it past at least one ampersand, so the loop ends.
std::string stringByDecodingHTMLEntities(std::string_view text) {
    std::string out;
    // Enough for the whole result: a reference that decodes takes at least four bytes, as "&lt;"
    // does, and a UTF-8 character takes at most four.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) break;
        out.append(text.substr(i, amp - i));
        i = amp;
        // The longest name in the table has 8 characters, a numeric reference at most "#x" and 8 digits.
        const std::size_t semicolon = text.substr(amp + 1, 11).find(';');
        char32_t c = 0;
        // The position counts from the byte after the ampersand, so it is also the length of the
        // body. Position 0 is "&;", whose empty body has no first character to look at.
        if (semicolon != std::string_view::npos && semicolon > 0) {
            const std::string_view body = text.substr(amp + 1, semicolon);
            if (body[0] == '#') {
                // The size test comes first because the body may be just "#". For "&#;" and "&#x;"
                // the digits are then empty, and numericReference refuses them.
                const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
                c = numericReference(body.substr(hex ? 2 : 1), hex);
            } else {
                c = namedReference(body);
            }
        }
        // Only the ampersand is passed over, because a real reference may start inside the text
        // just examined. In "a &lt b &lt;" the first try sees "lt b &lt" and fails; the second
        // ampersand then decodes.
        if (c == 0) {
            out += '&';
            i = amp + 1;
            continue;
        }
        appendUtf8(out, c);
        // Goes on after the semicolon and never looks at the decoded character again. In
        // "&amp;amp;" the semicolon is at position 3, so i becomes 5 and the remaining "amp;" is
        // copied as text.
        i = amp + 1 + semicolon + 1;
    }
    // After the break this is the tail behind the last reference; when the loop ran to its end it
    // is empty. substr throws for a start beyond the size, which the min rules out.
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

// Reads only the input, so the ampersands it writes are not encoded again. Text that already holds
// references does change: "&lt;" becomes "&amp;lt;". Bytes of longer UTF-8 characters match no
// case and pass through unchanged.
std::string stringByEncodingXMLEntities(std::string_view text) {
    std::string result;
    // Only a starting size: one quotation mark grows to six bytes, and the string then enlarges
    // itself.
    result.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': result += "&amp;"; break;
            case '<': result += "&lt;"; break;
            case '>': result += "&gt;"; break;
            case '"': result += "&quot;"; break;
            case '\'': result += "&apos;"; break;
            default: result += c; break;
        }
    }
    return result;
}
