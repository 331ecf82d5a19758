// The code-set database: an index made by python's plistlib read through the backing store, the
// four lookups with their exact-match rules, loading in the background, a refused index, and the
// user code supplements with their conversion.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "CodeSetsTestSupport.h"
#include "codesets/TovrinCodeSets.h"
#include "foundation/DataHelpers.h"
#include "foundation/GlobalLock.h"
#include "platform/RunLoop.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Drives the code-set database from stored index to found code set and checks that what it keeps
// in memory never outlives a change. installIndex has an outside tool build the index from a list
// like this one and puts it in the store; the database reads it on a lookup or on an explicit
// load. User supplements are tried before the index and the stored files. Lookups by device go by
// "codesetuuid" or a matching supplement and not by the index. Each entry pairs a key of brand,
// model, type and sometimes method with a uuid.
constexpr const char* kIndexSpec = R"([
    [["Acme", "X1", 23], "U-GC3"],
    [["Acme", "X1", 23, "gc"], "U-GC4"],
    [["Acme", "X2", 23], "U-ONLY3"],
    [["Acme", "", 16, "ip"], "U-EMPTYMODEL"],
    [["ACME", "X3", 23, "ip"], "U-UPPER"],
    [["Shared", "M", 2], "U-SHARED"],
    [["Shared/Brand", "M", 2], "U-SHARED"],
    [["Real", "R", 2.0, "ip"], "U-REAL"]
])";

// Keeps what the database reports so that tests can check it afterwards. The counters are atomic
// because they belong to background loads and are polled while waiting; the lists are plain, since
// supplement messages have arrived by the time addUserCodesSupplements returns.
struct RecordingDelegate : TovrinCodeSetsDelegate {
    std::atomic<int> indexCached{0}, indexesCached{0}, failed{0};
    std::vector<std::string> errors, warnings;
    std::vector<Dictionary> imported;
    void tovrinCodeSetsIndexCached(TovrinCodeSets&) override { ++indexCached; }
    void tovrinCodeSetsIndexesCached(TovrinCodeSets&) override { ++indexesCached; }
    void tovrinCodeSetsIndexCacheFailed(TovrinCodeSets&) override { ++failed; }
    void tovrinCodeSetsUserCodesSupplementImportError(TovrinCodeSets&, const std::string& m) override { errors.push_back(m); }
    void tovrinCodeSetsUserCodesSupplementImportWarning(TovrinCodeSets&, const std::string& m) override { warnings.push_back(m); }
    void tovrinCodeSetsImportedUserCodesSupplement(TovrinCodeSets&, const Dictionary& s) override { imported.push_back(s); }
};

