// Keyed archives: the platform's layout, sharing, python's view of what we write, a python-made
// archive in the platform's layout, and damaged archives refused.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/KeyedArchiver.h"
#include "platform/PropertyListSerialization.h"
#include "support/TestFiles.h"

namespace {



// Wraps an index into "$objects" in the property list's own UID kind, which the unarchiver tells
// apart from a plain integer.
Value uid(std::uint64_t n) { return PropertyListSerialization::uidValue(n); }

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
// caller gets empty bytes and goes on, with the failure already recorded.
Bytes archived(const Value& root) {
    Error error;
    auto bytes = KeyedArchiver::archivedDataWithRootObject(root, &error);
    EXPECT_TRUE(bytes) << error.text();
    return bytes.value_or(Bytes());
}

// Gives the raw property list without resolving references, for the tests that look at the layout
// itself.
Value plistOf(const Bytes& bytes) { return PropertyListSerialization::propertyListWithData(bytes); }

// A document with every kind an archive holds; `shared` sits in two places.
Value sampleDocument(const Value& shared) {
    // The order matters: the Python test expects "favourite" to be the last value. "huge" does not
    // fit a signed 64-bit integer, and "ratio" is a whole number that must still come back as a
    // real. The date is counted in seconds from the start of 2001, so 736672089.25 is 2024-05-06
    // 07:08:09.25.
    MutableDictionary root = MutableDictionary::make({
        {"name", "Hub \u2603"},
        {"enabled", true},
        {"count", 7},
        {"huge", std::numeric_limits<std::uint64_t>::max()},
        {"ratio", 1.0},
        {"blob", Bytes{0, 255}},
        {"created", Date::dateWithTimeIntervalSinceReferenceDate(736672089.25)},
        {"nothing", Value::null()},
        {"tags", Set::make({"a", "b"})},
        {"rooms", Array::make({shared, MutableArray::make({1, 2})})},
        {"favourite", shared},
    });
    return root;
}

TEST(KeyedArchiver, RoundTripKeepsKindsMutabilityAndSharing) {
    const Value shared = Dictionary::make({{"uuid", "X"}});
    const Value document = sampleDocument(shared);
    Error error;
    const Value back = KeyedUnarchiver::unarchiveObjectWithData(archived(document), &error);
    ASSERT_TRUE(back) << error.text();
    EXPECT_EQ(back, document);
    EXPECT_TRUE(back.asMutableDictionary());
    EXPECT_TRUE(back.objectForKey("enabled").isBoolean());
    EXPECT_TRUE(back.objectForKey("count").isInteger());
    EXPECT_TRUE(back.objectForKey("huge").isUnsignedInteger());
    EXPECT_TRUE(back.objectForKey("ratio").isReal());
    EXPECT_TRUE(back.objectForKey("nothing").isNull());
    EXPECT_TRUE(back.objectForKey("tags").isSet());
    EXPECT_EQ(back.objectForKey("created").asDate()->timeIntervalSinceReferenceDate(), 736672089.25);
    // Mutability is kept for each container separately: the outer array was made immutable, while
    // the array at index 1 inside it was made mutable.
    EXPECT_FALSE(back.objectForKey("rooms").isMutable());
    EXPECT_TRUE(back.objectForKey("rooms").objectAtIndex(1).asMutableArray());
    EXPECT_FALSE(back.objectForKey("favourite").isMutable());
    // Checks for the same object and not just an equal one. The dictionary was put in twice, so
    // the reader must build it once and hand it out in both places.
    EXPECT_TRUE(back.objectForKey("favourite").isIdenticalTo(back.objectForKey("rooms").objectAtIndex(0)));
}

TEST(KeyedArchiver, WritesThePlatformLayout) {
    const Value shared = Array::make({"x"});
    // `shared` is a single array under two keys, so the archive should hold it once with two
    // references to it.
    const Value plist = plistOf(archived(MutableDictionary::make({{"a", shared}, {"b", shared}, {"n", Value::null()}})));
    ASSERT_TRUE(plist.isDictionary());
    EXPECT_EQ(plist.asDictionary()->allKeys(), (std::vector<std::string>{"$version", "$archiver", "$top", "$objects"}));
    EXPECT_EQ(plist.objectForKey("$version"), Value(100000));
    EXPECT_EQ(plist.objectForKey("$archiver"), Value("NSKeyedArchiver"));
    // The root is object 1 because slot 0 is taken by "$null".
    EXPECT_EQ(plist.objectForKey("$top"), Value(Dictionary::make({{"root", uid(1)}})));
    const Value objects = plist.objectForKey("$objects");
    EXPECT_EQ(objects.objectAtIndex(0), Value("$null"));

    const Value root = objects.objectAtIndex(1);
    EXPECT_EQ(root.asDictionary()->allKeys(), (std::vector<std::string>{"NS.keys", "NS.objects", "$class"}));
    // A class is itself an entry of "$objects", so "$class" holds an index that has to be looked
    // up like any other reference.
    const auto rootClass = PropertyListSerialization::uidFromValue(root.objectForKey("$class"));
    ASSERT_TRUE(rootClass);
    EXPECT_EQ(objects.objectAtIndex(*rootClass),
              Value(Dictionary::make({{"$classname", "NSMutableDictionary"},
                                      {"$classes", Array::make({"NSMutableDictionary", "NSDictionary", "NSObject"})}})));
    // Both keys "a" and "b" lead to one array object.
    const Value values = root.objectForKey("NS.objects");
    ASSERT_EQ(values.count(), 3u);
    // Equal UIDs mean the same slot in "$objects", which is how sharing shows in the file.
    EXPECT_EQ(values.objectAtIndex(0), values.objectAtIndex(1));
    const Value array = objects.objectAtIndex(*PropertyListSerialization::uidFromValue(values.objectAtIndex(0)));
    const Value arrayClass = objects.objectAtIndex(*PropertyListSerialization::uidFromValue(array.objectForKey("$class")));
    EXPECT_EQ(arrayClass.objectForKey("$classname"), Value("NSArray"));
    EXPECT_EQ(arrayClass.objectForKey("$classes"), Value(Array::make({"NSArray", "NSObject"})));
    // Null inside a container is an object of its own whose only entry is "$class". It does not
    // point to slot 0, which stands for nil.
    const Value null = objects.objectAtIndex(*PropertyListSerialization::uidFromValue(values.objectAtIndex(2)));
    EXPECT_EQ(null.count(), 1u);
    EXPECT_EQ(objects.objectAtIndex(*PropertyListSerialization::uidFromValue(null.objectForKey("$class"))).objectForKey("$classname"),
              Value("NSNull"));
}

TEST(KeyedArchiver, NilRootReadsBackAsNilWithoutError) {
    const Bytes bytes = archived(Value());
    // A nil root becomes a reference to slot 0, so no object is written for it.
    EXPECT_EQ(plistOf(bytes).objectForKey("$top"), Value(Dictionary::make({{"root", uid(0)}})));
    Error error;
    // The result is nil here just as it is for a damaged archive, so only the error tells the two
    // apart: its code stays 0.
    EXPECT_TRUE(KeyedUnarchiver::unarchiveObjectWithData(bytes, &error).isNil());
    EXPECT_EQ(error.code, 0);
}

TEST(KeyedArchiver, ContainerHoldingItselfIsAnError) {
    MutableDictionary cyclic = MutableDictionary::make();
    // The dictionary holds an array that holds the dictionary, so the cycle passes through two
    // containers and a check of direct children alone would miss it.
    cyclic.setObject(Array::make({cyclic}), "self");
    Error error;
    EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(cyclic, &error));
    EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
    EXPECT_EQ(error.code, 4866);
    // Takes the array out again, so the dictionary no longer holds itself when the test ends.
    cyclic.removeAllObjects();
}

