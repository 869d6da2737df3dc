#include "objstore/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "objstore/endpoint.h"
#include "objstore/headers.h"
#include "objstore/validation.h"

namespace objstore {

namespace {

// Under CGI the server hands the client's "Proxy:" request header to the program as HTTP_PROXY,
// so a value found there may have been chosen by whoever sent the request.
constexpr const char* kCgiRefusal =
    "refusing to use HTTP_PROXY value in CGI environment; see "
    "https://datatracker.ietf.org/doc/html/rfc3875#section-4.1.18";

// An address in IPv6 form; IPv4 addresses are held IPv4-mapped (::ffff:a.b.c.d), so that one
// comparison serves both families.
using Address = std::array<unsigned char, 16>;
constexpr int kMappedPrefixBits = 96;

std::optional<Address> parseAddress(const std::string& text) {
    Address address{};
    if (inet_pton(AF_INET6, text.c_str(), address.data()) == 1) return address;
    unsigned char v4[4];
    if (inet_pton(AF_INET, text.c_str(), v4) != 1) return std::nullopt;
    address[10] = 0xff;
    address[11] = 0xff;
    for (int i = 0; i < 4; ++i) address[12 + i] = v4[i];
    return address;
}

bool isMappedIpv4(const Address& address) {
    static constexpr Address kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    for (int i = 0; i < 12; ++i) {
        if (address[i] != kMappedPrefix[i]) return false;
    }
    return true;
}

// 127.0.0.0/8 and ::1.
bool isLoopback(const Address& address) {
    if (isMappedIpv4(address)) return address[12] == 127;
    static constexpr Address kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address == kIpv6Loopback;
}

bool sharesPrefix(const Address& a, const Address& b, int bits) {
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
        if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
}

struct HostAndPort {
    std::string host;  // without brackets
    std::string port;  // empty when none was written
};

// Splits "host", "host:port", "[v6]" and "[v6]:port"; a text with several colons and no brackets
// is an IPv6 address without a port.
HostAndPort splitHostAndPort(std::string_view text) {
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close != std::string_view::npos) {
            std::string_view rest = text.substr(close + 1);
            return {std::string(text.substr(1, close - 1)),
                    rest.starts_with(':') ? std::string(rest.substr(1)) : std::string()};
        }
    }
    auto colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
    }
    return {std::string(text), std::string()};
}

std::string_view defaultPort(std::string_view scheme) { return scheme == "http" ? "80" : "443"; }

// The host of a request as the bypass list sees it.
struct RequestHost {
    std::string name;  // lower-case, without brackets
    std::optional<Address> address;
    std::string port;  // explicit, else the scheme's default
};

RequestHost describeRequestHost(std::string_view scheme, std::string_view hostWithPort) {
    HostAndPort split = splitHostAndPort(hostWithPort);
    RequestHost host{toLowerAscii(split.host), std::nullopt, split.port};
    host.address = parseAddress(host.name);
    if (host.port.empty()) host.port = std::string(defaultPort(scheme));
    return host;
}

// "a.b.c.d/n" or "v6/n", matching every address in that range.
bool matchesRange(const std::string& entry, const RequestHost& host) {
    auto slash = entry.find('/');
    std::string bitsText = entry.substr(slash + 1);
    if (bitsText.empty() || bitsText.size() > 3 || bitsText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    std::string networkText = entry.substr(0, slash);
    auto network = parseAddress(networkText);
    if (!network || !host.address) return false;
    int bits = std::atoi(bitsText.c_str());
    bool ipv4 = networkText.find(':') == std::string::npos;
    if (ipv4) bits += kMappedPrefixBits;
    if (bits > 128) return false;
    return sharesPrefix(*network, *host.address, bits);
}

// "name" matches the name and every host below it; ".name" and "*.name" only the hosts below it.
bool matchesDomain(std::string_view pattern, const std::string& name) {
    if (pattern.starts_with("*.")) pattern.remove_prefix(1);
    if (!pattern.starts_with('.')) {
        if (name == pattern) return true;
        return name.size() > pattern.size() && name.ends_with(pattern) && name[name.size() - pattern.size() - 1] == '.';
    }
    return name.size() > pattern.size() && name.ends_with(pattern);
}

// One entry of the bypass list, already trimmed and lower-cased.
bool matchesBypassEntry(const std::string& entry, const RequestHost& host) {
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) return matchesRange(entry, host);
    HostAndPort pattern = splitHostAndPort(entry);
    if (pattern.host.empty()) return false;
    if (!pattern.port.empty() && pattern.port != host.port) return false;
    if (auto address = parseAddress(pattern.host)) return host.address == address;
    return !host.address && matchesDomain(pattern.host, host.name);
}

