// Code-set files: both layouts, the IR fallback to the older dictionary, codes enciphered with
// openssl deciphered on lookup, bad files refused with their log lines, and the name rules.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "CodeSetsTestSupport.h"
#include "codesets/CodeCrypto.h"
#include "codesets/TovrinCodeSet.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Exercises one code set at a time, made from a stored property list or from a dictionary handed
// in, and checks what its lookups return and what they log. The fixture gives each of its tests a
// blob store in a directory of its own; storeFile puts a list there, and codeSet builds an object
// that reads it when first asked, so a file may also arrive after its object was made. Log lines
// are checked through a LogCapture opened before the calls that should write them. The last two
// tests need no stored file: they cover the static name rules and the description texts.
class TovrinCodeSetTest : public ::testing::Test {
protected:
    // The directory carries the running test's name and is removed first. A file left by an
    // earlier run would answer questions that must find nothing yet, such as the first ones asked
    // of "LATE".
    void SetUp() override {
        const fs::path directory = testPath(std::string("cs-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
        store = BackingStore::initWithCacheDirectory(directory.string(), BackingStore::typeBlob);
        store->setDelegate(&keys);
    }

    // Stores the property list that python makes from the JSON under "<uuid>.plist".
    void storeFile(const std::string& uuid, const std::string& json, bool xml = false) {
        // A failed ASSERT leaves this helper and not the test that called it, so the test runs on
        // and its later checks fail as well; the first failure reported is the one to read.
        ASSERT_TRUE(storeCodeSetFile(*store, uuid, json, xml));
    }

    // Builds a new object at each call and reads no codes yet. The defaults, type 1 and method
    // "gc", are the combination that takes "codeSet" and falls back to "codeSetLegacyIR"; tests of
    // other kinds pass both arguments. Brand, model and device type are the same throughout, as no
    // lookup here depends on them.
    std::shared_ptr<TovrinCodeSet> codeSet(const std::string& uuid, std::uint64_t type = 1, const std::string& method = "gc") {
        return TovrinCodeSet::initWithBackingStore(store.get(), uuid, "Acme", "X1", Value(23), method, type);
    }

    // Declared before the store, which is given its address: members are destroyed in reverse
    // order, so the keys outlive the store that uses them.
    TestStoreKeys keys;
    std::unique_ptr<BackingStore> store;
};

// Holds 15 commands under "codeSet", a number two tests count on, so adding a name here means
// changing them. "$code" carries text and "$rawcode" hex digits for bytes. "PLAIN" is a bare
// string, which makes its deciphering fail, and "LEGACY" must stay out of sight because "codeSet"
// is present. The raw string literal leaves \r to the JSON reader, which turns it into a carriage
// return.
constexpr const char* kKeyedFile = R"({"codeSetFormat": 1,
    "codeSet": {"POWER ON": {"$code": "PWR1\r"}, "POWER ON#": {"$code": "?P\r"}, "RAW": {"$rawcode": "00ff10"},
                "DIGIT 0": {"$code": "D0"}, "VOLUME": {"$code": "V"}, "VOLUME UP": {"$code": "V+"}, "VOLUME DOWN": {"$code": "V-"},
                "VOLUME UP$": {"$code": "V!"}, "VOLUMES": {"$code": "VS"}, "VOLUME MUTE#": {"$code": "VM"},
                "INPUT HDMI 1": {"$code": "I1"}, "INPUT A": {"$code": "IA"}, ".POWER STATUS": {"$code": "?"},
                "MODE MOVIE": {"$code": "MM"}, "PLAIN": "not enciphered"},
    "codeSetLegacyIR": {"LEGACY": {"$code": "L"}},
    "codeSetMetadata": {"encoding": "utf8", "hasPortHop": 1,
                        "deviceConfiguration": {"dynamicPlay": 1, "deviceSwitch": {"mainDevice": {"zone": 1}}}}})";

}  // namespace

