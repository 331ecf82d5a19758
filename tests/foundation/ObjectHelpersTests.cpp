/*
 * Tests the helpers that work on value trees: family guards, deep copies, JSON, property lists and
 * archives, plus waking a run loop. Dates, data and null travel through JSON as tagged strings, so
 * getting a tree back takes two steps: parse the text, then make a decoding copy. Failed
 * conversions give nil or an empty optional, and the tests check many of the log lines that go
 * with them through the capture in the fixture.
 */
#include "foundation/ObjectHelpers.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/DataHelpers.h"
#include "platform/RunLoop.h"
#include "support/LogCapture.h"

using namespace std::literals;

namespace {

class ObjectHelpersTest : public ::testing::Test {
protected:
    // Whether a logged message begins with this text.
    bool loggedPrefix(const std::string& message) const { return log_.text().find("] " + message) != std::string::npos; }
    // GoogleTest builds a new fixture for each test, so a check for an empty log covers that test
    // alone. Such a check has to come before any call in the same test that is expected to log.
    LogCapture log_;
};

// Takes a view and not a C string because the samples contain a zero byte: the sv literals carry
// their length, while a plain pointer would end "\x00\x01\xFF binary" before its first byte.
Bytes objectBytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Date dateSince1970(double seconds) { return Date::dateWithTimeIntervalSince1970(seconds); }

// Whether every container in the tree is mutable (or, with `expected` false, immutable).
bool containersAreMutable(const Value& value, bool expected) {
    // Scalars, null and nil have no mutability to judge, so they end the recursion as a match. An
    // empty container is still judged, by its own flag on the next line.
    if (!value.isContainer()) return true;
    if (value.isMutable() != expected) return false;
    if (auto array = value.asArray()) {
        for (const Value& element : *array) {
            if (!containersAreMutable(element, expected)) return false;
        }
    } else if (auto dictionary = value.asDictionary()) {
        for (const auto& entry : *dictionary) {
            if (!containersAreMutable(entry.value, expected)) return false;
        }
    } else if (auto set = value.asSet()) {
        for (const Value& element : *set) {
            if (!containersAreMutable(element, expected)) return false;
        }
    }
    return true;
}

// A tree holding every kind that the JSON-safe encoding must carry.
Value sampleTree() {
    // The awkward cases are here on purpose: data with a zero byte, empty data, a negative date
    // with a fraction, null both as an entry and as an array element, and data inside a set. A new
    // kind of tagged value belongs in this tree too, since the round-trip test walks it.
    return Dictionary::make({
        {"name", "Living Room"},
        {"port", 4998},
        {"level", -12.25},
        {"on", true},
        {"token", Value(objectBytesOf("\x00\x01\xFF binary"sv))},
        {"seen", dateSince1970(1000000000.5)},
        {"before1970", dateSince1970(-86400.75)},
        {"missing", Value::null()},
        {"devices", Array::make({Dictionary::make({{"uuid", "A"}, {"key", Value(Bytes{})}}), Value::null(), 3})},
        {"tags", Set::make({"x", Value(objectBytesOf("y"))})},
    });
}

}  // namespace

// --- Type guards --------------------------------------------------------------------------------

TEST_F(ObjectHelpersTest, TypeGuardsHandBackOnlyTheExpectedFamily) {
    EXPECT_TRUE(requireString(Value(1)).isNil());
    // Booleans count as numbers for the guard, and the value passes through unconverted: true
    // stays a boolean and does not become 1.
    EXPECT_TRUE(requireNumber(Value(true)).isBoolean());
    EXPECT_TRUE(requireNumber(Value(1.5)).isReal());
    // Empty text is a real value and passes; only the null object is turned into nil.
    EXPECT_EQ(rejectNSNull(Value("")), Value(""));
    EXPECT_TRUE(rejectNSNull(Value::null()).isNil());
    EXPECT_TRUE(requireNull(Value::null()).isNull());
    EXPECT_TRUE(requireDictionary(MutableDictionary::make()).isDictionary());
    EXPECT_TRUE(requireArray(Dictionary::make()).isNil());
    EXPECT_TRUE(requireClass(Value(), ValueFamily::String).isNil());
    EXPECT_TRUE(requireClass(Value(Date::now()), ValueFamily::Date).isDate());
    EXPECT_EQ(log_.text(), "");  // guards never log
}

