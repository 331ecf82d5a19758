#pragma once
// XMLParser: a whole XML document as a tree of plain dictionaries, with path queries.
//
//   auto parser = XMLParser::initWithXMLString(replyText);
//   if (parser && parser->parse()) {
//       Value container = parser->elementForXMLPath("/MediaContainer");
//       Value second = parser->elementForXMLPath("/MediaContainer/Server", Array::make({0, 2}));
//   }
//
// Element: a mutable dictionary with
//   "name"         the element name
//   "attributes"   the attributes (strings), only when the element has any
//   "valueString"  the element's text, trimmed of white space and line ends, only when it has text
//   "valueArray"   the child elements in document order, only when it has children
// Tree: {"xml": [top-level elements]}; for a well-formed document the root element alone.
//
// Paths: "/a/b" names the elements from the outside in; leading and trailing slashes are ignored,
// a path that does not start with "/" finds nothing. Counts, one per step: 0 or 1 pick the first
// child of that name, N the N-th.
//
// Text: each run of character data between two pieces of markup is trimmed on its own and the
// trimmed runs of one element are joined ("<a> x <b/> y </a>" gives "xy"). CDATA blocks and
// comments are logged and left out. The document is read by XMLReader (platform/XMLParser.h),
// which refuses entity declarations and nesting beyond 256 levels.
//
// Threads: one parser belongs to one thread; what xml() and xmlData() return are copies.

#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Value.h"
#include "platform/XMLParser.h"

class XMLParser : private XMLReaderDelegate {
public:
    // Nothing when there is no text; nothing is parsed yet.
    static std::shared_ptr<XMLParser> initWithXMLString(std::optional<std::string> xmlString);
    explicit XMLParser(std::string xmlString);

    // Builds the tree; YES when a tree exists afterwards. A parser that succeeded once does not parse again.
    bool parse();
    const std::optional<Error>& parserError() const { return parserError_; }
    const std::string& xmlString() const { return xmlString_; }

    // A copy of the tree ({"xml": [...]}) and of its top-level array; nil before a successful parse.
    Value xml() const;
    Value xmlData() const;

    Value elementForXMLPath(std::string_view xmlPath) const;
    Value elementForXMLPath(std::string_view xmlPath, const Array& xmlPathCounts) const;
    // The count-th element named `name` in `valueArray` (count 0 and 1 both mean the first); nil when
    // there are fewer. Count is a number value; anything else finds nothing.
    static Value elementWithName(std::string_view name, const Value& count, const Value& valueArray);
    static Value valueArrayWithName(std::string_view name, const Value& count, const Value& valueArray);
    // The names of a path, outermost first; nil when the path is empty or does not start with "/".
    static Value pathElementsFromXMLPath(std::string_view xmlPath);

    // The innermost element open while parsing; nil outside a parse.
    Value currentElement() const;

private:
    void parserDidStartDocument(XMLReader&) override;
    void parserDidStartElement(XMLReader&, const std::string& elementName, const Dictionary& attributes) override;
    void parserDidEndElement(XMLReader&, const std::string& elementName) override;
    void parserFoundCharacters(XMLReader&, std::string_view text) override;
    void parserFoundComment(XMLReader&, std::string_view comment) override;
    void parserFoundCDATA(XMLReader&, const Bytes& block) override;
    void parserParseErrorOccurred(XMLReader&, const Error& error) override;
    void failWithError(const Error& error);

    std::string xmlString_;
    std::optional<MutableDictionary> internalXML_;
    std::optional<MutableArray> topLevel_;
    std::optional<Error> parserError_;
    std::vector<MutableDictionary> currentElements_;
};
