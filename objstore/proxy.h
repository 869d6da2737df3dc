// The proxy of a request, chosen from the environment by the tool itself (libcurl's own reading
// of the proxy variables is switched off).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "objstore/failure.h"

namespace objstore {

// Looks up an environment variable; "" when unset.
using EnvironmentLookup = std::function<std::string(const char*)>;
std::string processEnvironment(const char* name);

// The proxy URL for a request ("" for a direct connection), or the CGI refusal as a failure whose
// text is the cause alone.
Result<std::string> proxyForRequest(std::string_view scheme, std::string_view hostWithPort,
                                    const EnvironmentLookup& environment = processEnvironment);

// The text with the password of the proxy URL's user information written as "***" wherever the
// URL's "user:password@" appears in it, so that no text the tool prints shows it.
std::string withoutProxyPassword(std::string text, std::string_view proxyUrl);

}  // namespace objstore