// Follows one object from unread to read. isCached is true from the start, while isCodeSetCached
// turns true only once a lookup has brought the codes into memory, which is why it is asked both
// before and after.
TEST_F(TovrinCodeSetTest, DeciphersStoredCodesOnLookup) {
    storeFile("K", kKeyedFile);
    auto codes = codeSet("K");
    EXPECT_FALSE(codes->isCodeSetCached());
    EXPECT_TRUE(codes->isCached());
    EXPECT_EQ(codes->codeWithName("POWER ON"), Value("PWR1\r"));
    // "00ff10" is three bytes, the first of them zero. The result has to stay data, since text
    // handling could end at that zero or refuse 0xFF as UTF-8.
    EXPECT_EQ(codes->codeWithName("RAW"), Value(Bytes{0x00, 0xFF, 0x10}));
    EXPECT_TRUE(codes->codeWithName("RAW").isData());
    EXPECT_TRUE(codes->isCodeSetCached());
    // Counts stored entries and not usable commands: the "#" and "$" companions, ".POWER STATUS"
    // and the undecipherable "PLAIN" are all among the 15, and "LEGACY" is not.
    EXPECT_EQ(codes->numberOfCodes(), 15u);
    EXPECT_TRUE(codes->hasCommandName("POWER ON#"));
    EXPECT_FALSE(codes->hasCommandName(""));
    EXPECT_NEAR(codes->lastUpdate()->timeIntervalSinceNow(), 0, 5);

    // Three ways to get nil, told apart by the log: an unknown name is silent, an empty name
    // warns, and a value that does not decipher warns differently. The check for an empty log has
    // to come before the two lookups that write to it.
    LogCapture log;
    EXPECT_TRUE(codes->codeWithName("NOT THERE").isNil());
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(codes->codeWithName("").isNil());
    EXPECT_TRUE(log.logged("TovrinCodeSets: warning: codeWithName missing name"));
    EXPECT_TRUE(codes->codeWithName("PLAIN").isNil());
    EXPECT_TRUE(log.logged("TovrinCodeSets: warning: codeWithName decryption failed"));
    // Warnings may name a problem but must not carry the text of a deciphered code.
    EXPECT_EQ(log.text().find("PWR1"), std::string::npos);
}

// What a send needs of a command: its code with the refresh ("#") and end ("$") codes beside it.
TEST_F(TovrinCodeSetTest, CommandCodesComeWithTheirRefreshAndEndCodes) {
    storeFile("K", kKeyedFile);
    auto codes = codeSet("K");
    // A default Value() is nil and stands for a part that must be absent, so the comparisons below
    // also need nil to equal nil.
    struct Case {
        const char* name;
        Value code, refresh, end;
    };
    // "VOLUME UP" finds "VOLUME UP$" as its end code "V!" and has no "VOLUME UP#", so refresh
    // stays nil. "VOLUME MUTE" exists only as "VOLUME MUTE#"; without a code of its own, the
    // refresh code is withheld too.
    const std::vector<Case> cases = {
        {"POWER ON", Value("PWR1\r"), Value("?P\r"), Value()},
        {"VOLUME UP", Value("V+"), Value(), Value("V!")},
        {"VOLUME DOWN", Value("V-"), Value(), Value()},
        {"VOLUME MUTE", Value(), Value(), Value()},  // a refresh code alone is no command
        {"NOT THERE", Value(), Value(), Value()},
    };
    for (const Case& each : cases) {
        const TovrinCodeSet::CommandCodes found = codes->commandCodesWithName(each.name);
        EXPECT_TRUE(found.code.isEqual(each.code)) << each.name;
        EXPECT_TRUE(found.refresh.isEqual(each.refresh)) << each.name;
        EXPECT_TRUE(found.end.isEqual(each.end)) << each.name;
    }

    // No file: nothing, with the warning a lookup gives.
    LogCapture log;
    // The code set is a temporary that is gone at the end of this statement, so the three values
    // returned must stand on their own.
    const TovrinCodeSet::CommandCodes missing = codeSet("ABSENT")->commandCodesWithName("POWER ON");
    EXPECT_TRUE(missing.code.isNil() && missing.refresh.isNil() && missing.end.isNil());
    EXPECT_TRUE(log.logged("TovrinCodeSets: warning: codeWithName missing codeSet"));
}

