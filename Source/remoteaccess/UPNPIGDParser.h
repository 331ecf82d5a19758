#pragma once
// UPNPIGDParser: reads a gateway's device description into a UPNPIGDDevice.
//
//   UPNPIGDParser parser(bytes);
//   std::shared_ptr<UPNPIGDDevice> device = parser.parseDevice();   // nothing when the XML is bad
//
// Services are collected from every depth of the document: WANCommonInterfaceConfig,
// WANIPv6FirewallControl, and WANIPConnection / WANPPPConnection as the primary, then secondary,
// connection. Texts are trimmed; pieces of one element's text are joined. The document goes
// through the hardened XMLReader (no entity declarations, bounded depth).

#include <memory>
#include <optional>
#include <string>

#include "platform/XMLParser.h"

class UPNPIGDDevice;

class UPNPIGDParser : public XMLReaderDelegate {
public:
    explicit UPNPIGDParser(Bytes data);

    std::shared_ptr<UPNPIGDDevice> parseDevice();
    Dictionary currentServiceDictionary() const;

    void parserDidStartElement(XMLReader&, const std::string& elementName, const Dictionary& attributes) override;
    void parserDidEndElement(XMLReader&, const std::string& elementName) override;
    void parserFoundCharacters(XMLReader&, std::string_view text) override;

private:
    Bytes data_;
    std::shared_ptr<UPNPIGDDevice> device_;
    std::string currentElementName_;
    std::optional<std::string> controlURL_;
    std::optional<std::string> eventSubURL_;
    std::optional<std::string> scpdURL_;
    std::optional<std::string> serviceType_;
};
