#pragma once
// DescriptionReader: turns the elements of an answer on the description path into entries of the
// service record being filled for the request in flight (keys in ServiceRecordKeys.h): the brand
// from the manufacturer table, model and friendly name, device type, connection type and port,
// code set, persistent key, serial, capabilities and the control URLs of the rendering services.
//
//   MutableDictionary service = MutableDictionary::make({{"address", "10.0.0.7"}});
//   DescriptionReader reader(service, DescriptionRequestType::Description);
//   Error error;
//   if (!reader.read(body, &error)) ...  // malformed, or abandoned (a maker outside the table,
//                                        // a Sonos accessory): not a device the hub takes
//
// Which rules run depends on the request type: a device description (type 0) gets the element
// rules, a Sony action list (type 5) yields follow-up requests (only while diagnostics are
// collected), a Sony system information answer (type 6) yields its "generation"; other types none.
//
// Embedded devices: everything inside a deviceList, at any depth, belongs to an embedded device
// and is skipped, so a nested list cannot hand the root's identity to an embedded device.
//
// Threads: one reader per parse, on the thread that parses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/KnownCodeSets.h"
#include "discovery/DescriptionFetchQueue.h"
#include "platform/Error.h"
#include "platform/Value.h"
#include "platform/XMLParser.h"

class DescriptionReader : public XMLReaderDelegate {
public:
    DescriptionReader(MutableDictionary service, DescriptionRequestType requestType);

    // Parses the whole answer; false (with the reader's error) when it is malformed or abandoned.
    bool read(const Bytes& body, Error* error = nullptr);

    // Type 5: the Sony action URLs found, with the request type each is queued as (6 or 7).
    const std::vector<std::pair<std::string, DescriptionRequestType>>& followUpRequests() const {
        return followUpRequests_;
    }
    // Type 6: the system generation, when one was read.
    std::optional<std::int64_t> generation() const { return generation_; }

    // The brand of a manufacturer text; nothing for a maker outside the table.
    static std::optional<std::string> brandForManufacturer(std::string_view manufacturer);
    // The persistent key of a UDN or MAC address text for a brand, or nothing.
    static std::optional<std::string> persistentKeyFromIdentifier(std::string_view text, std::string_view brand);

    // --- XMLReaderDelegate ---
    void parserDidStartElement(XMLReader& parser, const std::string& elementName, const Dictionary& attributes) override;
    void parserFoundCharacters(XMLReader& parser, std::string_view text) override;
    void parserDidEndElement(XMLReader& parser, const std::string& elementName) override;

private:
    void endDescriptionElement(XMLReader& parser, const std::string& elementName, const std::optional<std::string>& text);
    void readManufacturer(XMLReader& parser, const std::string& text);
    void readDeviceType(const std::string& text);
    void readModelDescription(XMLReader& parser, const std::string& text);
    void readFriendlyName(const std::string& text);
    void readModelName(const std::string& text);
    void readIdentifier(const std::string& text);
    void readServiceEnd();

    MutableDictionary service_;
    DescriptionRequestType requestType_;
    std::optional<std::string> parsedCharacterData_;
    unsigned deviceListDepth_ = 0;       // deviceList elements open around the element read
    bool skipUntilDeviceListEnd_ = false;  // a controller's own identity has been read
    std::optional<MutableDictionary> parsingDict_;
    std::vector<std::pair<std::string, DescriptionRequestType>> followUpRequests_;
    std::optional<std::int64_t> generation_;
};
