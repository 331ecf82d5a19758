// Alternate device records: which code sets have them, what each record holds, and which
// identifiers stay the same for the whole run.

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codesets/AlternateDevices.h"
#include "config/KnownCodeSets.h"
#include "platform/UserDefaults.h"

namespace {

// A configured device record with keys every copy keeps.
Dictionary sourceDevice(const std::string& codeSetUUID, std::initializer_list<std::pair<std::string_view, Value>> more = {}) {
    // Nine keys in all. Values such as type 7, port 23 and cat "Player" are what an alternate
    // shows when it does not replace them, so changing one here shifts expectations further down,
    // for example the type 7 on the first Samsung record.
    MutableDictionary device = MutableDictionary::make({{"uuid", "D-1"},
                                                        {"name", "Living Room Box"},
                                                        {"address", "192.168.1.20"},
                                                        {"brand", "Acme"},
                                                        {"cat", "Player"},
                                                        {"type", 7},
                                                        {"method", "tcp"},
                                                        {"port", 23},
                                                        {"codesetuuid", codeSetUUID}});
    // Extra pairs go in after the defaults, so a key named in `more` replaces the default:
    // {"uuid", "D-2"} still gives nine keys, while {"uport", 7676} gives ten.
    for (const auto& [key, value] : more) device.setObject(value, key);
    return device.copy();
}

// No list and an empty list both come back as an empty vector, so a test that must tell them apart
// calls alternateDevicesForDevice directly. Every element has to be a dictionary, because the
// result of asDictionary() is dereferenced unchecked.
std::vector<Dictionary> alternatesOf(const Dictionary& device) {
    std::vector<Dictionary> records;
    if (const std::optional<Array> alternates = alternateDevicesForDevice(device))
        for (const Value& alternate : *alternates) records.push_back(*alternate.asDictionary());
    return records;
}

// Order matters in a row: expected[i] is compared with the i-th record returned, so swapping two
// alternates fails the test.
struct AlternateRow {
    const char* source;
    std::vector<Dictionary> expected;  // the keys each alternate must have, with their values
};

// Covers the code sets whose alternates are copies of the source with a few keys replaced. Sonos,
// Kaleidescape and Samsung give their records other identifiers and have tests of their own.
TEST(AlternateDevices, TableOfCopies) {
    const AlternateRow rows[] = {
        {kCodeSetSonyBluRay2012,
         {Dictionary::make({{"port", 50002}, {"type", 1}, {"cat", "BDP Extension"}, {"method", "tcp"},
                            {"codesetuuid", kCodeSetSonyBluRayExtension}}),
          Dictionary::make({{"port", 50202}, {"type", 1}, {"cat", "BDP Guide"}, {"method", "tcp"},
                            {"codesetuuid", kCodeSetSonyBluRayGuide}})}},
        {kCodeSetXBMC,
         {Dictionary::make({{"method", "udp"}, {"port", 9777}, {"cat", "Event Client"}, {"type", 1},
                            {"codesetuuid", kCodeSetXBMCEventClient}})}},
        {kCodeSetPlexHomeTheater,
         {Dictionary::make({{"method", "udp"}, {"port", 9778}, {"cat", "Event Client"}, {"type", 1},
                            {"codesetuuid", kCodeSetPlexHomeTheaterEventClient}}),
          Dictionary::make({{"method", "http"}, {"port", 32400}, {"cat", "Media Server"}, {"type", 1},
                            {"model", "Media Server"}, {"codesetuuid", kCodeSetPlexMediaServer}})}},
        {kCodeSetPlexMediaPlayer,
         {Dictionary::make({{"method", "http"}, {"port", 32400}, {"cat", "Media Server"}, {"type", 1},
                            {"model", "Media Server"}, {"codesetuuid", kCodeSetPlexMediaServer}})}},
        {kCodeSetVLC,
         {Dictionary::make({{"method", "http"}, {"port", 8080}, {"type", 7}, {"cat", "Player"},
                            {"codesetuuid", kCodeSetVLC}})}},
    };
    for (const AlternateRow& row : rows) {
        const Dictionary source = sourceDevice(row.source);
        const std::vector<Dictionary> alternates = alternatesOf(source);
        // This has to be an ASSERT, since the loop below uses the index of one list in the other
        // and unequal lengths would read past the end. A failure also ends the test, so later rows
        // stay unchecked.
        ASSERT_EQ(alternates.size(), row.expected.size()) << row.source;
        for (std::size_t i = 0; i < alternates.size(); ++i) {
            for (const DictionaryEntry& entry : row.expected[i])
                EXPECT_EQ(alternates[i].objectForKey(entry.key), entry.value) << row.source << " #" << i << " " << entry.key;
            // Everything else is the source's: same box, same address, same identifier.
            for (const char* kept : {"uuid", "name", "address", "brand"})
                EXPECT_EQ(alternates[i].objectForKey(kept), source.objectForKey(kept)) << row.source << " " << kept;
            // alternatesOf holds the records as plain Dictionary values, yet each must still
            // report that it is mutable.
            EXPECT_TRUE(alternates[i].isMutable());
            // The other replaced keys already exist in the source, so the count stays at 9;
            // "model" is the one listed key the source lacks, which makes a Media Server record
            // 10. A stray key would pass the comparisons above and be caught here.
            EXPECT_EQ(alternates[i].count(), source.count() + (row.expected[i].containsKey("model") ? 1 : 0));
        }
        // The source record is left as it was.
        EXPECT_EQ(source, sourceDevice(row.source));
    }
}

// Two calls are needed: the first pins the contents of the record, the second shows that the
// identifier stays while the address follows a user default read at the time of the call.
TEST(AlternateDevices, SonosRadioRecordIsNewAndKeepsItsIdentifier) {
    const Dictionary player = sourceDevice(kCodeSetSonos);
    const std::vector<Dictionary> first = alternatesOf(player);
    ASSERT_EQ(first.size(), 1u);
    const Dictionary& radio = first[0];
    // The keys brand, cat, type, method, address, port, codesetuuid and uuid make eight, so the
    // checks below cover the whole record.
    EXPECT_EQ(radio.count(), 8u) << radio;  // nothing of the player's record
    EXPECT_EQ(radio.objectForKey("brand"), Value("Sonos"));
    EXPECT_EQ(radio.objectForKey("cat"), Value("Radio Extension"));
    EXPECT_EQ(radio.objectForKey("type"), Value(1));
    EXPECT_EQ(radio.objectForKey("method"), Value("http"));
    // This host applies while "radiodirectoryhost" is not set in the user defaults.
    EXPECT_EQ(radio.objectForKey("address"), Value("opml.radiotime.com"));
    EXPECT_EQ(radio.objectForKey("port"), Value(80));
    EXPECT_EQ(radio.objectForKey("codesetuuid"), Value(kCodeSetSonosRadioDirectory));
    const std::optional<std::string> uuid = radio.stringForKey("uuid");
    ASSERT_TRUE(uuid);
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(uuid->size(), 36u);
    EXPECT_NE(uuid, player.stringForKey("uuid"));

    // Another call, even for another player, names the same radio device.
    UserDefaults::standardUserDefaults().setObject(Value("radio.example.test"), "radiodirectoryhost");
    const std::vector<Dictionary> second = alternatesOf(sourceDevice(kCodeSetSonos, {{"uuid", "D-2"}}));
    // The key is removed before the next ASSERT can leave the test; otherwise the override would
    // stay in the shared defaults and change the address other tests see.
    UserDefaults::standardUserDefaults().removeObjectForKey("radiodirectoryhost");
    ASSERT_EQ(second.size(), 1u);
    // Both the player and the host differ from the first call, so the identifier depends on
    // neither.
    EXPECT_EQ(second[0].stringForKey("uuid"), uuid);
    EXPECT_EQ(second[0].stringForKey("address"), "radio.example.test");
}

// A mix of the two other kinds: the address is still the player's, as in a copy, but the
// identifier is the record's own and repeats from call to call, as with Sonos.
TEST(AlternateDevices, KaleidescapeRecordKeepsItsIdentifier) {
    const Dictionary player = sourceDevice(kCodeSetKaleidescape);
    const std::vector<Dictionary> first = alternatesOf(player);
    const std::vector<Dictionary> second = alternatesOf(player);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].objectForKey("method"), Value("http"));
    EXPECT_EQ(first[0].objectForKey("port"), Value(80));
    EXPECT_EQ(first[0].objectForKey("cat"), Value("KEAOS Extension"));
    EXPECT_EQ(first[0].objectForKey("type"), Value(1));
    EXPECT_EQ(first[0].objectForKey("codesetuuid"), Value(kCodeSetKaleidescapeWeb));
    EXPECT_EQ(first[0].objectForKey("address"), Value("192.168.1.20"));
    EXPECT_NE(first[0].stringForKey("uuid"), player.stringForKey("uuid"));
    EXPECT_EQ(first[0].stringForKey("uuid"), second[0].stringForKey("uuid"));
    // A run-long identifier of its own, not the radio record's.
    const std::vector<Dictionary> radio = alternatesOf(sourceDevice(kCodeSetSonos));
    EXPECT_NE(first[0].stringForKey("uuid"), radio[0].stringForKey("uuid"));
}

