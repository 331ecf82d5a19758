#include "discovery/DescriptionReader.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "discovery/ServiceRecordKeys.h"
#include "foundation/FormatNumbers.h"
#include "foundation/StringHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace K = ServiceRecordKey;

namespace {

constexpr const char* yamahaExtendedControl = "urn:schemas-yamaha-com:service:X_YamahaExtendedControl:1";

// The elements of a device description whose text is collected.
constexpr std::array<std::string_view, 24> collectedElements = {
    "deviceType", "manufacturer", "manufacture", "friendlyName", "modelName", "modelNumber",
    "modelDescription", "UDN", "macAddress", "SCPDURL", "av:X_UNR_Version", "av:X_CERS_ActionList_URL",
    "name", "av:X_ipRemoteTcpPort", "roomName", "sec:ProductCap", "serialNum", "serialNumber",
    "iconVersion", "serviceType", "yamaha:X_specType", "controlURL", "eventSubURL", "df:X_deviceCategory"};

struct ManufacturerRow {
    std::string_view text;
    enum Comparison { Exact, UpperCased, Prefix } comparison;
    std::string_view brand;
};

constexpr std::array<ManufacturerRow, 28> manufacturerTable = {{
    {"PIONEER CORPORATION", ManufacturerRow::Exact, "Pioneer"},
    {"YAMAHA CORPORATION", ManufacturerRow::UpperCased, "Yamaha"},
    {"Panasonic", ManufacturerRow::Exact, "Panasonic"},
    {"Sony Corporation", ManufacturerRow::Exact, "Sony"},
    {"Samsung Electronics", ManufacturerRow::Exact, "Samsung"},
    {"SAMSUNG", ManufacturerRow::Exact, "Samsung"},
    {"ONKYO", ManufacturerRow::Exact, "Onkyo"},
    {"Onkyo ", ManufacturerRow::Prefix, "Onkyo"},
    {"Integra", ManufacturerRow::Exact, "Integra"},
    {"DENON", ManufacturerRow::UpperCased, "Denon"},
    {"Marantz", ManufacturerRow::Exact, "Marantz"},
    {"DIRECTV", ManufacturerRow::Exact, "DirecTV"},
    {"Western Digital Corporation", ManufacturerRow::Exact, "Western Digital"},
    {"Universal Devices Inc.", ManufacturerRow::Exact, "Universal Devices"},
    {"Sonos, Inc.", ManufacturerRow::Exact, "Sonos"},
    {"OPPO", ManufacturerRow::Exact, "Oppo"},
    {"Mi Casa Verde", ManufacturerRow::Exact, "MiCasaVerde"},
    {"MiOS, Ltd.", ManufacturerRow::Exact, "MiCasaVerde"},
    {"Royal Philips Electronics", ManufacturerRow::Exact, "Philips"},
    {"Logitech", ManufacturerRow::Exact, "Logitech"},
    {"LG Electronics", ManufacturerRow::Prefix, "LG"},
    {"Belkin International Inc.", ManufacturerRow::Exact, "Belkin"},
    {"Sharp Corporation", ManufacturerRow::Exact, "Sharp"},
    {"Echostar Technologies", ManufacturerRow::Exact, "Dish"},
    {"Amazon.com, Inc.", ManufacturerRow::Exact, "Amazon"},
    {"Google Inc.", ManufacturerRow::Exact, "Google"},
    {"Silicondust", ManufacturerRow::Exact, "SiliconDust"},
    {"HIKVISION", ManufacturerRow::Exact, "Hikvision"},
}};

std::string asciiUppercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::toupper(c); });
    return result;
}

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> candidates) {
    return std::find(candidates.begin(), candidates.end(), text) != candidates.end();
}

bool beginsWithOneOf(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view prefix) { return text.starts_with(prefix); });
}

// Spaces and tabs only: line breaks stay, as the devices' texts have always been read.
std::string trimmedSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

void setControl(MutableDictionary& service, std::int64_t deviceType, std::int64_t connectionType, std::int64_t port) {
    service.setObject(deviceType, K::deviceType);
    service.setObject(connectionType, K::type);
    service.setObject(port, K::port);
}

}  // namespace

