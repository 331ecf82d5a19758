// DNSSD over Avahi's client library. Avahi runs its own event thread (a threaded poll); its
// callbacks copy what they got and post it to the run loop that owns the objects, where the
// delegates are called. Calls into Avahi from the run loop hold the poll's lock, and an object frees
// its Avahi handle under that lock, so that no callback runs for an object that went.
#include <net/if.h>
#include <netinet/in.h>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <cstring>
#include <set>

#include "discovery/DNSSD.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "platform/RunLoop.h"

namespace {

// "_daap._tcp." and "local." as Avahi writes them, and back; "" stays the default domain.
std::string avahiName(const std::string& name) { return name.ends_with('.') ? name.substr(0, name.size() - 1) : name; }
// A null name becomes an empty string and gets no dot. "_daap._tcp" becomes "_daap._tcp.", and a
// name that already ends in a dot stays as it is.
std::string avahiDottedName(const char* name) {
    std::string text = name ? name : "";
    if (!text.empty() && !text.ends_with('.')) text += '.';
    return text;
}

// Browsing and resolving stay on the hub's chosen interface.
AvahiIfIndex avahiChosenInterfaceIndex() {
    const std::optional<std::string> chosen = TovrinNetwork::getPrimaryInterface();
    // if_nametoindex returns 0 when no interface has that name, so "none chosen" and "not present"
    // both end as AVAHI_IF_UNSPEC, which means any interface. The index is looked up on each call,
    // so a changed choice takes effect with the next browse or host lookup.
    const unsigned index = chosen ? if_nametoindex(chosen->c_str()) : 0;
    return index == 0 ? AVAHI_IF_UNSPEC : static_cast<AvahiIfIndex>(index);
}

// Gives the TXT record in its DNS form, a length byte before each string. Strings of 3 and 5 bytes
// allocate 1 + 4 + 6 = 11 bytes, of which 10 are used.
Bytes avahiTXTRecordBytes(AvahiStringList* txt) {
    // The extra byte is for an empty list, which Avahi serializes as a single zero byte. When
    // there are strings it stays unused, and the resize to the returned length cuts it off.
    std::size_t size = 1;
    for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) size += 1 + avahi_string_list_get_size(item);
    Bytes bytes(size);
    bytes.resize(avahi_string_list_serialize(txt, bytes.data(), bytes.size()));
    return bytes;
}

// One Avahi client with its event thread, shared by the browsers and services, which hold it by
// shared_ptr; the thread is therefore stopped only when the last holder is gone. A null client()
// means that Avahi could not be set up, and each user checks for it before creating an Avahi
// object.
class AvahiContext {
public:
    explicit AvahiContext(RunLoop& loop) : loop_(loop) {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return;
        int error = 0;
        // Without flags, creation fails at once when the daemon is not running instead of waiting
        // for it. The event thread starts only after this succeeded, so the client is built while
        // no other thread uses the poll.
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0), &AvahiContext::clientChanged, this, &error);
        if (!client_) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDiscovery, "DNS-SD: cannot reach the Avahi daemon: %s", avahi_strerror(error));
            return;
        }
        avahi_threaded_poll_start(poll_);
    }
    // The order matters. With the thread stopped first, no callback can touch the lookups while
    // they are deleted. Freeing the client frees the resolvers that still point at them, and the
    // poll goes last because the client's watches and timers live in it. Stopping waits for the
    // event thread, so this must not run on that thread or under the lock.
    ~AvahiContext() {
        if (poll_) avahi_threaded_poll_stop(poll_);
        for (HostLookup* lookup : hostLookups_) delete lookup;
        if (client_) avahi_client_free(client_);
        if (poll_) avahi_threaded_poll_free(poll_);
    }

    AvahiClient* client() const { return client_; }
    RunLoop& loop() const { return loop_; }

    // Holds the poll's lock: Avahi's objects are touched only under it (or on its own thread).
    class Lock {
    public:
        // Not for use inside an Avahi callback: callbacks already run on the event thread with the
        // lock held, and Avahi does not allow taking it there. Without a poll there is nothing to
        // lock.
        explicit Lock(const AvahiContext& context) : poll_(context.poll_) {
            if (poll_) avahi_threaded_poll_lock(poll_);
        }
        ~Lock() {
            if (poll_) avahi_threaded_poll_unlock(poll_);
        }

    private:
        AvahiThreadedPoll* poll_;
    };

    // The userdata of one host name query. It belongs to hostLookups_ until its callback erases
    // and deletes it; the context's destructor deletes those still waiting, without calling done.
    struct HostLookup {
        AvahiContext* context;
        std::function<void(std::optional<std::string>)> done;
    };
    // The result reaches done through the run loop on every path, also when the query cannot be
    // started; nullopt then stands for the failure.
    void resolveHostName(const std::string& hostName, std::function<void(std::optional<std::string>)> done) {
        if (!client_) {
            loop_.perform([done = std::move(done)] { done(std::nullopt); });
            return;
        }
        // Held until the lookup is in hostLookups_. Otherwise the callback could run first, erase
        // nothing and delete the lookup, and the insert would then store a dangling pointer.
        Lock lock(*this);
        auto* lookup = new HostLookup{this, std::move(done)};
        if (!avahi_host_name_resolver_new(client_, avahiChosenInterfaceIndex(), AVAHI_PROTO_INET, hostName.c_str(), AVAHI_PROTO_INET,
                                          static_cast<AvahiLookupFlags>(0), &AvahiContext::hostNameResolved, lookup)) {
            // No resolver exists here, so no callback will come to delete the lookup; done is
            // moved out before the delete below.
            loop_.perform([done = std::move(lookup->done)] { done(std::nullopt); });
            delete lookup;
            return;
        }
        hostLookups_.insert(lookup);
    }

