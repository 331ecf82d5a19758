// Keys and names of discovered services.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/DeviceNames.h"
#include "platform/Value.h"

// Checks, table by table, how a service record becomes a lasting key and the names a user reads.
// The tests share no state: each builds its records in place, hands them to DeviceNames and
// compares the exact text, trailing blanks included. The checks inside the loops are non-fatal, so
// a wrong row is printed with its input and the remaining rows still run.
TEST(DeviceNames, PersistentKeyFromTheBonjourNameOrTheRecord) {
    struct Row {
        Value netservice;
        std::optional<std::string> key;
    };
    // A complete bracketed address wins over the record's own key; it loses its colons but keeps
    // its letter case. A plain name is itself the key, except "Lutron Status", which falls back to
    // P-1. A dictionary gives its name entry.
    const std::vector<Row> rows = {
        {Value("none [AA:bb:CC:dd:EE:ff]"), "AAbbCCddEEff"},
        {Value("none [AA:bb:CC:dd:EE:f"), "P-1"},  // too short to hold an address: the record's key
        {Value("none ["), "P-1"},
        {Value("Lutron Status"), "P-1"},
        {Value("Living Room TV"), "Living Room TV"},
        {Value(Dictionary::make({{"name", "Kitchen Speaker"}})), "Kitchen Speaker"},
        {Value(), "P-1"},
    };
    for (const Row& row : rows) {
        auto service = MutableDictionary::make({{"persistent", "P-1"}});
        // The empty Value leaves the entry out altogether, so the last row covers a record that
        // has no netservice.
        if (row.netservice) service.setObject(row.netservice, "netservice");
        EXPECT_EQ(DeviceNames::persistentKey(service), row.key) << row.netservice.description();
    }
    EXPECT_EQ(DeviceNames::persistentKey(Dictionary::make()), std::nullopt);
}

TEST(DeviceNames, UserVisibleNames) {
    struct Row {
        Dictionary service;
        std::string name;
    };
    const std::vector<Row> rows = {
        // The brand that starts the model is dropped; no type text and no suffix leave two blanks.
        {Dictionary::make({{"type", 6}, {"R-Model", "Denon AVR-X3700H"}, {"brand", "Denon"}}), "Denon AVR-X3700H  "},
        {Dictionary::make({{"type", 6}, {"model", "KD-55XF9005"}, {"brand", "Sony"}, {"dtype", 23}}), "Sony KD-55XF9005 Display "},
        {Dictionary::make({{"type", 6}, {"model", "KD-55XF9005"}, {"brand", "Sony"}, {"dtype", 23}, {"placeholder", true}}),
         "Sony KD-55XF9005 Display …"},
        {Dictionary::make({{"type", 7}, {"brand", "Onkyo"}, {"pairingStatus", "checking"}}), "Onkyo  - Verifying…"},
        {Dictionary::make({{"brand", "Roku"}}), "Roku  "},  // no type: the last branch
        {Dictionary::make({{"type", 1}, {"R-Model", "iTach"}}), "Global Caché iTach"},
        {Dictionary::make({{"type", 2}}), "Global Caché …"},
        {Dictionary::make({{"type", 10}}), "TiVo DVR (Enable Network Remote)"},
        {Dictionary::make({{"type", 13}, {"RS-agent", Dictionary::make({{"name", "Den"}})}}), "Veltis Hub - Den"},
        {Dictionary::make({{"type", 13}}), "Veltis Hub"},
    };
    for (const Row& row : rows) EXPECT_EQ(DeviceNames::userVisibleName(row.service), row.name) << Value(row.service).description();
}

TEST(DeviceNames, GatewayModuleLabels) {
    struct Row {
        const char* model;
        const char* module;
        const char* label;
    };
    // Port numbers run on across modules: 5:1 on a GC-100-12 follows the three ports of module 4
    // and becomes 3 + 1 = 4. Text that is not module:port, or a model without a rule, comes back
    // unchanged.
    const std::vector<Row> rows = {
        {"GC-100-12", "5:1", "IR Port 4"}, {"GC-100-12", "4:2", "IR Port 2"}, {"GC-100-18", "5:3", "IR Port 6"},
        {"GC-100-06", "2:3", "IR Port 3"}, {"iTach IP2IR", "1:2", "IR Port 2"}, {"GC-100-12", "Serial 1", "Serial 1"},
        {"Other", "1:1", "1:1"},
    };
    for (const Row& row : rows) EXPECT_EQ(DeviceNames::userVisibleGCModule(row.model, row.module), row.label) << row.model << " " << row.module;
}
