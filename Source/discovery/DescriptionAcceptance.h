#pragma once
// DescriptionAcceptance: whether a description the reader filled in describes a device the hub
// supports, and the rest of its entry when it does: connection type ("type") and "port", device
// type ("dtype"), code set ("csuuid"), cleaned-up model names, and the follow-up requests for
// vendors whose descriptions do not say enough (Samsung API information, DirecTV client
// locations, Dish linked receivers).
//
//   std::vector<FollowUpRequest> followUps;
//   if (DescriptionAcceptance::applyBrandRules(service, &followUps)) ...  // accepted, completed
//
// The rules are pure: they change only the record they are given and log their decisions
// (context "scan"); the fetch queue sends the follow-ups and hands an accepted record on.

#include <optional>
#include <string>
#include <vector>

#include "config/KnownCodeSets.h"
#include "discovery/DescriptionFetchQueue.h"
#include "platform/Value.h"

struct FollowUpRequest {
    std::string url;
    DescriptionRequestType requestType;
    std::optional<std::string> method;
    std::optional<std::string> body;
};

class DescriptionAcceptance {
public:
    // Requires a persistent key (a Vera controller excepted) and a matching brand rule; stores the
    // description URL under "R-LOCATION". False leaves the record as the reader filled it.
    static bool applyBrandRules(MutableDictionary& service, const std::string& descriptionURL,
                                std::vector<FollowUpRequest>* followUps);
    // The one-line SOAP request for a Dish Joey's linked receiver.
    static std::string linkedReceiverSOAPBody();
};
