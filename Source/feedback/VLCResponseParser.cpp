/*
 * Builds one result dictionary from XML events. parse() runs the reader, which calls the start,
 * end and text handlers, and these branch on mode_ into a status, playlist or browse pair. Each
 * pair builds its tree in topDict_ and moves it to parseResults_ only when the outermost element
 * ends, so a reply cut off earlier leaves no result. Status mode also collects element text, while
 * the other two read attributes alone. The working state lives in members and is not reset by
 * parse().
 */
#include "feedback/VLCResponseParser.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Scanner.h"

namespace {

// Elements whose text status mode collects, wherever they stand in the reply. Each name is also
// the key in the result, so a name added here needs its conversion in statusDidEndElement(), or it
// is read as an integer.
constexpr std::array<std::string_view, 12> statusValueElements = {"fullscreen", "aspectratio", "audiodelay", "time",
                                                                   "volume",     "length",      "random",     "rate",
                                                                   "state",      "loop",        "repeat",     "subtitledelay"};
constexpr std::array<std::string_view, 5> browseAttributes = {"type", "path", "name", "uri", "size"};

bool contains(const auto& names, std::string_view name) {
    for (std::string_view candidate : names)
        if (candidate == name) return true;
    return false;
}

// The decimal integer at the start of the text, as the platform's scanner reads it (white space
// skipped, optional sign, clamped to 32 bits); nothing when there are no digits.
std::optional<std::int32_t> scanInt(std::string_view text) {
    // The scanner gets its own string because a string_view need not end in a null character.
    Scanner scanner{std::string(text)};
    int value = 0;
    if (!scanner.scanInt(&value)) return std::nullopt;
    return value;
}

Value attributeText(const Dictionary& attributes, std::string_view name) { return attributes.objectForKey(name); }

}  // namespace

std::shared_ptr<VideoLANHTTPParser> VideoLANHTTPParser::initWithStatusResponse(std::string_view statusResponse, std::int64_t mode) {
    return std::make_shared<VideoLANHTTPParser>(statusResponse, mode);
}

VideoLANHTTPParser::VideoLANHTTPParser(std::string_view statusResponse, std::int64_t mode) : parser_(statusResponse), mode_(mode) {
    parser_.setDelegate(this);
}

bool VideoLANHTTPParser::parse() { return parser_.parse(); }

bool VideoLANHTTPParser::boolFromString(std::string_view text) { return text == "true"; }

std::int32_t VideoLANHTTPParser::intFromString(std::string_view text) { return scanInt(text).value_or(0); }

double VideoLANHTTPParser::doubleFromString(std::string_view text) {
    Scanner scanner{std::string(text)};
    double value = 0;
    // Infinity and NaN become 0 as well, so callers only ever see a finite rate.
    return scanner.scanDouble(&value) && std::isfinite(value) ? value : 0;
}

// The match is exact and case-sensitive: "paused" gives 2, "Paused" gives 0.
std::int64_t VideoLANHTTPParser::stateFromString(std::string_view text) {
    if (text == "playing") return 1;
    if (text == "paused") return 2;
    if (text == "stopped") return 3;
    return 0;
}

std::int64_t VideoLANHTTPParser::shuffleFromString(std::string_view text) { return text == "true" ? 1 : 0; }

// A string, even "", starts collecting with that text in the buffer. Anything else, such as a null
// Value, stops collecting and empties the buffer.
void VideoLANHTTPParser::setParsedCharacterData(const Value& text) {
    const auto string = text.asString();
    collecting_ = string.has_value();
    characterBuffer_ = string.value_or("");
}

void VideoLANHTTPParser::parserDidStartElement(XMLReader&, const std::string& elementName, const Dictionary& attributes) {
    // The mode is looked up at each event, and the start and end handlers of a mode share state,
    // so it must not change while parse() runs.
    switch (mode_) {
    case modeStatus:
        statusDidStartElement(elementName, attributes);
        break;
    case modePlaylist:
        playlistStatusDidStartElement(elementName, attributes);
        break;
    case modeBrowse:
        browserDidStartElement(elementName, attributes);
        break;
    default:
        break;
    }
}

