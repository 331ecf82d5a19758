// JSON: reading through Boost.JSON's event parser, our writer's exact output, and both directions
// checked against python's json module.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/Exception.h"
#include "platform/JSONSerialization.h"
#include "support/TestFiles.h"

namespace {


// Gives a nil Value when the text is refused; the reason is lost unless the caller passes error.
Value parse(std::string_view text, unsigned options = 0, Error* error = nullptr) {
    return JSONSerialization::JSONObjectWithData(bytesFromString(text), options, error);
}

// For values that are expected to be writable: a failure is recorded with its reason, and the
// empty string lets the caller's comparison fail too instead of reading an absent result.
std::string written(const Value& value, unsigned options = 0) {
    Error error;
    const auto bytes = JSONSerialization::dataWithJSONObject(value, options, &error);
    EXPECT_TRUE(bytes) << error.text();
    return bytes ? stringFromBytes(*bytes) : std::string();
}

// --- Reading --------------------------------------------------------------------------------

TEST(JSONReading, NumbersKeepTheirKinds) {
    // An integer takes the first kind that holds it: signed 64 bits, then unsigned 64 bits, then a
    // double. A point, an exponent or the minus sign of -0.0 does not go through that ladder and
    // must stay real.
    const Value array = parse(R"([0, -7, 9223372036854775807, -9223372036854775808, 18446744073709551615,
                                  18446744073709551616, 1.0, 1.5, -0.0, 2e3, true, false, null])");
    ASSERT_TRUE(array.isArray());
    EXPECT_TRUE(array.objectAtIndex(0).isInteger());
    EXPECT_EQ(array.objectAtIndex(1).asInteger(), -7);
    EXPECT_EQ(array.objectAtIndex(2).asInteger(), std::numeric_limits<std::int64_t>::max());
    // Non-negative, yet not unsigned: the unsigned kind is kept for values above the signed
    // maximum.
    EXPECT_FALSE(array.objectAtIndex(2).isUnsignedInteger());
    EXPECT_EQ(array.objectAtIndex(3).asInteger(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(array.objectAtIndex(4).isUnsignedInteger());
    EXPECT_EQ(array.objectAtIndex(4).asUnsigned(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(array.objectAtIndex(5).isReal());  // beyond 64 bits
    // 2 to the 64th is a power of two, so the double holds it exactly and an exact comparison is
    // right.
    EXPECT_EQ(array.objectAtIndex(5).asDouble(), 18446744073709551616.0);
    EXPECT_TRUE(array.objectAtIndex(6).isReal());
    EXPECT_EQ(array.objectAtIndex(7).asDouble(), 1.5);
    EXPECT_TRUE(array.objectAtIndex(8).isReal());
    // -0.0 compares equal to 0.0, so the sign has to be asked for by itself.
    EXPECT_TRUE(std::signbit(*array.objectAtIndex(8).asDouble()));
    // 2e3 is a whole number, but its exponent makes it real.
    EXPECT_TRUE(array.objectAtIndex(9).isReal());
    EXPECT_EQ(array.objectAtIndex(9).asDouble(), 2000.0);
    EXPECT_TRUE(array.objectAtIndex(10).isBoolean());
    EXPECT_EQ(array.objectAtIndex(10).asBool(), true);
    EXPECT_TRUE(array.objectAtIndex(11).isBoolean());
    EXPECT_TRUE(array.objectAtIndex(12).isNull());
}

TEST(JSONReading, LongNumbersReadToTheNearestDouble) {
    // Where Boost.JSON alone lands on a neighbouring double (the first was found by fuzzing).
    for (const char* text : {"3333333333333333333333368533333333333336854", "3.3333333333333333e+42", "0.30000000000000004441",
                             "123456789012345678901234567890e-10", "2.2250738585072014e-308", "-1.7976931348623157e308"}) {
        // Wrapped in an array because a bare number is refused without FragmentsAllowed.
        const Value number = parse(std::string("[") + text + "]").objectAtIndex(0);
        // strtod is the reference for correct rounding, and the comparison is exact: a
        // neighbouring double fails. The list ends with the smallest normal double and the
        // negative one of largest size.
        EXPECT_EQ(number.asDouble(), std::strtod(text, nullptr)) << text;
        // Written and read again, so the writer must give enough digits to find the same double.
        EXPECT_EQ(parse(written(Array::make({number}))).objectAtIndex(0).asDouble(), number.asDouble()) << text;
    }
}

TEST(JSONReading, StringsAndObjects) {
    const Value object = parse("\xEF\xBB\xBF" R"( {"name": "Caf\u00e9 \ud83d\ude00 \/ \"q\" \\ \n", "raw": "日本", "nul": "a\u0000b",
                                "z": 1, "a": {"deep": [[]]}, "z": 2} )");
    ASSERT_TRUE(object.isDictionary());
    EXPECT_EQ(object.objectForKey("name"), Value("Caf\u00e9 \U0001F600 / \"q\" \\ \n"));
    EXPECT_EQ(object.objectForKey("raw"), Value("日本"));
    // The length is given because a string made from the literal alone would end at the NUL.
    EXPECT_EQ(object.objectForKey("nul"), Value(std::string("a\0b", 3)));
    EXPECT_EQ(object.objectForKey("z"), Value(2));  // a repeated key keeps the last value
    // z stays before a: the second z replaces the value but does not move the key.
    EXPECT_EQ(object.asDictionary()->allKeys(), (std::vector<std::string>{"name", "raw", "nul", "z", "a"}));
    EXPECT_EQ(object.objectForKey("a").objectForKey("deep"), Value(Array::make({Array::make()})));
}

// Each object is made once from all its members: repeated keys (one of them spelled with an
// escape) must still keep their first place and last value, below and past the size where
// dictionaries start to keep a lookup table.
TEST(JSONReading, RepeatedKeysInObjectsOfEverySize) {
    for (int size : {3, 8, 9, 30}) {
        SCOPED_TRACE(size);
        std::string text = "{";
        for (int i = 0; i < size; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        const std::string last = "k" + std::to_string(size - 1);
        text += R"("k0": "first again", "k\u0031": "second again", ")" + last + R"(": [1], "k0": "first last"})";
        for (unsigned options : {0u, unsigned(JSONSerialization::MutableContainers)}) {
            Value object = parse(text, options);
            ASSERT_TRUE(object.isDictionary());
            const Dictionary d = *object.asDictionary();
            ASSERT_EQ(d.count(), static_cast<std::size_t>(size));
            for (int i = 0; i < size; ++i) EXPECT_EQ(d.entries()[static_cast<std::size_t>(i)].key, "k" + std::to_string(i));
            EXPECT_EQ(d.objectForKey("k0"), Value("first last"));
            EXPECT_EQ(d.objectForKey("k1"), Value("second again"));
            EXPECT_EQ(d.objectForKey(last), Value(Array::make({1})));
            // The keys not repeated, from k2 to the last but one. For size 3 there are none and
            // the loop does not run.
            for (int i = 2; i < size - 1; ++i) EXPECT_EQ(d.objectForKey("k" + std::to_string(i)), Value(i));
            EXPECT_FALSE(d.containsKey("k" + std::to_string(size)));
            // Empty for the immutable parse, so the edits run for MutableContainers alone.
            if (auto editable = object.asMutableDictionary()) {
                // Taking out the first entry shifts the position of each later one, and k0 comes
                // back at the end. Finding k1 after that shows that lookups follow the move.
                editable->removeObjectForKey("k0");
                editable->setObject(true, "k0");
                EXPECT_EQ(editable->entries().back().key, "k0");
                EXPECT_EQ(editable->objectForKey("k0"), Value(true));
                EXPECT_EQ(editable->objectForKey("k1"), Value("second again"));
                EXPECT_EQ(editable->count(), static_cast<std::size_t>(size));
            }
        }
    }
}

// Containers inside containers, each closing with members still pending in its parents.
TEST(JSONReading, NestedContainersKeepTheirMembersAndNumberKinds) {
    const std::string text = R"({"a": [[1, [2, {"b": [], "c": {}}]], [], {"d": [true, null, 1.5, -3, 18446744073709551615, "s"]}],
                                 "e": {"f": {"g": [[[]], {}]}}, "h": 0})";
    // The cast keeps 18446744073709551615 unsigned, as it does not fit a signed 64-bit integer.
    const Value expected = Dictionary::make({
        {"a", Array::make({Array::make({1, Array::make({2, Dictionary::make({{"b", Array::make()}, {"c", Dictionary::make()}})})}),
                           Array::make(),
                           Dictionary::make({{"d", Array::make({true, Value::null(), 1.5, -3, std::uint64_t(18446744073709551615ULL), "s"})}})})},
        {"e", Dictionary::make({{"f", Dictionary::make({{"g", Array::make({Array::make({Array::make()}), Dictionary::make()})}})}})},
        {"h", 0},
    });
    const Value frozen = parse(text);
    EXPECT_EQ(frozen, expected);
    EXPECT_EQ(frozen.asDictionary()->allKeys(), (std::vector<std::string>{"a", "e", "h"}));
    // Kinds are asked for one by one so that the test does not depend on == telling 1 from 1.0 or
    // true.
    const Value d = frozen.objectForKey("a").objectAtIndex(2).objectForKey("d");
    EXPECT_TRUE(d.objectAtIndex(0).isBoolean());
    EXPECT_TRUE(d.objectAtIndex(2).isReal());
    EXPECT_TRUE(d.objectAtIndex(3).isInteger());
    EXPECT_TRUE(d.objectAtIndex(4).isUnsignedInteger());
    EXPECT_TRUE(frozen.objectForKey("h").isInteger());
    // Empty immutable containers are the one shared node of their kind; mutable ones are each new.
    const Value inner = frozen.objectForKey("a").objectAtIndex(0).objectAtIndex(1).objectAtIndex(1);
    // Identity, not equality: two separate empty arrays would be equal and still fail here.
    EXPECT_TRUE(inner.objectForKey("b").isIdenticalTo(Value(Array::make())));
    EXPECT_TRUE(inner.objectForKey("c").isIdenticalTo(Value(Dictionary::make())));

    const Value thawed = parse(text, JSONSerialization::MutableContainers);
    EXPECT_EQ(thawed, expected);
    // The same path as inner above: a[0] is [1, [2, {…}]], its item 1 is [2, {…}], and item 1 of
    // that is the object with b and c.
    const Value thawedInner = thawed.objectForKey("a").objectAtIndex(0).objectAtIndex(1).objectAtIndex(1);
    EXPECT_TRUE(thawedInner.objectForKey("b").asMutableArray());
    EXPECT_TRUE(thawedInner.objectForKey("c").asMutableDictionary());
    // b and a[1] are both empty. Were they one node, adding to one would change the other.
    EXPECT_FALSE(thawedInner.objectForKey("b").isIdenticalTo(thawed.objectForKey("a").objectAtIndex(1)));

    std::string many = "[";
    // 200 small objects in one array, each closing while its earlier siblings wait in the parent.
    // The check below samples every 13th and compares its own number, so a mix-up between siblings
    // shows.
    for (int i = 0; i < 200; ++i) many += (i ? ", " : "") + std::string(R"({"n": [)") + std::to_string(i) + R"(], "s": "x"})";
    many += "]";
    const Value array = parse(many);
    ASSERT_EQ(array.count(), 200u);
    for (int i = 0; i < 200; i += 13) EXPECT_EQ(array.objectAtIndex(static_cast<std::size_t>(i)), Value(Dictionary::make({{"n", Array::make({i})}, {"s", "x"}})));
}

// Containers nest as deep as the limit and no deeper, objects and arrays alike; a parse after a
// refused one on the same thread starts clean.
TEST(JSONReading, NestingUpToTheLimit) {
    // Builds depth containers around a single 1; with depth 2 that is [[1]] or {"k": {"k": 1}}.
    const auto nested = [](std::size_t depth, bool objects) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += objects ? R"({"k": )" : "[";
        text += "1";
        for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
        return text;
    };
    for (const bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        Value deepest = parse(nested(JSONSerialization::kMaximumDepth, objects));
        ASSERT_FALSE(deepest.isNil());
        // Unwraps as many levels as were written, so arriving at 1 proves that none was dropped or
        // added.
        for (std::size_t i = 0; i < JSONSerialization::kMaximumDepth; ++i)
            deepest = objects ? deepest.objectForKey("k") : deepest.objectAtIndex(0);
        EXPECT_EQ(deepest, Value(1));
        Error error;
        // Correct JSON apart from being one level too deep, so depth is the sole reason to refuse
        // it.
        EXPECT_TRUE(parse(nested(JSONSerialization::kMaximumDepth + 1, objects), 0, &error).isNil());
        EXPECT_EQ(error.code, 3840);
        EXPECT_EQ(parse(R"({"a": [1, {"b": 2}], "c": "d"})"), Value(Dictionary::make({{"a", Array::make({1, Dictionary::make({{"b", 2}})})}, {"c", "d"}})));
    }
}

TEST(JSONReading, FragmentsOnlyWhenAllowed) {
    for (const char* fragment : {"5", "\"text\"", "true", "null", "1.5"}) {
        // Made anew for each fragment, so a code left by an earlier one cannot pass the check.
        Error error;
        EXPECT_TRUE(parse(fragment, 0, &error).isNil()) << fragment;
        EXPECT_EQ(error.code, 3840) << fragment;
        EXPECT_FALSE(parse(fragment, JSONSerialization::FragmentsAllowed).isNil()) << fragment;
    }
    EXPECT_EQ(parse("  42 ", JSONSerialization::FragmentsAllowed), Value(42));
    // A null that was read is a value, isNull; a failed parse is isNil. Callers must keep the two
    // apart.
    EXPECT_TRUE(parse("null", JSONSerialization::FragmentsAllowed).isNull());
}

TEST(JSONReading, MutabilityOptions) {
    const std::string text = R"({"rooms": [{"name": "Kitchen"}]})";
    const Value frozen = parse(text);
    // Checked at each level, outer object, array and inner object, since the option has to reach
    // nested containers as well.
    EXPECT_FALSE(frozen.isMutable());
    EXPECT_FALSE(frozen.objectForKey("rooms").isMutable());
    EXPECT_FALSE(frozen.objectForKey("rooms").objectAtIndex(0).isMutable());
    const Value thawed = parse(text, JSONSerialization::MutableContainers | JSONSerialization::MutableLeaves);
    EXPECT_TRUE(thawed.asMutableDictionary());
    EXPECT_TRUE(thawed.objectForKey("rooms").asMutableArray());
    EXPECT_TRUE(thawed.objectForKey("rooms").objectAtIndex(0).asMutableDictionary());
}

TEST(JSONReading, InvalidTextGivesAnErrorAndNoException) {
    // Brackets that match, 600 deep: the depth is what gets it refused, not a missing end.
    std::string deep(600, '[');
    deep += std::string(600, ']');
    const std::string document = R"({"rooms": [{"uuid": "A", "devices": [1, 2.5, true, null, "x"]}], "version": 3})";
    // Some of these are accepted by looser readers: comments, single quotes, NaN, bare keys, a
    // trailing comma. 1e400 lies beyond the range of a double and must be an error rather than
    // infinity.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"blank", "  \n"},
        {"open object", "{"},
        {"open array", "[1,"},
        {"missing value", R"({"a":})"},
        {"garbage after", "[1] x"},
        {"two documents", "[1][2]"},
        {"leading zero", "[01]"},
        {"trailing comma", "[1,]"},
        {"comment", "[1 /* c */]"},
        {"single quotes", "['a']"},
        {"NaN", "[NaN]"},
        {"huge exponent", "[1e400]"},
        {"lone surrogate", R"(["\ud800"])"},
        {"bad escape", R"(["\x"])"},
        {"control character", "[\"a\x01\"]"},
        {"invalid UTF-8", "[\"\xC3\x28\"]"},
        {"unquoted key", "{a: 1}"},
        {"nested too deep", deep},
    };
    // Cuts the document at each length from 0 to one short of the whole. Its last character closes
    // the outer object, so none of the pieces is complete.
    for (std::size_t length = 0; length < document.size(); ++length)
        cases.push_back({"cut at " + std::to_string(length), document.substr(0, length)});
    for (const auto& [name, text] : cases) {
        Error error;
        Value value;
        // Fragments are allowed here so that a text is refused for what is wrong in it and not for
        // lacking an outer container.
        EXPECT_NO_THROW(value = parse(text, JSONSerialization::FragmentsAllowed, &error)) << name;
        EXPECT_TRUE(value.isNil()) << name;
        EXPECT_EQ(error.domain, "NSCocoaErrorDomain") << name;
        EXPECT_EQ(error.code, 3840) << name;
    }
    // The uncut document does parse, so the cuts above fail because of the cut.
    EXPECT_TRUE(parse(document).isDictionary());
}

