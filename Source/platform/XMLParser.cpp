/*
 * Feeds a document to expat piece by piece and turns expat's C callbacks into delegate calls. Each
 * parse() builds an Impl on the stack that owns the expat parser, the text held back and the
 * nesting depth, and the reader points to it only while run() works. The static handlers find that
 * Impl through expat's user data and flush held text before they report their own event. Refusals
 * and aborts go through stop(), which records the error and halts expat; run() then sees XML_Parse
 * fail and hands the recorded error to the delegate.
 */
#include "platform/XMLParser.h"

#include <expat.h>

#include <algorithm>
#include <climits>

#include "platform/Format.h"

struct XMLReader::Impl {
    XMLReader& reader;
    XML_Parser parser = nullptr;
    // Also takes the content of CDATA sections while these are not reported separately.
    std::string pendingText;
    Bytes cdataBlock;
    bool inCDATA = false;
    // Elements currently open, the one being started included.
    std::size_t depth = 0;

    // A null encoding leaves the choice to the document. A failed creation shows only as a null
    // parser, which run() checks.
    explicit Impl(XMLReader& owner) : reader(owner), parser(XML_ParserCreate(nullptr)) {}
    ~Impl() {
        if (parser) XML_ParserFree(parser);
    }

    // The first reason wins: a later stop() changes nothing, so an abort from the delegate is not
    // overwritten by a refusal in the same handler. XML_FALSE makes the stop final instead of
    // resumable. Expat may still deliver a callback after it, such as the end of an empty element,
    // so the handlers check stopped() before they call the delegate.
    void stop(XMLReaderErrorCode code, const std::string& why) {
        if (stoppedByUs) return;
        stoppedByUs = true;
        reader.parserError_ = makeError(code, why);
        XML_StopParser(parser, XML_FALSE);
    }

