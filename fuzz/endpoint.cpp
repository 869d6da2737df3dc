// The endpoint text as the user types it, and the same URL parser reading Location values that a
// service sends: neither may crash, and whatever is accepted must address requests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/property.h"
#include "objstore/client.h"
#include "objstore/endpoint.h"

namespace {

void checkEndpoint(std::string_view text) {
    auto endpoint = objstore::parseEndpoint(text, true);
    if (!endpoint) {
        fuzz::require(!endpoint.failure().text().empty(), "a refused endpoint has a text");
        return;
    }
    fuzz::require(endpoint->scheme == "https", "an accepted endpoint is https");
    // The host may be empty ("user:x@" is user information and nothing else), but it never holds
    // what ends or splits an authority.
    fuzz::require(endpoint->host.find_first_of("/?#@") == std::string::npos, "an accepted host is one authority");
    // An accepted endpoint addresses requests, in either style; only a failure with a text may
    // come back.
    for (bool virtualHost : {false, true}) {
        auto url = objstore::buildTargetUrl(*endpoint, "media", "a b/c", "us-east-1", virtualHost,
                                            {{"uploadId", {"x/y"}}});
        fuzz::require(url.ok() || !url.failure().text().empty(), "an addressing failure has a text");
    }
}

void checkLocation(std::string_view reference) {
    auto base = objstore::parseUrl("https://media.example.com:8443/dir/object?x=1");
    fuzz::require(base.ok(), "the base URL parses");
    auto target = objstore::resolveReference(*base, reference);
    if (!target) {
        fuzz::require(!target.failure().text().empty(), "a refused reference has a text");
        return;
    }
    auto again = objstore::parseUrl(reference);
    fuzz::require(again.ok(), "a reference that resolves also parses");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkEndpoint(text);
    checkLocation(text);
    return 0;
}