bool isBypassed(const RequestHost& host, const EnvironmentLookup& environment) {
    if (host.name == "localhost" || (host.address && isLoopback(*host.address))) return true;
    std::string list = environment("NO_PROXY");
    if (list.empty()) list = environment("no_proxy");
    std::string_view rest = list;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string entry = toLowerAscii(trimWhiteSpace(rest.substr(0, comma)));
        if (!entry.empty() && matchesBypassEntry(entry, host)) return true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
}

struct ProxySetting {
    std::string value;
    bool fromHttpProxyVariable = false;
};

std::string firstNonEmpty(const EnvironmentLookup& environment, const char* upper, const char* lower) {
    std::string value = environment(upper);
    return value.empty() ? environment(lower) : value;
}

// HTTPS requests prefer the HTTPS variables and fall back to the HTTP ones; plain HTTP requests
// only read the HTTP ones.
ProxySetting proxySettingFor(std::string_view scheme, const EnvironmentLookup& environment) {
    if (scheme == "https") {
        std::string value = firstNonEmpty(environment, "HTTPS_PROXY", "https_proxy");
        if (!value.empty()) return {value, false};
    }
    return {firstNonEmpty(environment, "HTTP_PROXY", "http_proxy"), true};
}

// The proxy URL in the form libcurl takes, or "" when the value names no usable proxy. A value
// without a known scheme is a plain HTTP proxy. A SOCKS5 proxy is handed the host name to resolve
// (libcurl's "socks5h"), because a client that needs a proxy to get out often cannot resolve
// outside names itself, and the proxy then sees the same name a CONNECT would carry.
std::string proxyUrlOf(const std::string& value) {
    constexpr std::string_view kSocks5 = "socks5://";
    std::string url;
    if (startsWithIgnoreCase(value, "http://") || startsWithIgnoreCase(value, "https://")) {
        url = value;
    } else if (startsWithIgnoreCase(value, kSocks5)) {
        url = "socks5h://" + value.substr(kSocks5.size());
    } else {
        url = "http://" + value;
    }
    auto parsed = parseUrl(url);
    if (!parsed || parsed->host.empty()) return "";
    return url;
}

}  // namespace

std::string withoutProxyPassword(std::string text, std::string_view proxyUrl) {
    auto url = parseUrl(proxyUrl);
    if (!url) return text;
    const std::size_t colon = url->userInfo.find(':');
    if (colon == std::string::npos) return text;
    const std::string secret = url->userInfo + "@";
    const std::string masked = url->userInfo.substr(0, colon) + ":***@";
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + masked.size())) {
        text.replace(at, secret.size(), masked);
    }
    return text;
}

std::string processEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

Result<std::string> proxyForRequest(std::string_view scheme, std::string_view hostWithPort,
                                    const EnvironmentLookup& environment) {
    ProxySetting setting = proxySettingFor(scheme, environment);
    if (setting.value.empty()) return std::string();
    std::string url = proxyUrlOf(setting.value);
    if (url.empty()) return std::string();
    if (setting.fromHttpProxyVariable && !environment("REQUEST_METHOD").empty()) {
        return Failure::transport(kCgiRefusal, TransportFault::final);
    }
    if (isBypassed(describeRequestHost(scheme, hostWithPort), environment)) return std::string();
    return url;
}

}  // namespace objstore
