#pragma once
// KodiFamilyHarness: the receiver-family harness with a Kodi (or Plex Home Theater) device whose
// code set knows the family's requests, so that follow-up requests stay queued on the device's
// command controller for the test to read (sentCommands()). The device status store starts empty.
//
//   KodiFamilyHarness h;                                   // Kodi; KodiFamilyHarness h(kCodeSetPlexHomeTheater)
//   h.deliver(kodiFixture("active-players.json"), ".STATUS", Dictionary::make());
//   EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{".VERSION STATUS", ".PLAYER STATUS param=0", ...}));

#include <string>
#include <vector>

#include "ReceiverFamilyHarness.h"
#include "config/KnownCodeSets.h"

class KodiFamilyHarness : public ReceiverFamilyHarness {
public:
    explicit KodiFamilyHarness(const char* codeSet = kCodeSetXBMC);

    // A second device (a media server as the activity's guide device) and what was sent to it.
    Dictionary guide;
    std::vector<std::string> sentToGuide() const;
    // Marks the device's API version as known, so that no ".VERSION STATUS" goes out.
    void knowVersion(std::int64_t major = 12, std::int64_t minor = 0, std::int64_t patch = 0) const;
    Value status(const char* key) const;
};

// A reply body under tests/fixtures/kodi/.
std::string kodiFixture(const std::string& name);
