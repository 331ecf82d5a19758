/*
 * Turns XMLReader's callbacks into a tree of dictionaries and answers path queries by walking that
 * tree. parse() runs a reader over the stored text; the start callback hangs a new element under
 * the one at the back of currentElements_ and pushes it, and the end callback pops it. An element
 * in the tree and its entry on the stack are handles to one dictionary, so text and children added
 * through the stack appear in the tree. Queries split the path into names and go down through
 * "valueArray" one name at a time. internalXML_ and topLevel_ are set and reset together, and a
 * set internalXML_ is what parse() takes as success.
 */
#include "feedback/XMLElementTree.h"

#include "foundation/DebugBreak.h"
#include "foundation/StringDisplay.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"

namespace {

std::string_view trimmedSpacesAndTabs(std::string_view name) {
    const auto begin = name.find_first_not_of(" \t");
    // A name of blanks alone has to stop here: substr with npos as its start would throw.
    // Otherwise "\tname " gives "name", as a view into the argument's own characters.
    if (begin == std::string_view::npos) return {};
    const auto end = name.find_last_not_of(" \t");
    return name.substr(begin, end - begin + 1);
}

}  // namespace

// An absent text gives a null pointer, whereas an empty text gives a parser whose parse() succeeds
// with the tree {"xml": []}.
std::shared_ptr<XMLParser> XMLParser::initWithXMLString(std::optional<std::string> xmlString) {
    if (!xmlString) return nullptr;
    return std::make_shared<XMLParser>(std::move(*xmlString));
}

XMLParser::XMLParser(std::string xmlString) : xmlString_(std::move(xmlString)) {}

bool XMLParser::parse() {
    if (internalXML_) return true;
    if (xmlString_.empty()) {
        topLevel_ = MutableArray::make();
        internalXML_ = MutableDictionary::make({{"xml", *topLevel_}});
        return true;
    }
    // An error kept from an earlier failed call has to go first, or parserError() would still
    // report it after this run succeeds.
    parserError_.reset();
    XMLReader reader(xmlString_);
    reader.setDelegate(this);
    reader.setReportsCDATA(true);
    const bool ok = reader.parse();
    // A document that breaks off leaves its open elements on the stack; clearing it keeps
    // currentElement() nil once the parse is over.
    currentElements_.clear();
    if (ok) return true;
    // The reader reports every failure through parserParseErrorOccurred first; this covers a reader
    // that returned NO without a report.
    if (internalXML_ && reader.parserError()) failWithError(*reader.parserError());
    // A half-built tree must not survive a failure, or the next call would take it for a finished
    // one at its first check and return true.
    internalXML_.reset();
    topLevel_.reset();
    return false;
}

Value XMLParser::xml() const { return internalXML_ ? internalXML_->copy() : Value(); }
Value XMLParser::xmlData() const { return topLevel_ ? topLevel_->copy() : Value(); }

Value XMLParser::elementForXMLPath(std::string_view xmlPath) const {
    const Value names = pathElementsFromXMLPath(xmlPath);
    MutableArray counts = MutableArray::make();
    // A zero for every name picks the first match at each step. A path of slashes alone has no
    // names, so the counts stay empty and the other overload returns nil.
    for (std::size_t i = 0; i < names.count(); ++i) counts.addObject(0);
    return elementForXMLPath(xmlPath, counts);
}

Value XMLParser::elementForXMLPath(std::string_view xmlPath, const Array& xmlPathCounts) const {
    const Value names = pathElementsFromXMLPath(xmlPath);
    // The check for no names comes before `last` is computed, because the unsigned count minus one
    // would wrap around.
    if (names.count() == 0 || xmlPathCounts.count() != names.count() || !topLevel_) return Value();
    Value current = *topLevel_;
    const std::size_t last = names.count() - 1;
    // Steps before the last need the children of the element found, the last one needs the element
    // itself. "/a/b" with counts {0, 2} first moves from the top-level array to the children of
    // the first a, then picks the second b among them.
    for (std::size_t i = 0; i < last; ++i) {
        current = valueArrayWithName(*names.objectAtIndex(i).asString(), xmlPathCounts.objectAtIndex(i), current);
        if (!current) return Value();
    }
    return elementWithName(*names.objectAtIndex(last).asString(), xmlPathCounts.objectAtIndex(last), current);
}

