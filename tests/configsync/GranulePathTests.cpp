/*
 * Pins down the granule path format and the granules built on top of it. Paths are built from a
 * level and a list of typed atoms, parsed back into atom dictionaries, and escaped so that keys
 * containing delimiters survive the round trip. Later tests wrap values, file lists, directories
 * and in-memory files into granules, then derive levels and data from granules again. Most
 * refusals show up as an empty optional, often with a log line, so many tests hold a LogCapture
 * while they call. The directory tests write real files below the temporary directory.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configsync/TovrinGranule.h"
#include "platform/Directories.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Builds the array that atomsForPath is expected to return. The root atom uses its level as type,
// so {2, "tovrin"} is the root, while later atoms use 3 for an index, 4 for a key and 5 for a file
// name.
Array atoms(std::initializer_list<std::pair<std::uint64_t, Value>> list) {
    MutableArray result = MutableArray::make();
    for (const auto& [type, value] : list) {
        result.addObject(Value(Dictionary::make({{"type", Value(type)}, {"value", value}})));
    }
    return Array(result);
}

// Removes leftovers before creating the directory, since files from an earlier run would show up
// in the listings and break the expected counts.
std::string freshDirectory(const std::string& name) {
    const std::string path = Directories::temporaryDirectory() + "/" + name;
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}


// Counts how often a message was logged, where LogCapture::contains can just tell that it
// occurred. The search resumes one character after each hit, so overlapping matches count too.
std::size_t occurrences(const LogCapture& log, const std::string& message) {
    const std::string text = log.text();
    std::size_t found = 0;
    for (std::size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) ++found;
    return found;
}

// Short aliases keep the path tables readable, where types and values alternate in one list.
constexpr std::uint64_t K = TovrinGranuleAtomTypeKey;
constexpr std::uint64_t I = TovrinGranuleAtomTypeIndex;
constexpr std::uint64_t F = TovrinGranuleAtomTypeFile;

}  // namespace

// Levels and names must map both ways, because paths are built from the level and parsed from the
// name.
TEST(GranulePathTests, LevelsNamesAndOperations) {
    const std::vector<std::pair<std::uint64_t, std::string>> pairs{
        {2, "tovrin"}, {3, "state"}, {4, "channels"}, {5, "codes"}, {7, "images"}};
    for (const auto& [level, name] : pairs) {
        EXPECT_EQ(TovrinGranule::granuleNameForLevel(level), name);
        EXPECT_EQ(TovrinGranule::granuleLevelForName(name), level);
    }
    // 1 and 6 are gaps in the numbering, and neither they nor 100 and 200 have a root name.
    for (const std::uint64_t level : {0, 1, 6, 100, 200}) EXPECT_FALSE(TovrinGranule::granuleNameForLevel(level)) << level;
    // Names match exactly: case, a missing letter and a trailing space all lead to no level.
    for (const char* name : {"", "Tovrin", "image", "tovrin "}) EXPECT_FALSE(TovrinGranule::granuleLevelForName(name)) << name;
    EXPECT_EQ(TovrinGranule::allGranuleLevels(), (std::vector<std::uint64_t>{2, 3, 4, 5, 7}));

    EXPECT_EQ(TovrinGranule::granuleOperationStringFromOperation(1), "modify");
    EXPECT_EQ(TovrinGranule::granuleOperationStringFromOperation(2), "add");
    EXPECT_EQ(TovrinGranule::granuleOperationStringFromOperation(3), "delete");
    // 0 and 4 lie just outside the known operations 1 to 3 and give a placeholder text instead of
    // failing.
    EXPECT_EQ(TovrinGranule::granuleOperationStringFromOperation(0), "<unknown>");
    EXPECT_EQ(TovrinGranule::granuleOperationStringFromOperation(4), "<unknown>");
}

TEST(GranulePathTests, Delimiters) {
    // The opening and closing character of a pair give the same atom type. A run of several
    // delimiters is not a delimiter itself, so "{[" and "}}" give nothing.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
        {"[", 3}, {"]", 3}, {"{", 4}, {"}", 4}, {"/", 5}, {"{[", std::nullopt}, {"}}", std::nullopt}, {"", std::nullopt}, {"x", std::nullopt}};
    for (const auto& [delimiter, type] : cases) EXPECT_EQ(TovrinGranule::granuleAtomTypeForDelimiter(delimiter), type) << delimiter;

    // The pair must belong together. "}}" fails after "{" because the closing text is compared as
    // a whole, which is how a doubled brace in a path is caught.
    EXPECT_TRUE(TovrinGranule::openingDelimiter("[", "]"));
    EXPECT_TRUE(TovrinGranule::openingDelimiter("{", "}"));
    EXPECT_FALSE(TovrinGranule::openingDelimiter("{", "]"));
    EXPECT_FALSE(TovrinGranule::openingDelimiter("[", "}"));
    EXPECT_FALSE(TovrinGranule::openingDelimiter("{", "}}"));
    EXPECT_FALSE(TovrinGranule::openingDelimiter("/", "}"));

    EXPECT_EQ(TovrinGranule::delimiterCharacterSet(), "[]{}/");
    EXPECT_EQ(TovrinGranule::delimiterCloseCharacterSet(), "]}");
    EXPECT_EQ(TovrinGranule::pathNameCharacterSet().size(), 65u);
}

// One call of the path builder with its expected outcome.
struct BuilderCase {
    std::uint64_t level;
    // Type of the first entry in atoms; the types of later entries are inside the list.
    std::uint64_t rootAtomType;
    // Value, type, value and so on. With K as first type, {"rooms", I, 1} reads as key rooms, then
    // index 1, giving "{rooms}[1]".
    std::vector<Value> atoms;
    // nullopt means the builder must refuse the input.
    std::optional<std::string> path;
    // Whether the "invalid path atom" message is expected. Unknown levels are refused without it,
    // so this cannot be derived from path.
    bool logged;
};

TEST(GranulePathTests, BuildsPaths) {
    // The largest int64 is refused as an index in the same way as -1.
    const std::int64_t notFound = std::numeric_limits<std::int64_t>::max();
    // Delimiters and percent signs inside a name are escaped: "a[1].png" becomes "a%5B1%5D.png",
    // since a raw bracket would be read as an index. TovrinGranuleAtomTypeEnd stops the list, so
    // "ignored" never reaches the path. A trailing type without a value also ends it quietly.
    const std::vector<BuilderCase> cases{
        {2, K, {"rooms", I, 1, K, "devices", I, 2, K, "name"}, "tovrin{rooms}[1]{devices}[2]{name}", false},
        {2, K, {"rooms", I, 0, K, "sources", I, 4, K, "key"}, "tovrin{rooms}[0]{sources}[4]{key}", false},
        {3, K, {"lastActivities", K, "R-1"}, "state{lastActivities}{R-1}", false},
        {3, K, {"state", K, "atv4", K, "P-7"}, "state{state}{atv4}{P-7}", false},
        {2, K, {"remoteAccess", K, "agent", K, "internalHost"}, "tovrin{remoteAccess}{agent}{internalHost}", false},
        {4, TovrinGranuleAtomTypeRootOnly, {}, "channels", false},
        {7, F, {"tv.png"}, "images/tv.png", false},
        {7, F, {"a[1].png"}, "images/a%5B1%5D.png", false},
        {2, K, {"x/y"}, "tovrin{x%2Fy}", false},
        {2, K, {"50%"}, "tovrin{50%25}", false},
        {2, TovrinGranuleAtomTypeEnd, {}, "tovrin", false},
        {2, I, {0, TovrinGranuleAtomTypeEnd, K, "ignored"}, "tovrin[0]", false},
        // An empty key ends the path there, without an error; the rest is not read.
        {2, K, {"rooms", K, "", K, "x"}, "tovrin{rooms}", false},
        {2, K, {"rooms", K}, "tovrin{rooms}", false},
        {2, K, {}, "tovrin", false},
        // Invalid atoms: nothing, with the partial path logged.
        {2, K, {"rooms", I, -1}, std::nullopt, true},
        {2, I, {notFound}, std::nullopt, true},
        {2, I, {"1"}, std::nullopt, true},
        {2, K, {"rooms", TovrinGranuleAtomTypeRootOnly}, std::nullopt, true},
        {2, TovrinGranuleAtomTypeRoot, {}, std::nullopt, true},
        {2, K, {"rooms", TovrinGranuleAtomTypeRoot, "x"}, std::nullopt, true},
        {2, K, {5}, std::nullopt, true},
        // File names that would leave the level's directory.
        {7, F, {".."}, std::nullopt, true},
        {7, F, {"."}, std::nullopt, true},
        {7, F, {"a/b"}, std::nullopt, true},
        {7, F, {std::string("a\0b", 3)}, std::nullopt, true},
        // Levels without a root: nothing and no log line.
        {1, K, {"rooms"}, std::nullopt, false},
        {6, K, {"rooms"}, std::nullopt, false},
        {100, TovrinGranuleAtomTypeRootOnly, {}, std::nullopt, false},
        {200, TovrinGranuleAtomTypeRootOnly, {}, std::nullopt, false},
    };
    for (const BuilderCase& c : cases) {
        // A new capture per row keeps a message from one case from satisfying the next.
        LogCapture log;
        EXPECT_EQ(TovrinGranule::pathForTovrinGranuleLevel(c.level, c.rootAtomType, c.atoms), c.path)
            << "level " << c.level << " first type " << c.rootAtomType;
        EXPECT_EQ(log.contains("pathForTovrinGranuleLevel: invalid path atom (partial path"), c.logged)
            << (c.path ? *c.path : "nothing") << ": " << log.text();
    }

    LogCapture log;
    EXPECT_FALSE(TovrinGranule::pathForTovrinGranuleLevel(2, K, {"rooms", I, -1}));
    // The partial path holds what was accepted before the failure: {rooms} is in it, the index -1
    // is not.
    EXPECT_TRUE(log.contains("pathForTovrinGranuleLevel: invalid path atom (partial path \"tovrin{rooms}\")")) << log.text();
    // The initializer-list form used by producers.
    EXPECT_EQ(TovrinGranule::pathForTovrinGranuleLevel(3, K, {"lastActivities", K, "R-1"}), "state{lastActivities}{R-1}");
}

// One path with the atoms it must parse into, or the log line that explains the refusal.
struct ParseCase {
    std::string path;
    // nullopt means the path must be rejected as a whole; no partial result is returned.
    std::optional<Array> atoms;
    std::string logLine;  // empty: no log line
};

TEST(GranulePathTests, ParsesPaths) {
    // The parser forgives some input: a missing closing brace, trailing text after an index
    // ("3abc" reads as 3), leading white space, and text after a closing brace, which becomes
    // another key. The root name is stricter, so the space in "tovrin [0]" makes it unknown. File
    // names are checked after decoding, which is why "%2E%2E" is refused just like "..".
    const std::vector<ParseCase> cases{
        {"tovrin{rooms}[1]{devices}[2]{name}",
         atoms({{2, "tovrin"}, {4, "rooms"}, {3, 1}, {4, "devices"}, {3, 2}, {4, "name"}}), ""},
        {"tovrin{rooms}[0]{sources}[4]{key}",
         atoms({{2, "tovrin"}, {4, "rooms"}, {3, 0}, {4, "sources"}, {3, 4}, {4, "key"}}), ""},
        {"state{lastActivities}{R-1}", atoms({{2, "state"}, {4, "lastActivities"}, {4, "R-1"}}), ""},
        {"state{state}{atv4}{P-7}", atoms({{2, "state"}, {4, "state"}, {4, "atv4"}, {4, "P-7"}}), ""},
        {"tovrin{remoteAccess}{agent}{internalHost}",
         atoms({{2, "tovrin"}, {4, "remoteAccess"}, {4, "agent"}, {4, "internalHost"}}), ""},
        {"channels", atoms({{2, "channels"}}), ""},
        {"images/tv.png", atoms({{2, "images"}, {5, "tv.png"}}), ""},
        {"images/a%5B1%5D.png", atoms({{2, "images"}, {5, "a[1].png"}}), ""},
        {"tovrin{x%2Fy}", atoms({{2, "tovrin"}, {4, "x/y"}}), ""},
        {"tovrin{50%25}", atoms({{2, "tovrin"}, {4, "50%"}}), ""},
        {"tovrin{a b}", atoms({{2, "tovrin"}, {4, "a b"}}), ""},
        {"tovrin{rooms", atoms({{2, "tovrin"}, {4, "rooms"}}), ""},
        {"tovrin[3abc]", atoms({{2, "tovrin"}, {3, 3}}), ""},
        {"tovrin{ rooms}", atoms({{2, "tovrin"}, {4, "rooms"}}), ""},
        {" tovrin{rooms}\n[2]", atoms({{2, "tovrin"}, {4, "rooms"}, {3, 2}}), ""},
        {"images/a/b", atoms({{2, "images"}, {5, "a"}, {5, "b"}}), ""},
        {"tovrin/", atoms({{2, "tovrin"}}), ""},
        {"tovrin{}", atoms({{2, "tovrin"}}), ""},
        {"tovrin{a}b", atoms({{2, "tovrin"}, {4, "a"}, {4, "b"}}), ""},
        // Malformed paths.
        {"tovrin{rooms]", std::nullopt, "atomsForPath: mismatched atom delimiters { ] in path tovrin{rooms]"},
        {"tovrin{rooms}}", std::nullopt, "atomsForPath: mismatched atom delimiters { }} in path tovrin{rooms}}"},
        {"tovrin{[0]", std::nullopt, "atomsForPath: invalid path atom delimiter {[ in path tovrin{[0]"},
        {"{rooms}", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"Tovrin{rooms}", std::nullopt, "atomsForPath: invalid root path atom name Tovrin in path Tovrin{rooms}"},
        {"tovrin [0]", std::nullopt, "atomsForPath: invalid root path atom name tovrin  in path tovrin [0]"},
        {"tovrin[x]", std::nullopt, "atomsForPath: invalid array index x"},
        {"tovrin[-1]", std::nullopt, "atomsForPath: invalid array index -1"},
        // Escapes that cannot be decoded.
        {"tovrin{a%2}", std::nullopt, "atomsForPath: invalid percent escapes in atom a%2 in path tovrin{a%2}"},
        {"tovrin{%ZZ}", std::nullopt, "atomsForPath: invalid percent escapes in atom %ZZ"},
        {"tovrin{%FF}", std::nullopt, "atomsForPath: invalid percent escapes in atom %FF"},
        // File atoms that would leave the level's directory (an unsafe path from a peer).
        {"images/..", std::nullopt, "atomsForPath: unsafe file name .. in path images/.."},
        {"images/.", std::nullopt, "atomsForPath: unsafe file name . in path images/."},
        {"images/%2E%2E", std::nullopt, "atomsForPath: unsafe file name .. in path images/%2E%2E"},
        {"images/%2e%2e", std::nullopt, "atomsForPath: unsafe file name .."},
        {"images/..%2F..%2Fetc%2Fpasswd", std::nullopt, "atomsForPath: unsafe file name ../../etc/passwd"},
        {"images/a%00b", std::nullopt, "atomsForPath: unsafe file name"},
        {"images/tv.png/..", std::nullopt, "atomsForPath: unsafe file name .."},
    };
    for (const ParseCase& c : cases) {
        LogCapture log;
        const auto parsed = TovrinGranule::atomsForPath(c.path);
        // Stops the test on a mismatch, because the comparison below dereferences c.atoms whenever
        // parsing succeeded.
        ASSERT_EQ(parsed.has_value(), c.atoms.has_value()) << c.path;
        if (parsed) {
            EXPECT_TRUE(parsed->isEqual(*c.atoms)) << c.path << " gave " << Value(*parsed);
        }
        if (c.logLine.empty()) {
            // Rows without a log line require silence, including the refused paths "" and
            // "{rooms}", which have no root name to complain about.
            EXPECT_TRUE(log.text().empty()) << c.path << ": " << log.text();
        } else {
            // Matches part of the log, so some rows list just the beginning of the message.
            EXPECT_TRUE(log.contains(c.logLine)) << c.path << ": " << log.text();
        }
    }
}

// Encoding and decoding must be exact inverses for keys and file names, or a change would land on
// another entry.
TEST(GranulePathTests, KeysAndNamesRoundTripThroughEscaping) {
    EXPECT_EQ(TovrinGranule::encodePathAtom("x/y"), "x%2Fy");
    EXPECT_EQ(TovrinGranule::encodePathAtom("50%"), "50%25");
    // Spaces are not delimiters and stay as they are.
    EXPECT_EQ(TovrinGranule::encodePathAtom("a b"), "a b");
    // The five delimiters and the percent sign are each replaced by a three-character escape.
    EXPECT_EQ(TovrinGranule::encodePathAtom("{[%]}/"), "%7B%5B%25%5D%7D%2F");
    // An empty atom has no representation in a path, so there is nothing to return.
    EXPECT_FALSE(TovrinGranule::encodePathAtom(""));
    EXPECT_EQ(TovrinGranule::decodePathAtom("a b"), "a b");
    // Escapes are decoded to bytes and then read as UTF-8, so two of them can form one character.
    EXPECT_EQ(TovrinGranule::decodePathAtom("%C3%A9"), "é");
    // A percent sign without two hex digits after it makes the atom undecodable.
    EXPECT_FALSE(TovrinGranule::decodePathAtom("100%"));

    // "%2F" and "a%25b" already look escaped. Their percent signs must be escaped again, "%2F"
    // becoming "%252F", or parsing would turn the key into "/".
    for (const std::string key : {"x/y", "50%", "a b", "{}[]", "é/ü", "%2F", "a%25b", "日本{語}"}) {
        const auto path = TovrinGranule::pathForTovrinGranuleLevel(2, K, {Value(key)});
        ASSERT_TRUE(path) << key;
        const auto parsed = TovrinGranule::atomsForPath(*path);
        ASSERT_TRUE(parsed) << *path;
        EXPECT_TRUE(parsed->isEqual(atoms({{2, "tovrin"}, {4, Value(key)}}))) << key << " via " << *path;
    }
    // File names go through the same escaping, so brackets and braces in them do not start new
    // atoms.
    const auto file = TovrinGranule::pathForTovrinGranuleLevel(7, F, {"a[1] {x}.png"});
    ASSERT_TRUE(file);
    EXPECT_TRUE(TovrinGranule::atomsForPath(*file)->isEqual(atoms({{2, "images"}, {5, "a[1] {x}.png"}})));
}

// Returns the text before the first delimiter without checking that it names a level, so
// "anything" comes back unchanged and a path starting with a delimiter gives an empty name.
TEST(GranulePathTests, RootAtomName) {
    EXPECT_EQ(TovrinGranule::rootAtomNameForPath("tovrin{rooms}"), "tovrin");
    EXPECT_EQ(TovrinGranule::rootAtomNameForPath("images/a.png"), "images");
    EXPECT_EQ(TovrinGranule::rootAtomNameForPath("anything"), "anything");
    EXPECT_EQ(TovrinGranule::rootAtomNameForPath("{rooms}"), "");
    EXPECT_EQ(TovrinGranule::rootAtomNameForPath(""), "");
}

TEST(GranulePathTests, ItemGranules) {
    // Taken before the call, so the timestamp of the granule cannot be earlier.
    const Date before = Date::now();
    // Operation 3 is a delete, the one case here in which a nil value is accepted.
    const auto removal = TovrinGranule::granuleForItem(Value(), 3, "tovrin{x}");
    ASSERT_TRUE(removal);
    EXPECT_EQ(removal->stringForKey("path"), "tovrin{x}");
    EXPECT_EQ(removal->integerForKey("operation"), 3);
    // The key must be absent, not present with an empty value, since a missing dataValue marks a
    // removal.
    EXPECT_FALSE(removal->containsKey("dataValue"));
    ASSERT_TRUE(removal->dateForKey("timestamp"));
    EXPECT_GE(*removal->dateForKey("timestamp"), before);
    EXPECT_TRUE(removal->isMutable());

    // Modify and add need something to store, so nil is refused for both.
    EXPECT_FALSE(TovrinGranule::granuleForItem(Value(), 1, "tovrin{x}"));
    EXPECT_FALSE(TovrinGranule::granuleForItem(Value(), 2, "tovrin{x}"));
    // An explicit null is not the same as nil and is refused even for a delete.
    EXPECT_FALSE(TovrinGranule::granuleForItem(Value::null(), 3, "tovrin{x}"));
    // A set is not among the value types a granule can carry.
    EXPECT_FALSE(TovrinGranule::granuleForItem(Value(Set::make({1})), 1, "tovrin{x}"));
    EXPECT_FALSE(TovrinGranule::granuleForItem(Value("v"), 1, ""));

    // One value of every accepted kind; each must come back equal under dataValue.
    for (const Value& value : {Value("v"), Value(1.5), Value(true), Value(Bytes{1, 2}), Value(Date::now()),
                               Value(Array::make({1})), Value(Dictionary::make({{"a", 1}}))}) {
        const auto granule = TovrinGranule::granuleForItem(value, 1, "tovrin{x}");
        ASSERT_TRUE(granule) << value;
        EXPECT_EQ(granule->objectForKey("dataValue"), value);
    }

    // The value is copied deeply: later edits of the source do not reach the granule.
    MutableDictionary room = MutableDictionary::make({{"name", "Den"}});
    MutableArray devices = MutableArray::make({Value(MutableDictionary::make({{"uuid", "D-1"}}))});
    room.setObject(Value(devices), "devices");
    // Built before the edits below, so any sharing with the source would show up in the stored
    // value.
    const auto granule = TovrinGranule::granuleForItem(Value(room), 2, "tovrin{rooms}[0]");
    ASSERT_TRUE(granule);
    // Edits a device two levels down; a shallow copy would let this change through.
    devices.objectAtIndex(0).asMutableDictionary()->setObject("D-2", "uuid");
    room.setObject("Kitchen", "name");
    const Value stored = granule->objectForKey("dataValue");
    EXPECT_EQ(stored.objectForKey("name"), Value("Den"));
    EXPECT_EQ(stored.objectForKey("devices").objectAtIndex(0).objectForKey("uuid"), Value("D-1"));
    // The stored copy is immutable at the top and in the nested array, although the granule
    // dictionary around it is mutable.
    EXPECT_FALSE(stored.isMutable());
    EXPECT_FALSE(stored.objectForKey("devices").isMutable());
}

// A file list granule names the files of a level so that a receiver can compare them with its own.
TEST(GranulePathTests, FileListGranules) {
    const auto list = TovrinGranule::granuleForFileList(Value(Array::make({"b.png", "a.png"})), "images");
    ASSERT_TRUE(list);
    // Full equality also shows that there is no timestamp and that the given order is kept, not
    // sorted.
    EXPECT_TRUE(list->isEqual(Dictionary::make(
        {{"path", "images"}, {"dataKey", "list"}, {"dataValue", Array::make({"b.png", "a.png"})}, {"operation", 1}})));
    // An empty list is valid and means no files, whereas nil or a non-array is refused.
    EXPECT_TRUE(TovrinGranule::granuleForFileList(Value(Array::make()), "images"));
    EXPECT_FALSE(TovrinGranule::granuleForFileList(Value(), "images"));
    EXPECT_FALSE(TovrinGranule::granuleForFileList(Value("a.png"), "images"));
    EXPECT_FALSE(TovrinGranule::granuleForFileList(Value(Array::make()), ""));

    // Its path is "images", yet a list granule yields no level, so it does not count as a change
    // to an item of that level.
    EXPECT_FALSE(TovrinGranule::granuleLevelForItemGranule(Value(*list)));
    EXPECT_TRUE(TovrinGranule::granuleLevelsFromItemGranules(Array::make({Value(*list)})).empty());
}

TEST(GranulePathTests, GranulesForADirectory) {
    const std::string directory = freshDirectory("granules-images");
    // Written out of order and in mixed case to show that the result is sorted by character code:
    // "A.png", "a.png", "b.png".
    writeText(directory + "/b.png", "bbb");
    writeText(directory + "/A.png", "AAA");
    writeText(directory + "/a.png", "aaa");
    writeText(directory + "/empty.png", "");

    LogCapture log;
    // Starts with stale content, so the later checks prove that the list was replaced.
    std::optional<Dictionary> fileList = Dictionary::make({{"stale", 1}});
    const auto granules = TovrinGranule::granulesForItemAtPath(directory, 7, 2, false, &fileList);
    ASSERT_TRUE(granules);
    // Must hold before the loop, which reads the entries by index.
    ASSERT_EQ(granules->count(), 3u);
    const std::vector<std::string> expected{"images/A.png", "images/a.png", "images/b.png"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(granules->objectAtIndex(i).objectForKey("path"), Value(expected[i]));
        EXPECT_EQ(granules->objectAtIndex(i).objectForKey("operation"), Value(2));
    }
    EXPECT_EQ(granules->objectAtIndex(1).objectForKey("dataValue"), Value(bytesFromString("aaa")));
    ASSERT_TRUE(fileList);
    // The list leaves out the empty file too, so it names exactly the files that have a granule.
    EXPECT_EQ(fileList->objectForKey("dataValue"), Value(Array::make({"A.png", "a.png", "b.png"})));
    EXPECT_EQ(fileList->stringForKey("path"), "images");
    EXPECT_TRUE(log.contains("granulesForItemAtPath: skipping empty file \"" + directory + "/empty.png\""));

    // Levels and operations that give nothing; the out-parameter is cleared.
    for (const std::uint64_t level : {1, 2, 3, 4, 5, 100, 200}) {
        // The first pass clears the list filled above; the following ones check that it stays
        // empty.
        EXPECT_FALSE(TovrinGranule::granulesForItemAtPath(directory, level, 1, false, &fileList)) << level;
        EXPECT_FALSE(fileList);
    }
    // 0 is not a known operation. Passing nullptr shows that the file list is optional.
    EXPECT_FALSE(TovrinGranule::granulesForItemAtPath(directory, 7, 0, false, nullptr));
    EXPECT_FALSE(TovrinGranule::granulesForItemAtPath("", 7, 1, false, nullptr));
    EXPECT_FALSE(TovrinGranule::granulesForItemAtPath(directory, 6, 1, false, nullptr));

    // A sub-directory cannot be read as a file: the whole request fails.
    fs::create_directory(directory + "/sub");
    LogCapture failure;
    // The true flag tolerates a missing directory, not an entry that cannot be read, so no partial
    // set of granules is returned.
    EXPECT_FALSE(TovrinGranule::granulesForItemAtPath(directory, 7, 1, true, &fileList));
    EXPECT_FALSE(fileList);
    EXPECT_TRUE(failure.contains("granulesForItemAtPath: reading file \"" + directory + "/sub\" failed with error"));
}

// Separates a missing path, a path that is not a directory and an empty directory, which have
// different outcomes.
TEST(GranulePathTests, DirectoryPathErrors) {
    const std::string missing = Directories::temporaryDirectory() + "/granules-missing";
    // Removes anything an earlier run left under this name, so that the path is really missing.
    fs::remove_all(missing);
    std::optional<Dictionary> fileList;
    {
        LogCapture log;
        EXPECT_FALSE(TovrinGranule::granulesForItemAtPath(missing, 7, 1, false, &fileList));
        EXPECT_TRUE(log.contains("granulesForItemAtPath: missing path \"" + missing + "\""));
    }
    {
        // With the flag set, a missing directory counts as one without files: an empty array and
        // an empty file list instead of a refusal.
        const auto tolerated = TovrinGranule::granulesForItemAtPath(missing, 7, 1, true, &fileList);
        ASSERT_TRUE(tolerated);
        EXPECT_TRUE(tolerated->empty());
        ASSERT_TRUE(fileList);
        EXPECT_EQ(fileList->objectForKey("dataValue"), Value(Array::make()));
    }
    const std::string file = Directories::temporaryDirectory() + "/granules-file";
    writeText(file, "x");
    {
        LogCapture log;
        // The path exists but is an ordinary file, which has a message of its own.
        EXPECT_FALSE(TovrinGranule::granulesForItemAtPath(file, 7, 1, false, &fileList));
        EXPECT_TRUE(log.contains("granulesForItemAtPath: non-directory path \"" + file + "\""));
    }
    const std::string empty = freshDirectory("granules-empty");
    LogCapture log;
    // An existing empty directory succeeds even without the flag; it is merely logged as skipped.
    const auto none = TovrinGranule::granulesForItemAtPath(empty, 7, 1, false, &fileList);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(log.contains("granulesForItemAtPath: skipping empty directory \"" + empty + "\""));
}

// The same granules as for a directory, but from a dictionary of names and bytes, without touching
// the disk.
TEST(GranulePathTests, GranulesForFileItemsInMemory) {
    std::optional<Dictionary> fileList;
    // Two usable files and three that must drop out: one without bytes, one whose value is text
    // instead of data, and one named "..".
    const Dictionary items = Dictionary::make({{"z.png", Value(Bytes{1})},
                                               {"empty.png", Value(Bytes{})},
                                               {"a.png", Value(Bytes{2})},
                                               {"not-data.png", "text"},
                                               {"..", Value(Bytes{3})}});
    LogCapture log;
    const auto granules = TovrinGranule::granulesForFileItems(items, 7, 3, &fileList);
    ASSERT_TRUE(granules);
    ASSERT_EQ(granules->count(), 2u);  // dictionary order, unsafe and empty names left out
    EXPECT_EQ(granules->objectAtIndex(0).objectForKey("path"), Value("images/z.png"));
    EXPECT_EQ(granules->objectAtIndex(1).objectForKey("path"), Value("images/a.png"));
    EXPECT_EQ(granules->objectAtIndex(1).objectForKey("operation"), Value(3));
    ASSERT_TRUE(fileList);
    // The list follows the same order and the same filtering as the granules, so "z.png" stays
    // ahead of "a.png" here, unlike in the sorted directory listing.
    EXPECT_EQ(fileList->objectForKey("dataValue"), Value(Array::make({"z.png", "a.png"})));
    EXPECT_TRUE(log.contains("granulesForFileItems: skipping empty file \"empty.png\""));

    // A level without files refuses the request and clears the list filled by the call above.
    EXPECT_FALSE(TovrinGranule::granulesForFileItems(items, 6, 1, &fileList));
    EXPECT_FALSE(fileList);
}

// Levels come from the root name of the path, and data is looked up by that level.
TEST(GranulePathTests, LevelsOfGranules) {
    const auto granule = [](const char* path) { return Value(Dictionary::make({{"path", path}, {"operation", 1}})); };
    EXPECT_EQ(TovrinGranule::granuleLevelForItemGranule(granule("tovrin{rooms}[0]")), 2u);
    EXPECT_EQ(TovrinGranule::granuleLevelForItemGranule(granule("state{lastActivities}{R-1}")), 3u);
    EXPECT_EQ(TovrinGranule::granuleLevelForItemGranule(granule("images/a.png")), 7u);
    // The path alone decides; this granule has no operation and still gives level 5.
    EXPECT_EQ(TovrinGranule::granuleLevelForItemGranule(Value(Dictionary::make({{"path", "codes"}, {"hash", "x"}}))), 5u);
    {
        LogCapture log;
        EXPECT_FALSE(TovrinGranule::granuleLevelForItemGranule(granule("{rooms}")));
        EXPECT_FALSE(TovrinGranule::granuleLevelForItemGranule(Value("not a granule")));
        // Both the unparsable path and the value that is not a dictionary must log, one line each.
        EXPECT_EQ(occurrences(log, "granuleLevelForItemGranule: missing path atoms for granule"), 2u);
    }

    // Five granules give three levels: the two state entries collapse into one, and "Bad" is
    // dropped because it names no level.
    const Array granules = Array::make({granule("state{x}"), granule("tovrin{a}"), granule("Bad"), granule("state"),
                                        Value(Dictionary::make({{"path", "channels"}, {"dataValue", "guides"}}))});
    EXPECT_EQ(TovrinGranule::granuleLevelsFromItemGranules(granules), (std::set<std::uint64_t>{2, 3, 4}));
    EXPECT_TRUE(TovrinGranule::granuleLevelsFromItemGranules(Array::make()).empty());

    // Finds the channels granule by its level and returns its dataValue.
    EXPECT_EQ(TovrinGranule::granuleDataFromItemGranules(granules, 4u), Value("guides"));
    EXPECT_TRUE(TovrinGranule::granuleDataFromItemGranules(granules, 3u).isNil());  // "state" has no dataValue
    // Level 5 is valid but no granule in the list has it, so the result is nil.
    EXPECT_TRUE(TovrinGranule::granuleDataFromItemGranules(granules, 5u).isNil());
    LogCapture log;
    // A missing level and an unknown one both give nil, but with different messages, so a caller's
    // mistake can be told from absent data.
    EXPECT_TRUE(TovrinGranule::granuleDataFromItemGranules(granules, std::nullopt).isNil());
    EXPECT_TRUE(TovrinGranule::granuleDataFromItemGranules(granules, 6u).isNil());
    EXPECT_TRUE(log.contains("granuleDataFromItemGranules: missing level"));
    EXPECT_TRUE(log.contains("granuleDataFromItemGranules: invalid level 6"));
}
