// Property lists: kinds kept through both formats, checked against python's plistlib and plistutil,
// and malformed input refused without a crash.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>

#include <locale.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <gtest/gtest.h>

#include "platform/PropertyListSerialization.h"
#include "support/TestFiles.h"

namespace {



// Seconds since the start of 2001. The fraction tells the formats apart: binary keeps it, XML
// drops it.
constexpr double kCreated = 736672089.123456;  // 2024-05-06 07:08:09.123456 UTC

// One value of each storable kind, with the edges of the integer range. The checks in
// expectSampleKinds, the python script below and the config fixtures repeat these keys, values and
// order, so a change here has to be made there too.
Value sampleDocument() {
    return Dictionary::make({
        {"name", "Living Room"},
        {"unicode", "h\u00e9llo \u2603 \U0001F600"},
        {"empty", ""},
        {"enabled", true},
        {"hidden", false},
        {"count", 42},
        {"negative", -5},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"max", std::numeric_limits<std::int64_t>::max()},
        {"huge", std::numeric_limits<std::uint64_t>::max()},
        {"ratio", 1.0},
        {"pi", 3.141592653589793},
        {"created", Date::dateWithTimeIntervalSinceReferenceDate(kCreated)},
        {"blob", Bytes{0, 1, 2, 255}},
        {"devices", Array::make({Dictionary::make({{"uuid", "A"}, {"port", 80}}), Array::make(), Dictionary::make()})},
    });
}

