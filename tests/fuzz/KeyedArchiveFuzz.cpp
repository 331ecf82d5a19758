// Keyed archives as handsets and stored files carry them. Whatever unarchives must archive again
// and unarchive to an equal value. Its archive is the one a thread that archived nothing before
// writes, whether this thread wrote it from the layout an earlier value of its shape left or not,
// and the same again the second time.
//
// Input: [bytes of the archive (a binary or XML property list)...]
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

#include "fuzz/FuzzSupport.h"
#include "platform/KeyedArchiver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    Error error;
    const Value root = KeyedUnarchiver::unarchiveObjectWithData(Bytes(data, data + size), &error);
    if (root.isNil()) {
        fuzzCheck(error.code == 0 || error.code == KeyedUnarchiver::kReadCorruptError, "a refusal is a read-corrupt error");
        return 0;
    }
    const auto archive = KeyedArchiver::archivedDataWithRootObject(root, &error);
    fuzzCheck(archive.has_value(), "what was unarchived archives again");
    fuzzCheck(KeyedUnarchiver::unarchiveObjectWithData(*archive) == root, "the archive unarchives to an equal value");
    std::optional<Bytes> alone;
    std::thread([&] { alone = KeyedArchiver::archivedDataWithRootObject(root); }).join();
    fuzzCheck(archive == alone, "the archive is the one a thread that archived nothing before writes");
    fuzzCheck(KeyedArchiver::archivedDataWithRootObject(root) == alone, "a second archive of the value is the same");
    return 0;
}
