// VLC's replies: the HTTP interface's status, playlist and file-browser XML and the
// remote-control interface's text, fed through the dispatcher with the media library's readers
// installed; and the whole input read as the remote-control interface's table lines and as a
// browse URI.
//
// Input: [row: vlc, vlc-text] [device choice] [split mode] [command choice] [reply bytes...]
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/StringParsing.h"
#include "fuzz/FamilyReplies.h"
#include "medialibrary/VLCMediaLibrary.h"

namespace {

constexpr const char* kVLCRows[] = {"vlc", "vlc-text"};
constexpr const char* kVLCCommands[] = {".STATUS", ".HTTP STATUS", ".HTTP PLAYLIST STATUS", ".HTTP BROWSE STATUS", ".PLAY STATUS",
                                        ".VOLUME STATUS"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    static const bool installed = [] {
        VLCMediaLibrary::install();
        return true;
    }();
    (void)installed;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    for (const std::string_view line : componentsSeparatedByString(text, "\n")) lines.emplace_back(line);
    (void)VLCMediaLibrary::parseTableValues(lines);
    if (!lines.empty()) (void)VLCMediaLibrary::normalisedBrowseURI(lines.front());
    FuzzInput input(data, size);
    feedFamilyReplies(input, kVLCRows, kVLCCommands);
    return 0;
}