// Archives written one after another on a thread share its writer: whatever came before (a
// failure halfway, a large archive, other values) leaves nothing behind in the next one.
TEST(KeyedArchiver, AnArchiveIsTheSameWhateverWasArchivedBeforeIt) {
    const Value shared = Array::make({"x"});
    // The reference for the comparisons below. They are byte for byte, so a different object order
    // would count as a failure too, even if it read back equal.
    const Bytes first = archived(sampleDocument(shared));
    ASSERT_FALSE(first.empty());

    // Uses the same name, number and shared array as the sample document, so any entry left over
    // from the failed archive would be picked up by the next one and change its bytes.
    MutableDictionary cyclic = MutableDictionary::make({{"name", "Hub \u2603"}, {"count", 7}});
    cyclic.setObject(Array::make({cyclic, shared}), "self");
    EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(cyclic));
    cyclic.removeAllObjects();
    EXPECT_EQ(archived(sampleDocument(shared)), first);

    MutableArray large = MutableArray::make();
    // With 20000 dictionaries the writer has to grow far beyond what the sample needs. The small
    // archive written after it must not show that, and a second large one must match the first.
    for (int i = 0; i < 20000; ++i) large.addObject(Dictionary::make({{"index", i}, {"name", "device " + std::to_string(i)}}));
    const Bytes largeArchive = archived(large);
    EXPECT_EQ(KeyedUnarchiver::unarchiveObjectWithData(largeArchive), Value(large));
    EXPECT_EQ(archived(sampleDocument(shared)), first);
    EXPECT_EQ(archived(large), largeArchive);
}

