// Code-set files as the object store (or a damaged cache) delivers them, read by a code set and
// every lookup the hub makes on one; the index archive of the code-set database; and user code
// supplements as handsets send them. An index that reads must archive again and read back the same.
//
// Input: [mode: 0 an IP code-set file (code-set type 2, method "ip"), 1 an IR code-set file (type 1,
//        method "gc"), 2 the index archive, 3 a user code supplement (a property list)] [bytes...]
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "codesets/BackingStore.h"
#include "codesets/CodeSetIndex.h"
#include "codesets/TovrinCodeSet.h"
#include "codesets/TovrinCodeSets.h"
#include "fuzz/FuzzSupport.h"
#include "platform/PropertyListSerialization.h"

namespace {

constexpr const char* kUUID = "6A5B4C3D-2E1F-4A0B-9C8D-7E6F5A4B3C2D";

// Files in memory: the harness hands a code set its file without a disk write per input.
class MemoryBackingStore : public BackingStore {
public:
    MemoryBackingStore() : BackingStore("/nonexistent", typePlainFiles) {}

    bool fileExistsAtPath(const std::string& name) override { return files_.contains(name); }
    std::optional<Bytes> contentsOfFileAtPath(const std::string& name, Error* error) override {
        const auto found = files_.find(name);
        if (found != files_.end()) return found->second;
        if (error) *error = errorWithFileNotFoundForPath(name);
        return std::nullopt;
    }
    std::optional<Date> modificationDateOfFileAtPath(const std::string& name, Error* error) override {
        if (files_.contains(name)) return Date::now();
        if (error) *error = errorWithFileNotFoundForPath(name);
        return std::nullopt;
    }
    bool writeData(const Bytes& data, const std::string& name, Error*) override {
        files_[name] = data;
        return true;
    }
    bool writeDataWithModificationDate(const Bytes& data, const std::string& name, std::optional<Date>, Error* error) override {
        return writeData(data, name, error);
    }
    bool assignModificationDate(std::optional<Date>, const std::string& name, Error*) override { return files_.contains(name); }

private:
    std::map<std::string, Bytes> files_;
};

// What the hub asks of a code set: names, codes (deciphered), metadata.
void readCodeSet(TovrinCodeSet& codeSet) {
    if (!codeSet.loadCodesFile()) return;
    (void)codeSet.numberOfCodes();
    if (const auto names = codeSet.allCommandNames()) {
        for (const Value& name : *names) {
            if (const auto text = name.asString()) (void)codeSet.codeWithName(*text);
        }
    }
    (void)codeSet.statusCommandNames();
    (void)codeSet.formatCommandNames();
    (void)codeSet.mergedCommandNamesForPrefix("INPUT");
    (void)codeSet.hasInputCommands();
    (void)codeSet.hasChannelCommands();
    (void)codeSet.hasModeCommands();
    (void)codeSet.commandNamesForCode(Value("sendir,1:1,1,38000,1,1,96,24"));
    (void)codeSet.mainDeviceMetadata();
    (void)codeSet.metadataWithName("hasPortHop", ValueFamily::Number);
    (void)codeSet.deviceConfigMetadataWithName("port", ValueFamily::Number);
}

void readIndex(const Bytes& archive) {
    std::string problem;
    const auto index = CodeSetIndex::indexWithArchive(archive, &problem);
    if (!index) return;
    const CodeSetReverseIndex reverse(*index);
    for (const CodeSetIndexEntry& entry : index->entries()) {
        fuzzCheck(index->entryForKey(entry.key) != nullptr, "every entry is found by its key");
        fuzzCheck(reverse.entriesForUUID(entry.uuid) != nullptr, "every entry is found by its identifier");
    }
    const auto written = index->archivedData();
    fuzzCheck(written.has_value(), "an index that reads archives again");
    const auto again = CodeSetIndex::indexWithArchive(*written, &problem);
    fuzzCheck(again && again->count() == index->count() && again->skippedEntries() == 0, "the archived index reads back whole");
    for (const CodeSetIndexEntry& entry : index->entries()) {
        const std::string* uuid = again->uuidForKey(entry.key);
        fuzzCheck(uuid && *uuid == *index->uuidForKey(entry.key), "the archived index maps every key the same");
    }
}

void readSupplement(BackingStore& store, const Bytes& bytes) {
    const Value supplement = PropertyListSerialization::propertyListWithData(bytes, PropertyListMutability::MutableContainers);
    auto database = TovrinCodeSets::initWithBackingStore(&store);
    if (!database->validateUserCodesSupplement(supplement)) return;
    if (database->addUserCodesSupplements(Array::make({supplement})) == 0) return;
    const Dictionary added = supplement.asDictionary().value_or(Dictionary::make());
    if (auto codeSet = database->lookupCodeSetWithBrand(added.objectForKey("brand"), added.objectForKey("cat"), added.objectForKey("type"),
                                                         added.objectForKey("method"))) {
        readCodeSet(*codeSet);
    }
    (void)database->brandsWithType(added.objectForKey("type"), Array::make({added.objectForKey("method")}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    const std::uint8_t mode = input.takeByte() % 4;
    const Bytes bytes = input.restBytes();
    MemoryBackingStore store;
    switch (mode) {
    case 0:
    case 1: {
        const bool infrared = mode == 1;
        auto codeSet = TovrinCodeSet::initWithBackingStore(&store, kUUID, "Fuzz", "Model", Value(infrared ? 1 : 13),
                                                           infrared ? "gc" : "ip",
                                                           infrared ? TovrinCodeSet::CodeSetTypeO1R : TovrinCodeSet::CodeSetTypeSupplemental);
        store.writeData(bytes, codeSet->filename(), nullptr);
        readCodeSet(*codeSet);
        break;
    }
    case 2:
        readIndex(bytes);
        break;
    default:
        readSupplement(store, bytes);
        break;
    }
    return 0;
}
