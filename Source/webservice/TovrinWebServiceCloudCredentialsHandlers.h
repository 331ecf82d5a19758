#pragma once
// The cloud account credentials a paired handset reads and sets: GET and POST on
// "/api/v1/cloudcredentials", both over TLS with the authentication cookie.
//
// GET never gives the password back: its "data" is {"username": ..., "password_set": true} when a
// whole account is stored, else an empty object. POST takes {"username": text, "password": text},
// both non-empty (else 400 "Missing user name" / "Missing password", nothing changed), stores them
// through TovrinConfiguration::setVeltisControlEmail and answers 200 without a body once they are
// on disk (the answer of an unsaved change otherwise, TovrinWebServiceResponse::unsavedResponse).
// The password is never logged, not even in part.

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