// On a thread of its own: no earlier archive of the same shape to write it from.
std::optional<Bytes> archivedAlone(const Value& root) {
    std::optional<Bytes> bytes;
    // The thread writes into the local `bytes` by reference, so it has to be joined before the
    // function returns.
    std::thread([&] { bytes = KeyedArchiver::archivedDataWithRootObject(root); }).join();
    return bytes;
}

// On one thread, after `before`: written from the layout `before` left when their shapes agree.
std::optional<Bytes> archivedAfter(const Value& before, const Value& root) {
    std::optional<Bytes> bytes;
    std::thread([&] {
        // The result is dropped on purpose: the call is made only for what it leaves behind in
        // this thread's writer.
        KeyedArchiver::archivedDataWithRootObject(before);
        bytes = KeyedArchiver::archivedDataWithRootObject(root);
    }).join();
    return bytes;
}

// The fixed values matter to the cases below: type is 4 and device_uuid is "D-AVR", so a zone of 4
// or an activity of "D-AVR" repeats a value that is already in the event.
Value feedbackEvent(const Value& value, const Value& activity, const Value& zone = Value(1)) {
    return Dictionary::make({{"type", 4}, {"value", value}, {"device_uuid", "D-AVR"}, {"params", Dictionary::make({{"zone", zone}})},
                             {"activity_uuid", activity}});
}

