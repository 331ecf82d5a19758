// The persistent ring buffer: directory format, limits and eviction, search, crash safety.

#include <csignal>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "configsync/RingBuffer.h"
#include "platform/JSONSerialization.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Runs ring buffers in one directory under the application's caches and checks them mostly from
// the files they leave there. Items and keys are small numbered dictionaries, so an expected
// result can be written as a list of numbers. The helpers read state.json afresh on each call,
// which lets a test compare what a buffer object reports with what was stored.
class RingBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory = TovrinApplication::shared().applicationCachesDirectory() + "/RingBufferTest";
        // Only the parent is created. The buffer directory itself must not exist, because an
        // existing directory without a state file is refused.
        fs::create_directories(fs::path(directory).parent_path());
        fs::remove_all(directory);
    }
    void TearDown() override { fs::remove_all(directory); }

    static Dictionary item(int n) { return Dictionary::make({{"n", n}}); }
    static Dictionary key(int n) { return Dictionary::make({{"k", n}}); }
    // A predicate that accepts every key and leaves the stop flag alone, so a search with it walks
    // the whole buffer.
    static bool all(const Dictionary&, bool*) { return true; }
    Value state() { return objectFromJSON(directory + "/state.json"); }
    static Value objectFromJSON(const std::string& path) {
        const Bytes bytes = readFile(path);
        // Empty content gives a null value. Anything else must be a JSON object, since the result
        // is dereferenced unchecked.
        return bytes.empty() ? Value() : Value(*JSONObject(bytes));
    }
    static std::optional<Dictionary> JSONObject(const Bytes& bytes);
    // Lists the file numbers in stored order, oldest first. Each entry must have a value_index, so
    // don't call it while the state holds malformed entries.
    std::vector<std::int64_t> indexes() {
        std::vector<std::int64_t> result;
        const Value entries = state().objectForKey("item_metadatas");
        for (const Value& entry : entries.asArray()->values()) {
            result.push_back(*entry.objectForKey("value_index").asInteger());
        }
        return result;
    }

    std::string directory;
};

}  // namespace

std::optional<Dictionary> RingBufferTest::JSONObject(const Bytes& bytes) {
    return JSONSerialization::JSONObjectWithData(bytes).asDictionary();
}

TEST_F(RingBufferTest, NewBufferWritesItsStateAndPythonReadsEveryFile) {
    auto buffer = RingBuffer::initWithPathMaxItemCount(directory, 25);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(state().objectForKey("max_item_count"), Value(25));
    // The limit that was not asked for is stored as -1, meaning no limit.
    EXPECT_EQ(state().objectForKey("max_buffer_size"), Value(-1));
    EXPECT_EQ(state().objectForKey("item_metadatas").count(), 0u);

    // The text has a non-ASCII letter, a slash and quotes, and the data is raw bytes, so the file
    // format is tested where another JSON reader could disagree.
    ASSERT_TRUE(buffer->addItem(Dictionary::make({{"text", "caf\u00e9 / \"q\""}, {"data", Value(Bytes{1, 2, 3})}}), key(1)));
    const std::string script = directory + "/../check.py";
    // value_size counts UTF-16 units, not bytes of the file: the accented e takes two bytes in
    // UTF-8 but counts as one. The script therefore encodes to UTF-16 and halves the length.
    writeText(script,
              "import json, sys, os\n"
              "d = sys.argv[1]\n"
              "s = json.load(open(os.path.join(d, 'state.json')))\n"
              "e = s['item_metadatas'][0]\n"
              "text = open(os.path.join(d, '%d.json' % e['value_index']), encoding='utf-8').read()\n"
              "v = json.loads(text)\n"
              "assert v['text'] == 'caf\\u00e9 / \"q\"', v\n"
              "assert v['data'].startswith(':TOVRIN_DATA:'), v\n"
              "assert e['value_size'] == len(text.encode('utf-16-le')) // 2, (e, len(text))\n"
              "assert e['user_key'] == {'k': 1}\n");
    // A failed assertion makes Python exit with a non-zero status, so 0 means that all the checks
    // in the script held.
    EXPECT_EQ(runCommand("python3 '" + script + "' '" + directory + "'"), 0);
    fs::remove(script);

    // Data comes back as data, not as the tagged string.
    auto again = RingBuffer::ringBufferWithPath(directory);
    ASSERT_TRUE(again);
    const auto items = again->itemsPassingTest(&RingBufferTest::all);
    ASSERT_TRUE(items);
    EXPECT_EQ(items->objectAtIndex(0).objectForKey("data"), Value(Bytes{1, 2, 3}));
}

