#pragma once
// KodiPlexVLCHarness: one activity whose devices are in the home configuration, with its feedback
// parser, a recording delegate and code sets whose codes the test gives (so that requests go out
// with real wire forms when the device's port answers, and stay queued when it refuses).
//
//   KodiPlexVLCHarness h(kodiDevice(), {{".BROWSER FILES STATUS", "REQ"}});
//   h.deliver(reply, ".BROWSER FILES STATUS", Dictionary::make({{"param", "/"}}));
//   EXPECT_EQ(h.sentTo(h.device), (Lines{".BROWSER FILES STATUS param=/"}));
//
// The primary device is the activity's device, progress device and only device; a shadow device
// (a copy with other connection fields and the same "uuid") and a guide device are optional.

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "feedback/CommandParser.h"
#include "protocols/RecordingParserDelegate.h"
#include "support/FakeFeedbackActivityState.h"
#include "support/HostControlPeers.h"

class KodiPlexVLCHarness {
public:
    using Codes = std::vector<std::pair<std::string, std::string>>;
    KodiPlexVLCHarness(const Dictionary& device, const Codes& codes, const std::optional<Dictionary>& shadow = std::nullopt);
    ~KodiPlexVLCHarness();

    // Another device's code set beside the primary device's (controllers made so far are closed),
    // with the code set's metadata.
    void addCodeSet(const Dictionary& device, const Codes& codes, const Dictionary& metadata = Dictionary::make());

    bool deliver(const std::string& text, const std::string& command, const Dictionary& params = Dictionary::make());
    bool deliverFrom(const Dictionary& device, const std::string& text, const std::string& command,
                     const Dictionary& params = Dictionary::make());
    // Requests queued on the device's controller: "name param=... param2=...".
    std::vector<std::string> sentTo(const Dictionary& device) const;
    // The activity's primary record as the configuration holds it now.
    Dictionary configuredDevice() const;
    Value status(const char* key) const;
    // "code:count" for array values, "code" for others, in order.
    std::vector<std::string> reported() const;

    Dictionary device;
    std::optional<Dictionary> shadow;
    std::shared_ptr<FakeFeedbackActivityState> activity = std::make_shared<FakeFeedbackActivityState>();
    RecordingParserDelegate delegate;
    std::shared_ptr<CommandParser> parser;

private:
    MutableArray codeSets_ = MutableArray::make();
};

// The fake media server of the Plex tests (tests/fixtures/medialibrary-plex) on loopback, run in a
// folder of its own under `name`; nothing, with the reason, when it does not come up.
//   const auto server = FakePlexServer::start("my-test", &whyNot);   // server->port, server->requests
struct FakePlexServer {
    static std::unique_ptr<FakePlexServer> start(const std::string& name, std::string* whyNot);
    std::unique_ptr<PeerProcess> process;
    std::int64_t port = 0;
    std::filesystem::path requests;  // one JSON line per request: method, path, query, headers
};

// A loopback port where nothing listens: requests stay queued.
std::int64_t mediaLibraryRefusingPort();
// A text file under tests/fixtures.
std::string mediaLibraryFixture(const std::string& path);
