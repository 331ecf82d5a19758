#pragma once
// ServiceAdvertiser: the application's service advertiser, handed out by TovrinApplication. Its
// operations do nothing and return at once: the hub announces itself through its own discovery
// answers (SSDP) and the UDP sync protocol, not through this object. It advertises nothing.
//
//   ServiceAdvertiser advertiser;
//   advertiser.startAdvertisers();           // no effect
//   bool stopped = advertiser.stopAdvertisers();   // true, no effect

#include <memory>

#include "platform/Value.h"

// Callbacks about remote-control pairing services; no operation is defined or called.
class DACPAdvertiserDelegate {
public:
    virtual ~DACPAdvertiserDelegate() = default;
};

class ServiceAdvertiser {
public:
    void startAdvertisers() {}
    bool stopAdvertisers() { return true; }
    void pairDACPService(const Value& service) { (void)service; }

    // Held without owning it.
    std::shared_ptr<DACPAdvertiserDelegate> dacpDelegate() const { return dacpDelegate_.lock(); }
    void setDacpDelegate(const std::shared_ptr<DACPAdvertiserDelegate>& delegate) { dacpDelegate_ = delegate; }

private:
    std::weak_ptr<DACPAdvertiserDelegate> dacpDelegate_;
};