class TovrinCodeSetsTest : public ::testing::Test {
protected:
    // The database gets the store's plain pointer, so the store is made first. It is also declared
    // before the database and, as members go in reverse order, destroyed after it; the same holds
    // for the delegate.
    void SetUp() override {
        const fs::path directory = testPath(std::string("db-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
        store = BackingStore::initWithCacheDirectory(directory.string(), BackingStore::typeBlob);
        store->setDelegate(&keys);
        database = TovrinCodeSets::initWithBackingStore(store.get());
        database->setDelegate(&delegate);
    }

    // Leaves the new index in the store without loading it, so a test decides whether a lookup,
    // loadIndexFile or a background load reads it first. A failed ASSERT ends this helper and not
    // the calling test.
    void installIndex(const std::string& spec) {
        writeText(testPath("index.json"), spec);
        ASSERT_TRUE(runTool("index " + quoted(testPath("index.gz")) + " " + quoted(testPath("index.json"))));
        ASSERT_TRUE(store->writeData(readFile(testPath("index.gz")), TovrinCodeSets::indexFileName));
    }

    // Type is passed as a Value so that a test can choose an integer, a real or nil. The result is
    // null when nothing matches.
    std::shared_ptr<TovrinCodeSet> byBrand(const char* brand, const char* model, Value type, const char* method) {
        return database->lookupCodeSetWithBrand(Value(brand), Value(model), type, Value(method));
    }

    TestStoreKeys keys;
    std::unique_ptr<BackingStore> store;
    RecordingDelegate delegate;
    std::shared_ptr<TovrinCodeSets> database;
};

// Starts from a supplement that passes validation and replaces the given keys, so a test states
// only what differs. The default method "ip" matters: codes for "gc" are treated as infrared, and
// the short "PWR" would be dropped.
Dictionary supplement(std::initializer_list<std::pair<std::string_view, Value>> changes) {
    MutableDictionary result = MutableDictionary::make({{"uuid", "USR-1"}, {"brand", "Mine"}, {"cat", "Box"}, {"type", 23},
                                                        {"method", "ip"}, {"codes", Value(Dictionary::make({{"POWER", "PWR"}}))}});
    for (const auto& [key, value] : changes) result.setObject(value, key);
    return result.copy();
}

}  // namespace

// For "gc" a key with four parts is tried before the one with three: X1 gives "U-GC4" with type 2,
// and X2, which has three parts only, gives "U-ONLY3" with type 1. For "ip" there is no such
// fallback. Nothing loads the index beforehand; the first lookup does.
TEST_F(TovrinCodeSetsTest, LookupsByPropertiesMatchExactlyWithTheGatewayFallback) {
    installIndex(kIndexSpec);
    auto four = byBrand("Acme", "X1", Value(23), "gc");
    ASSERT_TRUE(four);
    EXPECT_EQ(four->uuid(), "U-GC4");
    EXPECT_EQ(four->codeSetType(), 2u);
    EXPECT_EQ(four->method(), "gc");

    auto three = byBrand("Acme", "X2", Value(23), "gc");
    ASSERT_TRUE(three);
    EXPECT_EQ(three->uuid(), "U-ONLY3");
    EXPECT_EQ(three->codeSetType(), 1u);
    EXPECT_FALSE(byBrand("Acme", "X2", Value(23), "ip"));
    EXPECT_FALSE(byBrand("Acme", "X3", Value(23), "ip"));  // the index says ACME
    // An empty model is a value like any other and matches an empty model in the index, whereas an
    // empty method is refused below.
    EXPECT_EQ(byBrand("Acme", "", Value(16), "ip")->uuid(), "U-EMPTYMODEL");
    EXPECT_EQ(byBrand("Real", "R", Value(2), "ip")->uuid(), "U-REAL");  // types compare by value
    // Asked with 23.0 where the index has 23, the reverse of the line before, in which the index
    // holds 2.0 and the question is 2.
    EXPECT_EQ(database->uuidForCodeSetWithBrand(Value("Acme"), Value("X1"), Value(23.0), Value("gc")), "U-GC4");

    LogCapture log;
    // An empty method and a nil type make the question itself invalid, which is logged; a valid
    // question without a match simply gives nothing.
    EXPECT_FALSE(database->uuidForCodeSetWithBrand(Value("Acme"), Value("X1"), Value(23), Value("")));
    EXPECT_FALSE(database->uuidForCodeSetWithBrand(Value("Acme"), Value("X1"), Value(), Value("gc")));
    EXPECT_TRUE(log.logged("TovrinCodeSets: invalid lookup criteria for lookupCodeSetWithBrand:Acme model:X1 type:(null) method:gc"));
}

// Both rounds must give the same answers, the first without a reverse index and the second with
// one. "U-SHARED" stands under two brands, and the one with the slash has to win in either case.
TEST_F(TovrinCodeSetsTest, LookupByUUIDPrefersABrandWithASlash) {
    installIndex(kIndexSpec);
    for (bool reverse : {false, true}) {
        if (reverse) {
            // Dropping the loaded index first makes the next lookup load it again, this time with
            // the reverse index enabled.
            database->unloadCaches();
            database->enableReverseIndex();
        }
        auto shared = database->lookupCodeSetWithUUID("U-SHARED");
        ASSERT_TRUE(shared);
        EXPECT_EQ(shared->brand(), "Shared/Brand");
        // The index entry has only three parts and so names no method; the lookup fills in "gc"
        // and type 1. "U-REAL" has a fourth part, and its "ip" is passed on.
        EXPECT_EQ(shared->method(), "gc");
        EXPECT_EQ(shared->codeSetType(), 1u);
        EXPECT_EQ(database->lookupCodeSetWithUUID("U-REAL")->method(), "ip");
        EXPECT_FALSE(database->lookupCodeSetWithUUID("U-NONE"));
        EXPECT_FALSE(database->lookupCodeSetWithUUID(""));
        EXPECT_EQ(database->reverseIndex() != nullptr, reverse);
    }
}

TEST_F(TovrinCodeSetsTest, DeviceLookupsNeedNoIndex) {
    const Dictionary device = Dictionary::make({{"brand", "Acme"}, {"cat", "X1"}, {"type", 23}, {"method", "gc"}});
    EXPECT_FALSE(database->lookupCodeSetWithDevice(device));  // without "codesetuuid", even with an index
    installIndex(kIndexSpec);
    // Brand, model, type and method match an index entry exactly, and still nothing is found: a
    // device lookup does not turn to the index when "codesetuuid" is missing.
    EXPECT_FALSE(database->lookupCodeSetWithDevice(device));
    MutableDictionary withUUID = device.mutableCopy();
    withUUID.setObject(Value("NOT-IN-INDEX"), "codesetuuid");
    auto found = database->lookupCodeSetWithDevice(withUUID);
    ASSERT_TRUE(found);
    // The uuid is taken at its word, with neither an index entry nor a stored file behind it. A
    // non-null result therefore says nothing about whether codes exist.
    EXPECT_EQ(found->uuid(), "NOT-IN-INDEX");
    EXPECT_EQ(found->codeSetType(), 1u);
    EXPECT_EQ(found->model(), "X1");
    EXPECT_NE(database->lookupCodeSetWithDevice(withUUID), found);  // a new object every time
}

// Takes the index the whole way round: made by python, read by the database, archived again here
// and read back by python. The count and the entry at position 1, a key with four parts, show that
// nothing was lost and that the order held.
TEST_F(TovrinCodeSetsTest, AnIndexMadeByOurWriterReadsInPython) {
    installIndex(kIndexSpec);
    ASSERT_TRUE(database->loadIndexFile());
    const std::optional<Bytes> archive = database->index()->archivedData();
    ASSERT_TRUE(archive);
    writeFile(testPath("ours.gz"), *compressGZip(*archive));
    const Value back = toolJSON("read-index " + quoted(testPath("ours.gz")));
    ASSERT_TRUE(back.isArray());
    EXPECT_EQ(back.count(), 8u);
    EXPECT_EQ(back.objectAtIndex(1), Value(Array::make({Value(Array::make({"Acme", "X1", 23, "gc"})), "U-GC4"})));
}

// A refused index must leave the database without one, and lookups must then find nothing instead
// of failing. The cases stop at two different steps, unpacking and unarchiving, and each has its
// own log line.
TEST_F(TovrinCodeSetsTest, RefusedIndexesLeaveNothingLoaded) {
    struct Case {
        Bytes file;
        const char* line;
    };
    // Valid gzip around a property list that is no archive: unpacking succeeds, so the refusal has
    // to come from the step after it.
    const Bytes notArchive = *compressGZip(bytesFromString("<?xml version=\"1.0\"?><plist><dict/></plist>"));
    writeText(testPath("empty.json"), "[]");
    ASSERT_TRUE(runTool("index " + quoted(testPath("empty.gz")) + " " + quoted(testPath("empty.json"))));
    const Bytes empty = readFile(testPath("empty.gz"));
    // A well-formed index with no entries is refused too, as if it could not be unarchived. The
    // last case is that same file cut to its first 20 bytes, which now fails in gzip.
    for (const Case& c : {Case{bytesFromString("plain text"), "TovrinCodeSets: invalid index, gzip failed"},
                          Case{notArchive, "TovrinCodeSets: invalid index, unarchive failed"},
                          Case{empty, "TovrinCodeSets: invalid index, unarchive failed"},
                          Case{Bytes(empty.begin(), empty.begin() + 20),
                               "TovrinCodeSets: invalid index, gzip failed"}}) {
        ASSERT_TRUE(store->writeData(c.file, TovrinCodeSets::indexFileName));
        LogCapture log;
        EXPECT_FALSE(database->loadIndexFile());
        EXPECT_TRUE(log.logged(c.line)) << log.text();
        EXPECT_FALSE(database->index());
        EXPECT_FALSE(database->lookupCodeSetWithUUID("U-GC4"));
    }
}

TEST_F(TovrinCodeSetsTest, MissingIndexIsAlwaysExpiredAndAChangedDateExpiresIt) {
    LogCapture log;
    EXPECT_TRUE(database->isIndexCacheExpired());
    EXPECT_FALSE(database->loadIndexFile());
    EXPECT_NE(log.text().find("TovrinCodeSets: could not read index modification date: "), std::string::npos);
    installIndex(kIndexSpec);
    // The file is there now, but expiry is judged against what was loaded, and nothing has been.
    EXPECT_TRUE(database->isIndexCacheExpired());  // never loaded
    ASSERT_TRUE(database->loadIndexFile());
    EXPECT_FALSE(database->isIndexCacheExpired());
    // The new date is one second after the reference date, far earlier than the one loaded. Moving
    // the date back expires the index as well, so the dates are compared for being different and
    // not for being newer.
    ASSERT_TRUE(store->assignModificationDate(Date::dateWithTimeIntervalSinceReferenceDate(1), TovrinCodeSets::indexFileName));
    EXPECT_TRUE(database->isIndexCacheExpired());
    EXPECT_EQ(database->lastUpdate(), Date::dateWithTimeIntervalSinceReferenceDate(1));
}

// False from loadIndexAsync means that the index is not loaded yet, whether this call started the
// load or found one running; true means that it is there already. The report comes through the
// main run loop, so the test has to run that loop to receive it.
TEST_F(TovrinCodeSetsTest, BackgroundLoadReportsOnceOnTheMainThread) {
    installIndex(kIndexSpec);
    // Without the lock the first load could finish before the second call, which would then not
    // meet a load in progress. It must be released before waiting, or the load could not go on and
    // the wait would run out.
    GlobalLock::sharedInstance().lockWithKey("BackingStore");  // holds the load back while both ask
    EXPECT_FALSE(database->loadIndexAsync());
    EXPECT_FALSE(database->loadIndexAsync());  // one load at a time
    GlobalLock::sharedInstance().unlockWithKey("BackingStore");
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return delegate.indexCached.load() > 0; }, 10));
    // Runs the loop a little longer, so that a second report, if there were one, would arrive
    // before the count is checked.
    RunLoop::main().runForInterval(0.05);
    EXPECT_EQ(delegate.indexCached.load(), 1);
    EXPECT_EQ(database->loadingIndexesAsync(), 0);
    EXPECT_TRUE(database->loadIndexAsync());  // loaded: nothing more happens
}

