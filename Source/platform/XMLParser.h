#pragma once
// XMLReader: the platform's event-driven XML reader, over expat.
//
// What it is for
//   Readers of device replies and server documents that want the events of a document (element
//   start and end, text, comments, CDATA, errors) without keeping the document: a delegate builds
//   what it needs from the events.
//
// Use
//   class Collector : public XMLReaderDelegate {
//       void parserDidStartElement(XMLReader&, const std::string& name, const Dictionary& attributes) override;
//       void parserFoundCharacters(XMLReader&, std::string_view text) override;
//   };
//   Collector collector;
//   XMLReader reader(bytesFromString(text));
//   reader.setDelegate(&collector);
//   if (!reader.parse()) log(reader.parserError()->text());
//
// Events
//   Names are qualified names as written ("s:Envelope"); namespaces are not processed. Attributes
//   come as a dictionary of strings in document order. Text arrives in whole runs: all character
//   data between two other events (markup, comment, processing instruction) is reported once, so
//   no reader depends on how expat happens to split it (at line ends, entities or buffer edges).
//   CDATA blocks are part of those runs unless setReportsCDATA(true) asks for them separately
//   (parserFoundCDATA, with the block's bytes).
//
// What it refuses
//   - Entity declarations (internal or external): a document declaring entities is refused
//     before anything is expanded, so entity bombs never grow. A DOCTYPE without declarations
//     (as property lists carry) is fine.
//   - External entities and DTDs are never loaded.
//   - Elements nested deeper than maximumDepth() (256 by default, the platform reader's limit).
//   - Malformed XML, as expat judges it.
//   Each ends the parse with parserParseErrorOccurred and parse() returning NO; parserError()
//   then says why ("line %d, column %d: ...").
//
// A delegate may call abortParsing() from any callback; parse() then returns NO with
// XMLReaderErrorAborted. The delegate is not owned and must outlive parse().
//
// Threads: one reader belongs to the thread that parses with it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

inline constexpr const char* XMLReaderErrorDomain = "NSXMLParserErrorDomain";

// Codes of errors the reader raises itself; expat's own errors keep expat's code (1 to 99).
enum XMLReaderErrorCode : std::int64_t {
    XMLReaderErrorAborted = 512,            // abortParsing() was called
    XMLReaderErrorEntityDeclaration = 513,  // the document declares an entity
    XMLReaderErrorTooDeep = 514,            // nesting beyond maximumDepth()
    XMLReaderErrorEmptyDocument = 515,      // no bytes at all
};

class XMLReader;

class XMLReaderDelegate {
public:
    virtual ~XMLReaderDelegate() = default;
    virtual void parserDidStartDocument(XMLReader&) {}
    virtual void parserDidEndDocument(XMLReader&) {}
    virtual void parserDidStartElement(XMLReader&, const std::string& /*elementName*/, const Dictionary& /*attributes*/) {}
    virtual void parserDidEndElement(XMLReader&, const std::string& /*elementName*/) {}
    virtual void parserFoundCharacters(XMLReader&, std::string_view /*text*/) {}
    virtual void parserFoundComment(XMLReader&, std::string_view /*comment*/) {}
    virtual void parserFoundCDATA(XMLReader&, const Bytes& /*block*/) {}
    virtual void parserParseErrorOccurred(XMLReader&, const Error& /*error*/) {}
};

class XMLReader {
public:
    static constexpr std::size_t defaultMaximumDepth = 256;

    explicit XMLReader(Bytes data);
    explicit XMLReader(std::string_view text);
    ~XMLReader();
    XMLReader(const XMLReader&) = delete;
    XMLReader& operator=(const XMLReader&) = delete;

    XMLReaderDelegate* delegate() const { return delegate_; }
    void setDelegate(XMLReaderDelegate* delegate) { delegate_ = delegate; }
    bool reportsCDATA() const { return reportsCDATA_; }
    void setReportsCDATA(bool reports) { reportsCDATA_ = reports; }
    std::size_t maximumDepth() const { return maximumDepth_; }
    void setMaximumDepth(std::size_t depth) { maximumDepth_ = depth; }

    // Runs the whole document through the delegate; YES when it was read to its end without error.
    bool parse();
    // Stops the running parse after the current callback.
    void abortParsing();
    // The error of the last failed parse, or nothing.
    const std::optional<Error>& parserError() const { return parserError_; }
    // Position of the event being reported (1-based line, 0-based column), for messages.
    std::size_t lineNumber() const;
    std::size_t columnNumber() const;

private:
    struct Impl;
    friend struct Impl;

    Bytes data_;
    XMLReaderDelegate* delegate_ = nullptr;
    bool reportsCDATA_ = false;
    std::size_t maximumDepth_ = defaultMaximumDepth;
    std::optional<Error> parserError_;
    Impl* impl_ = nullptr;  // alive only during parse()
};
