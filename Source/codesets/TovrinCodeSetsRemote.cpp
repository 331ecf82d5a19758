// The code-set database's remote refresh: which files to fetch from the object store, and how the
// results are checked and stored.
#include "codesets/BackingStore.h"
#include "codesets/CodeCrypto.h"
#include "codesets/CodeSetKeys.h"
#include "codesets/TovrinCodeSets.h"
#include "foundation/DataHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/PropertyListSerialization.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

// A path without a slash comes back whole and one ending in a slash gives an empty name;
// "sets/a.plist" gives "a.plist".
std::string lastPathComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder part is ignored, so a remote path and the bare name both match.
bool isIndexFile(const std::string& path) { return lastPathComponent(path) == TovrinCodeSets::indexFileName; }

// The command dictionary of a code-set file in either layout, or why there is none.
std::optional<std::string> problemWithCodeSetFile(const Bytes& contents, std::optional<Dictionary>* commands) {
    // Anything that does not parse to a dictionary at its root is refused here, before a key is
    // read.
    const std::optional<Dictionary> root = PropertyListSerialization::propertyListWithData(contents).asDictionary();
    if (!root) return "not a code set file";
    const Value format = root->objectForKey("codeSetFormat");
    // A file without a format key is the older flat layout, where the root itself is the command
    // dictionary.
    if (format.isNil()) {
        *commands = root;
        return std::nullopt;
    }
    if (!format.isNumber()) return "bad code set format";
    // One part of the wrong type refuses the whole file, even when another part could supply the
    // commands; an absent part is accepted.
    for (const char* key : {"codeSet", "codeSetLegacyIR", "codeSetMetadata"}) {
        const Value part = root->objectForKey(key);
        if (!part.isNil() && !part.isDictionary()) return std::string("bad ") + key;
    }
    *commands = root->dictionaryForKey("codeSet");
    // The legacy part serves only when "codeSet" is absent. With neither, commands stays empty and
    // the file still passes, since no problem is returned.
    if (!*commands) *commands = root->dictionaryForKey("codeSetLegacyIR");
    return std::nullopt;
}

}  // namespace

TovrinCodeSets::~TovrinCodeSets() {
    if (const std::shared_ptr<AmazonDownloader> current = downloader()) current->reset();
}

// The settings are read when configureAmazonDownloader creates the downloader, so a change made
// after that does not reach the existing one.
void TovrinCodeSets::setDownloaderSettings(AmazonDownloader::Settings settings) {
    std::lock_guard guard(remoteLock_);
    downloaderSettings_ = settings;
}

// Hands out a counted copy, so a caller can use the downloader after the lock is released.
std::shared_ptr<AmazonDownloader> TovrinCodeSets::downloader() const {
    std::lock_guard guard(remoteLock_);
    return downloader_;
}

// Creates the downloader on first use; the test under the lock keeps two threads from making two.
// The delegate is passed as a weak pointer, so this object must already be owned by a shared_ptr.
void TovrinCodeSets::configureAmazonDownloader() {
    if (!isRemoteEnabled()) return;
    std::lock_guard guard(remoteLock_);
    if (downloader_) return;
    downloader_ = AmazonDownloader::initWithDelegate(weak_from_this(), downloaderSettings_);
    codeSetDownloads_.clear();
    fileModificationDates_.clear();
}

// Starts a refresh by asking for the file's metadata; amazonDownloaderLastModified then decides
// whether the contents are needed. User code sets and those without a uuid are left alone.
void TovrinCodeSets::fetchTovrinCodeSet(const std::shared_ptr<TovrinCodeSet>& codeSet) {
    if (!codeSet) return;
    // With remote access off there is nothing to compare with, so the set just reloads its codes.
    if (!isRemoteEnabled()) {
        codeSet->reloadCodes();
        return;
    }
    if (codeSet->codeSetType() == TovrinCodeSet::CodeSetTypeUser || codeSet->uuid().empty()) return;
    const std::string path = remotePathForFilename(codeSet->filename());
    configureAmazonDownloader();
    std::shared_ptr<AmazonDownloader> current;
    {
        // The entry marks the path as busy and remembers which object the delegate is to hear
        // about. takeCodeSetDownload removes it when the refresh ends. The lock is released before
        // fetchMetadata because the downloader's callbacks take it too.
        std::lock_guard guard(remoteLock_);
        if (codeSetDownloads_.count(path)) return;  // a refresh is under way
        codeSetDownloads_[path] = codeSet;
        current = downloader_;
    }
    if (current) current->fetchMetadata(path);
}