// A view into a larger buffer is read to its own end: the bytes after it, whatever they are, are
// not part of the text.
TEST(JSONReading, AViewReadsOnlyItsOwnBytes) {
    const std::string document = R"({"session": "S-1", "commands": [{"type": "command"}]})";
    for (const std::string& after : {std::string(), std::string("} x"), std::string(","), std::string("\0[", 2), std::string(300, ']')}) {
        const Bytes buffer = bytesFromString(document + after);
        // The span ends where the document does, while the buffer goes on with after.
        const Value read = JSONSerialization::JSONObjectWithData(std::span<const std::uint8_t>(buffer.data(), document.size()));
        ASSERT_TRUE(read.isDictionary()) << after;
        EXPECT_EQ(read, parse(document)) << after;
        // The missing rest of the document follows directly in the buffer, so a reader that ran
        // past the end of the span would find it and succeed.
        for (std::size_t length = 0; length < document.size(); ++length) {
            Error error;
            EXPECT_TRUE(JSONSerialization::JSONObjectWithData(std::span<const std::uint8_t>(buffer.data(), length), 0, &error).isNil())
                << after << " cut at " << length;
            EXPECT_EQ(error.code, 3840);
        }
    }
}

// --- Writing --------------------------------------------------------------------------------

TEST(JSONWriting, CompactOutput) {
    // Reals are written in short form: 2.0 becomes 2, so a whole real reads back as an integer.
    // Slashes are escaped by default, control characters without a short escape become four
    // lower-case hex digits, and other characters stay as UTF-8. Keys come in insertion order.
    const std::pair<Value, std::string> cases[] = {
        {Array::make({1, -2, 1.5, 0.1, 2.0, 1e21, 1e-7, -0.0}), "[1,-2,1.5,0.1,2,1e+21,1e-07,-0]"},
        {Array::make({std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min()}),
         "[18446744073709551615,-9223372036854775808]"},
        {Array::make({true, false, Value::null()}), "[true,false,null]"},
        {Array::make({"a/b", "q\"b\\", "\n\r\t\b\f", std::string("\x01\x1f\0", 3), "é😀"}),
         R"(["a\/b","q\"b\\","\n\r\t\b\f","\u0001\u001f\u0000","é😀"])"},
        {Dictionary::make({{"z", 1}, {"a", Dictionary::make()}, {"m", Array::make()}}), R"({"z":1,"a":{},"m":[]})"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(written(value), expected);
    EXPECT_EQ(written(Array::make({"a/b"}), JSONSerialization::WithoutEscapingSlashes), R"(["a/b"])");
}

TEST(JSONWriting, PrettyPrintedLayout) {
    const Value value = Dictionary::make({
        {"name", "Hub"},
        {"rooms", Array::make({Dictionary::make({{"id", 1}, {"on", true}}), Array::make()})},
        {"empty", Dictionary::make()},
    });
    // Two blanks for each level and a blank on both sides of the colon. An empty container still
    // opens over several lines, with a line between its brackets that is wholly empty, without
    // indentation.
    EXPECT_EQ(written(value, JSONSerialization::PrettyPrinted),
              "{\n"
              "  \"name\" : \"Hub\",\n"
              "  \"rooms\" : [\n"
              "    {\n"
              "      \"id\" : 1,\n"
              "      \"on\" : true\n"
              "    },\n"
              "    [\n"
              "\n"
              "    ]\n"
              "  ],\n"
              "  \"empty\" : {\n"
              "\n"
              "  }\n"
              "}");
    EXPECT_EQ(written(Array::make(), JSONSerialization::PrettyPrinted), "[\n\n]");
}

TEST(JSONWriting, SortedKeysUseUTF16Order) {
    // U+FF5E sorts after U+1F600 in UTF-16 (0xFF5E > 0xD83D) though not in UTF-8 or code points.
    const Value value = Dictionary::make({{"\uFF5E", 1}, {"\U0001F600", 2}, {"b", 3}, {"B", 4}, {"a", 5}, {"ab", 6}});
    // Compared unit by unit: B (0x42), a (0x61), then ab, which follows its own prefix, b (0x62),
    // 0xD83D and 0xFF5E. Comparing UTF-8 bytes would swap the last two, as 0xEF comes before 0xF0.
    EXPECT_EQ(written(value, JSONSerialization::SortedKeys), "{\"B\":4,\"a\":5,\"ab\":6,\"b\":3,\"\U0001F600\":2,\"\uFF5E\":1}");
}

TEST(JSONWriting, ValuesJSONCannotHoldThrow) {
    // Three groups: types without a JSON form (bytes, date, set), numbers without one (NaN,
    // infinity), and top-level values that are nil or no container.
    const Value cases[] = {
        Array::make({Bytes{1}}),
        Array::make({Date::now()}),
        Array::make({Set::make({1})}),
        Dictionary::make({{"x", std::nan("")}}),
        Array::make({std::numeric_limits<double>::infinity()}),
        Value(),
        Value("fragment"),
        Value(3),
    };
    for (const Value& value : cases) {
        EXPECT_FALSE(JSONSerialization::isValidJSONObject(value)) << value.description();
        // Caught by hand and not with EXPECT_THROW so that the exception's name can be checked as
        // well.
        try {
            JSONSerialization::dataWithJSONObject(value);
            ADD_FAILURE() << "no exception for " << value.description();
        } catch (const Exception& exception) {
            EXPECT_EQ(exception.name(), InvalidArgumentException);
        }
    }
    // The last two cases are refused just for standing alone; with the option the same values are
    // written.
    EXPECT_EQ(written(Value("fragment"), JSONSerialization::FragmentsAllowedWriting), "\"fragment\"");
    EXPECT_EQ(written(Value(3), JSONSerialization::FragmentsAllowedWriting), "3");
    EXPECT_TRUE(JSONSerialization::isValidJSONObject(Dictionary::make({{"a", Array::make({1, "x", Value::null(), true})}})));
}

TEST(JSONWriting, InvalidTextAndCyclesGiveAnError) {
    MutableArray cyclic = MutableArray::make();
    // The array now contains itself, so a writer without a check would never reach the end.
    cyclic.addObject(cyclic);
    // 0x28 is not a continuation byte after 0xC3, and 0xFF occurs nowhere in UTF-8. One bad text
    // is a value and the other a key, so both places are checked. Unlike the values in the test
    // before, these are reported through error, not thrown.
    for (const Value& value : {Value(Array::make({std::string("\xC3\x28")})), Value(Dictionary::make({{"\xFF", 1}})), Value(cyclic)}) {
        Error error;
        EXPECT_FALSE(JSONSerialization::isValidJSONObject(value));
        EXPECT_FALSE(JSONSerialization::dataWithJSONObject(value, 0, &error));
        EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
        EXPECT_EQ(error.code, 3851);
    }
    // Takes the array out of itself so that the cycle does not outlast the test.
    cyclic.removeAllObjects();
}

// --- Against python's json --------------------------------------------------------------------

Value interopDocument() {
    // Must match kPythonExpected entry for entry and in the same order; change the two together.
    // The lowest 64-bit integer is written as a subtraction because 9223372036854775808 alone does
    // not fit a long long. 5e-324 is the smallest double above zero.
    return Dictionary::make({
        {"name", "Caf\u00e9 \U0001F600 \"quoted\" a/b\n\x01"},
        {"on", true},
        {"off", false},
        {"nothing", Value::null()},
        {"count", 42},
        {"negative", -9223372036854775807LL - 1},
        {"huge", std::numeric_limits<std::uint64_t>::max()},
        {"ratio", 1.5},
        {"tiny", 5e-324},
        {"big", 1e300},
        {"third", 1.0 / 3.0},
        {"rooms", Array::make({Dictionary::make({{"uuid", "A"}, {"devices", Array::make({1, 2})}}), Array::make()})},
    });
}

// A raw string, so the escapes reach Python untouched and are resolved there. Both scripts begin
// with this text.
constexpr const char* kPythonExpected = R"(expected = {
    "name": "Caf\u00e9 \U0001F600 \"quoted\" a/b\n\x01", "on": True, "off": False, "nothing": None,
    "count": 42, "negative": -2**63, "huge": 2**64 - 1, "ratio": 1.5, "tiny": 5e-324, "big": 1e300,
    "third": 1.0 / 3.0, "rooms": [{"uuid": "A", "devices": [1, 2]}, []],
}
)";

