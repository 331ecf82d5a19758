// What a device answers on its description path (UPnP device descriptions, DIAL and SCPD
// documents, Sony action lists and system information): the service record the reader fills in,
// and for a description the brand rules that accept it and name its follow-up requests.
//
// Input: [request type choice] [body...]
#include <cstddef>
#include <cstdint>
#include <vector>

#include "discovery/DescriptionAcceptance.h"
#include "discovery/DescriptionReader.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr DescriptionRequestType kDescriptionTypes[] = {
    DescriptionRequestType::Description,  DescriptionRequestType::DIALDescription,       DescriptionRequestType::SCPD,
    DescriptionRequestType::SonyActionList, DescriptionRequestType::SonySystemInformation, DescriptionRequestType::SonyRemoteCommandList};
constexpr const char* kDescriptionURL = "http://192.168.1.30:49152/description.xml";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    const DescriptionRequestType type = kDescriptionTypes[input.takeByte() % std::size(kDescriptionTypes)];
    const Bytes body = input.restBytes();
    MutableDictionary service = MutableDictionary::make({{"address", "192.168.1.30"}});
    DescriptionReader reader(service, type);
    Error error;
    const bool read = reader.read(body, &error);
    for (const auto& [url, followUpType] : reader.followUpRequests()) {
        fuzzCheck(followUpType == DescriptionRequestType::SonySystemInformation || followUpType == DescriptionRequestType::SonyRemoteCommandList,
                  "an action list asks only for Sony's follow-ups");
        (void)url;
    }
    if (read && type == DescriptionRequestType::Description) {
        std::vector<FollowUpRequest> followUps;
        if (DescriptionAcceptance::applyBrandRules(service, kDescriptionURL, &followUps)) {
            fuzzCheck(service.stringForKey("R-LOCATION") == kDescriptionURL, "an accepted record keeps its description's URL");
        }
    }
    fuzzCheck(service.stringForKey("address") == "192.168.1.30", "the device's address stays");
    return 0;
}
