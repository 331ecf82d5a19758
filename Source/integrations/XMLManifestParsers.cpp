/*
 * Turns the compressed manifest stored with a hub device into the section or item lists that
 * ManifestParser callers use. Each parseManifest fetches "manifest", inflates it and hands the
 * bytes to a reader, whose public arrays fill up as the XML parser reports elements; the Indigo
 * parser scans plain text instead. Readers hold the state of one parse, so each call makes its
 * own. Flat item lists are wrapped by defaultSection, while Lutron areas and ISY scenes with
 * members already are sections.
 */
#include "integrations/XMLManifestParsers.h"

#include <algorithm>
#include <optional>
#include <string>

#include "foundation/DataHelpers.h"
#include "foundation/HTMLEntities.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/PropertyListSerialization.h"
#include "platform/XMLParser.h"

namespace {

namespace K = ManifestKey;

// Moves an attribute to the key the manifests use ("Name" → "name").
void renameKey(MutableDictionary& dictionary, const char* from, const char* to) {
    // The value is held here before its old key is removed. A missing attribute changes nothing,
    // and a value already under the new key is replaced.
    const Value value = dictionary.objectForKey(from);
    if (value.isNil()) return;
    dictionary.removeObjectForKey(from);
    dictionary.setObject(value, to);
}

// Gives a flat list the shape of a manifest with one section. Nil items leave the section without
// an output list.
Array defaultSection(const Value& items) {
    MutableDictionary section = MutableDictionary::make({{K::name, "Default"}});
    if (!items.isNil()) section.setObject(items, K::output);
    return Array::make({Value(section)});
}

// Areas nested in the markup become sections side by side, and an item goes to the area opened
// last.
class LutronManifestReader final : public XMLReaderDelegate {
public:
    MutableArray sections = MutableArray::make();

    void parserDidStartElement(XMLReader&, const std::string& element, const Dictionary& attributes) override {
        if (element == "Area") {
            MutableDictionary section = attributes.mutableCopy();
            renameKey(section, "Name", K::name);
            section.setObject(MutableArray::make(), K::output);
            sections.addObject(section);
            // area_ and the entry in sections must be the same dictionary, not a copy: items added
            // through area_ later have to show up in sections.
            area_ = section;
        } else if ((element == "Output" || element == "Device") && area_) {
            MutableDictionary item = attributes.mutableCopy();
            renameKey(item, "Name", K::name);
            renameKey(item, "IntegrationID", K::address);
            // The dereference relies on the mutable array put under the output key when the area
            // was opened.
            area_->objectForKey(K::output).asMutableArray()->addObject(item);
        }
    }

