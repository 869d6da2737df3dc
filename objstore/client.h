// The storage client of one invocation, and the rules that decide where each request goes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "objstore/failure.h"
#include "objstore/http.h"
#include "objstore/request.h"

namespace objstore {

// Host names of the outside services whose rules the client knows.
inline constexpr std::string_view kAmazonS3Domain = "amazonaws.com";
inline constexpr std::string_view kAmazonS3ChinaDomain = "amazonaws.com.cn";
inline constexpr std::string_view kAmazonS3GlobalHost = "s3.amazonaws.com";
inline constexpr std::string_view kAmazonS3ExternalHost = "s3-external-1.amazonaws.com";
inline constexpr std::string_view kAmazonS3GovCloudHost = "s3-us-gov-west-1.amazonaws.com";
inline constexpr std::string_view kAmazonS3GovCloudFipsHost = "s3-fips-us-gov-west-1.amazonaws.com";
inline constexpr std::string_view kGoogleCloudStorageHost = "storage.googleapis.com";
inline constexpr std::string_view kGoogleDomain = "googleapis.com";
inline constexpr std::string_view kDefaultRegion = "us-east-1";

enum class EndpointKind { amazonS3, googleCloudStorage, generic };
enum class SignatureKind { v4, v2 };

// The part of the endpoint that requests are addressed from.
struct Endpoint {
    std::string scheme;  // "https"
    std::string host;    // with ":port" as typed (the port may be empty); IPv6 in brackets
    bool namedByService = false;  // a followed redirect's target: the host is the service's choice

    UrlOrigin urlOrigin() const { return namedByService ? UrlOrigin::serviceHost : UrlOrigin::user; }
};

struct Credentials {
    std::string accessKeyId;
    std::string secretAccessKey;
};

// Decided from the host with its port: a host with an explicit port is always generic.
EndpointKind endpointKindOf(std::string_view hostWithPort);
// The region an Amazon S3 host names, or "".
std::string regionOfHost(std::string_view hostWithPort);
// The host that serves a region on Amazon S3.
std::string amazonS3HostForRegion(std::string_view region);

class StorageClient {
public:
    StorageClient(Endpoint endpoint, Credentials credentials, std::unique_ptr<HttpLayer> http);

    const Credentials& credentials() const { return credentials_; }
    SignatureKind signatureKind() const { return signatureKind_; }
    const std::string& fixedRegion() const { return fixedRegion_; }
    const std::string& userAgent() const { return userAgent_; }
    HttpLayer& http() { return *http_; }

    // The current endpoint. A followed redirect replaces it; reads and the replacement are
    // serialized so that each request is built from one consistent endpoint.
    Endpoint endpoint() const;
    void replaceEndpoint(Endpoint endpoint);

    // The regions recorded for spaces during this invocation.
    std::optional<std::string> recordedRegion(const std::string& space) const;
    void recordRegion(const std::string& space, const std::string& region);

    // A uniform draw from [0, 1), serialized between threads.
    double nextRandom();

private:
    mutable std::mutex endpointLock_;
    Endpoint endpoint_;
    const Credentials credentials_;
    const SignatureKind signatureKind_;
    const std::string fixedRegion_;
    const std::string userAgent_;
    std::unique_ptr<HttpLayer> http_;
    mutable std::shared_mutex regionsLock_;
    std::unordered_map<std::string, std::string> recordedRegions_;
    std::mutex randomLock_;
    std::mt19937_64 random_;
};

// Accepts the endpoint text and sets the client up; sends nothing.
Result<std::unique_ptr<StorageClient>> createStorageClient(std::string_view endpointText, std::string accessKey,
                                                           std::string secretKey, bool secure);

// Whether the space is put into the host name rather than the path.
bool usesVirtualHostStyle(const Endpoint& endpoint, std::string_view spaceName);
// The URL of one request.
Result<Url> buildTargetUrl(const Endpoint& endpoint, std::string_view spaceName, std::string_view objectName,
                           std::string_view region, bool virtualHost, const QueryValues& query);
// The host with a default port (443 for https, 80 for http) or an empty port removed.
std::string hostWithoutDefaultPort(std::string_view scheme, std::string_view hostWithPort);

// Object names on the wire: every byte outside A-Z a-z 0-9 - . _ ~ / as %XX.
std::string encodeObjectName(std::string_view text);
// The query string without "?": names in byte order, values in the order added.
std::string encodeQuery(const QueryValues& query);
// "tarnbeck (linux; amd64) tarnbeck/VERSION".
std::string userAgentText();

}  // namespace objstore