// The companions' names are the command's with "#" or "$" after it, for names of any length (the
// longest here outgrow a name of usual length).
TEST_F(TovrinCodeSetTest, CommandCodesFindCompanionsOfNamesOfAnyLength) {
    MutableDictionary stored = MutableDictionary::make();
    std::vector<std::string> names;
    // Length 64 gives "C" and 63 times "m" (64 % 26 is 12), and its companions have 65 characters.
    // The lengths 62 to 65 lie on both sides of 64 with and without the added sign. The fill
    // letter differs between the longer names, so a mixed-up or cut name would bring back another
    // entry's text.
    for (const std::size_t length : {1, 5, 62, 63, 64, 65, 200}) {
        const std::string name = "C" + std::string(length - 1, static_cast<char>('a' + length % 26));
        names.push_back(name);
        stored.setObject("code " + name, name);
        stored.setObject("refresh " + name, name + "#");
        stored.setObject("end " + name, name + "$");
    }
    // "LONE#x" begins with the refresh name "LONE#" without being it. A search by prefix would
    // wrongly return "not mine", so companions must match exactly.
    stored.setObject("lone", "LONE");
    stored.setObject("not mine", "LONE#x");
    // A user code set takes its codes from the dictionary and hands them out unchanged, so the
    // generated names need no file and no enciphering.
    auto user = TovrinCodeSet::initWithBackingStore(
        store.get(), Dictionary::make({{"uuid", "U"}, {"brand", "Mine"}, {"cat", "Box"}, {"type", 23}, {"method", "ip"}, {"codes", Value(stored.copy())}}));
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        const TovrinCodeSet::CommandCodes found = user->commandCodesWithName(name);
        EXPECT_EQ(found.code, Value("code " + name));
        EXPECT_EQ(found.refresh, Value("refresh " + name));
        EXPECT_EQ(found.end, Value("end " + name));
    }
    const TovrinCodeSet::CommandCodes lone = user->commandCodesWithName("LONE");
    EXPECT_EQ(lone.code, Value("lone"));
    EXPECT_TRUE(lone.refresh.isNil() && lone.end.isNil());
}

// Several names asked of one load of the codes give what asking the code set for each gives,
// with the same log lines, for every kind of code set, whether its codes load or not.
TEST_F(TovrinCodeSetTest, CommandsAskedTogetherAnswerAsTheCodeSetDoes) {
    storeFile("K", kKeyedFile);
    storeFile("Legacy", R"({"codeSetFormat": 1, "codeSetLegacyIR": {"OLD": {"$code": "o"}}})");
    ASSERT_TRUE(store->writeData(bytesFromString("this is no property list"), "Text.plist"));
    // "PLAIN" holds a data byte here where the file has a string, so the comparison also covers a
    // user code that is not text.
    const auto user = [&] {
        return TovrinCodeSet::initWithBackingStore(
            store.get(), Dictionary::make({{"uuid", "U"}, {"brand", "Mine"}, {"cat", "Box"}, {"type", 23}, {"method", "ip"},
                                           {"codes", Value(Dictionary::make({{"POWER ON", "p"}, {"PLAIN", Value(Bytes{'x'})}}))}}));
    };
    // Holds a factory and not an object, because each way of asking needs a code set that has
    // loaded nothing. With a shared one, the second pass would find the codes the first had
    // loaded, and the logs could differ for that reason alone.
    struct Case {
        const char* what;
        std::function<std::shared_ptr<TovrinCodeSet>()> make;
    };
    // The "Legacy" case is type 2 with method "ip", which does not fall back to the older
    // dictionary, so the file parses and still offers no commands. The last case passes no code
    // set at all, which Commands must accept as a null pointer.
    const std::vector<Case> cases = {
        {"enciphered codes from a file", [&] { return codeSet("K"); }},
        {"a user code set", user},
        {"a file without commands for its kind", [&] { return codeSet("Legacy", 2, "ip"); }},
        {"a file that does not parse", [&] { return codeSet("Text"); }},
        {"no file", [&] { return codeSet("ABSENT"); }},
        {"no code set", [] { return std::shared_ptr<TovrinCodeSet>(); }},
    };
    // The log's messages without their time prefixes.
    const auto messages = [](const std::string& text) {
        // The two passes run at different times, so their prefixes can differ while the messages
        // agree. Each line is kept from after its first "] ", or whole when it has none.
        std::string kept;
        for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
            end = text.find('\n', start);
            // A last line without a newline ends at the text's end. Left at npos, end + 1 would
            // wrap round to 0 and the loop would start over for ever.
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            kept += line.substr(line.find("] ") == std::string::npos ? 0 : line.find("] ") + 2) + "\n";
        }
        return kept;
    };
    // Both passes go through the names in this order, which the log comparison depends on. The
    // list mixes a companion, raw bytes, an undecipherable value, a name found only in the older
    // dictionary, an unknown name and the empty one.
    const std::vector<std::string> names = {"POWER ON", "POWER ON#", "RAW", "PLAIN", "OLD", "NOT THERE", ""};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> oneByOne, together;
        std::string oneByOneLog, togetherLog;
        {
            // Each pass has its own block, so the first capture ends before the second begins and
            // neither log holds the other's lines.
            LogCapture log;
            const std::shared_ptr<TovrinCodeSet> codes = c.make();
            for (const std::string& name : names) {
                oneByOne.push_back(name + (codes && codes->hasCommandName(name) ? " has " : " lacks ") +
                                   (codes ? codes->codeWithName(name) : Value()).description());
            }
            oneByOneLog = messages(log.text());
        }
        {
            LogCapture log;
            const std::shared_ptr<TovrinCodeSet> codes = c.make();
            // Commands is given a plain pointer. The shared pointer declared above it is destroyed
            // after it, so the code set lives as long as it is used.
            TovrinCodeSet::Commands commands(codes.get());
            for (const std::string& name : names)
                together.push_back(name + (commands.has(name) ? " has " : " lacks ") + commands.code(name).description());
            togetherLog = messages(log.text());
        }
        EXPECT_EQ(together, oneByOne);
        EXPECT_EQ(togetherLog, oneByOneLog);
    }
}