    void parserDidEndElement(XMLReader&, const std::string& element) override {
        if (element == "Area") area_.reset();
    }

private:
    std::optional<MutableDictionary> area_;
};

// A trailing " 1" is the first sub-device of a node, which the scenes name the same way.
std::string withoutTrailingOne(std::string text) {
    // For example "1A 2B 3C 1" becomes "1A 2B 3C", while "12 11" and "12 2" stay as they are,
    // because the space is part of the match.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, " 1") == 0) text.resize(text.size() - 2);
    return text;
}

std::string trimmedSpacesAndTabs(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    // Text of blanks only has no first character to cut from, and substr would throw on that
    // position. Otherwise both ends are inclusive: in two spaces, "a b" and a tab, first is 2 and
    // last is 4, so 3 characters are taken. Line breaks are not trimmed.
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Collects nodes first and resolves each scene's links against them, so a node has to come before
// the groups that link to it. One text buffer serves the name, address and link elements and
// exists only while one of them is open.
class ISYManifestReader final : public XMLReaderDelegate {
public:
    explicit ISYManifestReader(std::int64_t format) : scenesOnly_(format == 503) {}

    MutableArray groups = MutableArray::make();

    void parserDidStartElement(XMLReader&, const std::string& element, const Dictionary&) override {
        // Names and addresses outside a node or group are ignored, since no buffer is opened for
        // them.
        if ((node_ || group_) && (element == K::name || element == K::address || element == K::link)) {
            text_ = std::string();
            return;
        }
        // With format 503 no node is ever opened, so nodes_ stays empty and only the scenes' own
        // names and addresses are read.
        if (element == K::node && !scenesOnly_) node_ = MutableDictionary::make();
        if (element == K::group) group_ = MutableDictionary::make();
        text_.reset();
    }

    void parserFoundCharacters(XMLReader&, std::string_view text) override {
        // A parser may deliver one element's text in several pieces, so they are appended; text
        // outside the wanted elements finds no buffer and is dropped.
        if (text_) text_->append(text);
    }

    void parserDidEndElement(XMLReader&, const std::string& element) override {
        const std::string text = trimmedSpacesAndTabs(text_.value_or(""));
        // Cleared at every end tag, so text after it cannot leak into the next element.
        text_.reset();
        if (node_) {
            if (element == K::name) {
                node_->setObject(text, K::name);
            } else if (element == K::address) {
                node_->setObject(withoutTrailingOne(text), K::address);
            } else if (element == K::node) {
                nodes_.addObject(node_->copy());
                node_.reset();
            }
        } else if (group_) {
            if (element == K::name || element == K::address) {
                group_->setObject(text, element);
            } else if (element == K::link && !scenesOnly_) {
                // Shortened the same way as the node addresses, otherwise a link to "1A 1" would
                // miss the node stored as "1A".
                const Value member(withoutTrailingOne(text));
                for (const Value& node : nodes_) {
                    if (node.objectForKey(K::address) != member) continue;
                    // Made at the first match, so a scene with no known member gets no output list
                    // at all rather than an empty one. Links to unknown nodes are skipped.
                    if (!links_) links_ = MutableArray::make();
                    links_->addObject(node);
                }
            } else if (element == K::group) {
                if (links_) group_->setObject(*links_, K::output);
                groups.addObject(*group_);
                // links_ has to be cleared with the group, or the next scene would start with this
                // one's members.
                links_.reset();
                group_.reset();
            }
        }
    }

private:
    bool scenesOnly_;
    MutableArray nodes_ = MutableArray::make();
    std::optional<MutableArray> links_;
    std::optional<std::string> text_;
    std::optional<MutableDictionary> node_;
    std::optional<MutableDictionary> group_;
};

// Needs no state between elements, because everything it keeps is in the attributes of a single
// start tag.
class VeraManifestReader final : public XMLReaderDelegate {
public:
    MutableArray devices = MutableArray::make();
    MutableArray scenes = MutableArray::make();

    void parserDidStartElement(XMLReader&, const std::string& element, const Dictionary& attributes) override {
        const std::string id = attributes.stringForKey("id").value_or("");
        const std::string name = attributes.stringForKey(K::name).value_or("");
        // An item needs an address to be controlled and a name to be shown; elements lacking
        // either are passed over.
        if (id.empty() || name.empty()) return;
        if (element == "device") {
            const std::optional<std::string> deviceFile = attributes.stringForKey(K::deviceFile);
            // The controller's own radios, ports and bridges are no devices to control.
            static constexpr const char* networkFiles[] = {"D_ZWaveNetwork.xml", "D_ZigbeeNetwork.xml", "D_BluetoothNetwork.xml",
                                                           "D_SceneController1.xml", "D_InsteonNetwork.xml", "D_GC100.xml",
                                                           "D_SerialPort1.xml", "D_IrTransmitter1.xml"};
            // The comparison is exact, and a device without a device file is kept.
            if (deviceFile && std::any_of(std::begin(networkFiles), std::end(networkFiles), [&](const char* file) { return *deviceFile == file; })) return;
            MutableDictionary item = MutableDictionary::make({{K::address, id}, {K::name, name}});
            if (deviceFile) item.setObject(*deviceFile, K::deviceFile);
            devices.addObject(item);
        } else if (element == "scene") {
            scenes.addObject(Dictionary::make({{K::address, id}, {K::name, name}}));
        }
    }
};

// Returns whether the whole text parsed. What the delegate gathered before an error stays in it,
// so each caller decides whether to use it.
bool readXML(const Bytes& data, XMLReaderDelegate& delegate) {
    XMLReader reader(data);
    reader.setDelegate(&delegate);
    return reader.parse();
}

// Returns the text between position and the marker and leaves position at the marker's start, so
// the caller steps over it. In "ab;cd" from 0 with marker ";" it reads "ab" and sets position to
// 2. Without a marker it reads the rest and position ends at the text's size. Position must not
// exceed that size.
std::string afterSkippingTo(std::string_view text, std::size_t& position, std::string_view marker, bool& found) {
    const std::size_t at = text.find(marker, position);
    found = at != std::string_view::npos;
    const std::size_t end = found ? at : text.size();
    std::string read(text.substr(position, end - position));
    position = end;
    return read;
}

}  // namespace

std::optional<Bytes> inflatedManifestData(const Value& stored) {
    const std::shared_ptr<const Bytes> data = stored.asData();
    if (!data) return std::nullopt;
    // The cap bounds how much memory a small compressed manifest can expand into.
    return dataWithGZIPData(*data, ManifestParser::maximumInflatedLength);
}

// A missing manifest gives nil, while one that cannot be inflated gives an empty list. The format
// makes no difference here.
Value LutronParser::parseManifest(const Value& device, std::int64_t) {
    const Value stored = device.objectForKey("manifest");
    if (stored.isNil()) return Value();
    LutronManifestReader reader;
    // What was read before an error is kept.
    if (const std::optional<Bytes> data = inflatedManifestData(stored)) readXML(*data, reader);
    return reader.sections;
}

Value ISYParser::parseManifest(const Value& device, std::int64_t format) {
    if (format == 506) return Value();
    const Value stored = device.objectForKey("manifest");
    if (stored.isNil()) return Value();
    const std::optional<Bytes> data = inflatedManifestData(stored);
    if (!data) return Value();
    ISYManifestReader reader(format);
    const bool parsed = readXML(*data, reader);
    // In this format the groups are the items themselves and need a section around them; otherwise
    // each group is a section with its linked nodes as output.
    if (parsed && format == 503) return defaultSection(reader.groups);
    return reader.groups;
}

Value VeraParser::parseManifest(const Value& device, std::int64_t format) {
    const Value stored = device.objectForKey("manifest");
    if (stored.isNil()) return Value();
    const std::optional<Bytes> data = inflatedManifestData(stored);
    if (!data) return Value();
    VeraManifestReader reader;
    Value result;
    // Unlike the Lutron and ISY parsers, this one drops everything after a parse error: the result
    // stays nil.
    if (readXML(*data, reader)) result = defaultSection(format == 513 ? Value(reader.scenes) : Value(reader.devices));
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Vera Manifest = %@", result);
    return result;
}

Value IndigoParser::parseManifest(const Value& device, std::int64_t format) {
    if (format == 524) return Value();
    const Value stored = device.objectForKey("manifest");
    if (stored.isNil()) return Value();
    const std::optional<Bytes> data = inflatedManifestData(stored);
    // Data that cannot be inflated gives an empty "Default" section, where a missing manifest
    // gives nil.
    if (!data) return defaultSection(Array::make());
    // Once the hub's response parser knows item states it stores the section list itself.
    if (const Value sections = PropertyListSerialization::propertyListWithData(*data); sections.isArray()) return sections;

    const std::string text(data->begin(), data->end());
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Indigo String = %@", text);
    constexpr std::string_view startMarker = "<device href=\"/devices/";
    constexpr std::string_view fileEndMarker = ".xml\">";
    constexpr std::string_view nameEndMarker = "</device>";
    MutableArray items = MutableArray::make();
    bool found = false;
    std::size_t position = 0;
    // Only the move to the first link matters here, so the text before it is discarded.
    afterSkippingTo(text, position, startMarker, found);
    while (found) {
        position += startMarker.size();
        // A link to "/devices/Lamp.xml" with the text "Desk Lamp" gives the device file "Lamp" and
        // the name "Desk Lamp".
        const std::string deviceFile = afterSkippingTo(text, position, fileEndMarker, found);
        // An empty or unterminated device file ends the scan; the items found so far are kept.
        if (deviceFile.empty() || !found) break;
        position += fileEndMarker.size();
        // If the closing tag is missing, the name is all the remaining text and the item is still
        // added. Position is then at the end, so the search below finds nothing and the loop
        // stops.
        const std::string name = afterSkippingTo(text, position, nameEndMarker, found);
        if (!name.empty()) {
            // Entities are decoded in the name only. Items from this scan carry no address, just
            // the device file.
            items.addObject(Dictionary::make({{K::name, stringByDecodingHTMLEntities(name)}, {K::deviceFile, deviceFile}}));
            if (found) position += nameEndMarker.size();
        }
        afterSkippingTo(text, position, startMarker, found);
    }
    const Array result = defaultSection(items);
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Indigo Manifest = %@", Value(result));
    return result;
}
