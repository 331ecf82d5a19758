// XMLParser (the element tree): tree shape, trimmed text, path queries with counts, and what a bad
// document leaves behind.
#include <string>

#include <gtest/gtest.h>

#include "feedback/XMLElementTree.h"
#include "support/LogCapture.h"

namespace {

// A failed parse is only recorded, since EXPECT_TRUE does not stop the test; the parser is
// returned either way and the caller's queries then fail on their own.
std::shared_ptr<XMLParser> parsed(const std::string& document) {
    auto parser = XMLParser::initWithXMLString(document);
    EXPECT_TRUE(parser->parse()) << document;
    return parser;
}

// The c between the two b elements makes a counted query skip a sibling of another name: the
// second b is the third child of a.
const std::string twoBs = "<a><b>1</b><c/><b>2</b></a>";

// Absent text gives a null parser, while empty text gives a working one, as EmptyTextIsAnEmptyTree
// shows.
TEST(XMLElementTree, NoTextNoParser) { EXPECT_EQ(XMLParser::initWithXMLString(std::nullopt), nullptr); }

TEST(XMLElementTree, BuildsTheTreeOfNamesAttributesTextAndChildren) {
    auto parser = parsed("<?xml version=\"1.0\"?>\n<MediaContainer size=\"2\">\n  <Server name=\"den\" port=\"32400\"/>\n"
                         "  <Server name=\"loft\">  text with spaces \n</Server>\n</MediaContainer>");
    // The tree is an array holding the root. MediaContainer has no valueString although line
    // breaks and indents stand between its children: a run that trims to nothing leaves no key.
    const Value expected = Array::make({Dictionary::make({
        {"name", "MediaContainer"},
        {"attributes", Dictionary::make({{"size", "2"}})},
        {"valueArray", Array::make({
                           Dictionary::make({{"name", "Server"}, {"attributes", Dictionary::make({{"name", "den"}, {"port", "32400"}})}}),
                           Dictionary::make({{"name", "Server"},
                                             {"attributes", Dictionary::make({{"name", "loft"}})},
                                             {"valueString", "text with spaces"}}),
                       })},
    })});
    EXPECT_EQ(parser->xmlData(), expected);
    EXPECT_EQ(parser->xml(), Value(Dictionary::make({{"xml", expected}})));
    // An element with an attribute and no content has neither text nor children.
    const Value den = parser->elementForXMLPath("/MediaContainer/Server");
    EXPECT_FALSE(den.objectForKey("valueString"));
    EXPECT_FALSE(den.objectForKey("valueArray"));
}

TEST(XMLElementTree, TextDoesNotDependOnHowTheReaderSplitsIt) {
    // Trimming may touch only the ends of the whole run. If the reader delivers the text in pieces
    // around the references and each piece were trimmed, the spaces beside the ampersand would be
    // lost. The reference 8211 becomes the three UTF-8 bytes E2 80 93, and 233 becomes C3 A9.
    auto parser = parsed("<a>\n  Tom &amp; Jerry &#8211; caf&#233;\n  </a>");
    EXPECT_EQ(parser->elementForXMLPath("/a").objectForKey("valueString"), Value("Tom & Jerry \xE2\x80\x93 caf\xC3\xA9"));
}

TEST(XMLElementTree, MixedContentJoinsTheTrimmedRuns) {
    // The child element ends a run, so " x " and " y " are trimmed separately and joined without a
    // space.
    auto parser = parsed("<a> x <b/> y </a>");
    EXPECT_EQ(parser->elementForXMLPath("/a").objectForKey("valueString"), Value("xy"));
}

TEST(XMLElementTree, PathQueriesWithCounts) {
    auto parser = parsed(twoBs);
    struct Case {
        const char* path;
        std::vector<int> counts;  // empty: elementForXMLPath without counts
        const char* text;         // nullptr: no element
    };
    // Counts pair with path elements and start at 1, with 0 also giving the first match: {1, 2}
    // takes the first a, then its second b, hence "2". {2, 1} fails because there is no second
    // root a. A list shorter or longer than the path finds nothing.
    const Case cases[] = {
        {"/a/b", {}, "1"},
        {"/a/b", {0, 0}, "1"},
        {"/a/b", {0, 1}, "1"},
        {"/a/b", {0, 2}, "2"},
        {"/a/b", {0, 3}, nullptr},
        {"/a/b", {1, 2}, "2"},
        {"/a/b", {2, 1}, nullptr},
        {"//a/b//", {}, "1"},
        {"a/b", {}, nullptr},
        {"", {}, nullptr},
        {"/", {}, nullptr},
        {"/a/b", {0}, nullptr},
        {"/a/b", {0, 0, 0}, nullptr},
        {"/a/x", {}, nullptr},
        {"/x/b", {}, nullptr},
        {"/a/b", {0, -1}, nullptr},
    };
    // Capture starts after the parse and spans all cases, so the final check shows that a miss is
    // silent too.
    LogCapture log;
    for (const Case& c : cases) {
        Value element;
        if (c.counts.empty()) {
            element = parser->elementForXMLPath(c.path);
        } else {
            MutableArray counts = MutableArray::make();
            for (int count : c.counts) counts.addObject(count);
            element = parser->elementForXMLPath(c.path, counts);
        }
        if (c.text) {
            EXPECT_EQ(element.objectForKey("valueString"), Value(c.text)) << c.path;
        } else {
            EXPECT_FALSE(element) << c.path << " gave " << element;
        }
    }
    EXPECT_EQ(log.text(), "");
}

TEST(XMLElementTree, PathElements) {
    // A path needs its leading slash; doubled and trailing slashes add no empty elements.
    EXPECT_EQ(XMLParser::pathElementsFromXMLPath("/MediaContainer/Server"), Value(Array::make({"MediaContainer", "Server"})));
    EXPECT_EQ(XMLParser::pathElementsFromXMLPath("//user/authentication-token/"), Value(Array::make({"user", "authentication-token"})));
    EXPECT_FALSE(XMLParser::pathElementsFromXMLPath("user"));
    EXPECT_FALSE(XMLParser::pathElementsFromXMLPath(""));
}

TEST(XMLElementTree, ValueArrayOfTheCountedElement) {
    auto parser = parsed("<r><s><t>1</t></s><s><t>2</t><t>3</t></s></r>");
    // Index 0 is r, so top holds the two s elements.
    const Value top = parser->xmlData().objectAtIndex(0).objectForKey("valueArray");
    EXPECT_EQ(XMLParser::valueArrayWithName("s", 2, top).count(), 2u);
    EXPECT_FALSE(XMLParser::valueArrayWithName("s", 3, top));
    // The lookup stays on the level it is given: the t elements sit one level below top and are
    // not found.
    EXPECT_FALSE(XMLParser::valueArrayWithName("t", 0, top));
    EXPECT_FALSE(XMLParser::elementWithName("s", "1", top));
}

TEST(XMLElementTree, EmptyTextIsAnEmptyTree) {
    auto parser = XMLParser::initWithXMLString("");
    EXPECT_TRUE(parser->parse());
    EXPECT_EQ(parser->xmlData(), Value(Array::make()));
    EXPECT_FALSE(parser->elementForXMLPath("/a"));
}

TEST(XMLElementTree, CDATAAndCommentsAreLoggedAndLeftOut) {
    LogCapture log;
    auto parser = parsed("<a><![CDATA[AB]]></a>");
    const Value a = parser->elementForXMLPath("/a");
    EXPECT_TRUE(a);
    EXPECT_FALSE(a.objectForKey("valueString"));
    EXPECT_NE(log.text().find("xmlParser: warning: ignoring CDATA: length 2:"), std::string::npos) << log.text();
    // Ignored CDATA is logged as hexadecimal: A is 41 and B is 42, two bytes in all.
    EXPECT_NE(log.text().find("4142"), std::string::npos) << log.text();

    parsed("<a><!--hidden-->shown</a>");
    EXPECT_TRUE(log.logged("xmlParser: warning: ignoring comment: hidden"));
}

TEST(XMLElementTree, MalformedDocumentLeavesNoTree) {
    // In turn: an unclosed root, an undeclared entity, an entity that is refused even though the
    // document declares it, and a UTF-8 lead byte without its continuation.
    const char* documents[] = {"<a><b>1</b>", "<a>&nope;</a>", "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>", "<a>\xC3</a>"};
    for (const char* document : documents) {
        // A fresh capture for each document keeps an earlier error line from satisfying the check.
        LogCapture log;
        auto parser = XMLParser::initWithXMLString(document);
        EXPECT_FALSE(parser->parse()) << document;
        // This must be an ASSERT, because the next line dereferences the error.
        ASSERT_TRUE(parser->parserError()) << document;
        EXPECT_TRUE(log.logged("xmlParser: error: " + parser->parserError()->text())) << log.text();
        EXPECT_FALSE(parser->xml());
        EXPECT_FALSE(parser->xmlData());
        EXPECT_FALSE(parser->elementForXMLPath("/a"));
        // A failed parse runs the reader again next time, with the same result.
        EXPECT_FALSE(parser->parse());
    }
}

TEST(XMLElementTree, ASecondParseKeepsTheTree) {
    auto parser = parsed(twoBs);
    const Value first = parser->elementForXMLPath("/a");
    EXPECT_TRUE(parser->parse());
    // Identity rather than equality shows that the second parse did not rebuild the tree.
    EXPECT_TRUE(parser->elementForXMLPath("/a").isIdenticalTo(first));
    EXPECT_FALSE(parser->currentElement());
}

TEST(XMLElementTree, CopiesHandedOutDoNotChangeTheTree) {
    auto parser = parsed(twoBs);
    Value data = parser->xmlData();
    EXPECT_FALSE(data.isMutable());
    EXPECT_EQ(parser->xmlData().count(), 1u);
}

}  // namespace
