#pragma once
// The option records of the transcoder and of the HLS service: plain values, copied freely.
//
//   tc::TranscoderOptions options{
//       {tc::ContainerType::HLS, /*dynamicBitRate=*/false, 2.0f, std::nullopt, std::nullopt, "/x?chunk="},
//       {tc::StreamSelection::FIRST, tc::VideoType::AVPLAYER, {8388608, std::nullopt, std::nullopt}},
//       {tc::StreamSelection::FIRST, tc::AudioType::AVPLAYER, tc::ChannelLayout::AVPLAYER, {262144, {}, {}}},
//       {tc::StreamSelection::NONE, tc::TextType::AVPLAYER}};
//
// The enumerators' numbers are fixed: the /transcode route parses its query into them. Equality
// compares every field in order; an optional is equal when both are empty or both hold equal values
// (a NaN chunk duration is never equal). describe() gives one line for log messages.

#include <cstdint>
#include <optional>
#include <string>

namespace tc {

enum class ContainerType : std::int32_t { MPEGTS = 0, MP4 = 1, HLS = 2 };
enum class StreamSelection : std::int32_t { NONE = 0, FIRST = 1, ALL = 2 };
enum class VideoType : std::int32_t { PASSTHROUGH = 0, H264 = 1, MJPEG = 2, AVPLAYER = 3 };
enum class AudioType : std::int32_t { PASSTHROUGH = 0, MP3 = 1, AAC = 2, AC3 = 3, AVPLAYER = 4 };
enum class TextType : std::int32_t { PASSTHROUGH = 0, AVPLAYER = 1 };
enum class ChannelLayout : std::int32_t { BEST = 0, MONO = 1, STEREO = 2, AVPLAYER = 3 };

struct ContainerOptions {
    ContainerType type = ContainerType::HLS;
    bool dynamicBitRate = false;
    std::optional<float> chunkDuration;          // seconds per HLS segment
    std::optional<std::int32_t> chunkCount;      // segments the playlist keeps
    std::optional<std::int32_t> firstChunkIndex;
    std::optional<std::string> playlistUrlPrefix;  // may hold "%{id}", replaced by the HLS session
    bool operator==(const ContainerOptions&) const = default;
};

struct BitRateOptions {
    std::int64_t bitRate = 0;
    std::optional<std::int64_t> minBitRate;
    std::optional<std::int64_t> maxBitRate;
    bool operator==(const BitRateOptions&) const = default;
};

struct VideoOptions {
    StreamSelection streamSelection = StreamSelection::FIRST;
    VideoType type = VideoType::AVPLAYER;
    BitRateOptions bitRate;
    bool operator==(const VideoOptions&) const = default;
};

struct AudioOptions {
    StreamSelection streamSelection = StreamSelection::FIRST;
    AudioType type = AudioType::AVPLAYER;
    ChannelLayout channelLayout = ChannelLayout::AVPLAYER;
    BitRateOptions bitRate;
    bool operator==(const AudioOptions&) const = default;
};

struct TextOptions {
    StreamSelection streamSelection = StreamSelection::NONE;
    TextType type = TextType::AVPLAYER;
    bool operator==(const TextOptions&) const = default;
};

struct TranscoderOptions {
    ContainerOptions container;
    VideoOptions video;
    AudioOptions audio;
    TextOptions text;
    bool operator==(const TranscoderOptions&) const = default;
};

struct TranscoderHlsServiceOptions {
    std::string tempPath;       // root of the sessions' directories
    float idleTimeout = 30.0f;  // seconds without a request before a session goes
    // Transcodes at once, HLS sessions and direct streams together: each holds a transcoder.
    std::int32_t maxSessions = 4;
    std::int64_t sessionDiskCap = std::int64_t{1} << 30;  // bytes of segments one session keeps
};

// "<TranscoderOptions container:<type:2 dynamicBitRate:0 ...> video:<...> audio:<...> text:<...>>"
std::string describe(const TranscoderOptions& options);

}  // namespace tc
