// XMLReader: events as a delegate sees them, text handed over in whole runs however expat splits
// it, and the documents it refuses (entity declarations, external entities, deep nesting, bad XML).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/XMLParser.h"
#include "support/TestFiles.h"

namespace {

// Writes every event as one line, so that a test compares the whole sequence.
class EventRecorder : public XMLReaderDelegate {
public:
    // Lines stand in the order the callbacks came, since each callback appends to the end; the
    // tests compare or index them by position, with "begin" at 0.
    std::vector<std::string> events;
    int errors = 0;
    std::string abortAtElement;

    void parserDidStartDocument(XMLReader&) override { events.push_back("begin"); }
    void parserDidEndDocument(XMLReader&) override { events.push_back("end"); }
    void parserDidStartElement(XMLReader& reader, const std::string& name, const Dictionary& attributes) override {
        // Attributes follow the dictionary's own iteration order and lose their quotes: a="1"
        // b='two' on root becomes "<root a=1 b=two>".
        std::string line = "<" + name;
        for (const auto& entry : attributes) line += " " + entry.key + "=" + entry.value.description();
        events.push_back(line + ">");
        // The start line is already recorded at this point, so the aborted element is still the
        // last event a test sees.
        if (name == abortAtElement) reader.abortParsing();
    }
    void parserDidEndElement(XMLReader&, const std::string& name) override { events.push_back("</" + name + ">"); }
    void parserFoundCharacters(XMLReader&, std::string_view text) override { events.push_back("text:" + std::string(text)); }
    void parserFoundComment(XMLReader&, std::string_view comment) override { events.push_back("comment:" + std::string(comment)); }
    void parserFoundCDATA(XMLReader&, const Bytes& block) override { events.push_back("cdata:" + stringFromBytes(block)); }
    // Errors are counted apart from the events, so a test can check for exactly one report without
    // the event sequence changing.
    void parserParseErrorOccurred(XMLReader&, const Error&) override { ++errors; }
};

// Holds copies of what a parse left behind, because the recorder and the reader are locals of
// read() and end with it.
struct Outcome {
    bool ok;
    std::vector<std::string> events;
    std::optional<Error> error;
    int errorReports;
};

// The recorder is declared before the reader and so outlives it, which keeps the delegate pointer
// valid throughout. The document view need only last for the call.
Outcome read(std::string_view document, bool reportsCDATA = false) {
    EventRecorder recorder;
    XMLReader reader(document);
    reader.setDelegate(&recorder);
    reader.setReportsCDATA(reportsCDATA);
    const bool ok = reader.parse();
    return {ok, recorder.events, reader.parserError(), recorder.errors};
}

// All elements sit inside one another, so the document has a single root: nested(2) gives
// "<e><e></e></e>".
std::string nested(std::size_t depth) {
    std::string document;
    for (std::size_t i = 0; i < depth; ++i) document += "<e>";
    for (std::size_t i = 0; i < depth; ++i) document += "</e>";
    return document;
}

TEST(XMLReader, ReportsElementsAttributesTextAndCommentsInOrder) {
    // The line end after the XML declaration must give no text event, the s: prefix stays in the
    // name though nothing declares it, and <empty/> gives both a start and an end.
    const Outcome outcome = read(
        "<?xml version=\"1.0\"?>\n<root a=\"1\" b='two'><!-- note --><s:child>hi</s:child><empty/></root>");
    ASSERT_TRUE(outcome.ok);
    EXPECT_FALSE(outcome.error);
    const std::vector<std::string> expected = {"begin", "<root a=1 b=two>", "comment: note ", "<s:child>", "text:hi",
                                               "</s:child>", "<empty>", "</empty>", "</root>", "end"};
    EXPECT_EQ(outcome.events, expected);
}

TEST(XMLReader, TextArrivesAsOneRunWhateverExpatSplits) {
    // Line ends, entities and character references each make expat split the text.
    const Outcome outcome = read("<a>  one &amp; two\r\nthree &#233;&lt;four&gt; &quot;x&apos; <b/>tail</a>");
    ASSERT_TRUE(outcome.ok);
    // XML turns \r\n into \n, and &#233; arrives as the UTF-8 bytes C3 A9. White space at both
    // ends of the run is kept, and only the <b> tag ends it.
    const std::vector<std::string> expected = {"begin", "<a>", "text:  one & two\nthree \xC3\xA9<four> \"x' ", "<b>", "</b>",
                                               "text:tail", "</a>", "end"};
    EXPECT_EQ(outcome.events, expected);
}

TEST(XMLReader, TextAcrossTheReadersChunkEdgeStaysWhole) {
    // The document is handed to expat in 1 MiB pieces; a text straddling the edge is still one run.
    const std::string text(3 * 1024 * 1024 / 2, 'x');
    // Each run is 1.5 MiB, so the edges at 1, 2 and 3 MiB all fall inside text: the first in the
    // run before &amp;, the other two in the run after it.
    const Outcome outcome = read("<a>" + text + "&amp;" + text + "</a>");
    ASSERT_TRUE(outcome.ok);
    // A split run would add events beyond begin, start, text, end tag and end. This stops the test
    // before index 2 is read from a wrong list.
    ASSERT_EQ(outcome.events.size(), 5u);
    EXPECT_EQ(outcome.events[2], "text:" + text + "&" + text);
}

TEST(XMLReader, CDATAIsTextUnlessAskedForSeparately) {
    const std::string document = "<a>x<![CDATA[<raw> & ]]>y</a>";
    const Outcome merged = read(document);
    ASSERT_TRUE(merged.ok);
    EXPECT_EQ(merged.events[2], "text:x<raw> & y");

    // The text before the section has to be handed over first, or "x" would arrive after the CDATA
    // block; "y" then starts a new run.
    const Outcome separate = read(document, true);
    ASSERT_TRUE(separate.ok);
    const std::vector<std::string> expected = {"begin", "<a>", "text:x", "cdata:<raw> & ", "text:y", "</a>", "end"};
    EXPECT_EQ(separate.events, expected);
}

TEST(XMLReader, DecodesTheDeclaredEncoding) {
    // The lone byte E9 is é in ISO-8859-1 but is not valid UTF-8, so the parse depends on the
    // declaration being honoured, in attribute values as well as in text.
    const Outcome outcome = read("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a n=\"\xE9\">caf\xE9</a>");
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.events[1], "<a n=\xC3\xA9>");
    EXPECT_EQ(outcome.events[2], "text:caf\xC3\xA9");
}

