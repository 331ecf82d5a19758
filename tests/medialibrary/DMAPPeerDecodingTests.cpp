// The DMAP bodies the hub writes (an Apple TV's prompt and gesture replies) read back by another
// decoder, libnet-daap-dmap-perl.
#include <gtest/gtest.h>

#include "devices/CommandController.h"
#include "support/LocalServers.h"
#include "support/TestFiles.h"

namespace {

// An empty result does not by itself mean the decoder is absent, so callers must look at whyNot
// first.
std::string decodedByPeer(const Bytes& body, std::string* whyNot) {
    // Loads the module and runs a program that does nothing, so success means just that the module
    // is there.
    if (!LocalServers::run({"perl", "-MNet::DAAP::DMAP", "-e", "1"})) {
        *whyNot = "libnet-daap-dmap-perl is not installed (scripts/install-deps installs it)";
        return {};
    }
    const auto path = tempPath("body.dmap");
    writeFile(path, body);
    std::string output;
    EXPECT_TRUE(LocalServers::run({"perl", (fixturesDirectory() / "dacp" / "decode.pl").string(), path.string()}, &output)) << output;
    return output;
}

TEST(DMAPPeerDecoding, PromptAndGestureBodiesReadTheSame) {
    struct Case {
        Bytes body;
        std::string decoded;
    };
    // The inputs include a two-byte UTF-8 letter beside & and quotes, and 4294967295, the largest
    // unsigned 32-bit value, which would show as -1 if it were handled as signed.
    const Case cases[] = {
        {CommandController::dacpControlPromptBodyWithStatus("select"), "/dacp.controlcommand=0\n/dacp.commandbody=select\n"},
        {CommandController::dacpKeyboardPromptBodyWithKeyboardState("PromptUpdate", "Zo\xC3\xAB & 'Co'", "77"),
         "/dacp.controlcommand=77\n/dacp.commandbody=PromptUpdate\n/dacp.text=Zo\xC3\xAB & 'Co'\n"},
        {CommandController::dacpGestureBodyWithStatus("touchUp", 3, 4294967295u, 0),
         "/dacp.controlcommand=0\n/dacp.commandbody=touchUp&time=3&point=4294967295,0\n"},
    };
    for (const Case& c : cases) {
        std::string whyNot;
        const std::string decoded = decodedByPeer(c.body, &whyNot);
        // The skip returns from the whole test, so the remaining bodies are not tried.
        if (!whyNot.empty()) GTEST_SKIP() << whyNot;
        EXPECT_EQ(decoded, c.decoded);
    }
}

}  // namespace
