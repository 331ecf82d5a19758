/*
 * Writes a TranscoderOptions record as one line of text for the log, with a bracketed group for
 * each of container, video, audio and text. Enumerators appear as their numbers, and the two
 * helpers give the text of optionals and bit rates.
 */
#include "transcoder/transcoder_options.h"

#include <sstream>

namespace tc {

namespace {

// An empty optional reads "(null)", which keeps it apart from a stored zero. A value goes through
// operator<<, so T has to be streamable; a chunk duration of 2.0f comes out as "2".
template <class T>
std::string optionsOptionalText(const std::optional<T>& value) {
    if (!value) return "(null)";
    std::ostringstream out;
    out << *value;
    return out.str();
}

std::string optionsBitRateText(const BitRateOptions& bitRate) {
    return "<bitRate:" + std::to_string(bitRate.bitRate) + " minBitRate:" + optionsOptionalText(bitRate.minBitRate) +
           " maxBitRate:" + optionsOptionalText(bitRate.maxBitRate) + ">";
}

}  // namespace

std::string describe(const TranscoderOptions& options) {
    const ContainerOptions& c = options.container;
    std::ostringstream out;
    // The enumerations are scoped and have no stream operator, hence the casts: HLS shows as
    // type:2.
    out << "<TranscoderOptions container:<type:" << static_cast<int>(c.type) << " dynamicBitRate:" << (c.dynamicBitRate ? 1 : 0)
        << " chunkDuration:" << optionsOptionalText(c.chunkDuration) << " chunkCount:" << optionsOptionalText(c.chunkCount)
        << " firstChunkIndex:" << optionsOptionalText(c.firstChunkIndex)
        << " playlistUrlPrefix:" << optionsOptionalText(c.playlistUrlPrefix) << ">"
        << " video:<streamSelection:" << static_cast<int>(options.video.streamSelection)
        << " type:" << static_cast<int>(options.video.type) << " bitRate:" << optionsBitRateText(options.video.bitRate) << ">"
        << " audio:<streamSelection:" << static_cast<int>(options.audio.streamSelection)
        << " type:" << static_cast<int>(options.audio.type) << " channelLayout:" << static_cast<int>(options.audio.channelLayout)
        << " bitRate:" << optionsBitRateText(options.audio.bitRate) << ">"
        << " text:<streamSelection:" << static_cast<int>(options.text.streamSelection)
        << " type:" << static_cast<int>(options.text.type) << ">>";
    return out.str();
}

}  // namespace tc