DescriptionReader::DescriptionReader(MutableDictionary service, DescriptionRequestType requestType)
    : service_(std::move(service)), requestType_(requestType) {}

bool DescriptionReader::read(const Bytes& body, Error* error) {
    parsedCharacterData_.reset();
    parsingDict_.reset();
    deviceListDepth_ = 0;
    skipUntilDeviceListEnd_ = false;
    XMLReader parser(body);
    parser.setDelegate(this);
    const bool parsed = parser.parse();
    parsingDict_.reset();
    if (!parsed && error && parser.parserError()) *error = *parser.parserError();
    return parsed;
}

std::optional<std::string> DescriptionReader::brandForManufacturer(std::string_view manufacturer) {
    const std::string upperCased = asciiUppercased(manufacturer);
    auto matches = [&](const ManufacturerRow& row) {
        switch (row.comparison) {
            case ManufacturerRow::Exact: return manufacturer == row.text;
            case ManufacturerRow::UpperCased: return upperCased == row.text;
            case ManufacturerRow::Prefix: return manufacturer.starts_with(row.text);
        }
        return false;
    };
    for (const auto& row : manufacturerTable) {
        if (matches(row)) return std::string(row.brand);
    }
    return std::nullopt;
}

std::optional<std::string> DescriptionReader::persistentKeyFromIdentifier(std::string_view text, std::string_view brand) {
    if (brand == "MiCasaVerde" || brand == "Amazon") return stringByReplacingOccurrencesOfString(text, "uuid:", "");
    std::string key;
    for (char c : text) {
        if (c != ':' && c != '_' && c != '-') key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    if (key.size() < 12) return std::nullopt;
    key = key.substr(key.size() - 12);
    if (key.starts_with("000000")) return std::nullopt;
    return key;
}

void DescriptionReader::parserDidStartElement(XMLReader&, const std::string& elementName, const Dictionary& attributes) {
    switch (requestType_) {
        case DescriptionRequestType::Description:
            if (elementName == "deviceList") {
                ++deviceListDepth_;
                parsedCharacterData_.reset();
            } else if (elementName == "service") {
                parsingDict_ = MutableDictionary::make();
                parsedCharacterData_.reset();
            } else if (std::find(collectedElements.begin(), collectedElements.end(), elementName) != collectedElements.end()) {
                parsedCharacterData_ = std::string();
            } else {
                parsedCharacterData_.reset();
            }
            break;
        case DescriptionRequestType::SonySystemInformation:
            if (elementName == "generation") {
                parsedCharacterData_ = std::string();
            } else {
                parsedCharacterData_.reset();
            }
            break;
        case DescriptionRequestType::SonyActionList:
            if (elementName == "action" && TovrinConfiguration::collectingDiagnostics()) {
                const auto name = attributes.stringForKey("name");
                const auto url = attributes.stringForKey("url");
                if (url && name == "getSystemInformation") {
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "Sony: Get System Information URL: \"%@\"", *url);
                    followUpRequests_.emplace_back(*url, DescriptionRequestType::SonySystemInformation);
                } else if (url && name == "getRemoteCommandList") {
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "Sony: Get Remote Command List URL: \"%@\"", *url);
                    followUpRequests_.emplace_back(*url, DescriptionRequestType::SonyRemoteCommandList);
                }
            }
            parsedCharacterData_.reset();
            break;
        default:
            parsedCharacterData_.reset();
            break;
    }
}

void DescriptionReader::parserFoundCharacters(XMLReader&, std::string_view text) {
    if (parsedCharacterData_) parsedCharacterData_->append(text);
}

void DescriptionReader::parserDidEndElement(XMLReader& parser, const std::string& elementName) {
    std::optional<std::string> text;
    if (parsedCharacterData_) text = trimmedSpacesAndTabs(*parsedCharacterData_);
    if (requestType_ == DescriptionRequestType::SonySystemInformation) {
        if (elementName == "generation" && text) generation_ = integerValue(*text);
    } else if (requestType_ == DescriptionRequestType::Description) {
        if (elementName == "deviceList") {
            if (deviceListDepth_ > 0) --deviceListDepth_;
            if (deviceListDepth_ == 0) skipUntilDeviceListEnd_ = false;
        } else if (deviceListDepth_ > 0 || skipUntilDeviceListEnd_) {
            return;  // an embedded device's element: skipped, its text kept
        } else {
            endDescriptionElement(parser, elementName, text);
        }
    }
    parsedCharacterData_.reset();
}