TEST_F(ObjectHelpersTest, FamilyTest) {
    // The family ignores mutability, in either argument position, and puts booleans together with
    // reals. Text that looks like a number is still text.
    EXPECT_TRUE(isClassOfObject(Array::make(), MutableArray::make()));
    EXPECT_TRUE(isClassOfObject(MutableArray::make(), Array::make()));
    EXPECT_FALSE(isClassOfObject(Array::make(), Dictionary::make()));
    EXPECT_TRUE(isClassOfObject(Dictionary::make(), MutableDictionary::make()));
    EXPECT_TRUE(isClassOfObject(Value(true), Value(2.5)));
    EXPECT_FALSE(isClassOfObject(Value("1"), Value(1)));
    EXPECT_FALSE(isClassOfObject(Value("1"), Value()));
    EXPECT_EQ(log_.text(), "");

    // Null belongs to no family here, so it does not even match itself. This comparison logs,
    // which is why the empty-log check stands above it.
    EXPECT_FALSE(isClassOfObject(Value::null(), Value::null()));
    EXPECT_TRUE(log_.logged("isClassOfObject: unhandled class NSNull"));
}

// --- Deep copies --------------------------------------------------------------------------------

TEST_F(ObjectHelpersTest, DeepCopiesMakeNewContainersAllTheWayDown) {
    const Value source = MutableDictionary::make({
        {"rooms", MutableArray::make({MutableDictionary::make({{"uuid", "R"}, {"devices", MutableArray::make({1, 2})}})})},
        {"set", MutableSet::make({"a"})},
    });
    for (const bool mutableValues : {false, true}) {
        const Value copy = mutableValues ? mutableCopyWithDeepCopiedMutableValues(source) : copyWithDeepCopiedValues(source);
        EXPECT_EQ(copy, source);
        EXPECT_TRUE(containersAreMutable(copy, mutableValues));
        // Equality holds across mutable and immutable containers, so it cannot show that anything
        // was copied; identity can. The next line repeats the check two levels down, where a
        // shallow copy would still share the room with the source.
        EXPECT_FALSE(copy.isIdenticalTo(source));
        EXPECT_FALSE(copy.objectForKey("rooms").objectAtIndex(0).isIdenticalTo(source.objectForKey("rooms").objectAtIndex(0)));
    }
    // Changing the copy leaves the source alone.
    auto copy = *mutableCopyWithDeepCopiedMutableValues(source).asMutableDictionary();
    // Writes to the nested room and not to the top dictionary, because a shallow copy would
    // protect only the top level.
    copy.objectForKey("rooms").objectAtIndex(0).asMutableDictionary()->setObject("changed", "uuid");
    EXPECT_EQ(source.objectForKey("rooms").objectAtIndex(0).objectForKey("uuid"), Value("R"));
    EXPECT_TRUE(copyWithDeepCopiedValues(Value()).isNil());
}

TEST_F(ObjectHelpersTest, EncodingWritesTheTaggedForms) {
    const Value encoded = copyWithDeepCopiedValuesJSONEncoded(Array::make({
        dateSince1970(1000000000.5),
        dateSince1970(-1.5),
        Value(objectBytesOf("abc")),
        Value(Bytes{}),
        Value::null(),
        "plain",
        7,
    }));
    // Dates are seconds since 1970 with sixteen decimals, sign included. Data is Base64: "abc" is
    // 0x616263, whose six-bit groups 24, 22, 9 and 35 give "YWJj". Empty data leaves the bare tag,
    // which differs from the null tag, so the two stay distinct after decoding.
    const Value expected = Array::make({
        ":TOVRIN_DATE:1000000000.5000000000000000",
        ":TOVRIN_DATE:-1.5000000000000000",
        ":TOVRIN_DATA:YWJj",
        ":TOVRIN_DATA:",
        ":TOVRIN_NULL:",
        "plain",
        7,
    });
    EXPECT_EQ(encoded, expected);
}

TEST_F(ObjectHelpersTest, EncodeThenDecodeGivesAnEqualTree) {
    const Value tree = sampleTree();
    const Value encoded = mutableCopyWithDeepCopiedMutableValuesJSONEncoded(tree);
    // The final comparison would also succeed if neither step did anything, so these checks
    // establish that the middle form really holds strings.
    EXPECT_TRUE(encoded.objectForKey("token").isString());
    EXPECT_TRUE(encoded.objectForKey("seen").isString());
    EXPECT_TRUE(encoded.objectForKey("missing").isString());
    EXPECT_TRUE(encoded.objectForKey("tags").isSet());  // a set stays a set, its elements encoded
    EXPECT_TRUE(containersAreMutable(encoded, true));

    const Value decoded = copyWithDeepCopiedValuesJSONDecoded(encoded);
    EXPECT_EQ(decoded, tree);
    // The decoding copy chooses the mutability of its result itself: a fully mutable tree goes in
    // and an immutable one comes out.
    EXPECT_TRUE(containersAreMutable(decoded, false));
    EXPECT_EQ(decoded.objectForKey("seen").asDate(), dateSince1970(1000000000.5));
    EXPECT_EQ(log_.text(), "");
}