TEST(XMLReader, RefusesEntityDeclarationsSoABombNeverGrows) {
    std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
    for (int level = 1; level <= 9; ++level) {
        bomb += "<!ENTITY lol" + std::to_string(level) + " \"";
        // The first level refers to plain "lol", as there is no "lol0". Each level repeats the one
        // before ten times, so &lol9; would grow to 10^9 copies.
        const std::string previous = level == 1 ? "lol" : "lol" + std::to_string(level - 1);
        for (int i = 0; i < 10; ++i) bomb += "&" + previous + ";";
        bomb += "\">\n";
    }
    bomb += "]>\n<lolz>&lol9;</lolz>";
    const Outcome outcome = read(bomb);
    EXPECT_FALSE(outcome.ok);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, XMLReaderErrorDomain);
    EXPECT_EQ(outcome.error->code, XMLReaderErrorEntityDeclaration);
    EXPECT_NE(outcome.error->description.find("line 3"), std::string::npos) << outcome.error->description;
    EXPECT_EQ(outcome.errorReports, 1);
    // The root's name also contains "lol", so this shows too that the root element was never
    // reported.
    for (const std::string& event : outcome.events) EXPECT_EQ(event.find("lol"), std::string::npos) << event;
}

TEST(XMLReader, NeverLoadsAnExternalDTD) {
    const auto dtd = std::filesystem::path(std::getenv("TOVRIN_HOME")) / "secret.dtd";
    // The file really is written, so a parser that did load it would show the content between the
    // brackets.
    writeText(dtd, "<!ENTITY leak \"SECRET-CONTENT\">");
    const Outcome outcome = read("<!DOCTYPE a SYSTEM \"" + dtd.string() + "\"><a>[&leak;]</a>");
    // Either refused or read without the file: its content never reaches the delegate.
    for (const std::string& event : outcome.events) EXPECT_EQ(event.find("SECRET"), std::string::npos) << event;
}

