#pragma once
// The HLS service: one transcoding session per source and option set, shared by the players that
// ask for it, serving a playlist and numbered chunks from a private directory.
//
//   auto service = tc::TranscoderHlsServiceFactory::make({tempRoot, /*idleTimeout=*/30});
//   auto session = service->make_session(url, "", options, std::nullopt);   // or the running one
//   session->wait_for_playlist(30);
//   std::optional<std::vector<uint8_t>> list = session->playlist();
//   std::optional<std::vector<uint8_t>> chunk = session->chunk("57.ts");  // "N.ts" names only
//   service->purge_idle_sessions();                                     // call once a second
//
// A session serves a playlist of its own over the runs of its transcoder. A live source (one
// with neither duration nor size) keeps chunkCount chunks (5 when absent) listed; when it ends the
// session opens it again (after a growing pause, 1 s doubling up to 30 s, when it failed at once)
// and the playlist goes on: the media sequence continues, the break is marked with
// #EXT-X-DISCONTINUITY (and #EXT-X-DISCONTINUITY-SEQUENCE once it has left the list), and
// #EXT-X-ENDLIST never appears. A finite source (a file, a recording) keeps every chunk listed from
// the first, is read once, and ends with #EXT-X-ENDLIST. A session's chunks on disk are held under
// options.sessionDiskCap: a live session drops its oldest; a finite one's transcoder waits while
// its players have chunks ahead of them, and the chunks further behind them than chunkCount go
// (so the folder holds at most the cap and chunkCount + 1 chunks more). The chunk being written
// counts too, as it grows: a live session drops older chunks for it and a finite one waits in it,
// as at a boundary; a chunk that alone outgrows the cap, or that stays open longer than three
// chunk durations (and at least 30 s, time waited for room not counted), ends the session with a
// failure() its players are told (a source whose timestamps never reach a boundary).
//
// At most options.maxSessions transcodes run at once, sessions and the direct streams that hold
// a slot (reserve_stream_slot) together: beyond it make_session gives nothing and
// reserve_stream_slot too. Operations throw std::exception subclasses on refusal; every one may be
// called from any thread.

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
    // A chunk the playlist lists ("<digits>.ts"), or the playlist ("playlist.m3u8"); anything
    // else finds nothing. Waits up to 1 s for it to appear.
    virtual std::optional<std::vector<std::uint8_t>> chunk(const std::string& name) = 0;
    virtual void add_player(const std::string& player) = 0;
    virtual void set_dynamic_bit_rate(std::int32_t bitRate) = 0;
    virtual bool wait_for_playlist(float seconds) = 0;
    // Why the session has ended on its own, when it has: a chunk that outgrew the disk cap or
    // stayed open too long. Its playlist and chunks are then gone (they give nothing at once).
    virtual std::optional<std::string> failure() = 0;
};

// A direct stream's place under the cap, held while its transcoder runs.
class TranscoderSlot {
public:
    virtual ~TranscoderSlot() = default;
};

class TranscoderHlsService {
public:
    virtual ~TranscoderHlsService() = default;
    // The running session for the same source and options, or a new one; nothing when a new one
    // would pass the cap. `hostName` is the source's host name (Transcoder::setSourceHostName).
    virtual std::shared_ptr<TranscoderHlsSession> make_session(const std::string& name, const std::string& hostName,
                                                               const TranscoderOptions& options, std::optional<std::int32_t> dynamicBitRate) = 0;
    // Nothing when the cap is reached.
    virtual std::shared_ptr<TranscoderSlot> reserve_stream_slot() = 0;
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