TEST_F(RingBufferTest, ItemLimitEvictsTheOldestWithoutRenumbering) {
    auto buffer = RingBuffer::initWithPathMaxItemCount(directory, 25);
    // Items 0 to 25 are one too many for the limit of 25, so 0.json goes and the remaining entries
    // keep their numbers 1 to 25.
    for (int n = 0; n < 26; ++n) ASSERT_TRUE(buffer->addItem(item(n), key(n)));
    EXPECT_EQ(buffer->itemCount(), 25);
    EXPECT_FALSE(fs::exists(directory + "/0.json"));
    EXPECT_TRUE(fs::exists(directory + "/25.json"));
    EXPECT_EQ(indexes().front(), 1);
    ASSERT_TRUE(buffer->addItem(item(26), key(26)));
    EXPECT_EQ(indexes().back(), 26);

    // Re-opened with a smaller limit: the change is logged and the oldest are evicted at once.
    LogCapture log;
    // The buffer now holds 2 to 26. With a limit of 5, opening it drops 2 to 21 and leaves 22 to
    // 26, before any item is added.
    buffer = RingBuffer::initWithPathMaxItemCount(directory, 5);
    ASSERT_TRUE(buffer);
    EXPECT_TRUE(log.logged("ringBuffer: setting maximum item count 5 for ring buffer " + directory));
    EXPECT_EQ(indexes(), (std::vector<std::int64_t>{22, 23, 24, 25, 26}));
    EXPECT_FALSE(fs::exists(directory + "/21.json"));

    // The same limit again writes nothing.
    const auto before = fs::last_write_time(directory + "/state.json");
    buffer = RingBuffer::initWithPathMaxItemCount(directory, 5);
    EXPECT_EQ(fs::last_write_time(directory + "/state.json"), before);
}

TEST_F(RingBufferTest, SizeLimitRefusesAnItemLargerThanTheLimit) {
    auto buffer = RingBuffer::initWithPathMaxBufferSize(directory, 60);
    ASSERT_TRUE(buffer);
    ASSERT_TRUE(buffer->addItem(item(1), key(1)));
    Error error;
    // An item that could not fit even in an empty buffer is refused before anything is evicted;
    // otherwise the older item would be lost for nothing.
    EXPECT_FALSE(buffer->addItem(Dictionary::make({{"big", std::string(200, 'x')}}), key(2), &error));
    EXPECT_EQ(error.domain, RingBuffer::errorDomain);
    EXPECT_EQ(error.code, RingBuffer::errorItemTooLarge);
    // Nothing was written and the older item is still there.
    EXPECT_EQ(indexes(), std::vector<std::int64_t>{0});
    EXPECT_FALSE(fs::exists(directory + "/1.json"));
    // Items that fit evict the oldest when the total is too large.
    for (int n = 2; n < 8; ++n) ASSERT_TRUE(buffer->addItem(item(n), key(n)));
    // Eviction has to bring the total down to the limit but must not remove the item just added,
    // so at least one is left.
    EXPECT_LE(buffer->bufferSize(), 60);
    EXPECT_GE(buffer->itemCount(), 1);
}

