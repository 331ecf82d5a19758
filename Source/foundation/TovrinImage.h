#pragma once
// TovrinImage: an image as the hub handles it, a resource of the application or bytes downloaded
// as artwork, with the rules that pick a resource image for a streaming service or a TV channel.
// No pixels are decoded: an image is its name and file, or its bytes and their format.
//
//   TovrinImage::imageNamed("playlist-tv")            // the resource image, or nothing
//   TovrinImage::imageWithData(bytes)                 // PNG, JPEG, GIF, TIFF or WebP bytes, or nothing
//   std::string name;
//   TovrinImage::serviceIcon("HBO Now", &name);       // name "ch-hbo"
//   TovrinImage::channelIcon("ESPNHD", std::nullopt); // the image "ch-espn", when there is one
//
// Resource images come from the application's resources through TovrinImageResources, which the
// configuration installs when the program starts; until then no name finds an image.
//
// Threads: any thread may call every operation.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// Where named images come from. Installed once, before use, and alive for the whole process.
class TovrinImageResources {
public:
    virtual ~TovrinImageResources() = default;

    // The file of the resource image of that name; nothing when there is none.
    virtual std::optional<std::string> pathForImageNamed(std::string_view name) const = 0;

    // Returns the resources installed before; nullptr removes them.
    static TovrinImageResources* install(TovrinImageResources* resources) {
        return installed_.exchange(resources, std::memory_order_acq_rel);
    }
    static const TovrinImageResources* current() { return installed_.load(std::memory_order_acquire); }

private:
    static inline constinit std::atomic<TovrinImageResources*> installed_{nullptr};
};

class TovrinImage {
public:
    // The resource image of that name. A name holding "/" or a NUL is never a resource name.
    static std::optional<TovrinImage> imageNamed(std::string_view name);
    // Always nothing: this build keeps no raw image data by name.
    static std::optional<Bytes> imageDataNamed(std::string_view name);
    // The bytes as an image when they begin with the signature of a known format; nothing otherwise.
    static std::optional<TovrinImage> imageWithData(std::shared_ptr<const Bytes> data);
    // The resource image of a streaming service or input; its resource name goes to outName (when
    // given) whether or not the image exists.
    static std::optional<TovrinImage> serviceIcon(std::string_view serviceName, std::string* outName);
    // The resource image of a TV channel, found by its call sign or else by the file name of its
    // logo URL; nothing when neither gives one.
    static std::optional<TovrinImage> channelIcon(std::string_view callSign, const std::optional<std::string>& url);

    // A resource image: its name and file; empty for an image from bytes.
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    // An image from bytes: the bytes and their format ("png", "jpeg", "gif", "tiff", "webp");
    // null and empty for a resource image.
    const std::shared_ptr<const Bytes>& data() const { return data_; }
    const std::string& format() const { return format_; }

private:
    TovrinImage() = default;

    std::string name_;
    std::string path_;
    std::shared_ptr<const Bytes> data_;
    std::string format_;
};