void DescriptionReader::endDescriptionElement(XMLReader& parser, const std::string& elementName,
                                              const std::optional<std::string>& text) {
    if (elementName == "service") {
        readServiceEnd();
        return;
    }
    if (isOneOf(elementName, {"serviceType", "controlURL", "eventSubURL"})) {
        if (parsingDict_ && text) parsingDict_->setObject(*text, elementName);
        return;
    }
    if (!text) return;
    const std::string brand = service_.stringForKey(K::brand).value_or("");
    if (elementName == "manufacturer" || elementName == "manufacture") {
        readManufacturer(parser, *text);
    } else if (elementName == "deviceType") {
        readDeviceType(*text);
    } else if (elementName == "df:X_deviceCategory") {
        if (!text->empty()) service_.setObject(*text, K::dlnaCategory);
    } else if (elementName == "modelDescription") {
        readModelDescription(parser, *text);
    } else if (elementName == "friendlyName") {
        readFriendlyName(*text);
    } else if (elementName == "modelName") {
        readModelName(*text);
    } else if (elementName == "UDN" || elementName == "macAddress") {
        readIdentifier(*text);
    } else if (elementName == "serialNum" || elementName == "serialNumber") {
        if (*text != "NOT CONFIGURED" && !text->ends_with("test-serial")) service_.setObject(*text, K::serial);
    } else if (elementName == "roomName") {
        if (brand == "Sonos") service_.setObject(*text, K::persistent);
    } else if (elementName == "sec:ProductCap") {
        if (brand == "Samsung") service_.setObject(*text, K::caps);
    } else if (elementName == "iconVersion") {
        const auto bar = text->find('|');
        if (brand == "Belkin" && bar != std::string::npos) service_.setObject(integerValue(text->substr(bar + 1)), K::port);
    } else if (elementName == "av:X_ipRemoteTcpPort") {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "Pioneer: Port: \"%@\"", *text);
    } else if (elementName == "yamaha:X_specType") {
        if (*text == yamahaExtendedControl) service_.setObject(*text, K::yamahaSpecType);
    }
}

void DescriptionReader::readServiceEnd() {
    if (parsingDict_) {
        const std::string serviceType = parsingDict_->stringForKey("serviceType").value_or("");
        const std::string controlURL = parsingDict_->stringForKey("controlURL").value_or("");
        if (!serviceType.empty() && !controlURL.empty()) {
            if (serviceType == "urn:schemas-upnp-org:service:RenderingControl:1") {
                service_.setObject(controlURL, K::renderingURL);
            } else if (serviceType == "urn:schemas-upnp-org:service:AVTransport:1") {
                service_.setObject(controlURL, K::avTransportURL);
                if (auto eventURL = parsingDict_->stringForKey("eventSubURL")) service_.setObject(*eventURL, K::avEventURL);
            } else if (serviceType == "urn:schemas-sony-com:service:X_CIS:1") {
                service_.setObject(controlURL, K::cisURL);
            }
        }
    }
    parsingDict_.reset();
}

void DescriptionReader::readManufacturer(XMLReader& parser, const std::string& text) {
    if (auto brand = brandForManufacturer(text)) {
        service_.setObject(*brand, K::brand);
    } else if (!service_.objectForKey(K::brand)) {
        parser.abortParsing();
    }
}

void DescriptionReader::readDeviceType(const std::string& text) {
    service_.setObject(text, K::upnpDeviceType);
    if (text.starts_with("urn:schemas-denon-com:device:") && text.ends_with("AiosDevice:1")) {
        setControl(service_, 13, 8, 1255);
        service_.setObject("Denon", K::brand);
        service_.setObject(kCodeSetHEOS, K::codeSetUUID);
    }
}

