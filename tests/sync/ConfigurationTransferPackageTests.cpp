// The configuration's transfer package (a new hub's copy of this one) is made by the sync object.
#include <filesystem>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/DataHelpers.h"
#include "platform/PropertyListSerialization.h"
#include "support/TestFiles.h"

namespace {

// Builds a small document and settings files, asks for the package with and without images, and
// unpacks it again: gzip outside, a property list inside.
TEST(ConfigurationTransferPackage, HoldsTheDocumentAndTheSettingsFiles) {
    namespace fs = std::filesystem;
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    configuration.setCurrentTovrinData(MutableDictionary::make(
        {{"version", 74}, {"home", "H"}, {"rooms", MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}})})}}));

    const std::string settings = TovrinApplication::shared().settingsDirectory();
    // The file is written in binary form, while the package is expected to hold its parsed content
    // as a dictionary under "channels".
    writeFile(settings + "/TovrinChannels.plist",
              *PropertyListSerialization::dataWithPropertyList(Dictionary::make({{"guides", 1}}), PropertyListFormat::Binary));
    fs::create_directories(settings + "/images");
    writeText(settings + "/images/room.png", "PNG");

    // The files stay the same in both passes, so the flag alone decides whether "images" appears.
    for (bool images : {false, true}) {
        const std::optional<Bytes> data = TovrinConfiguration::configurationDataShouldIncludeImages(images);
        ASSERT_TRUE(data);
        const std::optional<Bytes> plain = dataWithGZIPData(*data);
        ASSERT_TRUE(plain);
        const Value package = PropertyListSerialization::propertyListWithData(*plain);
        EXPECT_EQ(package.objectForKey("config"), Value(configuration.tovrinData()));
        EXPECT_EQ(package.objectForKey("channels"), Value(Dictionary::make({{"guides", 1}})));
        // This test writes no file for "codes", and the key is then left out.
        EXPECT_FALSE(package.objectForKey("codes"));
        // Images are keyed by file name and carry the raw bytes: "room.png" maps to the three
        // bytes of "PNG". Without images the lookup gives an empty value.
        EXPECT_EQ(package.objectForKey("images"), images ? Value(Dictionary::make({{"room.png", bytesFromString("PNG")}})) : Value());
    }
    // The settings directory and the configuration are shared, so the files and the document are
    // removed for later tests.
    fs::remove_all(settings + "/images");
    fs::remove(settings + "/TovrinChannels.plist");
    configuration.setCurrentTovrinData(Value());
}

}  // namespace
