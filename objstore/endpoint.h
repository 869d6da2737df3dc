// Acceptance of the endpoint text the user typed, and the URL parser it and the addressing share.
#pragma once

#include <string>
#include <string_view>

#include "objstore/client.h"
#include "objstore/failure.h"

namespace objstore {

// A URL split by RFC 3986 syntax. `host` keeps IPv6 brackets; `port` is the text after the colon
// that follows the host (possibly empty), `hasPort` tells whether that colon was there.
struct ParsedUrl {
    std::string scheme;
    std::string userInfo;
    std::string host;
    bool hasPort = false;
    std::string port;
    std::string path;  // decoded
    std::string rawPath;
    std::string query;  // as written, without "?"
    std::string fragment;

    // The host with ":port" when a colon followed it.
    std::string hostWithPort() const { return hasPort ? host + ":" + port : host; }
};

// Parses an absolute URL; a failure reads "parse <text>: <reason>" as a plain failure.
Result<ParsedUrl> parseUrl(std::string_view text);

// Accepts or refuses the endpoint text; on success the scheme is "https" (or "http" when not
// secure) and the host with its optional port is as typed.
Result<Endpoint> parseEndpoint(std::string_view endpointText, bool secure);

// Go-style %q quoting: the value in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoteText(std::string_view text);

}  // namespace objstore