TEST_F(ObjectHelpersTest, DecodingReadsTagsWhereverTheyAppear) {
    // What follows the null tag is ignored. A date skips leading blanks and reads as far as the
    // number goes, so " \t42.5 seconds" gives 42.5, while "abc" has no number to read.
    const Value decoded = mutableCopyWithDeepCopiedMutableValuesJSONDecoded(MutableDictionary::make({
        {"null", ":TOVRIN_NULL:anything"},
        {"empty", ":TOVRIN_DATA:"},
        {"lookalike", ":TOVRIN_DATE:12"},  // the encoding escapes nothing
        {"spaced", ":TOVRIN_DATE: \t42.5 seconds"},
        {"bad", ":TOVRIN_DATE:abc"},
        {"notBase64", ":TOVRIN_DATA:\xC3\xA9"},
        {":TOVRIN_NULL:", "keys stay text"},
    }));
    EXPECT_TRUE(decoded.objectForKey("null").isNull());
    ASSERT_TRUE(decoded.objectForKey("empty").isData());
    EXPECT_TRUE(decoded.objectForKey("empty").asData()->empty());
    EXPECT_EQ(decoded.objectForKey("lookalike").asDate(), dateSince1970(12));
    EXPECT_EQ(decoded.objectForKey("spaced").asDate(), dateSince1970(42.5));
    EXPECT_TRUE(decoded.objectForKey("bad").isNil());
    // A nil lookup alone would not tell whether the key is still there; an undecodable value takes
    // its whole entry with it.
    EXPECT_FALSE(decoded.asDictionary()->containsKey("bad"));
    EXPECT_FALSE(decoded.asDictionary()->containsKey("notBase64"));
    EXPECT_EQ(decoded.objectForKey(":TOVRIN_NULL:"), Value("keys stay text"));
    EXPECT_TRUE(loggedPrefix("copyWithDeepCopiedValues: cannot decode :TOVRIN_DATE:abc"));

    // In an array an undecodable tag drops its element.
    const Value array = copyWithDeepCopiedValuesJSONDecoded(Array::make({"a", ":TOVRIN_DATE:", "b"}));
    // Later elements move up: "b" was at index 2 and is now at index 1, so positions may not match
    // those of the encoded array.
    EXPECT_EQ(array, Array::make({"a", "b"}));
    // Under the other operations tags are plain text.
    EXPECT_EQ(copyWithDeepCopiedValues(Value(":TOVRIN_NULL:")), Value(":TOVRIN_NULL:"));
}

// --- JSON ---------------------------------------------------------------------------------------

TEST_F(ObjectHelpersTest, JsonRoundTripIsExactForDataDatesAndNull) {
    const Value tree = Dictionary::make({
        {"token", Value(objectBytesOf("\x00\x01\xFF binary"sv))},
        {"seen", dateSince1970(1000000000.5)},
        {"early", dateSince1970(-86400.75)},
        {"precise", dateSince1970(1712345678.123456)},
        {"missing", Value::null()},
        {"list", Array::make({Value::null(), Value(Bytes{0x00}), dateSince1970(0)})},
        {"count", 3},
        {"ratio", 0.1},
        {"on", false},
    });
    // The tree goes in with raw dates, data and nulls: the writer applies the tagged encoding
    // itself, so callers need not encode first.
    const auto json = jsonDataWithObject(tree);
    ASSERT_TRUE(json);
    const std::string text(json->begin(), json->end());
    EXPECT_NE(text.find("\":TOVRIN_DATE:1000000000.5000000000000000\""), std::string::npos) << text;
    EXPECT_NE(text.find('\n'), std::string::npos);  // pretty-printed

    const Value parsed = objectWithJSONData(*json);
    ASSERT_TRUE(parsed.isDictionary());
    EXPECT_TRUE(parsed.objectForKey("seen").isString());  // the reader decodes nothing by itself
    const Value decoded = copyWithDeepCopiedValuesJSONDecoded(parsed);
    EXPECT_EQ(decoded, tree);
    // Seventeen significant digits are enough to identify a double. This date is written with ten
    // before the point and sixteen after, so the text loses nothing.
    EXPECT_EQ(decoded.objectForKey("precise").asDate(), dateSince1970(1712345678.123456));
    EXPECT_TRUE(decoded.objectForKey("on").isBoolean());
}

