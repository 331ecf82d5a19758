#pragma once
// The cloud account credentials a paired handset reads and sets: GET and POST on
// "/api/v1/cloudcredentials", both over TLS with the authentication cookie.
//
// GET never gives the password back: {"username": ..., "password_set": true|false}, or an empty
// object when no user name is stored. POST takes {"username": text, "password": text}.

#include <optional>
#include <string>

#include "webservice/TovrinWebServiceHandler.h"

class TovrinWebServiceCloudCredentialsGETHandler : public TovrinWebServiceHandler {
public:
    using TovrinWebServiceHandler::TovrinWebServiceHandler;
    static std::optional<std::string> endpoint() { return "/api/v1/cloudcredentials"; }
    static std::optional<std::string> method() { return "GET"; }
    bool requireSSL() const override { return true; }
    bool requireAuth() const override { return true; }
    bool enableCORS() const override { return false; }
    ResponsePointer handle() override;
};

class TovrinWebServiceCloudCredentialsPOSTHandler : public TovrinWebServiceHandler {
public:
    using TovrinWebServiceHandler::TovrinWebServiceHandler;
    static std::optional<std::string> endpoint() { return "/api/v1/cloudcredentials"; }
    static std::optional<std::string> method() { return "POST"; }
    bool requireSSL() const override { return true; }
    bool requireAuth() const override { return true; }
    bool enableCORS() const override { return false; }
    ResponsePointer handle() override;
};
