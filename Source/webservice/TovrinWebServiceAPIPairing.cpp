// Handset pairing and login endpoints. Pairing is not part of this build: every pairing endpoint
// answers 503 so that a handset learns it cannot pair here rather than seeing a false success.

#include "webservice/TovrinWebServiceAPI.h"

namespace {

TovrinWebServiceAPI::ResponsePointer pairingUnavailable(TovrinWebServiceAPI& api) {
    return api.responseWithEmptyJSONDictionaryAndStatusCode(503, std::string("Pairing is not available in this build"));
}

}  // namespace

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::getPairRequestWithRequest(const RequestPointer&, const InstancePointer&) {
    return pairingUnavailable(*this);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::v1PostPairDeviceWithRequest(const RequestPointer&, const InstancePointer&) {
    return pairingUnavailable(*this);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::v2PostPairDeviceWithRequest(const RequestPointer&, const InstancePointer&) {
    return pairingUnavailable(*this);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::postPairConfirmWithRequest(const RequestPointer&, const InstancePointer&) {
    return pairingUnavailable(*this);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::postPairRequestWithRequest(const RequestPointer&, const InstancePointer&) {
    return pairingUnavailable(*this);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::postLoginWithRequest(const RequestPointer&, const InstancePointer&) {
    return pairingUnavailable(*this);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::deletePairDeviceWithRequest(const RequestPointer&, const InstancePointer&) {
    return pairingUnavailable(*this);
}
