// Every TLS client in the hub verifies its peer (chain and host name) unless its code says, in so
// many words, that the peer is a device on the home network. This test reads the source tree for
// the words that turn verification off or replace it, and holds them to a reviewed list: a new
// device link adds itself here on purpose; anything else keeps the verifying default.
// (The runtime tests beside it show what the defaults do: URLConnectionServerTests,
// URLConnectionQueueTests and TovrinWebSocketConnectionTests.)

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LocalServers.h"

namespace {

namespace fs = std::filesystem;

// What weakens a check, as written at a call site.
const std::vector<std::string>& weakeningWords() {
    static const std::vector<std::string> words = {
        "PeerTrust::Unchecked",       // an HTTP client connection that takes any certificate
        "socketStreamWithTrust(",     // a WebSocket link that chooses its own checks
        "TovrinSocketStream::initWithHost",  // a raw TLS stream, checks given by its caller
        "verifyChainAndHost = false",
        "TLS_client_method()",        // a TLS client context of its own, checks as its code sets them
    };
    return words;
}

// The reviewed places, file by file (relative to Source/), with the words they may use.
const std::map<std::string, std::set<std::string>>& reviewed() {
    static const std::map<std::string, std::set<std::string>> places = {
        // Activity actions and relayed requests that name a device by a home-network address.
        {"net/URLConnectionQueue.cpp", {"PeerTrust::Unchecked"}},
        // The WebSocket client itself: wss verified (socketStreamWithTrust("", true)).
        {"net/TovrinWebSocketConnection.cpp", {"socketStreamWithTrust(", "TovrinSocketStream::initWithHost"}},
        {"net/TovrinWebSocketConnection.h", {"socketStreamWithTrust("}},
        // The sync event stream: the hub's key pinned to the certificate stored in the configuration.
        {"net/TovrinSyncWebSocketConnection.cpp", {"socketStreamWithTrust("}},
        // The handset-role web client: the hub's self-signed key pinned once paired; unpinned, only
        // the pairing and reset paths go out.
        {"sync/TovrinWebClientConnection.cpp", {"PeerTrust::Unchecked"}},
        // The handset-role event stream: opened only with the paired hub's certificate pinned.
        {"sync/TovrinWebClientAPIStream.cpp", {"socketStreamWithTrust("}},
        // Where the modes are defined.
        {"net/URLConnection.h", {"PeerTrust::Unchecked"}},
        {"net/URLConnection.cpp", {"PeerTrust::Unchecked"}},
        {"net/TovrinSocketStream.h", {"TovrinSocketStream::initWithHost", "verifyChainAndHost = false"}},
        {"net/TovrinSocketStream.cpp", {"TovrinSocketStream::initWithHost", "TLS_client_method()"}},
        // "--pair": the certificate a hub presents is read, unchecked, only to show its fingerprint
        // to the user, who confirms it before anything is sent; the pairing then pins it.
        {"remoteaccess/RemoteAccessHubTrust.cpp", {"TLS_client_method()"}},
    };
    return places;
}

}  // namespace

TEST(PeerTrustAudit, OnlyReviewedCallSitesWeakenTheChecks) {
    const fs::path source = fs::path(LocalServers::testsDirectory()).parent_path() / "Source";
    ASSERT_TRUE(fs::is_directory(source)) << source;
    std::size_t filesRead = 0;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
        ++filesRead;
        std::ifstream file(entry.path());
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        const std::string relative = fs::relative(entry.path(), source).generic_string();
        const auto allowed = reviewed().find(relative);
        for (const std::string& word : weakeningWords()) {
            if (text.find(word) == std::string::npos) continue;
            const bool ok = allowed != reviewed().end() && allowed->second.count(word) > 0;
            EXPECT_TRUE(ok) << relative << " uses \"" << word
                            << "\": a link to a device on the home network belongs in the reviewed list of this test; "
                               "every other caller keeps the verifying default";
        }
    }
    EXPECT_GT(filesRead, 100u);
}