// A refused index is reported as a failure and must also bring the count of running loads back to
// 0. If it stayed up, the next call would take the load for still running and start none.
TEST_F(TovrinCodeSetsTest, AFailedBackgroundLoadClearsItsMark) {
    ASSERT_TRUE(store->writeData(bytesFromString("broken"), TovrinCodeSets::indexFileName));
    EXPECT_FALSE(database->loadIndexAsync());
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return delegate.failed.load() > 0; }, 10));
    EXPECT_EQ(delegate.indexCached.load(), 0);
    EXPECT_EQ(database->loadingIndexesAsync(), 0);
    installIndex(kIndexSpec);
    EXPECT_FALSE(database->loadIndexAsync());  // loads again instead of waiting forever
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return delegate.indexCached.load() > 0; }, 10));

    database->unloadCaches();
    ASSERT_TRUE(store->writeData(bytesFromString("broken"), TovrinCodeSets::indexFileName));
    // This call differs from loadIndexAsync: indexesCached is reported even though the index was
    // refused. It says that loading has ended and not that an index is present.
    EXPECT_FALSE(database->loadIndexesAsync());
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return delegate.indexesCached.load() > 0; }, 10));
    EXPECT_EQ(database->loadingIndexesAsync(), 0);
}

// Three threads look up without pause while this one drops and loads the index 20 times. The point
// is that a reader sees either a whole index or none.
TEST_F(TovrinCodeSetsTest, LookupsOnOtherThreadsWhileTheIndexIsReplaced) {
    installIndex(kIndexSpec);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                auto found = byBrand("Acme", "X1", Value(23), "gc");
                // Null is allowed, since a lookup may fall into the gap between dropping and
                // loading; a set that is found must be the right one.
                if (found) {
                    EXPECT_EQ(found->uuid(), "U-GC4");
                }
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        database->unloadCaches();
        EXPECT_TRUE(database->loadIndexFile());
    }
    // Has to come before the joins: the readers loop until they see it, so joining first would
    // wait for ever.
    stop = true;
    for (std::thread& reader : readers) reader.join();
}