TEST(XMLReader, AcceptsADoctypeWithoutDeclarations) {
    const Outcome outcome = read(
        "<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist><true/></plist>");
    EXPECT_TRUE(outcome.ok);
    // The doctype itself gives no event: the root comes straight after "begin".
    EXPECT_EQ(outcome.events[1], "<plist>");
}

TEST(XMLReader, LimitsNestingDepth) {
    // The limit is inclusive: exactly the maximum depth passes and one level more is refused.
    EXPECT_TRUE(read(nested(XMLReader::defaultMaximumDepth)).ok);
    const Outcome deep = read(nested(XMLReader::defaultMaximumDepth + 1));
    EXPECT_FALSE(deep.ok);
    ASSERT_TRUE(deep.error);
    EXPECT_EQ(deep.error->code, XMLReaderErrorTooDeep);
    // Nothing past the limit reached the delegate.
    std::size_t starts = 0;
    for (const std::string& event : deep.events) starts += event == "<e>";
    EXPECT_EQ(starts, XMLReader::defaultMaximumDepth);
}

TEST(XMLReader, ReportsMalformedDocumentsOnce) {
    // The position is looked for as a part of the error's description, so a case may give the line
    // alone.
    struct Case {
        const char* document;
        const char* position;
    };
    // In order: a wrong end tag, an unquoted attribute, an unknown entity, an empty document, a
    // byte UTF-8 never uses, and a second root. Counted from 0, column 8 of the first is the name
    // in </a>.
    const Case cases[] = {
        {"<a><b></a>", "line 1, column 8"},
        {"<a>\n<b x=1/></a>", "line 2"},
        {"<a>&undefined;</a>", "line 1"},
        {"", "line 1"},
        {"<a>\xFF</a>", "line 1"},
        {"<a></a><b/>", "line 1"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = read(c.document);
        EXPECT_FALSE(outcome.ok) << c.document;
        ASSERT_TRUE(outcome.error) << c.document;
        EXPECT_NE(outcome.error->description.find(c.position), std::string::npos) << outcome.error->description;
        EXPECT_EQ(outcome.errorReports, 1) << c.document;
        // Calling back() needs at least one event, so "begin" is expected even for the empty
        // document.
        EXPECT_NE(outcome.events.back(), "end") << c.document;
    }
}

TEST(XMLReader, StopsWhenTheDelegateAborts) {
    EventRecorder recorder;
    recorder.abortAtElement = "b";
    // Built by hand because read() has no way to set abortAtElement.
    XMLReader reader(std::string_view("<a><b/><c/></a>"));
    reader.setDelegate(&recorder);
    EXPECT_FALSE(reader.parse());
    ASSERT_TRUE(reader.parserError());
    EXPECT_EQ(reader.parserError()->code, XMLReaderErrorAborted);
    // <b/> would normally give its end right after its start; the abort holds back even that,
    // along with <c> and "end".
    const std::vector<std::string> expected = {"begin", "<a>", "<b>"};
    EXPECT_EQ(recorder.events, expected);
}

TEST(XMLReader, ParsesAgainWithAFreshError) {
    // No delegate is set, so parsing must work without one. The view is of a string literal, which
    // stays valid for both parses.
    XMLReader reader(std::string_view("<a/>"));
    EXPECT_TRUE(reader.parse());
    EXPECT_FALSE(reader.parserError());
    EXPECT_TRUE(reader.parse());
}

}  // namespace