// The "uport" key decides how many records there are. Without it there is just the PIN pairing
// record on port 8080; with it a rendering control record on that port comes first and the 8080
// record moves to index 1.
TEST(AlternateDevices, SamsungTVWithAndWithoutUPnPPort) {
    const std::string samsung = kCodeSetSamsungTV2014;
    const std::vector<Dictionary> withoutPort = alternatesOf(sourceDevice(samsung));
    ASSERT_EQ(withoutPort.size(), 1u);
    EXPECT_EQ(withoutPort[0].objectForKey("port"), Value(8080));
    EXPECT_EQ(withoutPort[0].objectForKey("type"), Value(1));
    EXPECT_EQ(withoutPort[0].objectForKey("method"), Value("http"));
    EXPECT_EQ(withoutPort[0].objectForKey("codesetuuid"), Value(kCodeSetSamsungTVPINPairing));

    const Dictionary tv = sourceDevice(samsung, {{"uport", 7676}});
    const std::vector<Dictionary> first = alternatesOf(tv);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].objectForKey("port"), Value(7676));
    EXPECT_EQ(first[0].objectForKey("method"), Value("http"));
    EXPECT_EQ(first[0].objectForKey("codesetuuid"), Value(kCodeSetSamsungTVRenderingControl));
    EXPECT_EQ(first[0].objectForKey("type"), Value(7));  // only the second sets a type
    EXPECT_EQ(first[1].objectForKey("port"), Value(8080));
    // Fresh identifiers on every call, none the TV's own.
    const std::vector<Dictionary> second = alternatesOf(tv);
    ASSERT_EQ(second.size(), 2u);
    // A caller therefore cannot recognise a Samsung alternate by its uuid across calls, as it can
    // with the Sonos and Kaleidescape records.
    EXPECT_NE(first[0].stringForKey("uuid"), second[0].stringForKey("uuid"));
    EXPECT_NE(first[1].stringForKey("uuid"), second[1].stringForKey("uuid"));
    EXPECT_NE(first[0].stringForKey("uuid"), first[1].stringForKey("uuid"));
    EXPECT_NE(first[0].stringForKey("uuid"), tv.stringForKey("uuid"));

    // A port stored as text goes out as a number; a null port counts as none.
    const std::vector<Dictionary> textPort = alternatesOf(sourceDevice(samsung, {{"uport", "7677"}}));
    ASSERT_EQ(textPort.size(), 2u);
    EXPECT_TRUE(textPort[0].objectForKey("port").isInteger());
    EXPECT_EQ(textPort[0].objectForKey("port"), Value(7677));
    EXPECT_EQ(alternatesOf(sourceDevice(samsung, {{"uport", Value::null()}})).size(), 1u);
}