// Each supplement differs from a valid one in a single field, so one message and no more is
// expected. The messages separate a wrong type from an unusable value: a brand of 5 is invalid and
// "" is empty; a type of "TV" is invalid and 40 is unsupported.
TEST_F(TovrinCodeSetsTest, SupplementsAreValidatedInOrder) {
    struct Case {
        Dictionary supplement;
        const char* message;
    };
    for (const Case& c : {Case{supplement({{"brand", ""}}), "empty brand"}, Case{supplement({{"brand", 5}}), "invalid brand"},
                          Case{supplement({{"cat", 3}}), "invalid model"}, Case{supplement({{"type", "TV"}}), "invalid device type"},
                          Case{supplement({{"type", 40}}), "unsupported device type"}, Case{supplement({{"method", 1}}), "invalid method"},
                          Case{supplement({{"method", ""}}), "empty method"}, Case{supplement({{"codes", Value()}}), "invalid codes"}}) {
        // Cleared for each case, because the comparison is with the whole list and not with its
        // last entry.
        delegate.errors.clear();
        EXPECT_EQ(database->addUserCodesSupplements(Array::make({Value(c.supplement)})), 0u) << c.message;
        EXPECT_EQ(delegate.errors, std::vector<std::string>{c.message});
    }
    EXPECT_EQ(database->addUserCodesSupplements(Array::make({"not a dictionary"})), 0u);
    EXPECT_TRUE(database->userCodesSupplements().empty());
}

TEST_F(TovrinCodeSetsTest, InfraredSupplementsAreConvertedAndNothingUsableIsLost) {
    // With 32 characters a code still counts as short and is dropped, so this sits just on the
    // refused side of the limit.
    const std::string exactly32(32, '0');
    // In "PRONTO" the hex words 0060 0018 0030 0018 0018 0018 become 96, 24, 48, 24, 24, 24, and
    // the frequency word 006D becomes 38000, which gives the text expected below. "READY" is in
    // that form already and must pass unchanged.
    const Dictionary codes = Dictionary::make({{"PRONTO", "0000 006D 0000 0002 0060 0018 0030 0018 0018 0018"},
                                               {"RC5", "5000 0073 0000 0001 0000 000C 0000"},
                                               {"READY", "38000,%d,1,96,24,48,24,24,24,24,24,24,24,24,24"},
                                               {"SHORT", Value(exactly32)},
                                               {"EMPTY", ""},
                                               {"DATA", Value(Bytes{1, 2})},
                                               {"BROKEN", "ZZZZ 006D 0000 0002 0060 0018 0030 0018 0018 0018"}});
    const Array input = Array::make({Value(supplement({{"method", "gc"}, {"type", 3}, {"codes", Value(codes)}}))});
    // Counts supplements and not codes: one was accepted although three of its seven codes are
    // dropped on the way.
    EXPECT_EQ(database->addUserCodesSupplements(input), 1u);
    ASSERT_EQ(delegate.imported.size(), 1u);
    const Dictionary converted = delegate.imported[0];
    // The device type is converted together with the codes: 3 goes in and 18 comes out.
    EXPECT_EQ(converted.objectForKey("type"), Value(18));
    const Dictionary out = *converted.dictionaryForKey("codes");
    EXPECT_EQ(out.stringForKey("PRONTO"), "38000,%d,1,96,24,48,24,24,24");
    EXPECT_NE(out.stringForKey("RC5").value_or("").find(';'), std::string::npos);
    EXPECT_EQ(out.objectForKey("READY"), codes.objectForKey("READY"));
    // An empty command brings a warning and is kept all the same, unlike the short, the non-string
    // and the unconvertible ones, whose names disappear.
    EXPECT_EQ(out.objectForKey("EMPTY"), Value(""));
    EXPECT_FALSE(out.containsKey("SHORT"));
    EXPECT_FALSE(out.containsKey("DATA"));
    EXPECT_FALSE(out.containsKey("BROKEN"));
    EXPECT_EQ(input.objectAtIndex(0).objectForKey("type"), Value(3));  // the caller's array is untouched
    for (const char* warning : {"short command for IR code SHORT", "empty command for code EMPTY", "non-string command for IR code DATA",
                                "could not convert command ZZZZ 006D 0000 0002 0060 0018 0030 0018 0018 0018 for code with name BROKEN"})
        EXPECT_NE(std::find(delegate.warnings.begin(), delegate.warnings.end(), warning), delegate.warnings.end()) << warning;
}

