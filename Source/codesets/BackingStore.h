#pragma once
// BackingStore: the store behind the code-set database (one enciphered blob file in the database
// caches directory).
//
// Only its creation exists in this build:
//   std::unique_ptr<BackingStore> store = BackingStore::initWithCacheDirectory(directory, 1);
// creates the directory when it is missing and gives nothing when it cannot. The delegate names
// the blob file and hands out the keys; its operations are optional (empty answers by default).
// No entry can be read or written yet.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class BackingStore;

class BackingStoreDelegate {
public:
    virtual ~BackingStoreDelegate() = default;
    virtual std::optional<std::string> blobFilenameForBackingStore(BackingStore& store) {
        (void)store;
        return std::nullopt;
    }
    virtual std::optional<std::string> aDataForBackingStore(BackingStore& store) {  // the blob key
        (void)store;
        return std::nullopt;
    }
    virtual std::optional<std::string> bDataForBackingStore(BackingStore& store) {  // the entry key
        (void)store;
        return std::nullopt;
    }
};

class BackingStore {
public:
    static constexpr std::int64_t typeBlob = 1;  // one enciphered blob file

    static std::unique_ptr<BackingStore> initWithCacheDirectory(const std::string& directory, std::int64_t backingStoreType);

    const std::string& cacheDirectory() const { return cacheDirectory_; }
    std::int64_t backingStoreType() const { return backingStoreType_; }

    // Held without ownership; the application object lives for the whole process.
    BackingStoreDelegate* delegate() const { return delegate_; }
    void setDelegate(BackingStoreDelegate* delegate) { delegate_ = delegate; }

private:
    BackingStore(std::string directory, std::int64_t type) : cacheDirectory_(std::move(directory)), backingStoreType_(type) {}

    const std::string cacheDirectory_;
    const std::int64_t backingStoreType_;
    BackingStoreDelegate* delegate_ = nullptr;
};