// The list function answers std::nullopt, not an empty array, for a device without alternates. The
// single-record function does the same when there is no list or the index lies outside it.
TEST(AlternateDevices, OtherDevicesAndIndexesGiveNothing) {
    EXPECT_EQ(alternateDevicesForDevice(sourceDevice("11111111-2222-3333-4444-555555555555")), std::nullopt);
    EXPECT_EQ(alternateDevicesForDevice(Dictionary::make({{"uuid", "D-1"}})), std::nullopt);
    // A code set identifier that is not a string is treated like an unknown one.
    EXPECT_EQ(alternateDevicesForDevice(Dictionary::make({{"codesetuuid", 7}})), std::nullopt);
    EXPECT_EQ(alternateDevicesForDevice(Dictionary::make()), std::nullopt);

    const Dictionary vlc = sourceDevice(kCodeSetVLC);
    // Without an index the first record is returned, which for VLC is its only one.
    const std::optional<MutableDictionary> first = alternateDeviceForDevice(vlc);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->objectForKey("port"), Value(8080));
    EXPECT_EQ(alternateDeviceForDevice(vlc, 0)->objectForKey("method"), Value("http"));
    EXPECT_EQ(alternateDeviceForDevice(vlc, 1), std::nullopt);
    // A negative index is refused; it does not count from the end.
    EXPECT_EQ(alternateDeviceForDevice(vlc, -1), std::nullopt);
    EXPECT_EQ(alternateDeviceForDevice(sourceDevice("none"), 0), std::nullopt);

    const Dictionary guideBox = sourceDevice(kCodeSetSonyBluRay2012);
    EXPECT_EQ(alternateDeviceForDevice(guideBox, 1)->objectForKey("cat"), Value("BDP Guide"));
    // The Sony list has two records, so index 1 is the last and 2 is one past the end.
    EXPECT_EQ(alternateDeviceForDevice(guideBox, 2), std::nullopt);
}

}  // namespace

namespace {

// The run-long identifier must come out the same even when several threads ask for it at once. Run
// alone, this test covers its first creation; after the Sonos test in the same process the
// identifier already exists.
TEST(AlternateDevices, RunLongIdentifiersAgreeAcrossThreads) {
    constexpr int kThreads = 8;
    // Sized before any thread starts, so each thread writes just its own element and nothing
    // reallocates; that needs no lock.
    std::vector<std::string> identifiers(kThreads);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing t while the threads run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&identifiers, t] {
            // The code set alone is enough, since the Sonos record takes nothing from the player.
            const Dictionary player = Dictionary::make({{"codesetuuid", kCodeSetSonos}});
            identifiers[t] = alternateDeviceForDevice(player)->stringForKey("uuid").value_or("");
        });
    for (std::thread& thread : threads) thread.join();
    // Without this check, eight empty strings from value_or("") would also agree with each other.
    EXPECT_EQ(identifiers[0].size(), 36u);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(identifiers[t], identifiers[0]);
}

}  // namespace
