#pragma once
// Masking of secrets in the HTTP traces written to the log. The log file travels with diagnostics
// uploads, so credentials, tokens, cookies and digest responses must never appear in it in the
// clear. Every line of the HTTP client that shows a request, a response head or a body passes
// through one of these.
//
//   maskedHTTPFieldValue("Authorization", "Basic dXNlcjpwdw==")   -> "Basic <masked>"
//   maskedHTTPFieldValue("Accept", "*/*")                         -> "*/*"
//   maskedURLText("https://u:pw@h/x?key=abc&q=1")                 -> "https://u:<masked>@h/x?key=<masked>&q=1"
//   maskedHTTPHeadText("GET /x?token=1 HTTP/1.1\r\nCookie: a=b\r\n\r\n")
//                                                   -> "GET /x?token=<masked> HTTP/1.1\r\nCookie: <masked>\r\n\r\n"
//   maskedHTTPBodyText("{\"password\": \"pw\", \"name\": \"n\"}")  -> "{\"password\": \"<masked>\", \"name\": \"n\"}"
//
// What counts as secret
//   A header field, query or form parameter, JSON member or XML element whose name contains (in
//   any case) "auth", "token", "passw", "secret", "key", "session", "signature", "credential" or
//   "cookie", or is "sig", "pin", "pwd" or "pairing-guid". The scheme word of an authorisation value ("Basic",
//   "Digest", "AWS", "Bearer") stays visible; everything after it is masked.
//
// The functions only rewrite text for display; they never change what is sent. Every function
// may run on any thread.

#include <string>
#include <string_view>

#include "platform/Value.h"

inline constexpr std::string_view kMaskedSecretText = "<masked>";

bool isSecretHTTPFieldName(std::string_view name);
std::string maskedHTTPFieldValue(std::string_view name, std::string_view value);
// A copy of the dictionary with the values of secret fields masked.
Dictionary maskedHTTPHeaders(const Dictionary& headers);
// A request or status line followed by header lines (any line ends): URLs in the first line and the
// values of secret fields masked.
std::string maskedHTTPHeadText(std::string_view head);
// The password of the user information and secret query parameters masked.
std::string maskedURLText(std::string_view url);
// Secret members of JSON text, parameters of form text and elements of XML text masked.
std::string maskedHTTPBodyText(std::string_view body);