// An archive written after another of its shape is the one it would be on its own, whatever its
// values share with each other or with the archive's own words.
TEST(KeyedArchiver, AnArchiveAfterOneOfItsShapeIsTheSame) {
    // `shared` and `text` are single values placed twice in one root, as against the cases that
    // build two equal values separately.
    const Value shared = Dictionary::make({{"zone", 1}});
    const Value text("same");
    // `before` sets up the writer and `root` is the archive under test. Many cases change which
    // values coincide, since equal values may share one slot. In "two equal numbers" the zone goes
    // from 2 to 4 and now equals the type, so a layout with separate slots for them no longer
    // fits. In "equal values before, apart now" it is the other way round. "signed zeros" holds
    // two numbers that compare equal but differ in their bits.
    const struct {
        const char* name;
        Value before, root;
    } cases[] = {
        {"other values", feedbackEvent(-45.0, "A-TV"), feedbackEvent(-44.5, "A-Kitchen")},
        {"a text of another length and script", feedbackEvent(-45.0, "A-TV"), feedbackEvent(-45.5, "K\u00fcche \u2603")},
        {"offsets of two bytes", feedbackEvent(-45.0, "A-TV"), feedbackEvent(-45.5, std::string(400, 'x'))},
        {"a value equal to a key", feedbackEvent(-45.0, "A-TV"), feedbackEvent(-45.5, "zone")},
        {"a value equal to a class name", feedbackEvent(-45.0, "A-TV"), feedbackEvent(-45.5, "NSObject")},
        {"a value equal to the archive's words", feedbackEvent(-45.0, "A-TV"), feedbackEvent(-45.5, "$null")},
        {"two equal texts", feedbackEvent(-45.0, "A-TV"), feedbackEvent(-45.5, "D-AVR")},
        {"two equal numbers", feedbackEvent(-45.0, "A-TV", 2), feedbackEvent(-45.0, "A-TV", 4)},
        {"the version number", feedbackEvent(-45.0, "A-TV", 2), feedbackEvent(-45.0, "A-TV", 100000)},
        {"equal values before, apart now", feedbackEvent(-45.0, "D-AVR"), feedbackEvent(-45.5, "A-TV")},
        {"nulls", feedbackEvent(Value::null(), Value::null()), feedbackEvent(Value::null(), Value::null(), Value::null())},
        {"booleans swapped", Dictionary::make({{"a", true}, {"b", false}}), Dictionary::make({{"a", false}, {"b", true}})},
        {"booleans alike", Dictionary::make({{"a", true}, {"b", false}}), Dictionary::make({{"a", true}, {"b", true}})},
        {"signed zeros", Array::make({0.0, 1.0}), Array::make({0.0, -0.0})},
        {"numbers of every size", Array::make({1, std::uint64_t(2), 0.5}),
         Array::make({-1, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<double>::quiet_NaN()})},
        {"data", Array::make({Bytes{1, 2}, "t"}), Array::make({Bytes{1, 2, 3}, "u"})},
        {"equal data", Array::make({Bytes{1}, Bytes{2}}), Array::make({Bytes{3}, Bytes{3}})},
        {"empty data and texts", Array::make({Bytes{1}, "t"}), Array::make({Bytes{}, ""})},
        {"mutable and not", Dictionary::make({{"a", "x"}}), MutableDictionary::make({{"a", "y"}})},
        {"sets and arrays", Array::make({Set::make({"a", "b"}), MutableArray::make({"c"})}), Array::make({Set::make({"d", "e"}), MutableArray::make({"f"})})},
        {"one node in two places", Array::make({Dictionary::make({{"zone", 2}}), Dictionary::make({{"zone", 3}})}), Array::make({shared, shared})},
        {"equal texts in a list", Array::make({"a", "b"}), Array::make({Value("c"), Value("c")})},
        {"one text in two places", Array::make({"a", "b"}), Array::make({text, text})},
        {"a date", Array::make({1.0}), Array::make({Date::dateWithTimeIntervalSinceReferenceDate(1.0)})},
    };
    for (const auto& test : cases) {
        // Written on a fresh thread, this is the archive that the one written after `before` must
        // match byte for byte.
        const std::optional<Bytes> alone = archivedAlone(test.root);
        ASSERT_TRUE(alone) << test.name;
        EXPECT_EQ(archivedAfter(test.before, test.root), alone) << test.name;
        // Matching bytes could both be wrong, so the archive is also read back. One case holds a
        // NaN, so this relies on Value's comparison taking two NaNs as equal.
        EXPECT_EQ(KeyedUnarchiver::unarchiveObjectWithData(*alone), test.root) << test.name;
    }
}

TEST(KeyedArchiver, ATextHoldingNulIsRefusedAfterOneOfItsShape) {
    // Starts out holding a value, so the check at the end can only pass if the second call
    // returned nothing.
    std::optional<Bytes> bytes = Bytes{};
    std::thread([&] {
        // Comes first so that the text with the NUL is met by a writer that already has a layout
        // of this shape, where a shortcut could skip the check.
        KeyedArchiver::archivedDataWithRootObject(feedbackEvent(-45.0, "A-TV"));
        // The length 3 is needed: without it the string would end at the NUL and be just "A".
        bytes = KeyedArchiver::archivedDataWithRootObject(feedbackEvent(-45.5, std::string("A\0B", 3)));
    }).join();
    EXPECT_FALSE(bytes);
}