TEST(JSONInterop, PythonReadsWhatWeWrite) {
    // In Python True == 1 and 1.0 == 1, so equality would let a wrong kind through; hence the
    // checks with is and type. Python sorts by code point, which agrees with SortedKeys here
    // because the top-level keys are ASCII.
    writeText(tempPath("check.py"), std::string("import json, sys\n") + kPythonExpected + R"(
got = json.load(open(sys.argv[1], encoding="utf-8"))
assert got == expected, got
assert got["on"] is True and got["off"] is False, got
assert type(got["count"]) is int and type(got["ratio"]) is float, got
if sys.argv[2] == "sorted":
    assert list(got) == sorted(got), list(got)
else:
    assert list(got) == list(expected), list(got)
)");
    const std::pair<unsigned, const char*> variants[] = {
        {0, "insertion"},
        {JSONSerialization::PrettyPrinted, "insertion"},
        {JSONSerialization::SortedKeys | JSONSerialization::PrettyPrinted, "sorted"},
    };
    for (const auto& [options, order] : variants) {
        const auto path = tempPath("ours.json");
        writeText(path, written(interopDocument(), options));
        // A failed assert makes Python exit with a code other than 0. The order word becomes
        // sys.argv[2] and picks the key check.
        EXPECT_EQ(runCommand("python3 '" + tempPath("check.py").string() + "' '" + path.string() + "' " + order), 0) << options;
    }
}

