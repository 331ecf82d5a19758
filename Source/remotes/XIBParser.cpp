/*
 * Builds a remote's dictionary while an XML reader reports the elements of a layout file. The
 * start and end handlers share three pieces of state: the last view, image view or button opened,
 * whether a button still waits to be added, and the last button frame. A frame must be reported
 * before the title that uses it, because the button is added as soon as a usable title arrives, or
 * else when its element ends.
 */
#include "remotes/XIBParser.h"

#include <cmath>
#include <filesystem>

#include "platform/AtomicFile.h"

namespace {

// A missing or non-numeric attribute gives 0, and so do infinity and NaN, which could not be
// converted to an integer later.
double xibNumber(const Dictionary& attributes, std::string_view key) {
    const std::string text = attributes.stringForKey(key).value_or("");
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return std::isfinite(value) ? value : 0;
}

// Drops the fraction toward zero: 10.9 becomes 10 and -3.7 becomes -3.
std::int64_t xibInteger(double value) { return static_cast<std::int64_t>(std::trunc(value)); }

std::string xibRemoteName(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    // Removes ".xib" wherever it occurs in the file name, not only at the end.
    for (std::size_t at; (at = name.find(".xib")) != std::string::npos;) name.erase(at, 4);
    return name;
}

}  // namespace

std::unique_ptr<XIBParser> XIBParser::initWithXIB(const std::optional<std::string>& path) {
    if (!path) return nullptr;
    std::optional<Bytes> data = AtomicFile::read(*path);
    if (!data) return nullptr;
    auto parser = std::make_unique<XIBParser>();
    XMLReader reader(std::move(*data));
    // The reader gets a plain pointer; the parser is declared first and so outlives it.
    reader.setDelegate(parser.get());
    if (reader.parse()) {
        parser->remoteDict_.setObject(Value(parser->buttonArray_.copy()), "buttons");
        parser->remoteDict_.setObject(true, "or");
        parser->remoteDict_.setObject(xibRemoteName(*path), "name");
    }
    return parser;
}

void XIBParser::parserDidStartElement(XMLReader&, const std::string& elementName, const Dictionary& attributes) {
    if (elementName == "view" || elementName == "imageView") {
        // A plain view is noted as well, so that its "rect" is not taken for that of an earlier
        // image view or button.
        lastElement_ = elementName;
    } else if (elementName == "button") {
        inButton_ = true;
        lastElement_ = elementName;
    } else if (elementName == "rect") {
        const Rect frame{xibNumber(attributes, "x"), xibNumber(attributes, "y"), xibNumber(attributes, "width"),
                         xibNumber(attributes, "height")};
        if (lastElement_ == "imageView") {
            remoteDict_.setObject(xibInteger(frame.width), "width");
            remoteDict_.setObject(xibInteger(frame.height), "height");
        } else if (lastElement_ == "button") {
            lastRect_ = frame;
        }
    } else if (elementName == "state") {
        const std::optional<std::string> title = attributes.stringForKey("title");
        if (inButton_ && title && !title->empty() && lastElement_ == "button" && lastRect_.width != 0 && lastRect_.height != 0) {
            appendButton(title);
            // Later titled states of the same button must not add it again.
            inButton_ = false;
        }
    }
}

void XIBParser::parserDidEndElement(XMLReader&, const std::string& elementName) {
    if (elementName != "button") return;
    // A button that got no usable title is still added, with its frame but without actions.
    if (inButton_) appendButton(std::nullopt);
    inButton_ = false;
}

void XIBParser::appendButton(const std::optional<std::string>& title) {
    MutableDictionary button = MutableDictionary::make({{"x", xibInteger(lastRect_.x)},
                                                        {"y", xibInteger(lastRect_.y)},
                                                        {"width", xibInteger(lastRect_.width)},
                                                        {"height", xibInteger(lastRect_.height)}});
    if (title) {
        MutableDictionary action = MutableDictionary::make({{"command", *title}});
        if (*title == "VOLUME UP" || *title == "VOLUME DOWN") action.setObject(-1, "repeat");
        button.setObject(Value(Array::make({Value(action)})), "actions");
    }
    buttonArray_.addObject(Value(button));
}
