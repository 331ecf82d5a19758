#pragma once
// TranscodeProxy: how "/transcode" reaches the hub from a process that is not the hub. Remote
// access installs it at start-up; while it says so (needToProxyVideo: this process is not the hub
// and reaches its hub over remote access), the route forwards each request to the hub instead of
// transcoding here. Without one the route always transcodes here.
//
//   TranscodeProxy::install(proxy);
//   proxy->proxyGetForPath("/transcode?hlsSession=...", [](const std::optional<TranscodeProxyReply>& reply,
//                                                          const std::optional<Error>& error) {...}, &cancel);
//
// proxyGetForPath returns an error when the request could not start (the completion is then never
// called), else nothing, and calls the completion once later on another thread with the hub's
// reply (any status) or the error, unless cancelled through the callback it stores in its last
// argument. The hub's identity and the login's cookies are the proxy's business: it sends nothing
// to a hub whose certificate it has not checked.
//
// Threads: any; install() before the first request (start-up, or a test).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Value.h"

struct TranscodeProxyReply {
    std::int64_t statusCode = 0;
    Dictionary headers = Dictionary::make();
    Bytes body;
};

class TranscodeProxy {
public:
    using Completion = std::function<void(const std::optional<TranscodeProxyReply>& reply, const std::optional<Error>& error)>;

    virtual ~TranscodeProxy() = default;
    virtual bool needToProxyVideo() = 0;
    virtual std::optional<Error> proxyGetForPath(const std::string& path, Completion completion, std::function<void()>* cancelBlock) = 0;

    static void install(std::shared_ptr<TranscodeProxy> proxy);
    static std::shared_ptr<TranscodeProxy> installed();
};