TEST_F(ObjectHelpersTest, JsonOfWhatJsonCannotHoldIsNothingAndALogLine) {
    // The tagged encoding keeps a set as a set, and JSON has no form for one. The whole call
    // fails; the entry is not just left out.
    EXPECT_FALSE(jsonDataWithObject(Dictionary::make({{"tags", Set::make({"a"})}})));
    EXPECT_TRUE(loggedPrefix("jsonDataWithObject: exception "));
    // The line names the class of the outermost object passed in, not that of the set that caused
    // the failure.
    EXPECT_NE(log_.text().find("JSON serializing object NSDictionary"), std::string::npos);
}

TEST_F(ObjectHelpersTest, JsonWriterErrorIsNothing) {
    // Text that is not UTF-8 is a writer error, not an exception. (Its log line carries the text,
    // so the log writer drops it.)
    EXPECT_FALSE(jsonDataWithObject(Array::make({Value(std::string("\xFF\xFE"))})));
}

TEST_F(ObjectHelpersTest, JsonReadingFailures) {
    EXPECT_TRUE(objectWithJSONString("{\"a\": ").isNil());
    EXPECT_TRUE(loggedPrefix("objectWithJSONString: error "));
    EXPECT_EQ(objectWithJSONString("[1, \"two\"]"), Array::make({1, "two"}));
}

// --- Property lists and archives ----------------------------------------------------------------

TEST_F(ObjectHelpersTest, SerializedFormIsAnXmlPropertyListOfArraysAndDictionaries) {
    const Value tree = Dictionary::make({{"name", "Den"}, {"devices", Array::make({1, true, "x"})}});
    const auto text = serializedObjectString(tree);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("<?xml"), std::string::npos);
    EXPECT_NE(text->find("<plist"), std::string::npos);
    EXPECT_EQ(objectWithSerializedString(*text), tree);

    // Python's plistlib reads it as well.
    const auto path = std::filesystem::path(std::getenv("TOVRIN_HOME")) / "serialized.plist";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(path) << *text;
    const std::string command = "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                                "sys.exit(0 if d=={'name':'Den','devices':[1,True,'x']} else 1)\" '" +
                                path.string() + "'";
    // Zero means that Python started, parsed the file and found equal contents. The test therefore
    // needs python3 on the path and TOVRIN_HOME naming a writable directory.
    EXPECT_EQ(std::system(command.c_str()), 0);

    // Text is fine inside the tree, as "Den" above shows, but is refused as the top-level object.
    EXPECT_FALSE(serializedObjectData(Value("text")));
    EXPECT_TRUE(log_.logged("error: unsupported serialization class NSString"));
}

TEST_F(ObjectHelpersTest, SerializedReadingFailures) {
    EXPECT_TRUE(objectWithSerializedString("not a property list").isNil());
    EXPECT_TRUE(loggedPrefix("objectWithSerializedString: error "));
    EXPECT_NE(log_.text().find(" deserializing string not a property list\n"), std::string::npos);
}

TEST_F(ObjectHelpersTest, ArchivesRoundTripForTheArchivableFamilies) {
    for (const Value& value : {Value("text"), Value(42), Value::null(),
                               Value(Dictionary::make({{"a", Array::make({1, "b"})}}))}) {
        const auto archive = archivedObjectData(value);
        ASSERT_TRUE(archive) << value.description();
        EXPECT_EQ(objectWithArchivedData(*archive), value);
    }
    EXPECT_EQ(log_.text(), "");
    // Data is refused as the top-level object, although text, numbers and null are accepted there.
    EXPECT_FALSE(archivedObjectData(Value(objectBytesOf("raw"))));
    EXPECT_TRUE(log_.logged("error: unsupported archive class NSData"));
}

TEST_F(ObjectHelpersTest, UnarchivingJunkIsNothingAndALogLine) {
    EXPECT_TRUE(objectWithArchivedData(objectBytesOf("definitely not an archive")).isNil());
    EXPECT_TRUE(loggedPrefix("objectWithArchivedData: e"));  // the error or the exception line
}

// --- Run loops ----------------------------------------------------------------------------------

TEST_F(ObjectHelpersTest, WakeUpRunLoopQueuesWorkOnTheLoop) {
    wakeUpRunLoop(nullptr);  // nothing to wake
    RunLoop* loop = RunLoop::current();
    wakeUpRunLoop(loop);
    bool ranAfterWakeUp = false;
    // The block writes to a local by reference, so it has to run before this function returns. The
    // loop belongs to this thread and runs the block inside runUntil, which waits at most five
    // seconds.
    loop->perform([&] { ranAfterWakeUp = true; });
    EXPECT_TRUE(loop->runUntil([&] { return ranAfterWakeUp; }, 5.0));
}
