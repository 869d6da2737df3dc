#include "objstore/region.h"

#include <algorithm>

#include "objstore/errors.h"
#include "objstore/execution.h"
#include "objstore/signature_v2.h"
#include "objstore/signature_v4.h"
#include "objstore/validation.h"
#include "objstore/xml.h"

namespace objstore {

namespace {

constexpr std::size_t kMaxRegionBytes = 63;

bool isRegionCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The lookup keeps the port as typed (443 included); only an empty one is removed.
std::string lookupHost(std::string_view host) {
    if (!host.empty() && host.back() == ':') host.remove_suffix(1);
    return std::string(host);
}

HttpRequest lookupRequest(const StorageClient& client, const Deadline& deadline, const std::string& spaceName) {
    Endpoint endpoint = client.endpoint();
    HttpRequest request;
    request.method = "GET";
    request.url = Url{endpoint.scheme, lookupHost(endpoint.host), "/" + spaceName + "/", "location=",
                      endpoint.urlOrigin()};
    request.deadline = deadline;
    request.headers.add("User-Agent", client.userAgent());
    if (client.signatureKind() == SignatureKind::v2) {
        signRequestV2(request, client.credentials(), false);
    } else {
        request.headers.add("X-Amz-Content-Sha256", std::string(kUnsignedPayload));
        signRequestV4(request, client.credentials(), kDefaultRegion);
    }
    return request;
}

// The location constraint: empty means the original region, "EU" its old name for eu-west-1.
std::string regionOfConstraint(const std::string& constraint) {
    if (constraint.empty()) return std::string(kDefaultRegion);
    if (constraint == "EU") return "eu-west-1";
    return constraint;
}

Result<std::string> regionOfReply(const HttpResponse& response, const std::string& spaceName) {
    if (response.status == 200) {
        auto document = readXmlDocument(response.body);
        if (!document) return document.failure();
        std::string region = regionOfConstraint(document->rootText);
        if (auto valid = checkRegionName(region); !valid) return valid.failure();
        return region;
    }
    ServiceError error = serviceErrorFromResponse(response, spaceName, "");
    // A space whose location may not be read is still usable: sign for the default region.
    if (error.code == "AccessDenied") return std::string(kDefaultRegion);
    // A service of another region refuses the lookup's signature and names its own region,
    // which answers the lookup as well as a location document would.
    if (namesTheSpacesRegion(error)) return error.region;
    return Failure::service(std::move(error));
}

}  // namespace

Status checkRegionName(std::string_view region) {
    bool valid = !region.empty() && region.size() <= kMaxRegionBytes &&
                 std::all_of(region.begin(), region.end(), isRegionCharacter);
    if (!valid) return Failure::plain("malformed region " + quotedFromOutside(region));
    return {};
}

bool namesTheSpacesRegion(const ServiceError& error) {
    return (error.code == "AuthorizationHeaderMalformed" || error.code == "InvalidRegion") && !error.region.empty();
}

std::string defaultRegion(const StorageClient& client) {
    if (!client.fixedRegion().empty()) return client.fixedRegion();
    std::string region = regionOfHost(client.endpoint().host);
    return region.empty() ? std::string(kDefaultRegion) : region;
}

Result<std::string> lookupSpaceRegion(StorageClient& client, const Deadline& deadline, const std::string& spaceName) {
    if (auto valid = checkSpaceName(spaceName); !valid) return valid.failure();
    if (!client.fixedRegion().empty()) return client.fixedRegion();
    if (auto recorded = client.recordedRegion(spaceName)) return *recorded;

    auto reply = exchangeOnce(client, lookupRequest(client, deadline, spaceName));
    if (!reply) return reply.failure();
    // A reply cut short is no answer; where the connection cut it, the next attempt asks again.
    if (!reply->bodyFailure.empty()) return brokenBodyFailure(*reply);
    auto region = regionOfReply(*reply, spaceName);
    if (!region) return region.failure();
    client.recordRegion(spaceName, *region);
    return region;
}

Result<std::string> regionForRequest(StorageClient& client, const Deadline& deadline,
                                     const RequestDescription& description) {
    if (!description.region.empty()) return description.region;
    if (description.spaceName.empty()) return defaultRegion(client);
    auto region = lookupSpaceRegion(client, deadline, description.spaceName);
    if (!region && toServiceError(region.failure()).code == "AccessDenied") return defaultRegion(client);
    return region;
}

}  // namespace objstore
