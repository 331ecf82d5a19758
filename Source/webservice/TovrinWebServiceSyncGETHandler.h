#pragma once
// GET "/api/v1/sync" (TLS and cookie required): a client whose hash set has drifted from the
// hub's sends the difference, {"hash_set": [hash granules]}, and gets the hub's item granules
// under those paths as a multipart/mixed body with a fixed boundary:
//
//   part "response"   {"config_sync_id": the hub's counter}          (compact JSON, always first)
//   part "granule"    one item granule, pretty-printed JSON-safe JSON (in the order of the hash
//                     granules, then of the granules under each path)
//
// To a request whose Accept-Encoding names gzip, a body of minimumCompressedLength bytes or more
// goes gzip-compressed (Content-Encoding "gzip"), at the fast level: the time it takes is paid
// back by the bytes it saves on any link slower than loopback.
//
// A difference that names no granule (paths with nothing under them) is answered the same way,
// with the response part alone: the client learns the counter and has nothing to apply. A body
// without a hash set, or with an empty one, is refused (500 "Missing hash set"). Nothing on the
// hub is changed.

#include <cstddef>
#include <optional>
#include <string>

#include "webservice/TovrinWebServiceHandler.h"

class TovrinWebServiceSyncGETHandler : public TovrinWebServiceHandler {
public:
    static constexpr const char* multipartBoundary = "----------------------------00ceab26bd79";
    static constexpr std::size_t minimumCompressedLength = 1024;
    static constexpr int compressionLevel = 1;

    using TovrinWebServiceHandler::TovrinWebServiceHandler;
    static std::optional<std::string> endpoint() { return "/api/v1/sync"; }
    static std::optional<std::string> method() { return "GET"; }
    bool requireSSL() const override { return true; }
    bool requireAuth() const override { return true; }
    bool enableCORS() const override { return false; }
    ResponsePointer handle() override;
};
