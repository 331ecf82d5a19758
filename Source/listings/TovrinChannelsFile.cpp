/*
 * Keeps one shared entry per path with the contents readers see, the stamp of the file they match
 * and the saver that writes them. A read compares the file's stamp with the entry's and loads the
 * file when they differ. A publish replaces the contents in memory first, then waits for the
 * saver, which calls back into the entry for the document and its writing. The entry's mutex
 * guards the shared fields but is not held during file access by the reader or the saver, so both
 * paths check afterwards what changed meanwhile.
 */
#include "listings/TovrinChannelsFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>

#include "config/TovrinConfigurationSaver.h"
#include "platform/AtomicFile.h"
#include "platform/Error.h"
#include "platform/PropertyListSerialization.h"

namespace {

// What the file on disk was when the published contents last matched it.
struct FileStamp {
    bool exists = false;
    // Device and inode reveal a file that was replaced by another one of the same size and time.
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path) {
    struct stat info {};
    // A missing file gives the default stamp, and two of those are equal, so a path without a file
    // is also answered from memory once it has been looked up.
    if (::stat(path.c_str(), &info) != 0) return {};
    return {true, info.st_dev, info.st_ino, info.st_size,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

TovrinChannelsFile::Contents readContents(const std::string& path) {
    TovrinChannelsFile::Contents contents;
    Error error;
    const std::optional<Bytes> data = AtomicFile::read(path, &error);
    if (!data) {
        // A missing file is no failure: it gives contents without a root, as an empty file does
        // below.
        if (error.code != ENOENT) contents = {TovrinChannelsFile::Failure::reading, std::nullopt, error.text()};
        return contents;
    }
    if (data->empty()) return contents;
    const Value root = PropertyListSerialization::propertyListWithData(*data, PropertyListMutability::Immutable, nullptr, &error);
    if (!root) return {TovrinChannelsFile::Failure::loading, std::nullopt, error.text()};
    if (!root.isDictionary()) return {TovrinChannelsFile::Failure::rootType, std::nullopt, root.typeName()};
    contents.root = root.asDictionary();
    return contents;
}

// A tree no holder can change: published as it is. Anything else is copied first.
bool deeplyImmutable(const Value& value) {
    if (!value.isContainer()) return true;
    if (value.isMutable()) return false;
    if (const std::optional<Dictionary> dictionary = value.asDictionary()) {
        // An immutable container can still hold a mutable one, so each level is checked: an
        // immutable dictionary with one mutable array inside is not deeply immutable.
        for (const auto& entry : *dictionary)
            if (!deeplyImmutable(entry.value)) return false;
        return true;
    }
    if (const std::optional<Array> array = value.asArray()) {
        for (const Value& element : *array)
            if (!deeplyImmutable(element)) return false;
        return true;
    }
    return false;  // sets are copied
}

// The state of one path. The saver's callbacks capture this, so an entry must stay at its address;
// entryFor() creates it on the heap and shares it.
struct ChannelsEntry {
    explicit ChannelsEntry(std::string filePath)
        : path(std::move(filePath)), removed(frozenMarker()), toWrite(removed),
          saver([this] { return snapshot(); }, [this](const Dictionary& document, std::string* problem) { return write(document, problem); }) {}

    // Each entry makes its own marker, and write() recognises it by identity, not by content.
    // Publishing an empty dictionary therefore writes a file instead of deleting it.
    static Dictionary frozenMarker() {
        MutableDictionary marker = MutableDictionary::make();
        Value(marker).freeze();
        return marker;
    }

    Dictionary snapshot() {
        std::lock_guard lock(mutex);
        return toWrite;
    }

    bool write(const Dictionary& document, std::string* problem) {
        std::optional<Bytes> bytes;
        {
            std::lock_guard lock(mutex);
            // A newer publish may have replaced toWrite and encoded since the snapshot. The ready
            // bytes are used just for the document they belong to; otherwise it is serialised
            // below, outside the lock.
            if (encoded && document.isIdenticalTo(toWrite)) bytes = *encoded;
        }
        Error error;
        if (document.isIdenticalTo(removed)) {
            // A file that is already gone counts as deleted.
            if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
                if (problem) *problem = "cannot delete " + path + ": " + std::strerror(errno);
                return false;
            }
            std::lock_guard lock(mutex);
            lastSize = 0;
            return true;
        }
        if (!bytes) bytes = PropertyListSerialization::dataWithPropertyList(Value(document), PropertyListFormat::Binary, &error);
        if (!bytes || !AtomicFile::write(path, *bytes, 0600, &error)) {
            if (problem) *problem = "cannot write " + path + ": " + error.text();
            return false;
        }
        std::lock_guard lock(mutex);
        lastSize = bytes->size();
        return true;
    }

    const std::string path;
    const Dictionary removed;  // stands for "no file" in the saver's queue

    std::mutex mutex;  // guards the fields below
    TovrinChannelsFile::Contents published;
    bool havePublished = false;
    FileStamp stamp;
    std::uint64_t generation = 0;  // one a publish
    std::uint64_t writesUnderWay = 0;
    Dictionary toWrite;
    std::optional<Bytes> encoded;  // of toWrite, when the publisher had it
    std::size_t lastSize = 0;

    TovrinConfigurationSaver saver;  // last: it stops before the fields it uses go
};

// Finds or creates the entry under the registry's own mutex. The path is compared as text, so two
// spellings of one file would get separate entries; callers must use one spelling.
std::shared_ptr<ChannelsEntry> entryFor(const std::string& path) {
    static std::mutex registryMutex;
    // Never destroyed: a late reader or writer at exit still finds its entry.
    static auto* const registry = new std::map<std::string, std::shared_ptr<ChannelsEntry>>;
    std::lock_guard lock(registryMutex);
    std::shared_ptr<ChannelsEntry>& entry = (*registry)[path];
    if (!entry) entry = std::make_shared<ChannelsEntry>(path);
    return entry;
}

}  // namespace

TovrinChannelsFile::Contents TovrinChannelsFile::contents(const std::string& path) {
    const std::shared_ptr<ChannelsEntry> entry = entryFor(path);
    // The stamp is taken before the read. If the file changes in between, the stored stamp is the
    // older one and the next call reads again.
    const FileStamp now = stampOf(path);
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(entry->mutex);
        if (entry->havePublished && (entry->writesUnderWay > 0 || entry->stamp == now)) return entry->published;
        generation = entry->generation;
    }
    Contents read = readContents(path);
    std::lock_guard lock(entry->mutex);
    // The read ran without the lock. A changed generation means a publish took place meanwhile,
    // and storing what was read could bring back an older version.
    if (entry->generation != generation || entry->writesUnderWay > 0) return entry->published;  // a publish came first
    // A failed read is kept too, so a damaged file is not parsed again until its stamp changes.
    entry->published = read;
    entry->havePublished = true;
    entry->stamp = now;
    return read;
}

