#pragma once
// The HLS service: one transcoding session per source and option set, shared by the players that
// ask for it, serving a playlist and numbered chunks from a private directory.
//
//   auto service = tc::TranscoderHlsServiceFactory::make({tempRoot, /*idleTimeout=*/30});
//   auto session = service->make_session(url, options, std::nullopt);   // or the running one
//   session->wait_for_playlist(30);
//   std::optional<std::vector<uint8_t>> list = session->playlist();
//   std::optional<std::vector<uint8_t>> chunk = session->chunk("57.ts");  // "N.ts" names only
//   service->purge_idle_sessions();                                     // call once a second
//
// A session restarts its transcoder whenever it ends, numbering chunks on from the last one,
// except after a source of known size (a file or recording) was read to its end: that run's
// final playlist and chunks are then served as they are. One
// that fails at once is restarted after a growing pause (1 s doubling up to 30 s), never in a
// tight loop. At most options.maxSessions sessions run at once (make_session throws beyond it);
// each keeps the chunks of two runs only: the current one, and the one a player took from last
// until a segment of the current run has been read. Operations throw std::exception
// subclasses on refusal; every one may be called from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transcoder/transcoder_options.h"

namespace tc {

class TranscoderHlsSession {
public:
    virtual ~TranscoderHlsSession() = default;
    virtual std::string id() = 0;
    virtual std::optional<std::vector<std::uint8_t>> playlist() = 0;
    // Only "playlist.m3u8" and names of the form "<digits>.ts"; anything else finds nothing.
    virtual std::optional<std::vector<std::uint8_t>> chunk(const std::string& name) = 0;
    virtual void add_player(const std::string& player) = 0;
    virtual void set_dynamic_bit_rate(std::int32_t bitRate) = 0;
    virtual bool wait_for_playlist(float seconds) = 0;
};

class TranscoderHlsService {
public:
    virtual ~TranscoderHlsService() = default;
    virtual std::shared_ptr<TranscoderHlsSession> make_session(const std::string& name, const TranscoderOptions& options,
                                                               std::optional<std::int32_t> dynamicBitRate) = 0;
    virtual std::shared_ptr<TranscoderHlsSession> find_session(const std::string& id) = 0;
    virtual void remove_player(const std::string& player) = 0;
    // Removes sessions idle longer than the time-out; true while sessions remain.
    virtual bool purge_idle_sessions() = 0;
};

class TranscoderHlsServiceFactory {
public:
    static std::shared_ptr<TranscoderHlsService> make(const TranscoderHlsServiceOptions& options);
};

}  // namespace tc
