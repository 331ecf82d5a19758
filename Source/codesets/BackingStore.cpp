#include "codesets/BackingStore.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Directories.h"

std::unique_ptr<BackingStore> BackingStore::initWithCacheDirectory(const std::string& directory,
                                                                  std::int64_t backingStoreType) {
    if (directory.empty() || !Directories::createDirectory(directory, 0700)) {
        TovrinLogMessage(1, TovrinLogContextCodeSets, "BackingStore: cannot create cache directory \"%@\"", directory);
        return nullptr;
    }
    return std::unique_ptr<BackingStore>(new BackingStore(directory, backingStoreType));
}
