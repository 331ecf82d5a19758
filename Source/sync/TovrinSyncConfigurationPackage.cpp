// TovrinSync: the configuration package that carries a whole home to another node.

#include <filesystem>
#include <system_error>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "foundation/DataHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/AtomicFile.h"
#include "platform/Error.h"
#include "platform/PropertyListSerialization.h"
#include "sync/TovrinSync.h"

namespace {

// file name -> bytes of every readable file of the images folder.
MutableDictionary imagesOf(const std::string& directory) {
    MutableDictionary images = MutableDictionary::make();
    std::error_code error;
    MutableArray names = MutableArray::make();
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (!entry.is_regular_file(error)) continue;
        const std::string name = entry.path().filename().string();
        names.addObject(name);
        if (std::optional<Bytes> bytes = AtomicFile::read(entry.path().string())) images.setObject(std::move(*bytes), name);
    }
    if (names.count() > 0) TovrinLogMessage(5, TovrinLogContextSync, "configurationData: loaded images %@", names);
    return images;
}

}  // namespace

std::optional<Bytes> TovrinSync::configurationData(bool includeImages, const DocumentFilter& filter) {
    const std::string settings = TovrinApplication::shared().settingsDirectory();
    MutableDictionary package = MutableDictionary::make();
    if (Value channels = TovrinConfiguration::propertyListForPathAndFile(settings + "/TovrinChannels.plist")) {
        package.setObject(channels, "channels");
    }
    if (Value codes = TovrinConfiguration::propertyListForPathAndFile(settings + "/TovrinCodes.plist")) {
        package.setObject(codes, "codes");
    }
    if (includeImages) package.setObject(imagesOf(settings + "/" + TovrinGranuleImagesDirectoryName), "images");

    Error error;
    std::optional<Bytes> encoded;
    {
        // The document must not change while it is written out.
        TovrinGranule::ScopedConfigLock lock("configurationData:");
        const Dictionary document = TovrinConfiguration::shared().tovrinData();
        package.setObject(filter ? filter(document) : document, "config");
        encoded = PropertyListSerialization::dataWithPropertyList(package, PropertyListFormat::Binary, &error);
    }
    if (!encoded) {
        TovrinLogMessage(3, TovrinLogContextDefault, "Failed to create plist from config data: %@", error);
        return std::nullopt;
    }
    return compressGZip(*encoded);
}
