// Acceptance of the endpoint text the user typed, and the URL parser it, the addressing and the
// redirects share.
#pragma once

#include <string>
#include <string_view>

#include "objstore/client.h"
#include "objstore/failure.h"

namespace objstore {

// A URL or relative reference split by RFC 3986 syntax. `host` is decoded and keeps IPv6
// brackets; `port` is the text after the colon that follows the host (possibly empty), `hasPort`
// tells whether that colon was there.
struct ParsedUrl {
    std::string scheme;  // lower case; empty for a relative reference
    std::string opaque;  // the rest of a URL with a scheme but no "/" after its colon
    bool hasAuthority = false;
    std::string userInfo;  // as written
    std::string host;
    bool hasPort = false;
    std::string port;
    std::string path;     // decoded
    std::string rawPath;  // as written
    std::string query;    // as written, without "?"
    std::string fragment;  // decoded

    // The host with ":port" when a colon followed it.
    std::string hostWithPort() const { return hasPort ? host + ":" + port : host; }
};

// Parses a URL or a relative reference; a failure reads "parse <text>: <reason>" as a plain
// failure.
Result<ParsedUrl> parseUrl(std::string_view text);

// The target of a reference (a Location value) seen from `base`, by RFC 3986 section 5.2 with its
// dot-segment removal; fails as parseUrl does on the reference, which the text marks as one from
// outside.
Result<ParsedUrl> resolveReference(const ParsedUrl& base, std::string_view reference);

// Accepts or refuses the endpoint text; on success the scheme is "https" (or "http" when not
// secure) and the host with its optional port is as typed.
Result<Endpoint> parseEndpoint(std::string_view endpointText, bool secure);

}  // namespace objstore