// The index gets no entry in codeSetDownloads_, so a second call while one is running is not
// filtered out here.
void TovrinCodeSets::fetchIndexFile() {
    if (!isRemoteEnabled()) return;
    configureAmazonDownloader();
    if (const std::shared_ptr<AmazonDownloader> current = downloader()) current->fetchMetadata(remotePathForFilename(indexFileName));
}

void TovrinCodeSets::fetchFilename(const std::string& path) {
    if (const std::shared_ptr<AmazonDownloader> current = downloader()) current->fetchFile(path);
}

bool TovrinCodeSets::remoteOperationsPending() const {
    const std::shared_ptr<AmazonDownloader> current = downloader();
    return isRemoteEnabled() && current && current->requestCount() > 0;
}

void TovrinCodeSets::reset() {
    if (const std::shared_ptr<AmazonDownloader> current = downloader()) current->reset();
}

// Finds and removes the entry under one lock, so a single caller gets the code set and the
// delegate hears one outcome per refresh. A second caller gets null and stays silent. The path is
// then free for a new fetch.
std::shared_ptr<TovrinCodeSet> TovrinCodeSets::takeCodeSetDownload(const std::string& path) {
    std::lock_guard guard(remoteLock_);
    const auto found = codeSetDownloads_.find(path);
    if (found == codeSetDownloads_.end()) return nullptr;
    std::shared_ptr<TovrinCodeSet> codeSet = std::move(found->second);
    codeSetDownloads_.erase(found);
    return codeSet;
}

// Compares the remote date with the stored file's. The refresh either ends here with an up-to-date
// message or goes on to fetch the contents; a file with no local date is fetched.
void TovrinCodeSets::amazonDownloaderLastModified(AmazonDownloader& downloader, const std::string& path, const Date& lastModified) {
    (void)downloader;
    TovrinLogMessage(TovrinLogLevelVerbose, TovrinLogContextObjectStore, "TovrinCodeSets: last modified time %@ for file %@ (remote)", Value(lastModified), path);
    const std::string name = lastPathComponent(path);
    Error error;
    const std::optional<Date> local = backingStore_->modificationDateOfFileAtPath(name, &error);
    TovrinLogMessage(TovrinLogLevelVerbose, TovrinLogContextObjectStore, "TovrinCodeSets: last modified time %@ for file %@ (local)",
                     local ? Value(*local) : Value("<never>"), path);
    if (!local) {
        TovrinLogMessage(TovrinLogLevelVerbose, TovrinLogContextObjectStore, "TovrinCodeSets: file needs update: no local modification date available %@",
                         error.text());
    } else if (isIndexFile(path)) {
        // The index is current only when the dates are equal, while a code set is fetched only
        // when the remote one is newer. With a local date of 100 and a remote one of 90, the index
        // is fetched again and the code set is reported up to date.
        if (*local == lastModified) {
            if (TovrinCodeSetsDelegate* listener = delegate()) listener->tovrinCodeSetsIndexUpToDate(*this);
            return;
        }
        TovrinLogMessage(TovrinLogLevelVerbose, TovrinLogContextObjectStore, "TovrinCodeSets: file needs update: file modification dates don't match");
    } else if (lastModified <= *local) {
        const std::shared_ptr<TovrinCodeSet> codeSet = takeCodeSetDownload(path);
        TovrinCodeSetsDelegate* listener = delegate();
        if (codeSet && listener) listener->tovrinCodeSetsUpToDateTovrinCodeSet(*this, *codeSet);
        return;
    } else {
        TovrinLogMessage(TovrinLogLevelVerbose, TovrinLogContextObjectStore, "TovrinCodeSets: file needs update: remote file is newer");
    }
    {
        // Kept for amazonDownloaderContents, which stores the file under this date. It must be
        // recorded before the fetch is scheduled, or the file could be written without it.
        std::lock_guard guard(remoteLock_);
        fileModificationDates_[name] = lastModified;
    }
    // Later on the loop: the HEAD's record goes first, and a path holds one record at a time.
    const std::weak_ptr<TovrinCodeSets> weakSelf = weak_from_this();
    RunLoop* loop = RunLoop::current();
    // A zero delay without repeat runs once on a later pass of the loop, the main one if this
    // thread has none. The weak pointer lets the database go away in the meantime; the fetch is
    // then dropped.
    Timer::scheduledTimer(loop ? *loop : RunLoop::main(), 0, false, [weakSelf, path](Timer&) {
        if (const std::shared_ptr<TovrinCodeSets> self = weakSelf.lock()) self->fetchFilename(path);
    });
}