TEST(JSONInterop, WeReadWhatPythonWrites) {
    writeText(tempPath("write.py"), std::string("import json, sys\n") + kPythonExpected + R"(
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(expected, f, ensure_ascii=(sys.argv[2] == "ascii"), indent=(2 if sys.argv[2] == "ascii" else None))
)");
    for (const char* style : {"ascii", "utf8"}) {
        const auto path = tempPath(std::string("python-") + style + ".json");
        ASSERT_EQ(runCommand("python3 '" + tempPath("write.py").string() + "' '" + path.string() + "' " + style), 0);
        Error error;
        const Value back = parse(readText(path), 0, &error);
        ASSERT_TRUE(back) << style << " " << error.text();
        EXPECT_EQ(back, interopDocument()) << style;
        EXPECT_TRUE(back.objectForKey("on").isBoolean());
        EXPECT_TRUE(back.objectForKey("count").isInteger());
        EXPECT_TRUE(back.objectForKey("huge").isUnsignedInteger());
        EXPECT_TRUE(back.objectForKey("ratio").isReal());
        // Exact on purpose: Python prints enough digits to identify the double, and the reader
        // must land on that same one.
        EXPECT_EQ(back.objectForKey("third").asDouble(), 1.0 / 3.0);
        EXPECT_EQ(back.asDictionary()->allKeys(), interopDocument().asDictionary()->allKeys());
    }
}

}  // namespace