// Python resolves our archive by hand (as the platform's unarchiver would) and compares.
TEST(KeyedArchiver, PythonReadsWhatWeWrite) {
    const auto path = tempPath("ours.archive");
    writeFile(path, archived(sampleDocument(Dictionary::make({{"uuid", "X"}}))));
    writeText(tempPath("resolve.py"), R"(import plistlib, sys, datetime
a = plistlib.load(open(sys.argv[1], "rb"))
assert a["$archiver"] == "NSKeyedArchiver" and a["$version"] == 100000, a
assert isinstance(a["$top"]["root"], plistlib.UID), a["$top"]
objects = a["$objects"]
assert objects[0] == "$null"
def resolve(ref):
    assert isinstance(ref, plistlib.UID), ref
    o = objects[ref.data]
    if not isinstance(o, dict):
        return o
    name = objects[o["$class"].data]["$classname"]
    if name in ("NSDictionary", "NSMutableDictionary"):
        return {resolve(k): resolve(v) for k, v in zip(o["NS.keys"], o["NS.objects"])}
    if name in ("NSArray", "NSMutableArray"):
        return [resolve(v) for v in o["NS.objects"]]
    if name in ("NSSet", "NSMutableSet"):
        return frozenset(resolve(v) for v in o["NS.objects"])
    if name == "NSDate":
        return datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=o["NS.time"])
    if name == "NSNull":
        return None
    raise ValueError(name)
root = resolve(a["$top"]["root"])
expected = {"name": "Hub \u2603", "enabled": True, "count": 7, "huge": 2**64 - 1, "ratio": 1.0, "blob": b"\x00\xff",
            "created": datetime.datetime(2024, 5, 6, 7, 8, 9, 250000), "nothing": None, "tags": frozenset({"a", "b"}),
            "rooms": [{"uuid": "X"}, [1, 2]], "favourite": {"uuid": "X"}}
assert root == expected, root
assert root["enabled"] is True and type(root["ratio"]) is float, root
top = objects[a["$top"]["root"].data]
shared = [objects[v.data] for k, v in zip(top["NS.keys"], top["NS.objects"]) if objects[k.data] in ("favourite", "rooms")]
assert top["NS.objects"][-1] in shared[0]["NS.objects"], "the shared dictionary is one object"
)");
    // A failed assert ends Python with a non-zero status, which is what fails this test. The
    // quotes keep paths with spaces in one piece.
    EXPECT_EQ(runCommand("python3 '" + tempPath("resolve.py").string() + "' '" + path.string() + "'"), 0);
}

// A python-made archive in the platform's layout (tests/fixtures/plist/make-fixtures.py), binary
// and converted to XML by plistutil.
TEST(KeyedArchiver, ReadsArchivesInThePlatformLayout) {
    // Both files hold the same archive, so the same expectations run on each. In the XML form the
    // references have to be recognised as well.
    for (const char* name : {"keyed-archive.bplist", "keyed-archive.xml"}) {
        Error error;
        const Value root = KeyedUnarchiver::unarchiveObjectWithData(readFile(plistFixturePath(name)), &error);
        ASSERT_TRUE(root.isDictionary()) << name << " " << error.text();
        EXPECT_TRUE(root.asMutableDictionary()) << name;
        EXPECT_EQ(root.objectForKey("name"), Value("Hub"));
        EXPECT_EQ(root.objectForKey("count"), Value(7));
        EXPECT_TRUE(root.objectForKey("enabled").isBoolean());
        EXPECT_TRUE(root.objectForKey("ratio").isReal());
        EXPECT_EQ(root.objectForKey("created").asDate()->timeIntervalSinceReferenceDate(), 736672089.5);
        EXPECT_TRUE(root.objectForKey("nothing").isNull());
        EXPECT_EQ(root.objectForKey("title"), Value("Mutable"));
        EXPECT_EQ(root.objectForKey("blob"), Value(Bytes{1, 2}));
        EXPECT_EQ(root.objectForKey("tags"), Value(Set::make({"a", "b"})));
        EXPECT_EQ(root.objectForKey("custom"), Value(Dictionary::make({{"uuid", "Y-2"}})));
        const Value rooms = root.objectForKey("rooms");
        EXPECT_EQ(rooms, Value(Array::make({"Kitchen", Dictionary::make({{"uuid", "X-1"}})})));
        EXPECT_FALSE(rooms.isMutable());
        // Sharing must also survive in an archive that our own writer did not make.
        EXPECT_TRUE(rooms.objectAtIndex(1).isIdenticalTo(root.objectForKey("shared")));
    }
}