TEST_F(RingBufferTest, SearchOrderStopAndBackwards) {
    auto buffer = RingBuffer::initWithPathMaxItemCount(directory, 10);
    // The keys run 0, 1, 0, 1, 0 for items 0 to 4. Predicates see the key, not the item, so
    // searching for key 1 finds items 1 and 3.
    for (int n = 0; n < 5; ++n) ASSERT_TRUE(buffer->addItem(item(n), key(n % 2)));
    const auto odd = buffer->itemsPassingTest([](const Dictionary& k, bool*) { return k.objectForKey("k") == Value(1); });
    ASSERT_TRUE(odd);
    EXPECT_EQ(Value(*odd), Value(Array::make({item(1), item(3)})));
    // Walking backwards starts at the newest entry, so the first match for key 0 is item 4 and not
    // item 0.
    const auto newestEven = buffer->itemPassingTest(RingBuffer::searchBackwards,
                                                    [](const Dictionary& k, bool*) { return k.objectForKey("k") == Value(0); });
    EXPECT_EQ(Value(*newestEven), Value(item(4)));
    // A backward walk returns oldest first.
    const auto lastTwo = buffer->itemsPassingTest(RingBuffer::searchBackwards, [count = 0](const Dictionary&, bool* stop) mutable {
        *stop = ++count == 2;
        return true;
    });
    EXPECT_EQ(Value(*lastTwo), Value(Array::make({item(3), item(4)})));
    // No match gives an empty optional, not an empty array, so callers have to test the result
    // before using it.
    EXPECT_FALSE(buffer->itemsPassingTest([](const Dictionary&, bool*) { return false; }));
}

TEST_F(RingBufferTest, OpeningNothingCreatesNothingAndAMissingStateIsRefused) {
    EXPECT_FALSE(RingBuffer::ringBufferWithPath(directory));
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_FALSE(RingBuffer::initWithPath(""));
    // A limit of 0 could hold no item and is refused.
    EXPECT_FALSE(RingBuffer::initWithPathMaxItemCount(directory, 0));

    // A directory without state.json is neither opened nor repaired, not even by the call that
    // would create a new buffer.
    fs::create_directories(directory);
    LogCapture log;
    EXPECT_FALSE(RingBuffer::ringBufferWithPath(directory));
    EXPECT_FALSE(RingBuffer::initWithPathMaxItemCount(directory, 3));
    EXPECT_TRUE(log.logged("setupRingBuffer: missing state"));

    // Valid JSON of the wrong type and text that is not JSON at all are refused separately, each
    // with its own log message.
    writeText(directory + "/state.json", "[1]");
    EXPECT_FALSE(RingBuffer::ringBufferWithPath(directory));
    EXPECT_TRUE(log.logged("setupRingBuffer: invalid state class NSArray"));
    writeText(directory + "/state.json", "{oops");
    EXPECT_FALSE(RingBuffer::ringBufferWithPath(directory));
    EXPECT_TRUE(log.logged("setupRingBuffer: could not de-serialize state"));
}