private:
    // Avahi may call this before avahi_client_new has returned, when client_ is still null, so it
    // uses only the client it is handed.
    static void clientChanged(AvahiClient* client, AvahiClientState state, void*) {
        if (state == AVAHI_CLIENT_FAILURE) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDiscovery, "DNS-SD: the Avahi daemon went away: %s", avahi_strerror(avahi_client_errno(client)));
        }
    }
    // Runs once per lookup, on the event thread under the lock. A timeout or failure leaves found
    // empty. The resolver is freed here after its one answer, and the lookup leaves the set before
    // it is deleted, so the destructor cannot delete it again.
    static void hostNameResolved(AvahiHostNameResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                                 const AvahiAddress* address, AvahiLookupResultFlags, void* userdata) {
        auto* lookup = static_cast<HostLookup*>(userdata);
        std::optional<std::string> found;
        if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET) {
            found = TovrinNetwork::addressString(address->data.ipv4.address);
        }
        avahi_host_name_resolver_free(resolver);
        lookup->context->hostLookups_.erase(lookup);
        lookup->context->loop_.perform([done = std::move(lookup->done), found] { done(found); });
        delete lookup;
    }

    RunLoop& loop_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    std::set<HostLookup*> hostLookups_;  // touched under the poll's lock
};

// A service known by name, type and domain, whose address, port and TXT data are filled in by a
// resolution. Those results and the delegate belong to the run loop; only resolver_ is shared with
// the event thread.
class AvahiNetService final : public DNSSDNetService {
public:
    AvahiNetService(std::shared_ptr<AvahiContext> context, AvahiIfIndex interface, std::string name, std::string type, std::string domain)
        : context_(std::move(context)), interface_(interface), name_(std::move(name)), type_(std::move(type)), domain_(std::move(domain)) {}
    ~AvahiNetService() override { stop(); }

    const std::string& name() const override { return name_; }
    const std::string& type() const override { return type_; }
    const std::string& domain() const override { return domain_; }
    int port() const override { return port_; }
    std::vector<Bytes> addresses() const override { return addresses_; }
    Bytes TXTRecordData() const override { return txt_; }
    void setDelegate(DNSSDNetServiceDelegate* delegate) override { delegate_ = delegate; }

    // Avahi's resolvers give up on their own after some seconds; that ends as a failed resolution.
    void resolveWithTimeout(double) override {
        AvahiContext::Lock lock(*context_);
        // A resolution that is still running is left alone, so a second call starts nothing new.
        // Once it has ended, resolver_ is null again and the service can be resolved afresh.
        if (resolver_ || !context_->client()) return;
        resolver_ = avahi_service_resolver_new(context_->client(), interface_, AVAHI_PROTO_INET, name_.c_str(), avahiName(type_).c_str(),
                                               domain_.empty() ? nullptr : avahiName(domain_).c_str(), AVAHI_PROTO_INET,
                                               static_cast<AvahiLookupFlags>(0), &AvahiNetService::resolved, this);
    }