Value XMLParser::elementWithName(std::string_view name, const Value& count, const Value& valueArray) {
    const auto wanted = count.asInteger();
    const auto elements = valueArray.asArray();
    if (!wanted || *wanted < 0 || !elements) return Value();
    const std::int64_t position = *wanted == 0 ? 1 : *wanted;
    std::int64_t seen = 0;
    // `seen` goes up for elements with the wanted name and no others: for "a" with count 2 in the
    // children a, b, a, the third child is returned.
    for (const Value& element : *elements) {
        const std::string* elementName = element.objectForKey("name").stringPointer();
        if (elementName && *elementName == name && ++seen == position) return element;
    }
    return Value();
}

Value XMLParser::valueArrayWithName(std::string_view name, const Value& count, const Value& valueArray) {
    // A childless element has no "valueArray" key, so a path that goes on below it ends in nil.
    return elementWithName(name, count, valueArray).objectForKey("valueArray");
}

Value XMLParser::pathElementsFromXMLPath(std::string_view xmlPath) {
    if (xmlPath.empty() || xmlPath.front() != '/') return Value();
    const auto begin = xmlPath.find_first_not_of('/');
    if (begin == std::string_view::npos) return Array::make();
    const auto end = xmlPath.find_last_not_of('/');
    // Slashes at both ends are cut and those inside are kept: "/a//b/" becomes "a//b", which
    // splits into "a", an empty name and "b". The empty name counts as a step and needs a count of
    // its own.
    std::string_view rest = xmlPath.substr(begin, end - begin + 1);
    MutableArray names = MutableArray::make();
    while (true) {
        const auto slash = rest.find('/');
        names.addObject(Value(rest.substr(0, slash)));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return names.copy();
}

Value XMLParser::currentElement() const { return currentElements_.empty() ? Value() : Value(currentElements_.back()); }

void XMLParser::parserDidStartDocument(XMLReader&) {
    // The array is made first because the dictionary refers to it: elements added through
    // topLevel_ later then show up under "xml".
    topLevel_ = MutableArray::make();
    internalXML_ = MutableDictionary::make({{"xml", *topLevel_}});
    currentElements_.clear();
}

void XMLParser::parserDidStartElement(XMLReader&, const std::string& elementName, const Dictionary& attributes) {
    MutableDictionary element = MutableDictionary::make({{"name", Value(trimmedSpacesAndTabs(elementName))}});
    if (!attributes.empty()) element.setObject(attributes.mutableCopy(), "attributes");
    if (currentElements_.empty()) {
        topLevel_->addObject(element);
    } else {
        MutableDictionary& parent = currentElements_.back();
        auto children = parent.mutableArrayForKey("valueArray");
        if (children) {
            children->addObject(element);
        } else {
            parent.setObject(MutableArray::make({element}), "valueArray");
        }
    }
    currentElements_.push_back(element);
}

void XMLParser::parserDidEndElement(XMLReader&, const std::string&) {
    // The stack alone decides which element closes; the name passed by the reader is not compared.
    if (!currentElements_.empty()) currentElements_.pop_back();
}

void XMLParser::parserFoundCharacters(XMLReader&, std::string_view text) {
    if (currentElements_.empty()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "xmlParser: internal error: missing element, ignoring characters");
        DebugBreak::debugBreak();
        return;
    }
    const std::string trimmed = trimmedWhitespace(text);
    // White space between tags arrives here too. Returning early keeps "valueString" off elements
    // that hold nothing but children.
    if (trimmed.empty()) return;
    MutableDictionary& element = currentElements_.back();
    // The pointer looks into the stored value, so the joined string is built before setObject
    // replaces that value.
    const std::string* existing = element.objectForKey("valueString").stringPointer();
    element.setObject(Value(existing ? *existing + trimmed : trimmed), "valueString");
}

void XMLParser::parserFoundComment(XMLReader&, std::string_view comment) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "xmlParser: warning: ignoring comment: %@", comment);
}

void XMLParser::parserFoundCDATA(XMLReader&, const Bytes& block) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "xmlParser: warning: ignoring CDATA: %@", stringWithHexData(block));
}

void XMLParser::parserParseErrorOccurred(XMLReader&, const Error& error) { failWithError(error); }

void XMLParser::failWithError(const Error& error) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "xmlParser: error: %@", error);
    // Without the two containers xml() and xmlData() give nil and a later parse() starts again.
    // The start callback dereferences topLevel_, so the reader must not report further elements in
    // a run after an error.
    internalXML_.reset();
    topLevel_.reset();
    parserError_ = error;
}