void VideoLANHTTPParser::parserDidEndElement(XMLReader&, const std::string& elementName) {
    switch (mode_) {
    case modeStatus:
        statusDidEndElement(elementName);
        break;
    case modePlaylist:
        playlistStatusDidEndElement(elementName);
        break;
    case modeBrowse:
        browserDidEndElement(elementName);
        break;
    default:
        break;
    }
}

void VideoLANHTTPParser::parserFoundCharacters(XMLReader&, std::string_view text) {
    // Appends because a reader may deliver one element's text in several pieces, for example
    // around an entity.
    if (collecting_) characterBuffer_.append(text);
}

void VideoLANHTTPParser::parserParseErrorOccurred(XMLReader&, const Error& error) {
    // Only logs. What parseResults_ already holds stays as it is.
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "vlc: reply not read: %@", error.description);
}

// --- status ---------------------------------------------------------------------------------------

void VideoLANHTTPParser::statusDidStartElement(const std::string& elementName, const Dictionary& attributes) {
    if (elementName == "root") {
        topDict_ = MutableDictionary::make();
    } else if (contains(statusValueElements, elementName)) {
        setParsedCharacterData("");
    } else if (topDict_) {
        const auto name = attributes.stringForKey("name");
        if (elementName == "category" && name == "meta") {
            // While set, parsedDict_ also marks that the metadata category is open, so an <info
            // name="filename"> in another category is passed over.
            parsedDict_ = MutableDictionary::make();
            categoryAttrValue_ = Dictionary::make({{"name", "meta"}});
        } else if (parsedDict_ && elementName == "info" && name == "filename") {
            infoAttrValue_ = Dictionary::make({{"name", "filename"}});
            setParsedCharacterData("");
        }
    }
}

void VideoLANHTTPParser::statusDidEndElement(const std::string& elementName) {
    if (collecting_) {
        // Tested before the general values: otherwise the file name would be read as an integer
        // and stored under "info".
        if (categoryAttrValue_ && infoAttrValue_ && elementName == "info") {
            parsedDict_.asMutableDictionary()->setObject(Value(characterBuffer_), "filename");
            infoAttrValue_ = Value();
        } else if (auto top = topDict_.asMutableDictionary()) {
            Value value;
            // The names not listed in this chain are the integer ones: <time>83</time> stores 83
            // under "time", and text without digits stores 0.
            if (elementName == "fullscreen" || elementName == "random" || elementName == "loop" || elementName == "repeat")
                value = Value(boolFromString(characterBuffer_));
            else if (elementName == "rate")
                value = Value(doubleFromString(characterBuffer_));
            else if (elementName == "state")
                value = Value(stateFromString(characterBuffer_));
            else if (elementName == "aspectratio")
                value = Value(characterBuffer_);
            else
                value = Value(intFromString(characterBuffer_));
            top->setObject(value, elementName);
        }
    } else if (elementName == "category" && categoryAttrValue_) {
        // Stored even when no file name was found. Clearing both members afterwards ends the
        // category, so later <info> elements are ignored.
        if (auto top = topDict_.asMutableDictionary()) top->setObject(parsedDict_, "info_meta");
        parsedDict_ = Value();
        categoryAttrValue_ = Value();
    } else if (elementName == "root" && topDict_) {
        parseResults_ = topDict_;
        topDict_ = Value();
    }
    // Runs at each end tag, so the white space between elements is never collected. It also lets
    // the category and root branches above run, as they need collecting_ to be false.
    setParsedCharacterData(Value());
}

// --- playlist -------------------------------------------------------------------------------------

void VideoLANHTTPParser::addToInnermostNode(const Value& entry) {
    // Needs an open node, since back() on an empty vector is undefined. Both callers check
    // parsedDicts_ first.
    MutableDictionary& node = parsedDicts_.back();
    if (auto leaves = node.mutableArrayForKey("leaves")) {
        leaves->addObject(entry);
    } else {
        node.setObject(MutableArray::make({entry}), "leaves");
    }
}

