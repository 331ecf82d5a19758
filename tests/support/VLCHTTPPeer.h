#pragma once
// VLCHTTPPeer: VLC's HTTP interface (cvlc -I http) on a free loopback port with a password, and a
// folder of short silent WAV files for it to play, started and always stopped by the test.
//
//   std::string whyNot;
//   auto vlc = VLCHTTPPeer::start({"one.wav", "two.wav"}, &whyNot);
//   if (!vlc) GTEST_SKIP() << whyNot;
//   vlc->port(); vlc->password(); vlc->mediaURI();     // "file:///.../media"
//   vlc->get("status.xml");                            // what the interface answers now
//
// VLC refuses to run as root; as root it runs as nobody (the folder is made readable for it). Its
// lifetime is bounded (timeout 180) even when the test process dies.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PeerProcess;

class VLCHTTPPeer {
public:
    // Files named *.wav of 90 s each in the media folder; nothing and the reason when VLC is missing
    // or does not answer.
    static std::unique_ptr<VLCHTTPPeer> start(const std::vector<std::string>& files, std::string* whyNot);
    ~VLCHTTPPeer();

    std::uint16_t port() const { return port_; }
    const std::string& password() const { return password_; }
    std::string mediaURI() const { return "file://" + media_; }
    // GET /requests/<path> with the password, by curl; "" when it failed.
    std::string get(const std::string& path) const;

private:
    VLCHTTPPeer() = default;
    std::unique_ptr<PeerProcess> process_;
    std::uint16_t port_ = 0;
    std::string password_ = "library";
    std::string media_;
};
