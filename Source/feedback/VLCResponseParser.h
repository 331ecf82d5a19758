#pragma once
// VideoLANHTTPParser: one XML reply of the VLC media player's HTTP interface as one dictionary.
//
//   auto parser = VideoLANHTTPParser::initWithStatusResponse(replyText, VideoLANHTTPParser::modeStatus);
//   if (parser->parse()) Value result = parser->parseResults();
//
// Modes and results
//   1 status ("/requests/status.xml"):
//       "fullscreen", "random", "loop", "repeat"   booleans, YES for exactly "true"
//       "audiodelay", "time", "volume", "length", "subtitledelay"   32-bit integers (0 for no number)
//       "rate" real, "state" 1 playing / 2 paused / 3 stopped / 0 anything else, "aspectratio" text
//       "info_meta" {"filename": text} from <category name="meta"><info name="filename">, present
//       (possibly empty) only when the reply has the metadata category
//   2 playlist ("/requests/playlist.xml"): {"nodes": [node...]}, the nodes directly inside the
//       outermost node, in document order. Node {"type": 1, "id", "name", "leaves"}; "leaves" (only
//       when the node has children) holds its items {"type": 2, "name", "id", "duration", "uri"}
//       (attribute texts; an attribute the leaf lacks is left out; "vlc://nop" items are left out)
//       and its sub-nodes, in document order. The outermost node is recognised by its place, not
//       by its id: older players number it 1 (top nodes 2 and 3), newer ones 0 (top node 1).
//   3 browse ("/requests/browse.xml"): {"elements": [...]}, each with those of "type", "path",
//       "name", "uri" and "size" that the <element> carries.
//   Any other mode parses nothing.
//
// A reply the XML reader refuses makes parse() return NO; parseResults() then holds what was
// complete before the error (usually nothing).
//
// Threads: one parser per reply, used on one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"
#include "platform/XMLParser.h"

class VideoLANHTTPParser : private XMLReaderDelegate {
public:
    static constexpr std::int64_t modeStatus = 1;
    static constexpr std::int64_t modePlaylist = 2;
    static constexpr std::int64_t modeBrowse = 3;

    static std::shared_ptr<VideoLANHTTPParser> initWithStatusResponse(std::string_view statusResponse, std::int64_t mode);
    VideoLANHTTPParser(std::string_view statusResponse, std::int64_t mode);

    bool parse();

    // Value conversions of the status mode.
    static bool boolFromString(std::string_view text);
    static std::int32_t intFromString(std::string_view text);
    static double doubleFromString(std::string_view text);
    static std::int64_t stateFromString(std::string_view text);
    static std::int64_t shuffleFromString(std::string_view text);

    std::int64_t mode() const { return mode_; }
    void setMode(std::int64_t mode) { mode_ = mode; }
    const Value& parseResults() const { return parseResults_; }
    void setParseResults(Value results) { parseResults_ = std::move(results); }
    const Value& topDict() const { return topDict_; }
    void setTopDict(Value dict) { topDict_ = std::move(dict); }
    // The text of the element being read; nil while no text is collected.
    Value parsedCharacterData() const { return collecting_ ? Value(characterBuffer_) : Value(); }
    void setParsedCharacterData(const Value& text);
    const Value& parsedDict() const { return parsedDict_; }
    void setParsedDict(Value dict) { parsedDict_ = std::move(dict); }
    const Value& categoryAttrValue() const { return categoryAttrValue_; }
    void setCategoryAttrValue(Value value) { categoryAttrValue_ = std::move(value); }
    const Value& infoAttrValue() const { return infoAttrValue_; }
    void setInfoAttrValue(Value value) { infoAttrValue_ = std::move(value); }

private:
    enum class NodeRole { Ignored, Root, Top, Sub };

    void parserDidStartElement(XMLReader&, const std::string& elementName, const Dictionary& attributes) override;
    void parserDidEndElement(XMLReader&, const std::string& elementName) override;
    void parserFoundCharacters(XMLReader&, std::string_view text) override;

    void statusDidStartElement(const std::string& elementName, const Dictionary& attributes);
    void statusDidEndElement(const std::string& elementName);
    void playlistStatusDidStartElement(const std::string& elementName, const Dictionary& attributes);
    void playlistStatusDidEndElement(const std::string& elementName);
    void browserDidStartElement(const std::string& elementName, const Dictionary& attributes);
    void browserDidEndElement(const std::string& elementName);
    void addToInnermostNode(const Value& entry);

    XMLReader parser_;
    std::int64_t mode_ = 0;
    Value parseResults_;
    Value topDict_;
    bool collecting_ = false;
    std::string characterBuffer_;
    Value parsedDict_;
    std::vector<MutableDictionary> parsedDicts_;  // open playlist nodes, innermost last
    std::vector<NodeRole> nodeRoles_;             // one per open <node>, so that each end undoes its own start
    Value categoryAttrValue_;
    Value infoAttrValue_;
};
