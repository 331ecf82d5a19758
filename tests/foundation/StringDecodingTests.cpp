/*
 * Checks how byte sequences in several encodings turn into UTF-8 text. Every table row goes
 * through both the container and the pointer form, which must agree, and malformed input has to
 * give no value instead of a partly decoded text.
 */
#include "foundation/StringDecoding.h"

#include <string>

#include <gtest/gtest.h>

TEST(StringDecoding, EncodingsTable) {
    struct Case {
        Bytes bytes;
        StringEncoding encoding;
        std::optional<std::string> expected;
    };
    // The first row passes a length because a plain literal would end at the NUL. A byte order
    // mark selects the UTF-16 byte order and is dropped from the result. The pair D83D DE00
    // decodes as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
    const Case cases[] = {
        {{'a', 0xC3, 0xA9, 0x00}, StringEncoding::UTF8, std::string("a\xC3\xA9\0", 4)},  // a final NUL is kept
        {{0xF0, 0x9F, 0x98, 0x80}, StringEncoding::UTF8, "😀"},
        {{0xC3}, StringEncoding::UTF8, std::nullopt},
        {{0xED, 0xA0, 0x80}, StringEncoding::UTF8, std::nullopt},  // an encoded surrogate
        {{0xC0, 0xAF}, StringEncoding::UTF8, std::nullopt},        // overlong
        {{'a', 'b'}, StringEncoding::ASCII, "ab"},
        {{'a', 0x80}, StringEncoding::ASCII, std::nullopt},
        {{'c', 'a', 'f', 0xE9, 0xFF}, StringEncoding::ISOLatin1, "caféÿ"},
        {{0x80, 0x93, 0x94, 0xE9}, StringEncoding::WindowsCP1252, "€“”é"},
        {{0x81}, StringEncoding::WindowsCP1252, std::nullopt},
        {{0xFE, 0xFF, 0x00, 'A', 0xD8, 0x3D, 0xDE, 0x00}, StringEncoding::UTF16, "A😀"},
        {{0xFF, 0xFE, 'A', 0x00, 0xE9, 0x00}, StringEncoding::UTF16, "Aé"},
        {{0x00, 'A'}, StringEncoding::UTF16, "A"},  // big-endian without a mark
        {{'A', 0x00, 0x3D, 0xD8, 0x00, 0xDE}, StringEncoding::UTF16LittleEndian, "A😀"},
        {{0x00, 'A', 0x00}, StringEncoding::UTF16BigEndian, std::nullopt},        // odd length
        {{0xD8, 0x3D, 0x00, 'A'}, StringEncoding::UTF16BigEndian, std::nullopt},  // lone surrogate
        {{}, StringEncoding::UTF8, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stringWithData(c.bytes, c.encoding), c.expected) << static_cast<std::uint32_t>(c.encoding) << " " << c.bytes.size();
        EXPECT_EQ(stringWithBytes(c.bytes.data(), c.bytes.size(), c.encoding), c.expected);
    }
    EXPECT_EQ(stringWithUTF8Data(Bytes{'o', 'k'}), "ok");
    EXPECT_EQ(stringWithUTF8Data(Bytes{0xFF}), std::nullopt);
    // A null pointer with length 0 is empty text, not a failure.
    EXPECT_EQ(stringWithBytes(nullptr, 0, StringEncoding::UTF8), "");
}
