#pragma once
// A fixture with an empty directory of stored configuration files, as a backup or restore has them:
//
//   class Restore : public StoredConfigurationDirectory {};
//   TEST_F(Restore, ...) { writePlist("Tovrin.plist", config()); ... itemGranulesFromConfigAtPath(directory) ... }

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "platform/PropertyListSerialization.h"
#include "platform/Value.h"
#include "support/TestFiles.h"

class StoredConfigurationDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        directory = TovrinApplication::shared().applicationCachesDirectory() + "/StoredConfig";
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    void writePlist(const std::string& name, const Value& value) {
        writeFile(directory + "/" + name, *PropertyListSerialization::dataWithPropertyList(value, PropertyListFormat::Binary));
    }
    // A configuration at version 74, sync id 12, home "H-1", with a last activity for room "R-1".
    static Dictionary config() {
        return Dictionary::make({{"version", 74}, {"sync", 12}, {"home", "H-1"}, {"lastActivities", Dictionary::make({{"R-1", 0}})}});
    }

    std::string directory;
};