bool TovrinChannelsFile::publish(const std::string& path, const std::optional<Dictionary>& contents, std::optional<Bytes> encoded,
                                 std::size_t* bytesWritten) {
    const std::shared_ptr<ChannelsEntry> entry = entryFor(path);
    {
        std::lock_guard lock(entry->mutex);
        Contents published;
        if (contents) published.root = deeplyImmutable(Value(*contents)) ? *contents : *Value(*contents).deepCopy().asDictionary();
        entry->published = published;
        entry->havePublished = true;
        ++entry->generation;
        ++entry->writesUnderWay;
        entry->toWrite = published.root ? *published.root : entry->removed;
        entry->encoded = published.root ? std::move(encoded) : std::nullopt;
    }
    // Must run without the entry's mutex: the saver's snapshot() and write() lock it, and waiting
    // here with it held would block them for good.
    const bool durable = entry->saver.saveAndWait();
    std::lock_guard lock(entry->mutex);
    // With two overlapping publishes the count goes from 2 to 1 to 0, and the stamp is taken at 0.
    // This also happens after a failed write, so readers keep the published contents instead of
    // going back to the old file.
    if (--entry->writesUnderWay == 0) entry->stamp = stampOf(path);
    if (bytesWritten) *bytesWritten = entry->lastSize;
    return durable;
}

bool TovrinChannelsFile::exists(const std::string& path) {
    const Contents now = contents(path);
    // An empty or unreadable file has no root but still exists, hence the second test. Published
    // contents count before they have reached the disk.
    return now.root || stampOf(path).exists;
}