    // Takes a plain integer because it carries both the reader's own codes and expat's. The
    // position is read from the parser at the time of the call, so call it while expat still
    // stands at the event concerned.
    Error makeError(std::int64_t code, const std::string& why) const {
        return Error(XMLReaderErrorDomain, code,
                     stringWithFormat("line %lu, column %lu: %@", static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)),
                                      static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser)), why));
    }

    bool stoppedByUs = false;
    bool stopped() const { return stoppedByUs; }

    // Text is held back until the next event so that a run split by expat reaches the delegate whole.
    void flushText() {
        // The text is moved out before the delegate runs, so the run is already cleared whatever
        // the callback does. The delegate's view points into this local string and ends with the
        // call. After a stop the text is dropped.
        if (pendingText.empty()) return;
        std::string text;
        text.swap(pendingText);
        if (reader.delegate_ && !stopped()) reader.delegate_->parserFoundCharacters(reader, text);
    }

    static Impl& of(void* userData) { return *static_cast<Impl*>(userData); }

    static void onStartElement(void* userData, const XML_Char* name, const XML_Char** attributes) {
        Impl& self = of(userData);
        self.flushText();
        // Counted before the check: with a maximum of 256, the 256th nested element passes, and
        // the next makes the depth 257 and ends the parse without being reported.
        if (++self.depth > self.reader.maximumDepth_) {
            self.stop(XMLReaderErrorTooDeep, stringWithFormat("elements nested deeper than %lu", static_cast<unsigned long>(self.reader.maximumDepth_)));
            return;
        }
        if (!self.reader.delegate_ || self.stopped()) return;
        if (!attributes || !attributes[0]) {
            self.reader.delegate_->parserDidStartElement(self.reader, name, Dictionary::make());
            return;
        }
        // Expat passes names and values alternately up to a null: a="1" b="2" comes as a, 1, b, 2,
        // null. Hence the step of two.
        MutableDictionary attributeDictionary = MutableDictionary::make();
        for (const XML_Char** attribute = attributes; attribute[0] && attribute[1]; attribute += 2)
            attributeDictionary.setObject(Value(attribute[1]), attribute[0]);
        // Frozen in place: the delegate gets an immutable dictionary without a second allocation.
        self.reader.delegate_->parserDidStartElement(self.reader, name, *Value(attributeDictionary).freeze().asDictionary());
    }

    static void onEndElement(void* userData, const XML_Char* name) {
        Impl& self = of(userData);
        self.flushText();
        // The guard keeps the unsigned depth from wrapping below zero.
        if (self.depth > 0) --self.depth;
        if (self.reader.delegate_ && !self.stopped()) self.reader.delegate_->parserDidEndElement(self.reader, name);
    }

    // The text has no terminating zero, so only the length bounds it. One run may take several
    // calls: "x&amp;y" can come as "x", "&" and "y", and is joined to "x&y" here.
    static void onCharacters(void* userData, const XML_Char* text, int length) {
        Impl& self = of(userData);
        if (length <= 0) return;
        if (self.inCDATA && self.reader.reportsCDATA_)
            self.cdataBlock.insert(self.cdataBlock.end(), text, text + length);
        else
            self.pendingText.append(text, static_cast<std::size_t>(length));
    }

    static void onComment(void* userData, const XML_Char* comment) {
        Impl& self = of(userData);
        self.flushText();
        if (self.reader.delegate_ && !self.stopped()) self.reader.delegate_->parserFoundComment(self.reader, comment);
    }

    // Instructions are not reported, but they still end a text run: "a<?p?>b" gives "a" and then
    // "b".
    static void onProcessingInstruction(void* userData, const XML_Char*, const XML_Char*) { of(userData).flushText(); }

    static void onStartCDATA(void* userData) {
        Impl& self = of(userData);
        self.inCDATA = true;
        // Without separate reporting nothing is flushed, so "a<![CDATA[b]]>c" stays one run,
        // "abc". With it the delegate gets "a", the block "b", then "c".
        if (!self.reader.reportsCDATA_) return;
        self.flushText();
        self.cdataBlock.clear();
    }

    // An empty section is still reported, with an empty block.
    static void onEndCDATA(void* userData) {
        Impl& self = of(userData);
        self.inCDATA = false;
        if (!self.reader.reportsCDATA_) return;
        Bytes block;
        block.swap(self.cdataBlock);
        if (self.reader.delegate_ && !self.stopped()) self.reader.delegate_->parserFoundCDATA(self.reader, block);
    }

    static void onEntityDeclaration(void* userData, const XML_Char* entityName, int, const XML_Char*, int, const XML_Char*,
                                    const XML_Char*, const XML_Char*, const XML_Char*) {
        of(userData).stop(XMLReaderErrorEntityDeclaration,
                          stringWithFormat("entity declarations are not accepted (%s)", entityName ? entityName : ""));
    }

    bool run() {
        // makeError() asks the parser for a position, so without a parser the error is built
        // directly.
        if (!parser) {
            reader.parserError_ = Error(XMLReaderErrorDomain, XML_ERROR_NO_MEMORY, "out of memory");
            return false;
        }
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, onStartElement, onEndElement);
        XML_SetCharacterDataHandler(parser, onCharacters);
        XML_SetCommentHandler(parser, onComment);
        XML_SetProcessingInstructionHandler(parser, onProcessingInstruction);
        XML_SetCdataSectionHandler(parser, onStartCDATA, onEndCDATA);
        XML_SetEntityDeclHandler(parser, onEntityDeclaration);
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

        if (reader.delegate_) reader.delegate_->parserDidStartDocument(reader);
        const Bytes& data = reader.data_;
        constexpr std::size_t chunk = 1 << 20;
        std::size_t offset = 0;
        // The body runs at least once, so an empty document also reaches expat, as zero bytes
        // marked last. A document of 2.5 MiB goes in as 1, 1 and 0.5 MiB, with only the final
        // piece marked last.
        do {
            const std::size_t length = std::min(chunk, data.size() - offset);
            const bool last = offset + length == data.size();
            const char* bytes = data.empty() ? "" : reinterpret_cast<const char*>(data.data() + offset);
            if (XML_Parse(parser, bytes, static_cast<int>(length), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
                // An error set by stop() is kept, with the position where it happened; otherwise
                // expat's own code and message are used.
                if (!reader.parserError_) {
                    const XML_Error code = XML_GetErrorCode(parser);
                    reader.parserError_ = code == XML_ERROR_ABORTED ? makeError(XMLReaderErrorAborted, "parsing aborted")
                                                                    : makeError(code, XML_ErrorString(code));
                }
                if (reader.delegate_) reader.delegate_->parserParseErrorOccurred(reader, *reader.parserError_);
                return false;
            }
            offset += length;
        } while (offset < data.size());
        flushText();
        if (reader.delegate_) reader.delegate_->parserDidEndDocument(reader);
        return true;
    }
};

XMLReader::XMLReader(Bytes data) : data_(std::move(data)) {}
// Copies the text, so the caller's buffer need not outlive the constructor.
XMLReader::XMLReader(std::string_view text) : data_(text.begin(), text.end()) {}
XMLReader::~XMLReader() = default;

// The bytes stay in the reader and each call makes a new expat parser, so a document can be parsed
// again from its start.
bool XMLReader::parse() {
    parserError_.reset();
    Impl impl(*this);
    impl_ = &impl;
    const bool ok = impl.run();
    impl_ = nullptr;
    return ok;
}

// Has no effect outside parse(), when there is no Impl to stop.
void XMLReader::abortParsing() {
    if (!impl_) return;
    impl_->stop(XMLReaderErrorAborted, "parsing aborted");
}

// Both positions are 0 while no parse is running.
std::size_t XMLReader::lineNumber() const { return impl_ ? XML_GetCurrentLineNumber(impl_->parser) : 0; }
std::size_t XMLReader::columnNumber() const { return impl_ ? XML_GetCurrentColumnNumber(impl_->parser) : 0; }
