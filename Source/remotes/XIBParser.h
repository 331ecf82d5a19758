#pragma once
// XIBParser: a remote drawn in an interface-builder file (".xib", XML) as a remote dictionary:
//   {"buttons" [{"x", "y", "width", "height", "actions" [{"command" title, "repeat" -1 for volume}]}...],
//    "or" true, "name" the file name without ".xib", "width", "height" (the last image view's size)}
//
//   std::unique_ptr<XIBParser> parser = XIBParser::initWithXIB("/path/Living Room.xib");
//   if (parser) Dictionary remote = parser->convertToRemote();
//
// The file goes through the hardened XML reader (no entities, nesting capped). A file that cannot
// be read gives no parser; a malformed one stops early, keeping the buttons found before the
// error in buttonArray() but leaving "buttons", "or" and "name" out of the remote.

#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"
#include "platform/XMLParser.h"

class XIBParser : public XMLReaderDelegate {
public:
    struct Rect {
        double x = 0, y = 0, width = 0, height = 0;
    };

    static std::unique_ptr<XIBParser> initWithXIB(const std::optional<std::string>& path);
    Dictionary convertToRemote() const { return remoteDict_; }

    const MutableDictionary& remoteDict() const { return remoteDict_; }
    const MutableArray& buttonArray() const { return buttonArray_; }
    const std::string& lastElement() const { return lastElement_; }
    const Rect& lastRect() const { return lastRect_; }
    bool inButton() const { return inButton_; }

    void parserDidStartElement(XMLReader& parser, const std::string& elementName, const Dictionary& attributes) override;
    void parserDidEndElement(XMLReader& parser, const std::string& elementName) override;

private:
    void appendButton(const std::optional<std::string>& title);

    MutableDictionary remoteDict_ = MutableDictionary::make();
    MutableArray buttonArray_ = MutableArray::make();
    std::string lastElement_;
    Rect lastRect_;
    bool inButton_ = false;
};