// The kinds python's plistlib and our fixtures agree on, checked on what we read.
void expectSampleKinds(const Dictionary& d) {
    // Kinds are checked apart from values, because a boolean could come back as the integer 1, or
    // 1.0 as an integer.
    EXPECT_TRUE(d.objectForKey("enabled").isBoolean());
    EXPECT_EQ(d.boolForKey("enabled"), true);
    EXPECT_TRUE(d.objectForKey("hidden").isBoolean());
    EXPECT_TRUE(d.objectForKey("count").isInteger());
    EXPECT_EQ(d.integerForKey("count"), 42);
    EXPECT_EQ(d.integerForKey("negative"), -5);
    EXPECT_EQ(d.integerForKey("min"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(d.integerForKey("max"), std::numeric_limits<std::int64_t>::max());
    // The largest signed value still fits the signed kind; only a value above it, such as "huge",
    // is read as unsigned.
    EXPECT_FALSE(d.objectForKey("max").isUnsignedInteger());
    EXPECT_TRUE(d.objectForKey("huge").isUnsignedInteger());
    EXPECT_EQ(d.objectForKey("huge").asUnsigned(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(d.objectForKey("ratio").isReal());
    EXPECT_EQ(d.doubleForKey("pi"), 3.141592653589793);
    EXPECT_EQ(d.stringForKey("unicode"), "h\u00e9llo \u2603 \U0001F600");
    EXPECT_EQ(d.stringForKey("empty"), "");
    // A failed ASSERT in a helper leaves just the helper, so the calling test goes on. Here it
    // guards the dereference that follows.
    ASSERT_TRUE(d.dataForKey("blob"));
    EXPECT_EQ(*d.dataForKey("blob"), (Bytes{0, 1, 2, 255}));
    const auto devices = d.arrayForKey("devices");
    ASSERT_TRUE(devices);
    EXPECT_EQ(Value(*devices), Value(Array::make({Dictionary::make({{"uuid", "A"}, {"port", 80}}), Array::make(), Dictionary::make()})));
}

Value read(const Bytes& bytes, Error* error = nullptr, PropertyListFormat* format = nullptr,
           PropertyListMutability mutability = PropertyListMutability::Immutable) {
    // The out parameters come in a different order here: the helper puts the error first because
    // most tests want only that.
    return PropertyListSerialization::propertyListWithData(bytes, mutability, format, error);
}

// A refused write is recorded as a failure with its reason and gives empty bytes, so the caller
// can go on without handling an optional.
Bytes write(const Value& plist, PropertyListFormat format) {
    Error error;
    auto bytes = PropertyListSerialization::dataWithPropertyList(plist, format, &error);
    EXPECT_TRUE(bytes) << error.text();
    return bytes.value_or(Bytes());
}

// Each TEST_P on this class runs once per format, with GetParam giving the format in use.
class PropertyListFormats : public ::testing::TestWithParam<PropertyListFormat> {};

TEST_P(PropertyListFormats, KindsAndValuesSurviveARoundTrip) {
    const Value document = sampleDocument();
    // Starts as the opposite format, so the comparison after the read can hold only if the reader
    // really reported what it found.
    PropertyListFormat format = GetParam() == PropertyListFormat::XML ? PropertyListFormat::Binary : PropertyListFormat::XML;
    Error error;
    const Value back = read(write(document, GetParam()), &error, &format);
    ASSERT_TRUE(back) << error.text();
    EXPECT_EQ(format, GetParam());
    expectSampleKinds(*back.asDictionary());
    EXPECT_EQ(back.asDictionary()->allKeys(), document.asDictionary()->allKeys());  // order kept
    const double created = back.objectForKey("created").asDate()->timeIntervalSinceReferenceDate();
    if (GetParam() == PropertyListFormat::Binary) {
        // Binary dates are stored as doubles, so exact equality is right here.
        EXPECT_EQ(created, kCreated);
    } else {
        EXPECT_EQ(created, 736672089.0);  // XML dates carry whole seconds
    }
}

TEST_P(PropertyListFormats, ScalarRootsAndEmptyContainers) {
    // A root need not be a container. The kind is compared as well, so that a 7 read back as a
    // real would fail even if the two values compared equal.
    for (const Value& root : {Value("just text"), Value(7), Value(false), Value(2.5), Value(Array::make()), Value(Dictionary::make())}) {
        const Value back = read(write(root, GetParam()));
        EXPECT_EQ(back, root) << root.description();
        EXPECT_EQ(back.kind(), root.kind()) << root.description();
    }
}

INSTANTIATE_TEST_SUITE_P(BothFormats, PropertyListFormats, ::testing::Values(PropertyListFormat::Binary, PropertyListFormat::XML),
                         [](const ::testing::TestParamInfo<PropertyListFormat>& info) {
                             // Names the instances after their format; without this gtest would
                             // number them 0 and 1. Such names may hold only letters, digits and
                             // underscores.
                             return info.param == PropertyListFormat::Binary ? std::string("Binary") : std::string("XML");
                         });

// The distant dates are about 2000 years either side of the reference date, and the third has a
// fraction finer than a microsecond. A writer that went through calendar fields or rounded would
// change at least one of them.
TEST(PropertyListSerialization, BinaryKeepsExactDatesFarFromTodayAndNegativeZero) {
    const double distantFuture = 63113904000.0;
    const double distantPast = -63114076800.0;
    const double fine = 1234.000000123;
    const Value document = Array::make({Date::dateWithTimeIntervalSinceReferenceDate(distantFuture),
                                        Date::dateWithTimeIntervalSinceReferenceDate(distantPast),
                                        Date::dateWithTimeIntervalSinceReferenceDate(fine), -0.0});
    const Value back = read(write(document, PropertyListFormat::Binary));
    ASSERT_TRUE(back.isArray());
    EXPECT_EQ(back.objectAtIndex(0).asDate()->timeIntervalSinceReferenceDate(), distantFuture);
    EXPECT_EQ(back.objectAtIndex(1).asDate()->timeIntervalSinceReferenceDate(), distantPast);
    EXPECT_EQ(back.objectAtIndex(2).asDate()->timeIntervalSinceReferenceDate(), fine);
    // Negative and positive zero compare equal, so only the sign bit can show that the sign
    // survived.
    EXPECT_TRUE(std::signbit(*back.objectAtIndex(3).asDouble()));
}

TEST(PropertyListSerialization, MutabilityOption) {
    // Three levels of containers, so that the option is seen to reach the inner ones and not just
    // the root.
    const Bytes bytes = write(Dictionary::make({{"rooms", Array::make({Dictionary::make({{"a", 1}})})}}), PropertyListFormat::Binary);

    const Value frozen = read(bytes);
    EXPECT_FALSE(frozen.isMutable());
    EXPECT_FALSE(frozen.objectForKey("rooms").isMutable());
    EXPECT_FALSE(frozen.objectForKey("rooms").objectAtIndex(0).isMutable());

    // Both mutable options must thaw containers at every depth; this test draws no distinction
    // between them for leaves.
    for (auto mutability : {PropertyListMutability::MutableContainers, PropertyListMutability::MutableContainersAndLeaves}) {
        const Value thawed = read(bytes, nullptr, nullptr, mutability);
        ASSERT_TRUE(thawed.asMutableDictionary());
        EXPECT_TRUE(thawed.objectForKey("rooms").asMutableArray());
        EXPECT_TRUE(thawed.objectForKey("rooms").objectAtIndex(0).asMutableDictionary());
        // The object comes first and the key second. The change is then visible through thawed,
        // since asMutableDictionary gives access to the same node and not to a copy.
        thawed.asMutableDictionary()->setObject("changed", "name");
        EXPECT_EQ(thawed.objectForKey("name"), Value("changed"));
    }
}

// A UID is held in memory as a dictionary with the single key "CF$UID" and becomes a real UID in
// the binary file. The same key with -1 is no valid UID, so it has to stay an ordinary dictionary;
// python confirms both, and reading back must tell them apart as well.
TEST(PropertyListSerialization, UIDsReadAndWriteAsCFUIDDictionaries) {
    const Value document = Dictionary::make({{"root", PropertyListSerialization::uidValue(5)}, {"notUid", Dictionary::make({{"CF$UID", -1}})}});
    const Bytes bytes = write(document, PropertyListFormat::Binary);
    const auto path = tempPath("uid.bplist");
    writeFile(path, bytes);
    writeText(tempPath("uid.py"), R"(import plistlib, sys
d = plistlib.load(open(sys.argv[1], 'rb'))
assert d["root"] == plistlib.UID(5), d
assert d["notUid"] == {"CF$UID": -1}, d
)");
    EXPECT_EQ(runCommand("python3 '" + tempPath("uid.py").string() + "' '" + path.string() + "'"), 0);
    const Value back = read(bytes);
    EXPECT_EQ(PropertyListSerialization::uidFromValue(back.objectForKey("root")), 5u);
    EXPECT_FALSE(PropertyListSerialization::uidFromValue(back.objectForKey("notUid")));
}

TEST(PropertyListSerialization, RefusesToWriteWhatPropertyListsCannotHold) {
    MutableArray cyclic = MutableArray::make();
    // The array now contains itself, so a writer that followed references without keeping track of
    // its path would never end.
    cyclic.addObject(cyclic);
    // The strings with a NUL are built with an explicit length, because a plain literal would be
    // cut at the NUL and pass as "a" or "k". Nested cases are listed beside the bare ones, so a
    // check of the root alone is not enough.
    const struct {
        const char* name;
        Value plist;
    } cases[] = {
        {"nil", Value()},
        {"null", Value::null()},
        {"set", Set::make({1})},
        {"null inside", Array::make({1, Value::null()})},
        {"set inside", Dictionary::make({{"tags", Set::make({"a"})}})},
        {"NUL in string", Value(std::string("a\0b", 3))},
        {"NUL in key", Dictionary::make({{std::string_view("k\0", 2), 1}})},
        {"cycle", cyclic},
    };
    for (const auto& c : cases) {
        for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
            Error error;
            EXPECT_FALSE(PropertyListSerialization::dataWithPropertyList(c.plist, format, &error)) << c.name;
            EXPECT_EQ(error.domain, "NSCocoaErrorDomain") << c.name;
            // Refusals to write carry 3851, while failed reads carry 3840, so a caller can tell
            // the two apart.
            EXPECT_EQ(error.code, 3851) << c.name;
        }
    }
    // Breaks the cycle; otherwise the array would keep itself alive after the test.
    cyclic.removeAllObjects();
}

TEST(PropertyListSerialization, PythonReadsWhatWeWrite) {
    writeText(tempPath("check.py"), R"(import plistlib, sys, datetime
d = plistlib.load(open(sys.argv[1], 'rb'))
binary = sys.argv[2] == "binary"
def check(ok, what):
    if not ok:
        print("mismatch:", what, d)
        sys.exit(1)
check(d["enabled"] is True and d["hidden"] is False, "booleans")
check(type(d["count"]) is int and d["count"] == 42, "count")
check(d["negative"] == -5 and d["min"] == -2**63 and d["max"] == 2**63 - 1 and d["huge"] == 2**64 - 1, "integers")
check(type(d["ratio"]) is float and d["ratio"] == 1.0, "ratio")
check(d["pi"] == 3.141592653589793, "pi")
check(d["unicode"] == "h\u00e9llo \u2603 \U0001F600" and d["empty"] == "", "strings")
check(d["blob"] == bytes([0, 1, 2, 255]), "data")
check(d["created"] == datetime.datetime(2024, 5, 6, 7, 8, 9, 123456 if binary else 0), "date")
check(d["devices"] == [{"uuid": "A", "port": 80}, [], {}], "devices")
check(list(d) == ["name", "unicode", "empty", "enabled", "hidden", "count", "negative", "min", "max", "huge",
                  "ratio", "pi", "created", "blob", "devices"], "key order")
)");
    // The second argument tells the script which date to expect: with microseconds for binary, in
    // whole seconds for XML.
    for (auto [format, name] : {std::pair{PropertyListFormat::Binary, "binary"}, std::pair{PropertyListFormat::XML, "xml"}}) {
        const auto path = tempPath(std::string("ours.") + name);
        writeFile(path, write(sampleDocument(), format));
        // The script exits with 1 and prints the document at the first mismatch, so 0 means that
        // every check held.
        EXPECT_EQ(runCommand("python3 '" + tempPath("check.py").string() + "' '" + path.string() + "' " + name), 0) << name;
    }
}

// Sends our binary file through another implementation to XML, and that XML back to binary. The
// second command needs the first one's output, hence the ASSERTs. Both results are then read here,
// which tests our readers on files we did not write.
TEST(PropertyListSerialization, PlistutilConvertsWhatWeWriteAndWeReadItsOutput) {
    const auto ours = tempPath("ours.bplist");
    const auto xml = tempPath("plistutil.xml");
    const auto binary = tempPath("plistutil.bplist");
    writeFile(ours, write(sampleDocument(), PropertyListFormat::Binary));
    ASSERT_EQ(runCommand("plistutil -i '" + ours.string() + "' -o '" + xml.string() + "' -f xml"), 0);
    ASSERT_EQ(runCommand("plistutil -i '" + xml.string() + "' -o '" + binary.string() + "' -f bin"), 0);

    const std::string xmlText = stringFromBytes(readFile(xml));
    // Looks at the text itself, because a boolean or a real that had turned into an integer on the
    // way would have a different element.
    EXPECT_NE(xmlText.find("<key>enabled</key>\n\t<true/>"), std::string::npos);
    EXPECT_NE(xmlText.find("<key>ratio</key>\n\t<real>"), std::string::npos);

    for (const auto& path : {xml, binary}) {
        Error error;
        const Value back = read(readFile(path), &error);
        ASSERT_TRUE(back) << path << " " << error.text();
        expectSampleKinds(*back.asDictionary());
    }
}

TEST(PropertyListSerialization, ReadsPythonWrittenFixtures) {
    for (auto [name, expected] : {std::pair{"config.bplist", PropertyListFormat::Binary}, std::pair{"config.xml", PropertyListFormat::XML}}) {
        Error error;
        PropertyListFormat format{};
        const Value document = read(readFile(plistFixturePath(name)), &error, &format);
        ASSERT_TRUE(document.isDictionary()) << name << " " << error.text();
        EXPECT_EQ(format, expected);
        expectSampleKinds(*document.asDictionary());
        EXPECT_EQ(document.asDictionary()->allKeys(), sampleDocument().asDictionary()->allKeys());
        const double created = document.objectForKey("created").asDate()->timeIntervalSinceReferenceDate();
        // Near this value doubles are about 1.2e-7 apart, so the tolerance allows for a few
        // rounding steps in how the fixture's date was computed, but not for a lost microsecond
        // part.
        EXPECT_NEAR(created, expected == PropertyListFormat::Binary ? kCreated : 736672089.0, 1e-6) << name;
    }
}

// --- Malformed input ------------------------------------------------------------------------

// A binary property list of the given objects (already encoded), with 4-byte offsets and 1-byte refs.
Bytes binaryPlist(const std::vector<Bytes>& objects, std::uint8_t refSize = 1) {
    // Builds the file in its fixed order: 8 bytes of magic, the objects, the offset table, then a
    // 32-byte trailer. Nothing is validated, so a test can encode broken objects and references.
    // With the single object 0x10 0x01 the object sits at 8, the table at 10, and the file is 8 +
    // 2 + 4 + 32 = 46 bytes long.
    Bytes out = bytesFromString("bplist00");
    std::vector<std::uint32_t> offsets;
    for (const Bytes& object : objects) {
        // Taken before the object is appended, so it is where the object starts; the first is
        // always 8.
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        out.insert(out.end(), object.begin(), object.end());
    }
    const std::uint64_t tableOffset = out.size();
    for (std::uint32_t offset : offsets)
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(offset >> shift));
    // Five unused bytes and a sort version, then the width of an offset and of a reference. Three
    // big-endian 64-bit fields follow: the object count, the root's index, which is 0 here, and
    // the position of the table. The first object passed in is therefore the root.
    Bytes trailer = {0, 0, 0, 0, 0, 0, 4, refSize};
    for (std::uint64_t field : {std::uint64_t(objects.size()), std::uint64_t(0), tableOffset})
        for (int shift = 56; shift >= 0; shift -= 8) trailer.push_back(static_cast<std::uint8_t>(field >> shift));
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

// A chain of one-element arrays, each referring to the next object, closed by an empty array. A
// depth of 3 gives two 0xA1 arrays and one 0xA0, so depth counts the containers. References take
// four bytes because indexes near 100000 do not fit in two.
Bytes deeplyNestedBinary(std::uint32_t depth) {
    std::vector<Bytes> objects;
    for (std::uint32_t next = 1; next < depth; ++next)
        objects.push_back({0xA1, std::uint8_t(next >> 24), std::uint8_t(next >> 16), std::uint8_t(next >> 8), std::uint8_t(next)});
    objects.push_back({0xA0});
    return binaryPlist(objects, 4);
}

// Each array holds the next one twice: 40 objects that would expand to 2^40 nodes.
Bytes expandingBinary() {
    std::vector<Bytes> objects;
    // Object i refers twice to object i + 1. The last index is 40, so one-byte references are
    // enough.
    for (std::uint8_t i = 0; i < 40; ++i) objects.push_back({0xA2, std::uint8_t(i + 1), std::uint8_t(i + 1)});
    // Ends the chain with a one-byte integer, 1, at index 40.
    objects.push_back({0x10, 0x01});
    return binaryPlist(objects);
}

// Failure has one shape for every bad input: a nil value together with the Cocoa domain and code
// 3840. Checking all three rules out a partial value returned beside an error, and an error
// without its code.
void expectReadError(const Bytes& bytes, const std::string& name) {
    Error error;
    const Value value = read(bytes, &error);
    EXPECT_TRUE(value.isNil()) << name;
    EXPECT_EQ(error.domain, "NSCocoaErrorDomain") << name;
    EXPECT_EQ(error.code, 3840) << name;
}

TEST(PropertyListSerialization, MalformedInputGivesAnError) {
    // A reader that recursed once per level would run out of stack on this, so the input shows
    // that depth is limited before that can happen.
    std::string deepXml = "<plist>";
    for (int i = 0; i < 1000000; ++i) deepXml += "<array>";
    for (int i = 0; i < 1000000; ++i) deepXml += "</array>";
    deepXml += "</plist>";
    // Two cases patch a valid one-object file. The byte just before the 32-byte trailer is the low
    // byte of the object's offset, so 0xFF moves it from 8 to 255 in a file of 46 bytes. The ninth
    // byte from the end is the low byte of the root's index, which becomes 5 though there is one
    // object. The overlong array claims 2^63 - 1 elements, so a reader that multiplied or reserved
    // before checking the size would overflow or exhaust memory.
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"magic only", bytesFromString("bplist00")},
        {"magic and zeros", [] { Bytes b = bytesFromString("bplist00"); b.resize(60, 0); return b; }()},
        {"self reference", binaryPlist({{0xA1, 0x00}})},
        {"reference out of range", binaryPlist({{0xA1, 0x07}})},
        {"offset beyond table", [] { Bytes b = binaryPlist({{0x10, 0x01}}); b[b.size() - 32 - 1] = 0xFF; return b; }()},
        {"top object out of range", [] { Bytes b = binaryPlist({{0x10, 0x01}}); b[b.size() - 9] = 0x05; return b; }()},
        {"array longer than its data", binaryPlist({{0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
        {"nested 100000 deep", deeplyNestedBinary(100000)},
        {"shared references expanding", expandingBinary()},
        {"xml nested a million deep", bytesFromString(deepXml)},
        {"xml unclosed dict", bytesFromString("<plist><dict><key>a</key><string>b</string>")},
        {"xml missing </plist>", bytesFromString("<plist><array><integer>1</integer></array>")},
        {"xml cut inside </plist>", bytesFromString("<plist><array><integer>1</integer></array></plis")},
        {"xml wrong element", bytesFromString("<plist><integer>x</string></plist>")},
        {"NUL in an ASCII string", binaryPlist({{0x53, 'a', 0, 'b'}})},
        {"NUL in a UTF-16 string", binaryPlist({{0x62, 0, 'a', 0, 0}})},
        {"NUL in a string inside an array", binaryPlist({{0xA1, 0x01}, {0x51, 0}})},
        {"NUL in a dictionary key", binaryPlist({{0xD1, 0x01, 0x02}, {0x52, 'k', 0}, {0x10, 0x01}})},
        {"a byte above 0x7F in an ASCII string", binaryPlist({{0x53, 'a', 0xE9, 'b'}})},
        {"a byte above 0x7F in an ASCII dictionary key", binaryPlist({{0xD1, 0x01, 0x02}, {0x52, 'k', 0x86}, {0x10, 0x01}})},
        {"xml string not UTF-8", bytesFromString("<plist><string>h\xE9llo</string></plist>")},
        {"xml key not UTF-8", bytesFromString("<plist><dict><key>k\x86</key><true/></dict></plist>")},
        {"plain text", bytesFromString("not a property list")},
        {"json", bytesFromString("{\"a\": 1}")},
    };
    for (const auto& c : cases) expectReadError(c.bytes, c.name);
}

TEST(PropertyListSerialization, NestingUpToTheLimitStillReads) {
    // Exactly kMaximumDepth nested arrays are accepted, so the limit is inclusive; together with
    // the deep cases above this pins it from both sides.
    const Value back = read(deeplyNestedBinary(PropertyListSerialization::kMaximumDepth));
    EXPECT_TRUE(back.isArray());
}

// Every cut of a real file fails; random damage either fails with an error or reads a whole value.
TEST(PropertyListSerialization, TruncationsAndBitFlipsNeverCrashOrGiveHalfValues) {
    std::vector<std::pair<std::string, Bytes>> files = {
        {"config.bplist", readFile(plistFixturePath("config.bplist"))},
        {"config.xml", readFile(plistFixturePath("config.xml"))},
        {"keyed-archive.bplist", readFile(plistFixturePath("keyed-archive.bplist"))},
        {"ours", write(sampleDocument(), PropertyListFormat::Binary)},
    };
    // A fixed seed gives the same damage on every run, so the file name and round in a failure
    // message are enough to reproduce it.
    std::mt19937 random(20240506);
    for (const auto& [name, bytes] : files) {
        // An empty file would skip the cuts and make the modulo below divide by zero.
        ASSERT_FALSE(bytes.empty()) << name;
        const std::string text = stringFromBytes(bytes);
        // A binary file needs its last byte, because the trailer is found from the end. An XML
        // file is whole once "</plist>" is closed, and a newline after it may be missing, so its
        // cuts stop there; 8 is the length of that tag.
        const std::size_t complete = text.starts_with("bplist") ? bytes.size() : text.rfind("</plist>") + 8;
        for (std::size_t length = 0; length < complete; ++length)
            expectReadError(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)), name + " cut at " + std::to_string(length));
        // Each round flips one to four bits of a fresh copy, so damage does not build up over the
        // rounds.
        for (int round = 0; round < 3000; ++round) {
            Bytes damaged = bytes;
            const int flips = 1 + static_cast<int>(random() % 4);
            for (int i = 0; i < flips; ++i) damaged[random() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            Error error;
            const Value value = read(damaged, &error);
            // Damage may leave a readable file with other content, so the value itself is not
            // compared. What must hold is that a nil value and the error code come together.
            EXPECT_EQ(value.isNil(), error.code == 3840) << name << " round " << round;
        }
    }
}

// --- The binary writer ----------------------------------------------------------------------

// The object count in a binary file's trailer.
std::uint64_t objectCount(const Bytes& bytes) {
    std::uint64_t count = 0;
    // The count is the big-endian field that starts 24 bytes from the end, after the trailer's
    // first 8 bytes. The bytes must include a full trailer, or the index would wrap below zero.
    for (std::size_t i = bytes.size() - 24; i < bytes.size() - 16; ++i) count = count << 8 | bytes[i];
    return count;
}

// python's writer numbers and uniques objects as the platform's does (containers by identity,
// scalars by value) and reads shared references back shared: dumping what it read of our file must
// give our bytes exactly.
TEST(PropertyListSerialization, PythonRewritesOurBinaryFilesByteForByte) {
    const Value sharedRoom = Dictionary::make({{"uuid", "R-1"}, {"name", "Kitchen"}});
    // 300 records are enough to pass 256 objects, so references no longer fit in one byte. The
    // shift stays at 62 or below, which keeps each power of two positive in a signed 64-bit
    // integer.
    MutableArray many = MutableArray::make();
    for (int i = 0; i < 300; ++i) many.addObject(Dictionary::make({{"n", i}, {"room", sharedRoom}, {"big", std::int64_t(1) << (i % 63)}}));
    // The values sit on either side of the encoding's size steps. The UIDs take one, two, four and
    // eight bytes; a length of 14 fits in the marker byte while 15 needs a separate length; and
    // the accented string has to be written as UTF-16. The shared room occurs as the same node in
    // both lists and must be written once.
    const struct {
        const char* name;
        Value plist;
    } cases[] = {
        {"sample", sampleDocument()},
        {"shared records, over 256 objects", Dictionary::make({{"rooms", Array::make({sharedRoom, sharedRoom})}, {"many", many}})},
        {"uids", Dictionary::make({{"$top", Dictionary::make({{"root", PropertyListSerialization::uidValue(1)}})},
                                   {"uids", Array::make({PropertyListSerialization::uidValue(255), PropertyListSerialization::uidValue(256),
                                                         PropertyListSerialization::uidValue(70000),
                                                         PropertyListSerialization::uidValue(std::uint64_t(1) << 40)})}})},
        {"long strings and data", Array::make({std::string(14, 'a'), std::string(15, 'b'), std::string(70000, 'c'), Bytes(15, 7),
                                               "caf\u00e9 " + std::string(20, 'x'), true, false, 1, 1.0, 0})},
    };
    // sort_keys=False keeps the order read from the file, since sorted keys would number the
    // objects differently. On a mismatch the script prints both lengths and the first differing
    // position.
    writeText(tempPath("rewrite.py"), R"(import plistlib, sys
ours = open(sys.argv[1], 'rb').read()
again = plistlib.dumps(plistlib.loads(ours), fmt=plistlib.FMT_BINARY, sort_keys=False)
if again != ours:
    print(len(ours), len(again), next(i for i in range(min(len(ours), len(again))) if ours[i] != again[i]))
    sys.exit(1)
)");
    for (const auto& c : cases) {
        const auto path = tempPath("rewrite.bplist");
        writeFile(path, write(c.plist, PropertyListFormat::Binary));
        EXPECT_EQ(runCommand("python3 '" + tempPath("rewrite.py").string() + "' '" + path.string() + "'"), 0) << c.name;
    }
}

TEST(PropertyListSerialization, SharedNodesAreWrittenOnce) {
    // Each array holds the next twice: 2^40 paths through 41 nodes.
    Value next = Array::make({"leaf"});
    // Every round makes one new array that holds the previous one twice, so the nodes grow by one
    // while the paths to the leaf double.
    for (int i = 0; i < 40; ++i) next = Array::make({next, next});
    const Bytes bytes = write(next, PropertyListFormat::Binary);
    // 40 pairs, the array around the leaf, and the string itself.
    EXPECT_EQ(objectCount(bytes), 42u);
    // Each pair takes three bytes, one marker and two one-byte references, so the file stays near
    // 200 bytes; writing each path separately could never finish.
    EXPECT_LT(bytes.size(), 500u);
    const auto path = tempPath("shared.bplist");
    writeFile(path, bytes);
    // "is" tests identity: python must get the same list for both elements, not two equal ones.
    writeText(tempPath("shared.py"), R"(import plistlib, sys
a = plistlib.load(open(sys.argv[1], 'rb'))
for _ in range(40):
    assert len(a) == 2 and a[0] is a[1], a
    a = a[0]
assert a == ["leaf"], a
)");
    EXPECT_EQ(runCommand("python3 '" + tempPath("shared.py").string() + "' '" + path.string() + "'"), 0);

    // Equal strings, numbers, dates and data are one object each; booleans and integers stay apart.
    const Value repeated = Array::make({"x", std::string("x"), 1, 1, true, 1.0, Bytes{1}, Bytes{1}, Date::dateWithTimeIntervalSinceReferenceDate(5),
                                        Date::dateWithTimeIntervalSinceReferenceDate(5), Dictionary::make({{"x", 1}}), Dictionary::make({{"x", 1}})});
    const Bytes uniqued = write(repeated, PropertyListFormat::Binary);
    // The two dictionaries are equal but separate nodes, so they count as two. Their key "x" and
    // value 1 add nothing, being the same objects as the array's own elements; the total is 9.
    EXPECT_EQ(objectCount(uniqued), 1u + 1 + 1 + 1 + 1 + 1 + 1 + 2);  // array, x, 1, YES, 1.0, data, date, two dictionaries
    // Sharing objects in the file must not change the content: all twelve elements come back.
    EXPECT_EQ(read(uniqued), repeated);
}

TEST(PropertyListSerialization, PlistutilReadsSharedAndLargeFiles) {
    const Value shared = Dictionary::make({{"name", "Caf\u00e9"}, {"huge", std::numeric_limits<std::uint64_t>::max()}});
    MutableArray records = MutableArray::make();
    // Every seventh record is the same node, 10000 uses in all. The other 60000 dictionaries and
    // their distinct integers bring the object count above 65536, so references need more than two
    // bytes.
    for (int i = 0; i < 70000; ++i) records.addObject(i % 7 == 0 ? shared : Value(Dictionary::make({{"n", i}})));
    // A whole number of seconds, because this value passes through XML, and a negative one to
    // cover dates before the reference.
    const Value document = Dictionary::make({{"records", records}, {"when", Date::dateWithTimeIntervalSinceReferenceDate(-86401.0)}});
    const auto ours = tempPath("large.bplist");
    const auto xml = tempPath("large.xml");
    writeFile(ours, write(document, PropertyListFormat::Binary));
    ASSERT_EQ(runCommand("plistutil -i '" + ours.string() + "' -o '" + xml.string() + "' -f xml"), 0);
    Error error;
    const Value back = read(readFile(xml), &error);
    ASSERT_TRUE(back) << error.text();
    EXPECT_EQ(back.objectForKey("records"), Value(records));
    // Index 7 is a multiple of 7 and so one of the uses of the shared record, not the first.
    EXPECT_TRUE(back.objectForKey("records").objectAtIndex(7).objectForKey("huge").isUnsignedInteger());
    EXPECT_EQ(back.objectForKey("when").asDate()->timeIntervalSinceReferenceDate(), -86401.0);
}

// --- XML dates and scalars ------------------------------------------------------------------

TEST(PropertyListSerialization, XMLDatesAreFlooredToTheSecondWithFourDigitYears) {
    // Negative times show the direction of rounding: -0.5 must become 23:59:59 of the day before,
    // where cutting off the fraction would give midnight of 2001-01-01. The other rows cover leap
    // years, years that need leading zeros, and the first and last second that a four-digit year
    // can express.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {-0.5, "2000-12-31T23:59:59Z"},
        {-86400.25, "2000-12-30T23:59:59Z"},
        {0.999, "2001-01-01T00:00:00Z"},
        {736672089.75, "2024-05-06T07:08:09Z"},
        {-31620067200.5, "0998-12-31T23:59:59Z"},
        {-63113904000.0, "0001-01-01T00:00:00Z"},
        {-978307200.0 - 86400 * 365.0, "1969-01-01T00:00:00Z"},
        {-3187296000.0 + 86400 * 59, "1900-03-01T00:00:00Z"},
        {951782400.0 - 978307200.0, "2000-02-29T00:00:00Z"},
        {-63145526400.0, "0000-01-01T00:00:00Z"},
        {252423993599.5, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        const Bytes bytes = write(Array::make({Date::dateWithTimeIntervalSinceReferenceDate(c.seconds)}), PropertyListFormat::XML);
        const std::string text = stringFromBytes(bytes);
        EXPECT_NE(text.find(std::string("<date>") + c.text + "</date>"), std::string::npos) << c.seconds << "\n" << text;
        Error error;
        const Value back = read(bytes, &error);
        ASSERT_TRUE(back) << c.text << " " << error.text();
        // What comes back is the floored value, not the original: -0.5 is read as -1.
        EXPECT_EQ(back.objectAtIndex(0).asDate()->timeIntervalSinceReferenceDate(), std::floor(c.seconds)) << c.text;
    }
    // Outside four-digit years an XML file could not be read back: such dates are binary only.
    for (const double seconds : {double(INFINITY), -63145526400.5, 252423993600.0}) {
        // Besides infinity these are the nearest values outside the range. Half a second before
        // year 0 floors into the year before it, and 252423993600 is the first second of year
        // 10000.
        const Value date = Date::dateWithTimeIntervalSinceReferenceDate(seconds);
        Error error;
        EXPECT_FALSE(PropertyListSerialization::dataWithPropertyList(date, PropertyListFormat::XML, &error)) << seconds;
        EXPECT_EQ(error.code, 3851) << seconds;
        // The check without writing has to give the same answer as the writer for the same format,
        // so that a caller can rely on it beforehand.
        EXPECT_FALSE(PropertyListSerialization::propertyList(date, PropertyListFormat::XML)) << seconds;
        EXPECT_TRUE(PropertyListSerialization::dataWithPropertyList(date, PropertyListFormat::Binary)) << seconds;
    }
}

Bytes xmlPlist(const std::string& body) {
    // The body goes in unescaped, so tests can pass broken markup, and it is followed directly by
    // the closing tag.
    return bytesFromString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>");
}

TEST(PropertyListSerialization, MalformedXMLScalarsAreErrors) {
    // The integers include the first values out of range on both sides, 2^64 and -2^63 - 1, which
    // must be refused and not wrapped or clamped; "010" is refused too, so no reader can take it
    // for octal. 1e400 is too large for a double. The dates fail on calendar rules, such as
    // February 29 in 2023, as well as on form, and the data cases on missing or misplaced padding.
    // A NUL written as a character reference counts as a NUL.
    for (const char* body : {
             "<integer>12abc</integer>", "<integer>-99999999999999999999999</integer>", "<integer>18446744073709551616</integer>",
             "<integer>-9223372036854775809</integer>", "<integer></integer>", "<integer/>", "<integer>010</integer>",
             "<integer>1 2</integer>", "<integer>0x</integer>", "<integer>&#49;</integer>", "<integer>1<!-- c --></integer>",
             "<real>1,5</real>", "<real>abc</real>", "<real></real>", "<real>1.5.2</real>", "<real>1e</real>", "<real>0x1p3</real>",
             "<real>1e400</real>", "<real>nan(1)</real>",
             "<date>garbage</date>", "<date>2024-13-01T00:00:00Z</date>", "<date>2023-02-29T00:00:00Z</date>",
             "<date>2024-05-06 07:08:09</date>", "<date>999-01-01T00:00:00Z</date>", "<date>2024-05-06T24:00:00Z</date>",
             "<data>AAEC/w</data>", "<data>!!!!</data>", "<data>AA=A</data>", "<data>A===</data>",
             "<string>a&#0;b</string>", "<array><string>a&#x00;</string></array>",
         }) {
        expectReadError(xmlPlist(body), body);
    }
    // A NUL cannot be put in the literal, which would end there, so it is patched in afterwards.
    // The two closing tags take 17 bytes and the text three, so 20 from the end is the first
    // character of the text.
    Bytes rawNul = xmlPlist("<string>a_b</string>");
    rawNul[rawNul.size() - 20] = 0;
    expectReadError(rawNul, "raw NUL");
}

TEST(PropertyListSerialization, WellFormedXMLScalarsReadExactly) {
    // Shows how much leniency is intended: whitespace around numbers and inside data, a sign
    // before a hexadecimal integer, a real without a leading digit. Integers reach both ends of
    // their range, from -2^63 to 2^64 - 1, without passing through a double, which could not hold
    // the latter exactly.
    const struct {
        const char* body;
        Value expected;
    } cases[] = {
        {"<integer> 12 </integer>", 12},
        {"<integer>+0x1F</integer>", 31},
        {"<integer>-0x10</integer>", -16},
        {"<integer>0</integer>", 0},
        {"<integer>-9223372036854775808</integer>", std::numeric_limits<std::int64_t>::min()},
        {"<integer>18446744073709551615</integer>", std::numeric_limits<std::uint64_t>::max()},
        {"<real>1.5</real>", 1.5},
        {"<real>.5</real>", 0.5},
        {"<real>-2E3</real>", -2000.0},
        {"<real>\n7\n</real>", 7.0},
        {"<real>-infinity</real>", -INFINITY},
        {"<real>nan</real>", std::nan("")},
        {"<date>0999-01-01T00:00:00Z</date>", Date::dateWithTimeIntervalSinceReferenceDate(-31620067200.0)},
        {"<date>2024-02-29T23:59:59Z</date>", Date::dateWithTimeIntervalSinceReferenceDate(730943999.0)},
        {"<data>\n\tAAEC\n\t/w==\n</data>", Bytes{0, 1, 2, 255}},
        {"<data></data>", Bytes{}},
        {"<data/>", Bytes{}},
        {"<string>a&#x41;b</string>", "aAb"},
    };
    for (const auto& c : cases) {
        Error error;
        const Value value = read(xmlPlist(c.body), &error);
        // The NaN row needs Value equality to treat two NaNs as equal, which plain doubles do not.
        EXPECT_EQ(value, c.expected) << c.body << " " << error.text();
        EXPECT_EQ(value.kind(), c.expected.kind()) << c.body;
    }
}

// The locale the process adopts (a German one writes and reads 1,5) changes nothing.
TEST(PropertyListSerialization, XMLRealsIgnoreTheProcessLocale) {
    const std::string localeDirectory = tempPath("locales").string();
    if (runCommand("mkdir -p '" + localeDirectory + "' && localedef -i de_DE -f UTF-8 '" + localeDirectory + "/de_DE.UTF-8' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot build a German locale here";
    // Tells glibc where to find the locale just built. It is needed only while newlocale loads it
    // and is unset straight after, so later lookups are unaffected.
    setenv("LOCPATH", localeDirectory.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();  // glibc keeps the parsed LOCPATH without freeing it
#endif
    locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    unsetenv("LOCPATH");
    ASSERT_TRUE(german);
    // Changes the locale of the calling thread alone; the previous one is kept to be put back.
    const locale_t previous = uselocale(german);
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    // Without this the test could pass in a locale that still prints a point.
    EXPECT_STREQ(probe, "1,5");  // the locale is in force

    // Both directions are tried while the German locale is in force: writing, reading our own
    // output, and reading fixed text.
    const Value document = Array::make({1.5, -0.25, 1e20});
    const Bytes xml = write(document, PropertyListFormat::XML);
    const Value fromOurs = read(xml);
    const Value fromText = read(xmlPlist("<array><real>1.5</real><real>-0.25</real><real>1e20</real></array>"));
    // Put back before the locale is freed, since freeing one that is still in use is undefined,
    // and before the comparisons, so they and their messages run as usual.
    uselocale(previous);
    freelocale(german);

    // The text is checked because a writer and a reader that both used a comma would still agree
    // with each other.
    EXPECT_NE(stringFromBytes(xml).find("<real>1.5</real>"), std::string::npos) << stringFromBytes(xml);
    EXPECT_EQ(fromOurs, document);
    EXPECT_EQ(fromText, document);
}

TEST(PropertyListSerialization, TellsWhetherAValueCanBeStored) {
    MutableArray cyclic = MutableArray::make();
    cyclic.addObject(cyclic);
    // Reached twice in one case below: a node that repeats without containing itself is shared,
    // not cyclic, and must be accepted. Marking nodes as seen without unmarking them on the way
    // out would refuse it.
    const Value shared = Array::make({1});
    const struct {
        const char* name;
        Value value;
        bool storable;
    } cases[] = {
        {"dictionary of kinds", sampleDocument(), true},
        {"shared node twice", Array::make({shared, shared}), true},
        {"uid", PropertyListSerialization::uidValue(3), true},
        {"nil", Value(), false},
        {"null", Value::null(), false},
        {"set", Set::make({1}), false},
        {"null deep inside", Dictionary::make({{"a", Array::make({Dictionary::make({{"b", Value::null()}})})}}), false},
        {"NUL in string", Value(std::string("a\0b", 3)), false},
        {"NUL in key", Dictionary::make({{std::string_view("k\0", 2), 1}}), false},
        {"cycle", cyclic, false},
    };
    for (const auto& c : cases) {
        std::string problem;
        EXPECT_EQ(PropertyListSerialization::propertyList(c.value, PropertyListFormat::Binary, &problem), c.storable) << c.name;
        // A reason is given exactly when the answer is no.
        EXPECT_EQ(problem.empty(), c.storable) << c.name << ": " << problem;
        // The writer must agree with the check in every case, or a value approved beforehand could
        // still fail to be written.
        EXPECT_EQ(PropertyListSerialization::dataWithPropertyList(c.value, PropertyListFormat::Binary).has_value(), c.storable) << c.name;
    }
    cyclic.removeAllObjects();
}

}  // namespace