// --- Damaged archives -----------------------------------------------------------------------

Bytes archiveOf(std::vector<Value> objects, Value root = uid(1), const char* archiver = "NSKeyedArchiver") {
    const Value plist = Dictionary::make({{"$version", 100000},
                                          {"$archiver", archiver},
                                          {"$top", Dictionary::make({{"root", root}})},
                                          {"$objects", Array::make(std::move(objects))}});
    // The result is used without a check, so the objects passed in must be something a property
    // list can hold. The damage has to lie in the archive's structure.
    return *PropertyListSerialization::dataWithPropertyList(plist, PropertyListFormat::Binary);
}

// The list of classes is always the name and NSObject, which is enough for the immutable classes
// used here.
Value classEntry(const char* name) { return Dictionary::make({{"$classname", name}, {"$classes", Array::make({name, "NSObject"})}}); }

// A small archive whose arrays each hold the next one twice (2^40 paths through 42 objects): it
// reads back shared, and writing it again stays as small, each shared object written once.
TEST(KeyedArchiver, SharedObjectsFromAPeerAreWrittenBackOnce) {
    std::vector<Value> objects = {"$null", classEntry("NSArray")};
    // Entry i lands at index i + 2 and points twice to index i + 3. The first array is object 2,
    // and the last, with i = 39, is object 41 and points to 42, the "leaf" added after the loop.
    for (std::uint64_t i = 0; i < 40; ++i)
        objects.push_back(Dictionary::make({{"NS.objects", Array::make({uid(i + 3), uid(i + 3)})}, {"$class", uid(1)}}));
    objects.push_back("leaf");
    const Bytes peer = archiveOf(objects, uid(2));
    // Confirms that the input really is small, since the size limit below is measured against it.
    ASSERT_LT(peer.size(), 1000u);

    Error error;
    const Value root = KeyedUnarchiver::unarchiveObjectWithData(peer, &error);
    ASSERT_TRUE(root.isArray()) << error.text();
    EXPECT_TRUE(root.objectAtIndex(0).isIdenticalTo(root.objectAtIndex(1)));
    const Bytes again = archived(root);
    // Twice the size leaves room for differences in layout. A writer that followed each path
    // separately would double its output at every level and never come near it.
    EXPECT_LT(again.size(), 2 * peer.size());
    Value inner = KeyedUnarchiver::unarchiveObjectWithData(again, &error);
    // Follows only the first element. That is enough, because each level has just been checked to
    // hold the same object twice, and it takes 40 steps instead of 2^40.
    for (int level = 0; level < 40; ++level) {
        ASSERT_TRUE(inner.isArray()) << level << " " << error.text();
        ASSERT_TRUE(inner.objectAtIndex(0).isIdenticalTo(inner.objectAtIndex(1))) << level;
        inner = inner.objectAtIndex(0);
    }
    EXPECT_EQ(inner, Value("leaf"));
}

