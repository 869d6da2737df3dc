/*
 * Turns an endpoint and a region into the host, path and query of each request, and holds the
 * little state that requests share. Host names are matched as text: the region found in a host
 * decides the endpoint's kind, and that kind decides whether the host may be swapped for a
 * region's own and whether the space goes into it. A client is created from parsed endpoint text;
 * afterwards its endpoint, its recorded regions and its random generator can change, each under
 * its own lock. The encoding functions produce the escaped text that the URL carries.
 */
#include "objstore/client.h"

#include <array>
#include <chrono>

#include "objstore/endpoint.h"

#ifndef TARNBECK_VERSION
#error "TARNBECK_VERSION must be defined by the build"
#endif

namespace objstore {

namespace {

// The R of "<prefix>R.<domain>", when the host has that form (R may be empty or hold dots).
std::optional<std::string> regionBetween(std::string_view host, std::string_view prefix, std::string_view domain) {
    std::string suffix = "." + std::string(domain);
    // Keeps prefix and suffix from sharing characters and the subtraction below from wrapping.
    // "s3.amazonaws.com" with prefix "s3." has 16 characters, one short of 3 + 14: its single dot
    // would otherwise match both. "s3-eu-west-1.amazonaws.com" has 26, which leaves the 9 of
    // "eu-west-1".
    if (host.size() < prefix.size() + suffix.size()) return std::nullopt;
    if (!host.starts_with(prefix) || !host.ends_with(suffix)) return std::nullopt;
    return std::string(host.substr(prefix.size(), host.size() - prefix.size() - suffix.size()));
}

// The regions Amazon S3 serves from "s3-<region>" hosts; us-east-1 is the global host and the
// China regions live under their own domain.
constexpr std::array<std::string_view, 15> kDashedRegions = {
    "us-east-2",      "us-west-2",      "us-west-1",      "ca-central-1", "eu-west-1",
    "eu-west-2",      "eu-west-3",      "eu-central-1",   "ap-south-1",   "ap-southeast-1",
    "ap-southeast-2", "ap-northeast-1", "ap-northeast-2", "sa-east-1",    "us-gov-west-1",
};
constexpr std::array<std::string_view, 2> kChinaRegions = {"cn-north-1", "cn-northwest-1"};

std::string operatingSystemName() {
#if defined(__linux__)
    return "linux";
#else
#error "unsupported operating system"
#endif
}

std::string architectureName() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "386";
#else
#error "unsupported architecture"
#endif
}

// The random source is seeded with the time in nanoseconds, so that clients started together
// still spread their retries.
std::uint64_t nanosecondsSinceEpoch() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

// Exact hosts come first, because the patterns would misread them: "s3-external-1" would give the
// region "external-1", and the FIPS host "fips-us-gov-west-1".
std::string regionOfHost(std::string_view host) {
    if (host == kAmazonS3ExternalHost) return "";
    if (host == kAmazonS3GovCloudHost || host == kAmazonS3GovCloudFipsHost) return "us-gov-west-1";
    // Must precede the plain "s3." pattern, which would return "dualstack.eu-west-1" for such a
    // host.
    if (auto r = regionBetween(host, "s3.dualstack.", kAmazonS3Domain)) return *r;
    if (auto r = regionBetween(host, "s3-", kAmazonS3Domain)) return *r;
    if (auto r = regionBetween(host, "s3.", kAmazonS3ChinaDomain); r && r->starts_with("cn")) return *r;
    if (auto r = regionBetween(host, "s3.", kAmazonS3Domain)) return *r;
    return "";
}

EndpointKind endpointKindOf(std::string_view host) {
    // The global and external hosts are named here because regionOfHost gives "" for both.
    if (host == kAmazonS3GlobalHost || host == kAmazonS3ExternalHost || !regionOfHost(host).empty()) {
        return EndpointKind::amazonS3;
    }
    if (host == kGoogleCloudStorageHost) return EndpointKind::googleCloudStorage;
    return EndpointKind::generic;
}

std::string amazonS3HostForRegion(std::string_view region) {
    for (auto dashed : kDashedRegions) {
        if (region == dashed) return "s3-" + std::string(region) + "." + std::string(kAmazonS3Domain);
    }
    for (auto china : kChinaRegions) {
        if (region == china) return "s3." + std::string(region) + "." + std::string(kAmazonS3ChinaDomain);
    }
    // Regions in neither table, us-east-1 and an empty region among them, go to the global host.
    return std::string(kAmazonS3GlobalHost);
}

// Members are initialized in the order the class declares them, so endpoint_ must stay declared
// before signatureKind_ and fixedRegion_, which read its host after the parameter has been moved
// from.
StorageClient::StorageClient(Endpoint endpoint, Credentials credentials, std::unique_ptr<HttpLayer> http)
    : endpoint_(std::move(endpoint)),
      credentials_(std::move(credentials)),
      signatureKind_(endpoint_.host == kGoogleCloudStorageHost ? SignatureKind::v2 : SignatureKind::v4),
      fixedRegion_(regionOfHost(endpoint_.host)),
      userAgent_(userAgentText()),
      http_(std::move(http)),
      random_(nanosecondsSinceEpoch()) {}

Endpoint StorageClient::endpoint() const {
    std::lock_guard lock(endpointLock_);
    return endpoint_;
}

// Only the endpoint changes: the signature kind and fixed region stay those of the endpoint the
// client was created with.
void StorageClient::replaceEndpoint(Endpoint endpoint) {
    std::lock_guard lock(endpointLock_);
    endpoint_ = std::move(endpoint);
}

std::optional<std::string> StorageClient::recordedRegion(const std::string& space) const {
    std::shared_lock lock(regionsLock_);
    auto found = recordedRegions_.find(space);
    if (found == recordedRegions_.end()) return std::nullopt;
    return found->second;
}

// A later region for the same space overwrites the earlier one. The lock is exclusive because an
// insertion can rehash the map under readers.
void StorageClient::recordRegion(const std::string& space, const std::string& region) {
    std::unique_lock lock(regionsLock_);
    recordedRegions_[space] = region;
}

double StorageClient::nextRandom() {
    // Drawing advances the generator's state, so even a draw needs the lock.
    std::lock_guard lock(randomLock_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(random_);
}

Result<std::unique_ptr<StorageClient>> createStorageClient(std::string_view endpointText, std::string accessKey,
                                                           std::string secretKey, bool secure) {
    auto endpoint = parseEndpoint(endpointText, secure);
    if (!endpoint) return endpoint.failure();
    return std::make_unique<StorageClient>(*endpoint, Credentials{std::move(accessKey), std::move(secretKey)},
                                           createHttpLayer());
}

bool usesVirtualHostStyle(const Endpoint& endpoint, std::string_view spaceName) {
    if (spaceName.empty()) return false;
    // A wildcard certificate covers a single label, so over https "a.b" in front of the host would
    // fail the certificate check; such a space stays in the path.
    if (endpoint.scheme == "https" && spaceName.find('.') != std::string_view::npos) return false;
    return endpointKindOf(endpoint.host) != EndpointKind::generic;
}

std::string hostWithoutDefaultPort(std::string_view scheme, std::string_view host) {
    auto colon = host.rfind(':');
    // A colon inside brackets belongs to an IPv6 address, not to a port.
    if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos) return std::string(host);
    std::string_view port = host.substr(colon + 1);
    bool isDefault = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
    // "[::1]:443" under https becomes "[::1]", and "host:" becomes "host"; "host:443" under http
    // keeps its port.
    if (port.empty() || isDefault) return std::string(host.substr(0, colon));
    return std::string(host);
}

Result<Url> buildTargetUrl(const Endpoint& endpoint, std::string_view spaceName, std::string_view objectName,
                           std::string_view region, bool virtualHost, const QueryValues& query) {
    std::string host = endpoint.host;
    // The kind is judged with the port still on, so "s3.amazonaws.com:443" is generic and keeps
    // its host. The FIPS host is exempt because its region maps to the ordinary GovCloud host.
    if (endpointKindOf(host) == EndpointKind::amazonS3 && host != kAmazonS3GovCloudFipsHost) {
        host = amazonS3HostForRegion(region);
    }
    host = hostWithoutDefaultPort(endpoint.scheme, host);

    std::string path = "/";
    // Without a space the path stays "/" and an object name is ignored. Space "photos" and object
    // "a b" give "/photos/a%20b" in path style, or "/a%20b" on host "photos.<host>".
    if (!spaceName.empty()) {
        if (virtualHost) {
            host = std::string(spaceName) + "." + host;
        } else {
            path += std::string(spaceName) + "/";
        }
        if (!objectName.empty()) path += encodeObjectName(objectName);
    }
    Url url{endpoint.scheme, host, path, query.empty() ? "" : encodeQuery(query), endpoint.urlOrigin()};

    // Only a space name with a colon, put into the host, can make this fail: the colon then reads
    // as the start of a port.
    auto parsed = parseUrl(url.text());
    // The parse serves only as a check; the URL returned is the one assembled above.
    if (!parsed) return parsed.failure();
    return url;
}

std::string encodeObjectName(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    // The bytes are taken unsigned so that the shift yields an index from 0 to 15 for those above
    // 0x7F as well: 0xC3 becomes "%C3".
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0xF];
        }
    }
    return encoded;
}

std::string encodeQuery(const QueryValues& query) {
    // A query component escapes the "/" that an object name keeps.
    auto encodeComponent = [](std::string_view text) {
        std::string encoded;
        // Escapes written by encodeObjectName hold no "/", so each one met here comes from the
        // text itself.
        for (char c : encodeObjectName(text)) {
            if (c == '/') {
                encoded += "%2F";
            } else {
                encoded += c;
            }
        }
        return encoded;
    };
    std::string result;
    for (const auto& [name, values] : query) {
        // A name with several values is repeated, as in "a=1&a=2"; an empty value still gives
        // "a=", and a name with no values adds nothing.
        for (const auto& value : values) {
            if (!result.empty()) result += '&';
            result += encodeComponent(name) + "=" + encodeComponent(value);
        }
    }
    return result;
}

std::string userAgentText() {
    // The version is joined to the text before it as adjacent literals, so the build must define
    // it as a quoted string.
    return "tarnbeck (" + operatingSystemName() + "; " + architectureName() + ") tarnbeck/" TARNBECK_VERSION;
}

}  // namespace objstore