// Codes that did not load are looked for again by the next question, as a lookup of the code set
// does; once loaded they are not read again.
TEST_F(TovrinCodeSetTest, CommandsLoadCodesThatAppearAfterTheFirstQuestion) {
    auto codes = codeSet("LATE");
    TovrinCodeSet::Commands commands(codes.get());
    EXPECT_FALSE(commands.has("A"));
    EXPECT_TRUE(commands.code("A").isNil());
    storeFile("LATE", R"({"A": {"$code": "a"}})");
    EXPECT_TRUE(commands.has("A"));
    EXPECT_EQ(commands.code("A"), Value("a"));
    // The stored file now has "B" and no "A", yet the answers still come from the codes already
    // loaded: "B" is unknown and "A" keeps its value. A new Commands object on a new code set is
    // the way to see the new file.
    storeFile("LATE", R"({"B": {"$code": "b"}})");
    EXPECT_FALSE(commands.has("B"));
    EXPECT_EQ(commands.code("A"), Value("a"));
}

// Which dictionary answers depends on type, method and content together. "Both" gives "NEW" from
// "codeSet"; "Legacy" has only "codeSetLegacyIR", which serves method "gc" for types 1 and 2
// alike; the same file asked as type 2 with "ip" has nothing to offer.
TEST_F(TovrinCodeSetTest, ChoosesTheCommandDictionaryByCodeSetKind) {
    storeFile("Both", R"({"codeSetFormat": 1, "codeSet": {"NEW": {"$code": "n"}}, "codeSetLegacyIR": {"OLD": {"$code": "o"}}})");
    storeFile("Legacy", R"({"codeSetFormat": 1, "codeSetLegacyIR": {"OLD": {"$code": "o"}}})");
    EXPECT_EQ(codeSet("Both")->codeWithName("NEW"), Value("n"));
    EXPECT_EQ(codeSet("Legacy", 2, "gc")->codeWithName("OLD"), Value("o"));
    EXPECT_EQ(codeSet("Legacy", 1)->codeWithName("OLD"), Value("o"));

    LogCapture log;
    auto ip = codeSet("Legacy", 2, "ip");
    EXPECT_TRUE(ip->loadCodesFile());  // loads, but holds no commands: every use reads the file again
    EXPECT_FALSE(ip->isCodeSetCached());
    EXPECT_TRUE(ip->codeWithName("OLD").isNil());
    EXPECT_TRUE(log.logged("TovrinCodeSets: warning: codeWithName missing codeSet"));
}