void VideoLANHTTPParser::playlistStatusDidStartElement(const std::string& elementName, const Dictionary& attributes) {
    if (elementName == "node") {
        // A missing "id" is scanned as "" and gives nothing, just like one without digits.
        const auto id = scanInt(attributes.stringForKey("id").value_or(""));
        NodeRole role = NodeRole::Ignored;
        if (!id) {
            // A node without a number is skipped; its children still count at its depth.
        } else if (nodeRoles_.empty()) {
            // The role follows from the depth. With nested ids 0, 1 and 5, node 0 is Root, 1 is
            // Top and 5 is Sub. If the outermost node has no number, nothing below it becomes Top
            // and the reply gives no result.
            role = NodeRole::Root;
            topDict_ = MutableDictionary::make();
        } else if (nodeRoles_.back() == NodeRole::Root && topDict_) {
            role = NodeRole::Top;
        } else if (!parsedDicts_.empty()) {
            role = NodeRole::Sub;
        }
        if (role == NodeRole::Top || role == NodeRole::Sub) {
            // A node's "id" is stored as a number, while a leaf keeps the attribute's text.
            MutableDictionary node = MutableDictionary::make({{"type", 1}, {"id", *id}, {"name", attributeText(attributes, "name")}});
            // A sub-node joins its parent before its own children are read, so this depends on the
            // parent's entry and the one in parsedDicts_ sharing one dictionary.
            if (role == NodeRole::Sub) addToInnermostNode(node);
            else parsedDicts_.clear();
            parsedDicts_.push_back(node);
        }
        // Pushed for ignored nodes too, as each end tag pops one role. Without it, the end of a
        // skipped node would close its parent.
        nodeRoles_.push_back(role);
    } else if (elementName == "leaf" && !parsedDicts_.empty() && attributes.stringForKey("uri") != "vlc://nop") {
        MutableDictionary item = MutableDictionary::make({{"type", 2}});
        for (const char* key : {"name", "id", "duration", "uri"}) item.setObject(attributeText(attributes, key), key);
        addToInnermostNode(item);
    }
}

void VideoLANHTTPParser::playlistStatusDidEndElement(const std::string& elementName) {
    if (elementName == "node" && !nodeRoles_.empty()) {
        const NodeRole role = nodeRoles_.back();
        nodeRoles_.pop_back();
        // By now the sub-nodes have been popped, so front() is the top node itself. It is added
        // only here, which means a top node cut off by an error is missing from "nodes".
        if (role == NodeRole::Top && !parsedDicts_.empty()) {
            if (auto top = topDict_.asMutableDictionary()) {
                if (auto nodes = top->mutableArrayForKey("nodes")) nodes->addObject(parsedDicts_.front());
                else top->setObject(MutableArray::make({parsedDicts_.front()}), "nodes");
            }
            parsedDicts_.clear();
        } else if (role == NodeRole::Sub && !parsedDicts_.empty()) {
            parsedDicts_.pop_back();
        } else if (role == NodeRole::Root && topDict_) {
            parseResults_ = topDict_;
            topDict_ = Value();
        }
    }
    setParsedCharacterData(Value());
}

// --- browse ---------------------------------------------------------------------------------------

void VideoLANHTTPParser::browserDidStartElement(const std::string& elementName, const Dictionary& attributes) {
    if (elementName == "root") {
        topDict_ = MutableDictionary::make();
    } else if (elementName == "element") {
        // parsedDict_ holds the entry from the element's start until an end tag moves it into
        // "elements".
        if (!parsedDict_) parsedDict_ = MutableDictionary::make();
        auto entry = parsedDict_.asMutableDictionary();
        for (std::string_view key : browseAttributes)
            if (Value text = attributeText(attributes, key)) entry->setObject(text, key);
    }
}

void VideoLANHTTPParser::browserDidEndElement(const std::string& elementName) {
    // With an entry pending, the end tag closes it whatever its name. The root's end is handled
    // only when none is pending.
    if (parsedDict_) {
        if (auto top = topDict_.asMutableDictionary()) {
            if (auto elements = top->mutableArrayForKey("elements")) elements->addObject(parsedDict_);
            else top->setObject(MutableArray::make({parsedDict_}), "elements");
            parsedDict_ = Value();
        }
    } else if (elementName == "root" && topDict_) {
        parseResults_ = topDict_;
        topDict_ = Value();
    }
}
