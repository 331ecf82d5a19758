// Keyed archives as handsets and stored files carry them. Whatever unarchives must archive again
// and unarchive to an equal value, and archive the same a second time (then from the layout the
// first left, or from one an earlier input of its shape left).
//
// Input: [bytes of the archive (a binary or XML property list)...]
#include <cstddef>
#include <cstdint>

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
    fuzzCheck(KeyedArchiver::archivedDataWithRootObject(root) == archive, "a second archive of the value is the same");
    return 0;
}