// The code looks like one that would be converted under "gc", but the method is "ip" and it stays
// as written. The same supplement twice in one call is stored once, with one warning.
TEST_F(TovrinCodeSetsTest, OtherMethodsKeepTheirCodesAndDuplicatesAreSkipped) {
    const Dictionary ip = supplement({{"codes", Value(Dictionary::make({{"PRONTO", "0000 006D 0000 0001 0060 0018 0000 0000 0000"}}))}});
    EXPECT_EQ(database->addUserCodesSupplements(Array::make({Value(ip), Value(ip)})), 1u);
    EXPECT_EQ(delegate.warnings, std::vector<std::string>{"duplicate user codes supplement"});
    // Repeats are recognised across calls too, against what is already stored, so the count added
    // is 0.
    EXPECT_EQ(database->addUserCodesSupplements(Array::make({Value(ip)})), 0u);
    EXPECT_EQ(database->userCodesSupplements()[0].objectForKey("codes"), ip.objectForKey("codes"));
    database->resetUserCodesSupplements();
    EXPECT_TRUE(database->userCodesSupplements().empty());
}

// The supplement has the brand, model, type and method of "U-GC4" and wins the lookup by
// properties, which shows as type 3. uuidForCodeSetWithBrand still answers from the index, so the
// two can name different code sets for one question.
TEST_F(TovrinCodeSetsTest, SupplementsComeBeforeTheIndex) {
    installIndex(kIndexSpec);
    database->addUserCodesSupplements(Array::make({Value(supplement({{"brand", "Acme"}, {"cat", "X1"}, {"method", "gc"}}))}));
    auto byProperties = byBrand("Acme", "X1", Value(23), "gc");
    ASSERT_TRUE(byProperties);
    EXPECT_EQ(byProperties->codeSetType(), 3u);
    EXPECT_EQ(database->uuidForCodeSetWithBrand(Value("Acme"), Value("X1"), Value(23), Value("gc")), "U-GC4");
    auto byUUID = database->lookupCodeSetWithUUID("USR-1");
    ASSERT_TRUE(byUUID);
    EXPECT_EQ(byUUID->codeSetType(), 3u);
    EXPECT_FALSE(byUUID->hasCommandName("POWER"));  // "PWR" is too short to be an IR code
    // A device naming the supplement gets it even when everything else differs.
    auto byDevice = database->lookupCodeSetWithDevice(Dictionary::make({{"codesetuuid", "USR-1"}, {"brand", "Other"}, {"type", 2}}));
    ASSERT_TRUE(byDevice);
    // The device says "Other"; the brand returned is the supplement's, so the set is described by
    // its own record and not by the device that asked.
    EXPECT_EQ(byDevice->brand(), "Acme");
}