// Without "codeSetFormat" the root dictionary itself is the list of commands, so there is no place
// for metadata in it. The file is stored as XML here, the other form storeFile can write.
TEST_F(TovrinCodeSetTest, PlainLayoutIsItsOwnCommandDictionary) {
    storeFile("P", R"({"A": {"$code": "a"}, "B": {"$code": "b"}})", true);
    auto codes = codeSet("P");
    EXPECT_EQ(codes->codeWithName("B"), Value("b"));
    EXPECT_FALSE(codes->hasMetadata());
    EXPECT_FALSE(codes->metadata());
}

// Each file breaks one step of the reading: the parse, the type of the root, the type of the
// format number, then the type of the older or the newer command dictionary. After a refusal the
// object still answers, with nil and a count of 0.
TEST_F(TovrinCodeSetTest, BadFilesAreRefusedWithTheirLogLines) {
    struct Case {
        const char* uuid;
        const char* json;
        const char* line;
    };
    ASSERT_TRUE(store->writeData(bytesFromString("this is no property list"), "Text.plist"));
    storeFile("Array", R"(["a", "b"])");
    // The format is the string "1" and not the number 1; it must be refused and not converted.
    storeFile("Format", R"({"codeSetFormat": "1", "codeSet": {}})");
    storeFile("Legacy", R"({"codeSetFormat": 1, "codeSetLegacyIR": "x"})");
    storeFile("Modern", R"({"codeSetFormat": 1, "codeSet": ["x"]})");
    for (const Case& c : {Case{"Text", nullptr, "could not deserialize code set file Text.plist"},
                          Case{"Array", nullptr, "TovrinCodeSets: root object type mismatch NSArray for code set file Array.plist"},
                          Case{"Format", nullptr, "TovrinCodeSets: code set format object type mismatch NSString for code set file Format.plist"},
                          Case{"Legacy", nullptr, "TovrinCodeSets: legacy code set object type mismatch NSString for code set file Legacy.plist"},
                          Case{"Modern", nullptr, "TovrinCodeSets: modern code set object type mismatch NSArray for code set file Modern.plist"}}) {
        LogCapture log;
        auto codes = codeSet(c.uuid);
        EXPECT_FALSE(codes->loadCodesFile()) << c.uuid;
        // Looks for part of the log text, since the first expected line is given without the
        // prefix the others have.
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        EXPECT_TRUE(codes->codeWithName("A").isNil());
        EXPECT_EQ(codes->numberOfCodes(), 0u);
    }
    LogCapture log;
    // A file that is not there fails the load without a log line, so the log tells a missing file
    // from a damaged one. The warning about a missing codeSet comes from lookups.
    EXPECT_FALSE(codeSet("Missing")->loadCodesFile());
    EXPECT_EQ(log.text(), "");
}

// False from loadCodesFile does not mean that there are no commands. Here the commands were good
// and the metadata was a string: the first load reports the mismatch, "A" can still be looked up,
// and asking to load again answers true although the file is unchanged.
TEST_F(TovrinCodeSetTest, MetadataOfTheWrongTypeFailsTheFirstLoadButKeepsTheCommands) {
    storeFile("M", R"({"codeSetFormat": 1, "codeSet": {"A": {"$code": "a"}}, "codeSetMetadata": "oops"})");
    LogCapture log;
    auto codes = codeSet("M");
    EXPECT_FALSE(codes->loadCodesFile());
    EXPECT_TRUE(log.logged("TovrinCodeSets: metadata object type mismatch NSString for code set file M.plist"));
    EXPECT_EQ(codes->codeWithName("A"), Value("a"));
    EXPECT_TRUE(codes->loadCodesFile());
}

// The dictionary's "type" is the device type, 23, while codeSetType is 3 for a user code set;
// "cat" becomes the model. Two bytes that were never enciphered come back as they are, where a
// stored file's value would have to decipher first. Codes count as cached from the start because
// they came with the dictionary.
TEST_F(TovrinCodeSetTest, UserCodeSetsHandOutCodesAsStored) {
    const Bytes notEnciphered{'x', 'y'};
    auto user = TovrinCodeSet::initWithBackingStore(
        store.get(), Dictionary::make({{"uuid", "U"}, {"brand", "Mine"}, {"cat", "Box"}, {"type", 23}, {"method", "ip"},
                                       {"codes", Value(Dictionary::make({{"POWER", Value(notEnciphered)}, {"MENU", "m"}}))},
                                       {"codeSetMetadata", Value(Dictionary::make({{"encoding", "ascii"}}))}}));
    EXPECT_EQ(user->codeSetType(), 3u);
    EXPECT_EQ(user->model(), "Box");
    EXPECT_TRUE(user->isCodeSetCached());
    EXPECT_EQ(user->codeWithName("POWER"), Value(notEnciphered));
    EXPECT_EQ(user->metadataWithName("encoding", ValueFamily::String), Value("ascii"));
    EXPECT_EQ(user->commandNamesForCode(Value("m")), Array::make({"MENU"}));
    user->reloadCodes();  // nothing to reload for a user code set
    EXPECT_EQ(user->codeWithName("MENU"), Value("m"));
}