// Returns the reason to refuse a download, or nothing when it may be stored. For a code set the
// layout is checked first, then one command is deciphered as a sample; a file without commands
// skips that sample.
std::optional<std::string> TovrinCodeSets::problemWithDownload(const std::string& filename, const Bytes& contents) const {
    if (filename == indexFileName) {
        // The length limit bounds what a small compressed file may grow to in memory.
        const std::optional<Bytes> archive = dataWithGZIPData(contents, maximumIndexArchiveLength);
        if (!archive || archive->empty()) return "index does not inflate";
        std::string problem;
        const std::shared_ptr<const CodeSetIndex> index = CodeSetIndex::indexWithArchive(*archive, &problem);
        // An index that unarchives but has no entries is refused too, so it cannot replace a
        // usable one.
        if (!index || index->count() == 0) return "index does not unarchive" + (problem.empty() ? "" : ": " + problem);
        return std::nullopt;
    }
    std::optional<Dictionary> commands;
    if (std::optional<std::string> problem = problemWithCodeSetFile(contents, &commands)) return problem;
    // One code under the code-set key shows that the file was made for this installation.
    if (commands && !commands->empty() && CodeCrypto::decryptedCode(commands->begin()->value, CodeSetKeys::codeSetKey()).isNil())
        return "codes do not decipher";
    return std::nullopt;
}

// Checks the contents, writes them, reads the date back and then tells the delegate. Each failing
// step ends in remoteFailure, so a refresh does not stay marked as under way.
void TovrinCodeSets::amazonDownloaderContents(AmazonDownloader& downloader, const std::string& path, const Bytes& contents) {
    (void)downloader;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextObjectStore, "TovrinCodeSets: %u bytes fetched for file %@", static_cast<unsigned>(contents.size()),
                     path);
    const std::string name = lastPathComponent(path);
    if (const std::optional<std::string> problem = problemWithDownload(name, contents)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextObjectStore, "TovrinCodeSets: file %@ refused: %@; keeping the stored one", path, *problem);
        remoteFailure(path);
        return;
    }
    std::optional<Date> remoteDate;
    {
        // Without a recorded date the file is written with none, and the comparison after the
        // write is skipped.
        std::lock_guard guard(remoteLock_);
        if (const auto found = fileModificationDates_.find(name); found != fileModificationDates_.end()) remoteDate = found->second;
    }
    // Written with the remote date in one step: the blob store rewrites its whole file per write.
    Error error;
    if (!backingStore_->writeDataWithModificationDate(contents, name, remoteDate, &error)) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextObjectStore, "TovrinCodeSets: write file \"%@\" failed with error %@", name, error.text());
        remoteFailure(path);
        return;
    }
    const std::optional<Date> stored = backingStore_->modificationDateOfFileAtPath(name, &error);
    if (!stored) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextObjectStore, "TovrinCodeSets: read file attributes \"%@\" failed with error %@", name,
                         error.text());
        remoteFailure(path);
        return;
    }
    // The stored date decides the next refresh. If it differed from the remote one, the index
    // would never count as current and a code set could be misjudged as older or newer.
    if (remoteDate && *stored != *remoteDate) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextObjectStore, "TovrinCodeSets: write file attributes \"%@\" failed with error %@", name,
                         "the stored date is not the remote one");
        remoteFailure(path);
        return;
    }
    TovrinCodeSetsDelegate* listener = delegate();
    if (isIndexFile(path)) {
        // Must come before the delegate call, so that a listener looking something up at once does
        // not get the old index.
        unloadIndexFile();  // the next lookup reads the new one
        if (listener) listener->tovrinCodeSetsIndexUpdated(*this);
        return;
    }
    const std::shared_ptr<TovrinCodeSet> codeSet = takeCodeSetDownload(path);
    if (codeSet && listener) listener->tovrinCodeSetsUpdatedTovrinCodeSet(*this, *codeSet);
}

void TovrinCodeSets::amazonDownloaderFailureForFile(AmazonDownloader& downloader, const std::string& path, const std::string& reason) {
    (void)downloader;
    (void)reason;  // the downloader has logged it
    remoteFailure(path);
}

// Common end of download, check and write failures. Taking the code set out of codeSetDownloads_
// happens even without a listener, so a later fetch of the same path is not turned away.
void TovrinCodeSets::remoteFailure(const std::string& path) {
    TovrinCodeSetsDelegate* listener = delegate();
    if (isIndexFile(path)) {
        if (listener) listener->tovrinCodeSetsIndexError(*this);
        return;
    }
    const std::shared_ptr<TovrinCodeSet> codeSet = takeCodeSetDownload(path);
    if (codeSet && listener) listener->tovrinCodeSetsTovrinCodeSetError(*this, *codeSet);
}