// A button press looks its device's code set up once or twice: the database keeps what it loaded,
// and a changed code set must still be the one the next lookup gives.
TEST_F(TovrinCodeSetsTest, DeviceLookupsSeeAChangedCodeSetAtOnce) {
    const Dictionary device = Dictionary::make({{"uuid", "D-1"}, {"brand", "Acme"}, {"cat", "X1"}, {"type", 23}, {"method", "ip"},
                                                {"codesetuuid", "K"}});
    const auto storedFile = [&](const char* power) {
        return storeCodeSetFile(*store, "K", std::string(R"({"codeSetFormat": 1, "codeSet": {"POWER": {"$code": ")") + power + R"("}}})");
    };
    ASSERT_TRUE(storedFile("P1"));
    // Looks the device up anew at each call, as the question is what the next lookup gives and not
    // what an object already held still says.
    const auto power = [&] {
        const std::shared_ptr<TovrinCodeSet> codeSet = database->lookupCodeSetWithDevice(device);
        return codeSet ? codeSet->codeWithName("POWER").asString().value_or("") : std::string("(no code set)");
    };
    EXPECT_EQ(power(), "P1");
    // Asked twice on purpose: the second answer can come from what the database kept, and that
    // kept set is what the later changes have to displace.
    EXPECT_EQ(power(), "P1");

    // A refreshed file, stored through the store.
    ASSERT_TRUE(storedFile("P2"));
    EXPECT_EQ(power(), "P2");

    // Supplements added, replaced and removed.
    const auto userCodes = [](const char* code) {
        // Uses the uuid of the stored file, "K", so the supplement and the file compete for the
        // same device and the supplement must win.
        return Array::make({Value(supplement({{"uuid", "K"}, {"codes", Value(Dictionary::make({{"POWER", code}}))}}))});
    };
    database->addUserCodesSupplements(userCodes("U1"));
    EXPECT_EQ(power(), "U1");
    // Removed and added again with no lookup in between. The kept "U1" set must not be taken for
    // current just because there is again one supplement with the same uuid.
    database->resetUserCodesSupplements();
    database->addUserCodesSupplements(userCodes("U2"));
    EXPECT_EQ(power(), "U2");
    // With the supplement gone the answer falls back to the file's latest content, "P2".
    database->resetUserCodesSupplements();
    EXPECT_EQ(power(), "P2");

    // A device whose code-set properties changed is another lookup.
    MutableDictionary renamed = device.mutableCopy();
    renamed.setObject(Value("OTHER"), "codesetuuid");
    const std::shared_ptr<TovrinCodeSet> other = database->lookupCodeSetWithDevice(renamed.copy());
    ASSERT_TRUE(other);
    // Only "codesetuuid" was changed, and that must be enough to miss the kept set for "K". No
    // file was stored for "OTHER", so the set is found but has no code.
    EXPECT_EQ(other->uuid(), "OTHER");
    EXPECT_FALSE(other->codeWithName("POWER"));
}

// Kept sets are found by the device's properties: devices that differ only in their type, or in
// how it is written, never get one another's set, whichever was looked up first (the longest
// integer included).
TEST_F(TovrinCodeSetsTest, DeviceLookupsKeptApartByTheirType) {
    const std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
    // The three supplements differ in uuid, type and code and share brand, model and method, so a
    // wrong match shows in the code returned. Their method is "ip"; under "gc" codes as short as
    // "T2" would be dropped.
    const auto typed = [](const char* uuid, Value type, const char* power) {
        return Value(supplement({{"uuid", uuid}, {"type", std::move(type)}, {"codes", Value(Dictionary::make({{"POWER", power}}))}}));
    };
    database->addUserCodesSupplements(
        Array::make({typed("S-2", Value(2), "T2"), typed("S-23", Value(23), "T23"), typed("S-MIN", Value(smallest), "TMIN")}));
    struct Case {
        Value type;
        const char* power;  // empty: no code set
    };
    // The number 232 begins with the digits of 23, and "23" is text where the supplement has a
    // number. Both must find nothing, even after the number 23 has been looked up and kept.
    const std::vector<Case> cases = {{Value(2), "T2"}, {Value(23), "T23"}, {Value(smallest), "TMIN"}, {Value(232), ""}, {Value("23"), ""}};
    const auto power = [&](const Value& type) {
        const std::shared_ptr<TovrinCodeSet> codeSet =
            database->lookupCodeSetWithDevice(Dictionary::make({{"brand", "Mine"}, {"cat", "Box"}, {"type", type}, {"method", "ip"}}));
        return codeSet ? codeSet->codeWithName("POWER").asString().value_or("(no code)") : std::string();
    };
    for (int round = 0; round < 2; ++round) {  // the second round is served from what the first kept
        for (const Case& each : cases) EXPECT_EQ(power(each.type), each.power) << each.type.description() << " round " << round;
        // Going backwards changes which type was looked up just before each one, so an answer left
        // over from a neighbour would show.
        for (auto each = cases.rbegin(); each != cases.rend(); ++each)
            EXPECT_EQ(power(each->type), each->power) << each->type.description() << " round " << round;
    }
}

// The file changes without the database's store being told, so a kept set has to be checked
// against the file's date at the next lookup.
TEST_F(TovrinCodeSetsTest, DeviceLookupsInAPlainFileStoreSeeAFileReplacedBesideIt) {
    const fs::path directory = testPath("plain-store");
    fs::remove_all(directory);
    const std::unique_ptr<BackingStore> plain = BackingStore::initWithCacheDirectory(directory.string(), BackingStore::typePlainFiles);
    ASSERT_TRUE(plain);
    const std::shared_ptr<TovrinCodeSets> plainDatabase = TovrinCodeSets::initWithBackingStore(plain.get());
    const Dictionary device = Dictionary::make({{"brand", "Acme"}, {"cat", "X1"}, {"type", 23}, {"method", "ip"}, {"codesetuuid", "K"}});
    ASSERT_TRUE(storeCodeSetFile(*plain, "K", R"({"POWER": {"$code": "P1"}})"));
    EXPECT_EQ(plainDatabase->lookupCodeSetWithDevice(device)->codeWithName("POWER").asString(), "P1");

    // Another program replaces the file: only its date tells.
    ASSERT_TRUE(storeCodeSetFile(*store, "scratch", R"({"POWER": {"$code": "P2"}})"));
    fs::copy_file(testPath("codeset.plist"), directory / "K.plist.new");
    // Renaming puts the finished file in place in one step, so the name never stands for a
    // half-copied one.
    fs::rename(directory / "K.plist.new", directory / "K.plist");
    // Two files written in quick succession may carry the same time where the clock is coarse.
    // Five seconds more make the dates differ for certain.
    fs::last_write_time(directory / "K.plist", fs::last_write_time(directory / "K.plist") + std::chrono::seconds(5));
    EXPECT_EQ(plainDatabase->lookupCodeSetWithDevice(device)->codeWithName("POWER").asString(), "P2");
}

// Lookups of records held and asked about again: each answer follows what the record says now
// and what the store holds now, whichever record of a code set loaded it.
TEST_F(TovrinCodeSetsTest, DeviceLookupsOfHeldRecordsFollowTheirContentsAndTheFiles) {
    const fs::path directory = testPath("plain-store-held");
    fs::remove_all(directory);
    const std::unique_ptr<BackingStore> plain = BackingStore::initWithCacheDirectory(directory.string(), BackingStore::typePlainFiles);
    ASSERT_TRUE(plain);
    const std::shared_ptr<TovrinCodeSets> plainDatabase = TovrinCodeSets::initWithBackingStore(plain.get());
    const auto power = [&](const Dictionary& device) {
        const std::shared_ptr<TovrinCodeSet> codeSet = plainDatabase->lookupCodeSetWithDevice(device);
        return codeSet ? codeSet->codeWithName("POWER").asString().value_or("(no code)") : std::string("(no code set)");
    };
    // Replaces a file behind the plain store's back. The caller chooses how far the date moves on,
    // so that each replacement differs from the date seen before it.
    const auto replaceBesideIt = [&](const char* uuid, const char* code, int seconds) {
        ASSERT_TRUE(storeCodeSetFile(*store, "scratch", std::string(R"({"POWER": {"$code": ")") + code + R"("}})"));
        const fs::path file = directory / (std::string(uuid) + ".plist");
        fs::copy_file(testPath("codeset.plist"), directory / "next.plist");
        fs::rename(directory / "next.plist", file);
        fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(seconds));
    };
    ASSERT_TRUE(storeCodeSetFile(*plain, "K", R"({"POWER": {"$code": "P1"}})"));
    ASSERT_TRUE(storeCodeSetFile(*plain, "L", R"({"POWER": {"$code": "L1"}})"));
    const Dictionary first = Dictionary::make({{"uuid", "D-1"}, {"brand", "Acme"}, {"cat", "X1"}, {"type", 23}, {"method", "ip"},
                                               {"codesetuuid", "K"}});
    MutableDictionary copied = first.mutableCopy();
    copied.setObject("D-2", "uuid");
    // Differs from the first record in "uuid" alone, which names the device and not its codes;
    // both lead to code set "K".
    const Dictionary second = copied.copy();  // another record of the same code set
    EXPECT_EQ(power(first), "P1");
    EXPECT_EQ(power(second), "P1");

    // The file replaced, then seen through the second record first: the first sees it too.
    replaceBesideIt("K", "P2", 5);
    // The second record is asked first and so meets the new file first. The first record must not
    // go on with the set it was given for "P1" just because the change was already noticed
    // elsewhere.
    EXPECT_EQ(power(second), "P2");
    EXPECT_EQ(power(first), "P2");
    EXPECT_EQ(power(first), "P2");

    // A mutable record changed in place between lookups.
    MutableDictionary changing = first.mutableCopy();
    EXPECT_EQ(power(changing), "P2");
    // The same object now names another code set. Recognising a record by its identity without
    // looking at its contents would still answer "P2" here.
    changing.setObject("L", "codesetuuid");
    EXPECT_EQ(power(changing), "L1");

    // More records than the database recognises at once, each looked up twice over in turn.
    std::vector<Dictionary> records;
    // Even numbers point to "K" and odd ones to "L", so neighbours need different sets, and a
    // record mistaken for the one before it gives the wrong code.
    for (int number = 0; number < 24; ++number) {
        MutableDictionary each = first.mutableCopy();
        each.setObject(number % 2 == 0 ? "K" : "L", "codesetuuid");
        each.setObject(number, "uuid");
        records.push_back(each.copy());
    }
    for (int round = 0; round < 2; ++round) {
        for (std::size_t number = 0; number < records.size(); ++number)
            EXPECT_EQ(power(records[number]), number % 2 == 0 ? "P2" : "L1") << number << " round " << round;
    }
    // Replaces one of the two files after all the records have been looked up. The 12 odd records
    // must change to "L2" and the even ones stay at "P2".
    replaceBesideIt("L", "L2", 10);
    for (std::size_t number = 0; number < records.size(); ++number)
        EXPECT_EQ(power(records[number]), number % 2 == 0 ? "P2" : "L2") << number;
    EXPECT_EQ(power(first), "P2");
}

// configureInputPrefix changes the codes an object holds. If lookups handed out one shared object,
// or copies sharing those changes, the alias "HDMI 1" made for one user would appear for the next.
TEST_F(TovrinCodeSetsTest, EachDeviceLookupGivesAnObjectOfItsOwn) {
    const Dictionary device = Dictionary::make({{"brand", "Acme"}, {"cat", "X1"}, {"type", 23}, {"method", "ip"}, {"codesetuuid", "K"}});
    ASSERT_TRUE(storeCodeSetFile(*store, "K", R"({"codeSetFormat": 1, "codeSet": {"INPUT HDMI 1": {"$code": "I1"}}})"));
    const std::shared_ptr<TovrinCodeSet> first = database->lookupCodeSetWithDevice(device);
    ASSERT_TRUE(first);
    // An activity's input prefix changes its own object only.
    first->configureInputPrefix("INPUT");
    EXPECT_TRUE(first->hasCommandName("HDMI 1"));
    const std::shared_ptr<TovrinCodeSet> second = database->lookupCodeSetWithDevice(device);
    EXPECT_NE(second, first);
    // Asked after the first object gained its alias: the new one has the command under its stored
    // name only.
    EXPECT_TRUE(second->hasCommandName("INPUT HDMI 1"));
    EXPECT_FALSE(second->hasCommandName("HDMI 1"));
    // Kept copies are the same code set in every other way.
    const std::shared_ptr<TovrinCodeSet> third = database->lookupCodeSetWithDevice(device);
    for (const auto& copy : {second, third}) {
        EXPECT_EQ(copy->backingStore(), first->backingStore());
        EXPECT_EQ(copy->logDescription(), first->logDescription());
        EXPECT_EQ(copy->uuid(), "K");
        EXPECT_EQ(copy->metadata(), first->metadata());
        EXPECT_TRUE(copy->isCodeSetCached());
    }
    EXPECT_EQ(third->logDescription(), "Acme, X1, 23, ip, 1");
}

// Reading one command's codes gives what a device lookup's code set gives, first lookup or kept,
// across a refreshed file and supplements added and removed; and says when there is no code set.
TEST_F(TovrinCodeSetsTest, CommandCodesReadLikeTheLookedUpCodeSet) {
    const Dictionary device = Dictionary::make({{"uuid", "D-1"}, {"brand", "Acme"}, {"cat", "X1"}, {"type", 23}, {"method", "ip"},
                                                {"codesetuuid", "K"}});
    // The file carries both companions for "POWER" and none for "MUTE", so the comparison covers
    // parts that are present and parts that are nil.
    const auto storedFile = [&](const char* power) {
        return storeCodeSetFile(*store, "K",
                                std::string(R"({"codeSetFormat": 1, "codeSet": {"POWER": {"$code": ")") + power +
                                    R"("}, "POWER#": {"$code": "R"}, "POWER$": {"$code": "E"}, "MUTE": {"$code": "M"}}})");
    };
    // Turns a code into text for comparison and keeps nil apart from a value that is not a string,
    // so the two cannot pass for equal.
    const auto text = [](const Value& code) { return code.asString().value_or(code.isNil() ? "(nil)" : "(other)"); };
    // Compares all three parts and the found flag with a lookup's answer, for a full command, a
    // bare one, an unknown name and an empty one. It does the lookup first, so the direct read may
    // use what that lookup kept; reads that must come first stand outside it.
    const auto expectSame = [&](const Dictionary& record, const std::string& context) {
        for (const char* name : {"POWER", "MUTE", "ABSENT", ""}) {
            const std::shared_ptr<TovrinCodeSet> looked = database->lookupCodeSetWithDevice(record);
            const TovrinCodeSet::CommandCodes expected = looked ? looked->commandCodesWithName(name) : TovrinCodeSet::CommandCodes{};
            bool found = false;
            const TovrinCodeSet::CommandCodes read = database->commandCodesWithDevice(record, name, found);
            EXPECT_EQ(found, looked != nullptr) << context << " " << name;
            EXPECT_EQ(text(read.code), text(expected.code)) << context << " " << name;
            EXPECT_EQ(text(read.refresh), text(expected.refresh)) << context << " " << name;
            EXPECT_EQ(text(read.end), text(expected.end)) << context << " " << name;
        }
    };
    const auto userCodes = [](const char* code) {
        return Array::make({Value(supplement({{"uuid", "K"}, {"codes", Value(Dictionary::make({{"POWER", code}, {"POWER$", "UE"}}))}}))});
    };

    bool found = true;
    EXPECT_TRUE(database->commandCodesWithDevice(device, "POWER", found).code.isNil());
    EXPECT_TRUE(found);  // a code set without a stored file has no codes yet
    ASSERT_TRUE(storedFile("P1"));
    // Read first, before any lookup kept the set.
    EXPECT_EQ(text(database->commandCodesWithDevice(device, "POWER", found).code), "P1");
    expectSame(device, "stored");
    expectSame(device, "kept");
    ASSERT_TRUE(storedFile("P2"));
    // Read straight after the refresh, before any lookup can have renewed the kept set: the read
    // has to notice the new file by itself. The supplement's end code below is read first for the
    // same reason.
    EXPECT_EQ(text(database->commandCodesWithDevice(device, "POWER", found).code), "P2");
    expectSame(device, "refreshed");
    database->addUserCodesSupplements(userCodes("U1"));
    EXPECT_EQ(text(database->commandCodesWithDevice(device, "POWER", found).end), "UE");
    expectSame(device, "supplement");
    database->resetUserCodesSupplements();
    expectSame(device, "supplement removed");
    expectSame(Dictionary::make({{"uuid", "D-2"}, {"brand", "Acme"}}), "no code set");
    // The flag is still true from the reads above, so the call has to set it to false itself. Nil
    // alone would not do as an answer, because a code set without that command gives nil as well.
    EXPECT_TRUE(database->commandCodesWithDevice(Dictionary::make({{"uuid", "D-2"}}), "POWER", found).code.isNil());
    EXPECT_FALSE(found);
}