TEST(KeyedUnarchiver, DamagedArchivesGiveAnError) {
    const Value arrayClass = classEntry("NSArray");
    const Value dictionaryClass = classEntry("NSDictionary");
    // Arrays 2..701 each holding the next: deeper than the nesting limit.
    std::vector<Value> deepChain{"$null", arrayClass};
    // The last array, at index 701, is empty instead of pointing to 702. All references therefore
    // resolve, and the depth of 700 arrays is the only thing that can be refused.
    for (std::uint64_t i = 2; i < 702; ++i)
        deepChain.push_back(Dictionary::make({{"NS.objects", i + 1 < 702 ? Array::make({uid(i + 1)}) : Array::make()}, {"$class", uid(1)}}));

    // Each case breaks one rule. In most of them object 1 is the root and object 2 its class.
    // "cycle" has object 1 holding itself, and "two-step cycle" goes from 1 to 3 and back to 1. In
    // "element out of range" the array points to 40 in a list of three. "unknown class" has a
    // complete class entry, but for a class the reader does not build. "keys and objects differ"
    // pairs one key with no value.
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"not a property list", bytesFromString("hello")},
        {"not a dictionary", *PropertyListSerialization::dataWithPropertyList(Array::make({1}), PropertyListFormat::Binary)},
        {"other archiver", archiveOf({"$null", "x"}, uid(1), "SomethingElse")},
        {"no $objects", *PropertyListSerialization::dataWithPropertyList(
                            Dictionary::make({{"$archiver", "NSKeyedArchiver"}, {"$top", Dictionary::make({{"root", uid(1)}})}}),
                            PropertyListFormat::Binary)},
        {"no root", archiveOf({"$null", "x"}, Value())},
        {"root not a UID", archiveOf({"$null", "x"}, Value(1))},
        {"root out of range", archiveOf({"$null", "x"}, uid(9))},
        {"element out of range", archiveOf({"$null", Dictionary::make({{"NS.objects", Array::make({uid(40)})}, {"$class", uid(2)}}), arrayClass})},
        {"cycle", archiveOf({"$null", Dictionary::make({{"NS.objects", Array::make({uid(1)})}, {"$class", uid(2)}}), arrayClass})},
        {"two-step cycle", archiveOf({"$null", Dictionary::make({{"NS.objects", Array::make({uid(3)})}, {"$class", uid(2)}}), arrayClass,
                                      Dictionary::make({{"NS.objects", Array::make({uid(1)})}, {"$class", uid(2)}})})},
        {"unknown class", archiveOf({"$null", Dictionary::make({{"$class", uid(2)}}), classEntry("NSURL")})},
        {"class out of range", archiveOf({"$null", Dictionary::make({{"$class", uid(7)}})})},
        {"class without a name", archiveOf({"$null", Dictionary::make({{"$class", uid(2)}}), Dictionary::make({{"x", 1}})})},
        {"object without a class", archiveOf({"$null", Dictionary::make({{"NS.objects", Array::make()}})})},
        {"inline array", archiveOf({"$null", Array::make({1})})},
        {"key not a string", archiveOf({"$null", Dictionary::make({{"NS.keys", Array::make({uid(3)})}, {"NS.objects", Array::make({uid(3)})}, {"$class", uid(2)}}),
                                        dictionaryClass, 5})},
        {"keys and objects differ", archiveOf({"$null", Dictionary::make({{"NS.keys", Array::make({uid(3)})}, {"NS.objects", Array::make()}, {"$class", uid(2)}}),
                                               dictionaryClass, "k"})},
        {"nil element", archiveOf({"$null", Dictionary::make({{"NS.objects", Array::make({uid(0)})}, {"$class", uid(2)}}), arrayClass})},
        {"elements not an array", archiveOf({"$null", Dictionary::make({{"NS.objects", "x"}, {"$class", uid(2)}}), arrayClass})},
        {"date without a number", archiveOf({"$null", Dictionary::make({{"NS.time", "soon"}, {"$class", uid(2)}}), classEntry("NSDate")})},
        {"nested too deeply", archiveOf(deepChain, uid(2))},
    };
    for (const auto& c : cases) {
        Error error;
        // Nil alone would prove little, since a nil root also reads back as nil. The domain and
        // code show that the archive was refused.
        EXPECT_TRUE(KeyedUnarchiver::unarchiveObjectWithData(c.bytes, &error).isNil()) << c.name;
        EXPECT_EQ(error.domain, "NSCocoaErrorDomain") << c.name;
        EXPECT_EQ(error.code, 4864) << c.name;
    }
}

TEST(KeyedUnarchiver, TruncatedArchivesGiveAnError) {
    const Bytes bytes = archived(sampleDocument(Dictionary::make({{"uuid", "X"}})));
    // Tries each length from 0 up to one byte short of the whole, so a cut may fall anywhere,
    // including inside a number or a text. The full length is left out because that archive is
    // valid.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        // Made anew in each round, so a code left from the length before cannot pass for this
        // one's.
        Error error;
        EXPECT_TRUE(KeyedUnarchiver::unarchiveObjectWithData(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)), &error).isNil());
        EXPECT_EQ(error.code, 4864) << length;
    }
}

}  // namespace
