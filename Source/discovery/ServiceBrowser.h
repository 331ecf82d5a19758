#pragma once
// ServiceBrowser: the discovery browser, handed out by TovrinApplication::serviceBrowser().
//
// Device discovery is not built yet. What exists is what the application object and its callers
// need of the browser today: it can be made, and asked to revoke a cloud-service access token,
// which it cannot do yet — it says so in the log (without the URL, which may carry the token) and
// revokes nothing.

#include <string_view>

class ServiceBrowser {
public:
    void deleteAccessToken(std::string_view url);
};