void DescriptionReader::readModelDescription(XMLReader& parser, const std::string& text) {
    const std::string brand = service_.stringForKey(K::brand).value_or("");
    const auto friendlyName = service_.stringForKey(K::friendlyName);
    if (isOneOf(text, {"AV Receiver", "AV SURROUND RECEIVER", "AV Amplifier", "AV PRE TUNER", "Digital Media Client"})) {
        service_.setObject(16, K::deviceType);
    } else if (text == "Network Receiver" || text == "Network Player") {
        setControl(service_, 16, 6, 80);
    } else if (text == "MULTI CHANNEL AV RECEIVER" && brand == "Sony") {
        service_.setObject(16, K::deviceType);
        service_.setObject(6, K::type);
    } else if (text.starts_with("Samsung")) {
        if (r_containsString(text, "TV")) {
            service_.setObject(23, K::deviceType);
        } else if (r_containsString(text, "BD")) {
            service_.setObject(2, K::deviceType);
        }
    } else if (text == "X_Insteon_Lighting_Device:1") {
        setControl(service_, 12, 6, 80);
        service_.setObject("ISY-994i", K::model);
    } else if (text.starts_with("Sonos ")) {
        const std::string product = text.substr(6);
        service_.setObject(product, K::model);
        setControl(service_, 13, 6, 1400);
        if (isOneOf(asciiLowercased(product), {"bridge", "boost", "sub"})) parser.abortParsing();
    } else if (text == "OPPO Media Renderer") {
        service_.setObject(2, K::deviceType);
        if (service_.stringForKey(K::model).value_or("").starts_with("UDP-2")) {
            service_.setObject(8, K::type);
            service_.setObject(23, K::port);
            service_.setObject(kCodeSetOppoUDP2, K::codeSetUUID);
        } else {
            service_.setObject(4, K::type);
            service_.setObject(48360, K::port);
            service_.setObject(kCodeSetOppoBinary, K::codeSetUUID);
        }
    } else if (text.starts_with("Philips hue")) {
        setControl(service_, 12, 6, 80);
        service_.setObject("Hue", K::model);
    } else if (text.starts_with("LG PLAYER")) {
        setControl(service_, 2, 12, 9741);
    } else if (text.starts_with("LG WebOSTV")) {
        setControl(service_, 23, 16, 3000);
        constexpr std::string_view webOSPrefix = "[LG] webOS TV ";
        const std::string name = friendlyName.value_or("");
        service_.setObject(name.starts_with(webOSPrefix) ? name.substr(webOSPrefix.size()) : std::string("WebOS"), K::model);
        service_.setObject(kCodeSetLGWebOS, K::codeSetUUID);
    } else if (beginsWithOneOf(text, {"Belkin Plugin Socket", "Belkin Insight"})) {
        setControl(service_, 1, 6, 49153);
    } else if (brand == "Dish" && (r_containsString(text, "Hopper") || r_containsString(text, "Joey") || r_containsString(text, "Wally"))) {
        setControl(service_, 18, 6, 443);
        service_.setObject(r_containsString(text, "Hopper") ? std::string("Hopper") : text, K::model);
        if (friendlyName) service_.setObject(*friendlyName, K::name);
    } else if (text == "IPI Media Renderer" && service_.objectForKey(K::deviceType) != Value(23)) {
        setControl(service_, 2, 6, 2870);
    } else if (text.ends_with(" Network Camera") || text.ends_with("IP Camera")) {
        setControl(service_, 30, 14, 554);
    } else if (text.ends_with("MusicCast")) {
        setControl(service_, 13, 6, 80);
        service_.setObject(kCodeSetMusicCast, K::codeSetUUID);
    }
}