TEST_F(TovrinCodeSetTest, NameListsAndTests) {
    storeFile("K", kKeyedFile);
    auto codes = codeSet("K");
    // The prefix has to be a whole word, so "VOLUMES" is left out; the end code "VOLUME UP$" is
    // left out too, while the refresh name "VOLUME MUTE#" is listed. The comparison is by
    // position, so the names must come sorted.
    EXPECT_EQ(codes->mergedCommandNamesForPrefix("VOLUME"), Array::make({"VOLUME", "VOLUME DOWN", "VOLUME MUTE#", "VOLUME UP"}));
    // No match gives no array at all, not an empty one, and so does an empty prefix; callers must
    // test the result before using it.
    EXPECT_FALSE(codes->mergedCommandNamesForPrefix(""));
    EXPECT_FALSE(codes->mergedCommandNamesForPrefix("NOTHING"));
    EXPECT_EQ(codes->statusCommandNames(), Array::make({".POWER STATUS"}));
    EXPECT_FALSE(codes->formatCommandNames());
    EXPECT_TRUE(codes->hasChannelCommands());
    EXPECT_TRUE(codes->hasModeCommands());
    EXPECT_TRUE(codes->hasInputCommands());
    // The search compares deciphered codes: "V+" is the clear text, which the stored file does not
    // contain as such.
    EXPECT_EQ(codes->commandNamesForCode(Value("V+")), Array::make({"VOLUME UP"}));
    EXPECT_FALSE(codes->commandNamesForCode(Value("nothing")));
    EXPECT_EQ(codes->allCommandNames()->count(), 15u);
}

// Taking the prefix "INPUT" adds "HDMI 1" beside "INPUT HDMI 1" with the same code. The additions
// belong to the object's loaded codes and not to the file, so reading the file again drops them.
TEST_F(TovrinCodeSetTest, InputAliasesLiveInMemoryUntilReload) {
    storeFile("K", kKeyedFile);
    auto codes = codeSet("K");
    codes->configureInputPrefix("INPUT");
    EXPECT_EQ(codes->codeWithName("HDMI 1"), Value("I1"));
    EXPECT_EQ(codes->codeWithName("A"), Value("IA"));
    const Dictionary before = *codes->codeSet();
    codes->configureInputPrefix("NONE");
    EXPECT_TRUE(codes->codeSet()->isIdenticalTo(before));  // nothing gained, nothing replaced
    codes->reloadCodes();
    EXPECT_TRUE(codes->codeWithName("HDMI 1").isNil());
}

