#include "VLCHTTPPeer.h"

#include <fstream>
#include <unistd.h>

#include "HostControlPeers.h"
#include "LocalServers.h"

namespace {

// 8 kHz, 8-bit mono silence.
void writeSilentWAV(const std::string& path, std::uint32_t seconds) {
    // One byte per sample, so this is also the data size: 90 s gives 720,000 bytes.
    const std::uint32_t samples = 8000 * seconds;
    auto u32 = [](std::ofstream& out, std::uint32_t v) { out.put(char(v)).put(char(v >> 8)).put(char(v >> 16)).put(char(v >> 24)); };
    auto u16 = [](std::ofstream& out, std::uint16_t v) { out.put(char(v)).put(char(v >> 8)); };
    std::ofstream out(path, std::ios::binary);
    out << "RIFF";
    // The RIFF size leaves out its own first eight bytes: 36 remaining header bytes plus the
    // samples, 720,036 for 90 s.
    u32(out, 36 + samples);
    out << "WAVEfmt ";
    u32(out, 16);
    u16(out, 1);
    u16(out, 1);
    u32(out, 8000);
    u32(out, 8000);
    u16(out, 1);
    u16(out, 8);
    out << "data";
    u32(out, samples);
    // Unsigned 8-bit PCM has its midpoint at 0x80; zero bytes would be the lowest level, not
    // silence.
    out << std::string(samples, '\x80');
}

}  // namespace

std::unique_ptr<VLCHTTPPeer> VLCHTTPPeer::start(const std::vector<std::string>& files, std::string* whyNot) {
    if (!LocalServers::havePrograms({"cvlc", "curl", "timeout", "setpriv"}, whyNot)) return nullptr;
    std::unique_ptr<VLCHTTPPeer> peer(new VLCHTTPPeer);
    const std::string home = LocalServers::makeDirectory("vlc-http-peer");
    peer->media_ = home + "/media";
    LocalServers::run({"mkdir", "-p", peer->media_, home + "/home"});
    for (const std::string& file : files) writeSilentWAV(peer->media_ + "/" + file, 90);
    std::vector<std::string> argv;
    if (getuid() == 0) {
        LocalServers::run({"chmod", "-R", "a+rX", home});
        LocalServers::run({"chown", "-R", "nobody:nogroup", home + "/home"});
        // Every folder above the media must be passable for nobody.
        for (std::string above = home; above.size() > 1; above = above.substr(0, above.rfind('/'))) LocalServers::run({"chmod", "o+x", above});
        argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    peer->port_ = LocalServers::freeLoopbackPort();
    for (const std::string& word : {std::string("env"), "HOME=" + home + "/home", std::string("timeout"), std::string("180"), std::string("cvlc"),
                                    std::string("-I"), std::string("http"), std::string("--http-password"), peer->password_,
                                    std::string("--http-host"), std::string("127.0.0.1"), std::string("--http-port"), std::to_string(peer->port_),
                                    std::string("--aout"), std::string("adummy"), std::string("--vout"), std::string("dummy"),
                                    std::string("--no-media-library"), std::string("--no-video-title-show")})
        argv.push_back(word);
    peer->process_ = PeerProcess::start(argv, whyNot, home + "/vlc.log");
    if (!peer->process_) return nullptr;
    // With refused connections this waits about 20 s (100 pauses of 200 ms); a hanging request can
    // add up to 10 s per try.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (peer->get("status.xml").find("<root>") != std::string::npos) return peer;
        usleep(200'000);
    }
    *whyNot = "VLC's HTTP interface did not answer";
    return nullptr;
}

VLCHTTPPeer::~VLCHTTPPeer() = default;

std::string VLCHTTPPeer::get(const std::string& path) const {
    std::string output;
    // Nothing stands before the colon because the user name is empty; only the password counts.
    if (!LocalServers::run({"curl", "-sS", "--max-time", "10", "-u", ":" + password_,
                            "http://127.0.0.1:" + std::to_string(port_) + "/requests/" + path},
                           &output))
        return "";
    return output;
}
