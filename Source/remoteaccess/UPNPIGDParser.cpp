// UPNPIGDParser: the description document's services and URLs.

#include "remoteaccess/UPNPIGDParser.h"

#include "foundation/StringParsing.h"
#include "remoteaccess/UPNPIGDDevice.h"

namespace {

// A field stays absent until its first piece arrives and grows after that: "/ctl/" followed by
// "IPConn" gives "/ctl/IPConn".
void append(std::optional<std::string>& field, std::string_view piece) {
    if (field) {
        *field += piece;
    } else {
        field = std::string(piece);
    }
}

}  // namespace

UPNPIGDParser::UPNPIGDParser(Bytes data) : data_(std::move(data)), device_(std::make_shared<UPNPIGDDevice>()) {}

// The callbacks write into device_ while the reader runs, so a failed parse may leave it half
// filled; it is handed out only on success. Call this once per parser, because a second run would
// append to the URLs already stored.
std::shared_ptr<UPNPIGDDevice> UPNPIGDParser::parseDevice() {
    XMLReader reader(data_);
    reader.setDelegate(this);
    if (!reader.parse()) return nullptr;
    return device_;
}

Dictionary UPNPIGDParser::currentServiceDictionary() const {
    MutableDictionary service = MutableDictionary::make();
    if (controlURL_) service.setObject(*controlURL_, "controlURL");
    if (eventSubURL_) service.setObject(*eventSubURL_, "eventSubURL");
    if (scpdURL_) service.setObject(*scpdURL_, "scpdURL");
    if (serviceType_) service.setObject(*serviceType_, "serviceType");
    return service.copy();
}

// The four service fields are cleared at each opening service tag. Without that, append would join
// one service's controlURL to the previous one's, and an element missing here would keep the
// earlier value.
void UPNPIGDParser::parserDidStartElement(XMLReader&, const std::string& elementName, const Dictionary&) {
    currentElementName_ = elementName;
    if (elementName == "service") {
        controlURL_.reset();
        eventSubURL_.reset();
        scpdURL_.reset();
        serviceType_.reset();
    }
}

void UPNPIGDParser::parserFoundCharacters(XMLReader&, std::string_view text) {
    // Whitespace between tags is reported as text too; dropping it keeps an empty element's field
    // absent rather than set to an empty string.
    const std::string_view piece = asciiTrimmed(text);
    if (piece.empty()) return;
    if (currentElementName_ == "URLBase") {
        std::optional<std::string> base = device_->urlBase();
        append(base, piece);
        device_->setUrlBase(std::move(base));
    } else if (currentElementName_ == "presentationURL") {
        std::optional<std::string> url = device_->presentationURL();
        append(url, piece);
        device_->setPresentationURL(std::move(url));
    } else if (currentElementName_ == "serviceType") {
        append(serviceType_, piece);
    } else if (currentElementName_ == "controlURL") {
        append(controlURL_, piece);
    } else if (currentElementName_ == "eventSubURL") {
        append(eventSubURL_, piece);
    } else if (currentElementName_ == "SCPDURL") {
        append(scpdURL_, piece);
    }
}

void UPNPIGDParser::parserDidEndElement(XMLReader&, const std::string& elementName) {
    // Text after a closing tag belongs to no element of interest.
    currentElementName_.clear();
    // The service is sorted at its closing tag, when all its children have been read, so their
    // order inside the element does not matter. A service without a serviceType is dropped.
    if (elementName != "service" || !serviceType_) return;
    const std::string& type = *serviceType_;
    // The type is matched as a substring ending in a colon, so the version after it is free:
    // ":service:WANIPConnection:1" and ":service:WANIPConnection:2" both count.
    if (type.find(":service:WANCommonInterfaceConfig:") != std::string::npos) {
        device_->setCommonInterface(currentServiceDictionary());
    } else if (type.find(":service:WANIPv6FirewallControl:") != std::string::npos) {
        device_->setIpv6FirewallControl(currentServiceDictionary());
    } else if (type.find(":service:WANIPConnection:") != std::string::npos ||
               type.find(":service:WANPPPConnection:") != std::string::npos) {
        if (!device_->primaryConnection()) {
            device_->setPrimaryConnection(currentServiceDictionary());
        } else {
            device_->setSecondaryConnection(currentServiceDictionary());
        }
    }
}