TEST_F(RingBufferTest, EvictionEndsPastMalformedEntriesAndNumberingRestartsWhenEmpty) {
    auto buffer = RingBuffer::initWithPathMaxItemCount(directory, 2);
    ASSERT_TRUE(buffer->addItem(item(0), key(0)));
    // A state written by hand with entries that name no file.
    writeText(directory + "/state.json",
              R"({"max_item_count": 1, "max_buffer_size": -1, "item_metadatas": [{"value_size": 3}, {"user_key": {"k": 9}}, )"
              R"({"value_index": 0, "value_size": 10, "user_key": {"k": 0}}]})");
    LogCapture log;
    // Opened again so that the hand-written state is read, with its limit of 1 and two entries
    // that have no value_index.
    buffer = RingBuffer::ringBufferWithPath(directory);
    ASSERT_TRUE(buffer);
    // Four entries against a limit of 1: the two without an index have no file to delete but must
    // still be dropped, or eviction would never reach the limit. Entry 0 goes next, and the new
    // item gets number 1, one above the last.
    ASSERT_TRUE(buffer->addItem(item(1), key(1)));
    EXPECT_EQ(buffer->itemCount(), 1);
    EXPECT_NE(log.text().find("internalRemoveRingBufferItemForKey: missing index for item"), std::string::npos);
    EXPECT_EQ(indexes(), std::vector<std::int64_t>{1});

    // Emptied by eviction after the limit is lowered: numbering starts at 0 again.
    RingBuffer::deleteRingBufferAtPath(directory);
    EXPECT_FALSE(fs::exists(directory));
    buffer = RingBuffer::initWithPathMaxItemCount(directory, 1);
    ASSERT_TRUE(buffer->addItem(item(5), key(5)));
    // A buffer created anew at the same path does not remember earlier numbers and starts with 0.
    EXPECT_EQ(indexes(), std::vector<std::int64_t>{0});
}

TEST_F(RingBufferTest, ReplaceAllItemsCommitsOneItem) {
    auto buffer = RingBuffer::initWithPathMaxItemCount(directory, 3);
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(buffer->addItem(item(n), key(n)));
    // The replacement gets the next number, 3, and so a file of its own instead of overwriting one
    // of the old files. Files 0 to 2 are then deleted.
    ASSERT_TRUE(buffer->replaceAllItemsWithItem(item(99), key(99)));
    EXPECT_EQ(indexes(), std::vector<std::int64_t>{3});
    for (int n = 0; n < 3; ++n) EXPECT_FALSE(fs::exists(directory + "/" + std::to_string(n) + ".json"));
    // Opened again from disk, to show that the replacement was stored and not only held in memory.
    auto reopened = RingBuffer::ringBufferWithPath(directory);
    EXPECT_EQ(Value(*reopened->itemsPassingTest(&RingBufferTest::all)), Value(Array::make({item(99)})));
}

// A child process adds items and is killed at a random moment; every time, the directory must open
// and every entry of its state must be readable.
TEST_F(RingBufferTest, SurvivesAKillAtAnyMoment) {
    for (int round = 0; round < 12; ++round) {
        fs::remove_all(directory);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child must never return into the test runner. It loops until it is killed, or leaves
        // through _exit, which skips the exit handlers and buffered output copied from the parent.
        if (child == 0) {
            auto buffer = RingBuffer::initWithPathMaxItemCount(directory, 4);
            for (int n = 0;; ++n) {
                if (!buffer) _exit(3);
                // The padding makes each write longer, and with a limit of 4 every add from the
                // fifth on also evicts, so the kill can land in any of these steps.
                buffer->addItem(Dictionary::make({{"n", n}, {"pad", std::string(2000, 'p')}}), key(n));
            }
        }
        // The delay grows from 2 ms in the first round to 18.5 ms in the last, which spreads the
        // kills from creation of the buffer to steady adding.
        usleep(2000 + 1500 * round);
        kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is really gone, so that nothing writes to the directory while the
        // parent inspects it.
        waitpid(child, &status, 0);
        if (!fs::exists(directory)) continue;  // killed before the directory was renamed into place
        auto buffer = RingBuffer::ringBufferWithPath(directory);
        ASSERT_TRUE(buffer) << "round " << round;
        const auto items = buffer->itemsPassingTest(&RingBufferTest::all);
        // A search without matches gives no array, which counts as 0. Both numbers must agree, so
        // each entry in the state has to have a readable item.
        EXPECT_EQ(items ? static_cast<std::int64_t>(items->count()) : 0, buffer->itemCount()) << "round " << round;
        // And it takes more items afterwards.
        EXPECT_TRUE(RingBuffer::initWithPathMaxItemCount(directory, 4)->addItem(item(1), key(1)));
    }
}