void DescriptionReader::readFriendlyName(const std::string& text) {
    if (text.empty()) return;
    const std::string brand = service_.stringForKey(K::brand).value_or("");
    if (text.starts_with("OPPO ")) {
        service_.setObject(text.substr(5), K::model);
    } else if (text.ends_with("Security Camera)")) {
        std::string model = text;
        for (const char* suffix : {" (Outdoor Security Camera)", " (Indoor Security Camera)",
                                   " (Indoor Night Vision Security Camera)"}) {
            model = stringByReplacingOccurrencesOfString(model, suffix, "");
        }
        service_.setObject(model, K::model);
    } else if (beginsWithOneOf(text, {"STR-DN1070", "STR-DN1080"})) {
        service_.setObject(16, K::deviceType);
        service_.setObject(33336, K::port);
    } else if (text.starts_with("HIKVISION DS")) {
        const std::string model = stringByReplacingOccurrencesOfString(text, "HIKVISION ", "");
        service_.setObject(model, K::model);
        service_.setObject(model, K::friendlyName);
    } else if (brand != "MiCasaVerde" && brand != "Philips") {
        service_.setObject(text, K::model);
        service_.setObject(text, K::friendlyName);
    }
    if (beginsWithOneOf(text, {"BRAVIA", "VIERA ", "Sony 4k", "XBR-"})) {
        service_.setObject(23, K::deviceType);
    } else if (text.starts_with("KD-")) {
        service_.setObject(23, K::deviceType);
        service_.setObject(text, K::model);
    } else if (text.starts_with("4K Media Player - FMP")) {
        service_.setObject(13, K::deviceType);
        service_.setObject(kCodeSetSonyMediaPlayer, K::codeSetUUID);
        service_.setObject(80, K::port);
    }
}

void DescriptionReader::readModelName(const std::string& modelName) {
    const std::string brand = service_.stringForKey(K::brand).value_or("");
    const Value deviceType = service_.objectForKey(K::deviceType);
    std::string text = modelName;
    if (text == "Panasonic VIErA") {
        service_.setObject(23, K::deviceType);
    } else if (text == "LG TV") {
        if (!deviceType) setControl(service_, 23, 6, 8080);
    } else if (asciiLowercased(text) == "blu-ray disc player") {
        service_.setObject(2, K::deviceType);
    } else if (isOneOf(brand, {"Denon", "Marantz", "DirecTV"})) {
        if (text.size() >= 2 && text.starts_with('*')) text.erase(0, 1);
        if (text.starts_with(brand) && text.size() > brand.size() + 1) {
            text = text.substr(brand.size() + 1);
            if (brand == "Marantz" && beginsWithOneOf(text, {"SR", "NR", "AV"}) && !deviceType) {
                service_.setObject(16, K::deviceType);
            }
        }
        if (service_.stringForKey(K::codeSetUUID) == kCodeSetHEOS && !text.starts_with("HEOS")) text = "HEOS " + text;
        service_.setObject(text, K::model);
    } else if (brand == "SiliconDust") {
        if (text.starts_with("HDHomeRun")) {
            setControl(service_, 23, 6, 5004);
            service_.setObject(text, K::model);
            service_.setObject(kCodeSetHDHomeRun, K::codeSetUUID);
        }
    } else if (brand == "Yamaha" || brand == "Samsung") {
        service_.setObject(text, K::model);
    } else if (beginsWithOneOf(text, {"Vera", "MiOS"})) {
        setControl(service_, 12, 6, 3480);
        service_.setObject("Vera", K::model);
    } else if (brand == "Sony") {
        const std::int64_t type = deviceType.asInteger().value_or(0);
        if ((type == 23 || type == 16) && r_containsString(text, "-") && !service_.objectForKey(K::model)) {
            service_.setObject(text, K::model);
        }
    } else if (brand == "Logitech") {
        if (text.starts_with("Logitech Alert(tm)")) setControl(service_, 30, 14, 554);
    } else if (brand == "Sharp") {
        if (text.starts_with("AQUOS")) setControl(service_, 23, 7, 10002);
    } else if (brand == "Amazon") {
        if (text.starts_with("FireTV") || text == "DummyModel") {
            setControl(service_, 13, 18, 5555);
            service_.setObject("FireTV", K::model);
            if (auto friendlyName = service_.stringForKey(K::friendlyName)) service_.setObject(*friendlyName, K::name);
        }
    } else if (brand == "Onkyo") {
        service_.setObject(text, K::model);
        service_.setObject(text, K::friendlyName);
    }
}

void DescriptionReader::readIdentifier(const std::string& text) {
    const std::string brand = service_.stringForKey(K::brand).value_or("");
    if (auto key = persistentKeyFromIdentifier(text, brand)) service_.setObject(*key, K::persistent);
    // A controller lists its attached devices after its own identity: none of them is the controller.
    if (brand == "MiCasaVerde") skipUntilDeviceListEnd_ = true;
}