    void stop() override {
        AvahiContext::Lock lock(*context_);
        if (resolver_) avahi_service_resolver_free(resolver_);
        resolver_ = nullptr;
    }

private:
    // Handles the single answer on the event thread: everything needed is copied out of Avahi's
    // arguments first, then the resolver is freed, then the copies go to the run loop.
    static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*, const char*,
                         const char*, const char*, const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<AvahiNetService*>(userdata);
        std::vector<Bytes> addresses;
        if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET) {
            sockaddr_in socketAddress{};
            socketAddress.sin_family = AF_INET;
            // Avahi hands over the port in host order but the IPv4 address in network order, so
            // only the port is converted. The unconverted port is what port() later returns.
            socketAddress.sin_port = htons(port);
            socketAddress.sin_addr.s_addr = address->data.ipv4.address;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&socketAddress);
            addresses.emplace_back(bytes, bytes + sizeof(socketAddress));
        }
        // The error is read through the resolver's client, so this has to come before the resolver
        // is freed.
        const int error = event == AVAHI_RESOLVER_FOUND ? 0 : avahi_client_errno(avahi_service_resolver_get_client(resolver));
        Bytes txtBytes = event == AVAHI_RESOLVER_FOUND ? avahiTXTRecordBytes(txt) : Bytes();
        avahi_service_resolver_free(resolver);
        self->resolver_ = nullptr;
        self->context_->loop().perform([alive = std::weak_ptr<int>(self->alive_), self, addresses = std::move(addresses), port, error,
                                        txtBytes = std::move(txtBytes)] {
            // The service may have been destroyed while this block was queued. alive_ went with
            // it, so the weak pointer is empty and self must not be touched.
            if (!alive.lock()) return;
            if (error != 0) {
                if (self->delegate_) {
                    self->delegate_->netServiceDidNotResolve(*self, Dictionary::make({{"code", error}, {"description", avahi_strerror(error)}}));
                }
                return;
            }
            // Stored only on success: after a failed resolution the results of an earlier one
            // remain.
            self->addresses_ = addresses;
            self->port_ = port;
            self->txt_ = txtBytes;
            if (self->delegate_) self->delegate_->netServiceDidResolveAddress(*self);
        });
    }

    std::shared_ptr<AvahiContext> context_;
    const AvahiIfIndex interface_;
    const std::string name_, type_, domain_;
    int port_ = 0;
    std::vector<Bytes> addresses_;
    Bytes txt_;
    DNSSDNetServiceDelegate* delegate_ = nullptr;
    AvahiServiceResolver* resolver_ = nullptr;  // under the poll's lock
    const std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Runs at most one search at a time and reports its findings to the delegate, which is held by
// reference and so must outlive the browser.
class AvahiBrowser final : public DNSSDBrowser {
public:
    AvahiBrowser(std::shared_ptr<AvahiContext> context, DNSSDBrowserDelegate& delegate) : context_(std::move(context)), delegate_(delegate) {}
    ~AvahiBrowser() override { stop(); }

    void searchForServicesOfType(const std::string& type, const std::string& domain) override {
        // Frees the previous search, if any, so browser_ can be overwritten. It takes the lock
        // itself and releases it before the lock is taken below.
        stop();
        type_ = type;
        if (!context_->client()) return;
        AvahiContext::Lock lock(*context_);
        browser_ = avahi_service_browser_new(context_->client(), avahiChosenInterfaceIndex(), AVAHI_PROTO_INET, avahiName(type).c_str(),
                                             domain.empty() ? nullptr : avahiName(domain).c_str(), static_cast<AvahiLookupFlags>(0),
                                             &AvahiBrowser::changed, this);
        if (!browser_) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDiscovery, "DNS-SD: cannot browse for %@: %s", type,
                             avahi_strerror(avahi_client_errno(context_->client())));
        }
    }

    void stop() override {
        AvahiContext::Lock lock(*context_);
        if (browser_) avahi_service_browser_free(browser_);
        browser_ = nullptr;
    }

    const std::string& searchedType() const override { return type_; }

private:
    static void changed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol, AvahiBrowserEvent event, const char* name,
                        const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
        // Other events, such as "all for now" or a failure, name no service.
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
        auto* self = static_cast<AvahiBrowser*>(userdata);
        self->context_->loop().perform([alive = std::weak_ptr<int>(self->alive_), self, interface, found = event == AVAHI_BROWSER_NEW,
                                        name = std::string(name ? name : ""), type = avahiDottedName(type), domain = avahiDottedName(domain)] {
            if (!alive.lock()) return;
            // A new object is made for removals too, so a delegate has to match a removed service
            // by name, type and domain, not by pointer. It carries the interface of the event, on
            // which it will later be resolved.
            auto service = std::make_shared<AvahiNetService>(self->context_, interface, name, type, domain);
            if (found) {
                self->delegate_.netServiceBrowserDidFindService(*self, service, false);
            } else {
                self->delegate_.netServiceBrowserDidRemoveService(*self, service, false);
            }
        });
    }

    std::shared_ptr<AvahiContext> context_;
    DNSSDBrowserDelegate& delegate_;
    std::string type_;
    AvahiServiceBrowser* browser_ = nullptr;  // under the poll's lock
    const std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class AvahiDNSSD final : public DNSSD {
public:
    // Each instance sets up its own client and event thread; the browsers made from it share them
    // and may outlive it.
    explicit AvahiDNSSD(RunLoop& loop) : context_(std::make_shared<AvahiContext>(loop)) {}

    std::unique_ptr<DNSSDBrowser> makeBrowser(DNSSDBrowserDelegate& delegate) override {
        return std::make_unique<AvahiBrowser>(context_, delegate);
    }
    void resolveHostName(const std::string& hostName, std::function<void(std::optional<std::string>)> done) override {
        context_->resolveHostName(hostName, std::move(done));
    }

private:
    std::shared_ptr<AvahiContext> context_;
};

}  // namespace

std::shared_ptr<DNSSD> DNSSD::makeAvahi(RunLoop& loop) { return std::make_shared<AvahiDNSSD>(loop); }