// Additions are made by uuid through a static function and reach an object that already exists.
// They fill gaps only: "wsurl" is new and is found, while "encoding" keeps the file's "utf8"
// against the added "ignored". Asking with the wrong value family gives nil and a log line naming
// both types.
TEST_F(TovrinCodeSetTest, MetadataFromTheFileThenFromRunTimeAdditions) {
    storeFile("K", kKeyedFile);
    auto codes = codeSet("K");
    TovrinCodeSet::addMetadataToCodeSet("K", Value("added"), "wsurl");
    TovrinCodeSet::addMetadataToCodeSet("K", Value("ignored"), "encoding");
    EXPECT_EQ(codes->metadataWithName("encoding", ValueFamily::String), Value("utf8"));
    EXPECT_EQ(codes->metadataWithName("wsurl", ValueFamily::String), Value("added"));
    LogCapture log;
    EXPECT_TRUE(codes->metadataWithName("encoding", ValueFamily::Number).isNil());
    EXPECT_TRUE(log.logged("TovrinCodeSets: attempt to read metadata key \"encoding\" with value of type NSNumber, actual type NSString, value utf8"));
    EXPECT_EQ(codes->deviceConfigMetadataWithName("dynamicPlay", ValueFamily::Number), Value(1));
    // Three shapes give three answers: with "mainDevice" under "deviceSwitch" that dictionary is
    // returned, without "deviceSwitch" the whole "deviceConfiguration" is, and a "deviceSwitch"
    // lacking "mainDevice" gives nothing.
    EXPECT_EQ(codes->mainDeviceMetadata(), Dictionary::make({{"zone", 1}}));

    storeFile("Plain", R"({"codeSetFormat": 1, "codeSet": {}, "codeSetMetadata": {"deviceConfiguration": {"dynamicZone": 2}}})");
    EXPECT_EQ(codeSet("Plain")->mainDeviceMetadata(), Dictionary::make({{"dynamicZone", 2}}));
    storeFile("NoMain", R"({"codeSetFormat": 1, "codeSet": {}, "codeSetMetadata": {"deviceConfiguration": {"deviceSwitch": {}}}})");
    EXPECT_FALSE(codeSet("NoMain")->mainDeviceMetadata());

    // Additions alone make a code set without file metadata answer.
    storeFile("Bare", R"({"A": {"$code": "a"}})");
    auto bare = codeSet("Bare");
    EXPECT_FALSE(bare->hasMetadata());
    TovrinCodeSet::addMetadataToCodeSet("Bare", Value(1), "ssl");
    EXPECT_TRUE(bare->hasMetadata());
    EXPECT_EQ(bare->metadataWithName("ssl", ValueFamily::Number), Value(1));
}

TEST(TovrinCodeSetNames, InputInternalAndAccidentalCommands) {
    for (const char* name : {"INPUT HDMI", "INPUT A", "INPUT TV AUDIO"}) EXPECT_TRUE(TovrinCodeSet::isInputCommand(name)) << name;
    // "INPUT TV AUDIO" passes with two words after the prefix and "INPUT A B C" fails with three;
    // "INPUTHDMI" lacks the space. The others fail on words that mark a different sort of command,
    // such as "MODE", "UP" or a closing "ON".
    for (const char* name : {"INPUT MODE", "INPUT HDMI ON", "INPUT SETUP MENU", "INPUT A B C", "INPUTHDMI", "INPUT UP", "VOLUME"})
        EXPECT_FALSE(TovrinCodeSet::isInputCommand(name)) << name;
    // A leading dot is not enough to make a name internal, as ".POWER ON" shows below; these have
    // a closing word such as "STATUS", "SET" or "REWRITE", or else a "#" or "$" companion sign,
    // which needs no dot.
    for (const char* name : {".AIRPLAY STATUS", "LEFT$", ".PLAYLIST SET", "POWER#", ".X REWRITE", ".PLAYLIST CLEAR SET"})
        EXPECT_TRUE(TovrinCodeSet::isInternalCommand(name)) << name;
    for (const char* name : {"POWER ON", ".POWER ON", ""}) EXPECT_FALSE(TovrinCodeSet::isInternalCommand(name)) << name;
    EXPECT_TRUE(TovrinCodeSet::isAccidentalExternalCommand(".GESTURE TOUCH UP SET"));
    EXPECT_FALSE(TovrinCodeSet::isAccidentalExternalCommand(""));
    EXPECT_EQ(TovrinCodeSet::codeSetTypeString(2), "sup");
    EXPECT_EQ(TovrinCodeSet::stringForCodeSetType(9), "Unknown");
}

TEST(TovrinCodeSetNames, DescriptionsNameTheDeviceType) {
    auto codes = TovrinCodeSet::initWithBackingStore(nullptr, "U", "Acme", "X1", Value(23), "gc", 1);
    const std::string text = codes->description();
    // rfind with position 0 can match only at the start, so this asks whether the text begins so.
    // The address after "0x" changes from run to run, hence the separate search for the rest.
    EXPECT_EQ(text.rfind("<TovrinCodeSet: 0x", 0), 0u) << text;
    EXPECT_NE(text.find(", brand: Acme, model: X1, type: 23 (TV), method: gc, cstype: o1r>"), std::string::npos) << text;
    EXPECT_EQ(codes->logDescription(), "Acme, X1, 23, gc, 1");
    EXPECT_FALSE(codes->loadCodesFile());  // no store: nothing to read, nothing crashes
}
