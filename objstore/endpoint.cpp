#include "objstore/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

#include "objstore/digest.h"
#include "objstore/headers.h"
#include "objstore/printable.h"
#include "objstore/validation.h"

namespace objstore {

namespace {

constexpr std::size_t kMaxDomainNameBytes = 255;

// A reason why a URL text cannot be parsed; the caller puts it after "parse <text>: ".
using ParseProblem = std::optional<std::string>;

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

// ---- Host and port split -------------------------------------------------------------------

// The host of a "host:port" text. A bracketed host (an IPv6 literal) must close right before the
// last colon, and brackets anywhere else make the text unusable as an address.
Result<std::string_view> hostBeforePort(std::string_view text) {
    static constexpr std::string_view kMissingPort = "missing port in address";
    static constexpr std::string_view kTooManyColons = "too many colons in address";
    auto refuse = [&](std::string_view reason) {
        return Failure::plain("address " + std::string(text) + ": " + std::string(reason));
    };
    const std::size_t lastColon = text.rfind(':');
    std::string_view host;
    std::size_t openingAllowedUpTo = 0;  // a "[" may stand only before this position
    std::size_t closingAllowedUpTo = 0;  // and a "]" only before this one
    if (text.front() == '[') {
        const std::size_t closing = text.find(']');
        if (closing == std::string_view::npos) return refuse("missing ']' in address");
        if (closing + 1 == text.size()) return refuse(kMissingPort);
        if (closing + 1 != lastColon) return refuse(text[closing + 1] == ':' ? kTooManyColons : kMissingPort);
        host = text.substr(1, closing - 1);
        openingAllowedUpTo = 1;
        closingAllowedUpTo = closing + 1;
    } else {
        host = text.substr(0, lastColon);
        if (host.find(':') != std::string_view::npos) return refuse(kTooManyColons);
    }
    if (text.find('[', openingAllowedUpTo) != std::string_view::npos) return refuse("unexpected '[' in address");
    if (text.find(']', closingAllowedUpTo) != std::string_view::npos) return refuse("unexpected ']' in address");
    return host;
}

// ---- IP address or domain name -------------------------------------------------------------

bool isIpAddress(std::string_view text) {
    // inet_pton reads up to a NUL, so one inside the text would hide what follows it.
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string terminated(text);
    in6_addr address{};
    return inet_pton(AF_INET, terminated.c_str(), &address) == 1 ||
           inet_pton(AF_INET6, terminated.c_str(), &address) == 1;
}

// A deliberately loose test: it refuses only what can never stand in a host name, and leaves the
// rest to the URL syntax and to name resolution.
bool isValidDomainName(std::string_view text) {
    static constexpr std::string_view kRefusedCharacters = "`\"~!@#$%^&*()+={}[]|\\';:><?/";
    const std::string_view name = trimWhiteSpace(text);
    if (name.empty() || name.size() > kMaxDomainNameBytes) return false;
    auto refusedAtEdge = [](char c) { return c == '-' || c == '_' || c == '.'; };
    if (refusedAtEdge(name.front()) || refusedAtEdge(name.back())) return false;
    return name.find_first_of(kRefusedCharacters) == std::string_view::npos;
}

// ---- URL syntax ----------------------------------------------------------------------------

// Where a text stands in the URL decides what it may hold besides percent escapes.
enum class UrlComponent { host, zone, other };

// What a host may hold unescaped: letters, digits, the unreserved marks, the sub-delimiters, the
// port's colon and the IPv6 brackets. "<", ">" and the double quote are let through as well, so
// that a host is refused only for what cannot be sent at all (blanks, controls, "/", "\" ...).
bool isAllowedInHost(unsigned char c) {
    static constexpr std::string_view kAllowedSymbols = "-_.~!$&'()*+,;=:[]<>\"";
    return isAsciiLetter(static_cast<char>(c)) || isAsciiDigit(static_cast<char>(c)) ||
           (c != '\0' && kAllowedSymbols.find(static_cast<char>(c)) != std::string_view::npos);
}

std::string invalidEscape(std::string_view escape) { return "invalid URL escape " + quoteText(escape); }

// The first malformed percent escape, or a character the component may not hold. A host may
// escape only bytes from 0x80 up, and "%25", which introduces an IPv6 zone; a zone may escape
// only what it could hold unescaped (and the blank).
ParseProblem escapeProblem(std::string_view text, UrlComponent component) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
                return invalidEscape(text.substr(i, 3));
            }
            const std::string_view escape = text.substr(i, 3);
            const int decoded = hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]);
            bool refused = (component == UrlComponent::host && decoded < 0x80 && escape != "%25") ||
                           (component == UrlComponent::zone && escape != "%25" && decoded != ' ' &&
                            !isAllowedInHost(static_cast<unsigned char>(decoded)));
            if (refused) return invalidEscape(escape);
            i += 2;
        } else if (component != UrlComponent::other && c < 0x80 && !isAllowedInHost(c)) {
            return "invalid character " + quoteText(text.substr(i, 1)) + " in host name";
        }
    }
    return std::nullopt;
}

// An empty text, or a colon followed by digits only.
bool isValidOptionalPort(std::string_view colonPort) {
    if (colonPort.empty()) return true;
    if (colonPort.front() != ':') return false;
    for (char c : colonPort.substr(1)) {
        if (!isAsciiDigit(c)) return false;
    }
    return true;
}

std::string invalidPort(std::string_view colonPort) { return "invalid port " + quoteText(colonPort) + " after host"; }

// "host", "host:port", "[ipv6]" or "[ipv6]:port", where the IPv6 literal may carry a zone
// introduced by "%25".
ParseProblem parseHostAndPort(std::string_view text, ParsedUrl& url) {
    std::string_view host = text;
    std::string_view colonPort;
    if (!text.empty() && text.front() == '[') {
        const std::size_t closing = text.rfind(']');
        if (closing == std::string_view::npos) return "missing ']' in host";
        host = text.substr(0, closing + 1);
        colonPort = text.substr(closing + 1);
        if (!isValidOptionalPort(colonPort)) return invalidPort(colonPort);
        const std::size_t zone = host.find("%25");
        if (zone != std::string_view::npos) {
            if (auto problem = escapeProblem(text.substr(0, zone), UrlComponent::host)) return problem;
            if (auto problem = escapeProblem(text.substr(zone, closing - zone), UrlComponent::zone)) return problem;
            if (auto problem = escapeProblem(text.substr(closing), UrlComponent::host)) return problem;
        } else if (auto problem = escapeProblem(text, UrlComponent::host)) {
            return problem;
        }
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            colonPort = text.substr(colon);
            if (!isValidOptionalPort(colonPort)) return invalidPort(colonPort);
        }
        if (auto problem = escapeProblem(text, UrlComponent::host)) return problem;
    }
    url.host = percentDecode(host);
    url.hasPort = !colonPort.empty();
    url.port = std::string(colonPort.substr(url.hasPort ? 1 : 0));
    return std::nullopt;
}

// RFC 3986 user information: unreserved characters, sub-delimiters, ":", "%" escapes and "@".
bool isValidUserInfo(std::string_view userInfo) {
    static constexpr std::string_view kAllowedSymbols = "-._:~!$&'()*+,;=%@";
    for (char c : userInfo) {
        bool allowed = isAsciiLetter(c) || isAsciiDigit(c) ||
                       (c != '\0' && kAllowedSymbols.find(c) != std::string_view::npos);
        if (!allowed) return false;
    }
    return true;
}

// The authority runs up to the first "/"; its last "@" ends the user information. The name and
// the password of the user information are checked for escapes each on its own.
ParseProblem parseAuthority(std::string_view authority, ParsedUrl& url) {
    url.hasAuthority = true;
    const std::size_t at = authority.rfind('@');
    if (auto problem = parseHostAndPort(at == std::string_view::npos ? authority : authority.substr(at + 1), url)) {
        return problem;
    }
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view userInfo = authority.substr(0, at);
    if (!isValidUserInfo(userInfo)) return "invalid user information";
    const std::size_t colon = userInfo.find(':');
    if (auto problem = escapeProblem(userInfo.substr(0, colon), UrlComponent::other)) return problem;
    if (colon != std::string_view::npos) {
        if (auto problem = escapeProblem(userInfo.substr(colon + 1), UrlComponent::other)) return problem;
    }
    url.userInfo = std::string(userInfo);
    return std::nullopt;
}

// Takes a leading "scheme:" off `rest`. A text whose first colon is not preceded by a letter and
// then letters, digits, "+", "-" or "." has no scheme.
ParseProblem takeScheme(std::string_view& rest, ParsedUrl& url) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (isAsciiLetter(c)) continue;
        if (isAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) return std::nullopt;
            continue;
        }
        if (c == ':') {
            if (i == 0) return "missing protocol scheme";
            url.scheme = toLowerAscii(rest.substr(0, i));
            rest.remove_prefix(i + 1);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Everything but the fragment: scheme, query, authority and path, in that order of splitting.
ParseProblem parseBeforeFragment(std::string_view rest, ParsedUrl& url) {
    if (auto problem = takeScheme(rest, url)) return problem;
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.empty() || rest.front() != '/') {
        if (!url.scheme.empty()) {
            url.opaque = std::string(rest);
            return std::nullopt;
        }
        // A relative reference whose first segment held a colon would read as a scheme.
        const std::size_t colon = rest.find(':');
        if (colon != std::string_view::npos && colon < rest.find('/')) {
            return "first path segment in URL cannot contain colon";
        }
    }
    const bool hasAuthority = rest.substr(0, 2) == "//" && (!url.scheme.empty() || rest.substr(0, 3) != "///");
    if (hasAuthority) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        if (auto problem = parseAuthority(rest.substr(0, slash), url)) return problem;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (auto problem = escapeProblem(rest, UrlComponent::other)) return problem;
    url.rawPath = std::string(rest);
    url.path = percentDecode(rest);
    return std::nullopt;
}

ParseProblem parseInto(std::string_view text, ParsedUrl& url) {
    const std::size_t hash = text.find('#');
    if (auto problem = parseBeforeFragment(text.substr(0, hash), url)) return problem;
    if (hash == std::string_view::npos) return std::nullopt;
    const std::string_view fragment = text.substr(hash + 1);
    if (auto problem = escapeProblem(fragment, UrlComponent::other)) return problem;
    url.fragment = percentDecode(fragment);
    return std::nullopt;
}

// ---- Reference resolution (RFC 3986, section 5.2) ------------------------------------------

// Drops the last segment of `output` together with the "/" before it.
void dropLastSegment(std::string& output) {
    const std::size_t slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
}

std::string removeDotSegments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        // NOLINTNEXTLINE(bugprone-branch-clone): RFC 3986 5.2.4 steps A and B, kept apart as written there
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../")) {
            input.remove_prefix(3);
            dropLastSegment(output);
        } else if (input == "/..") {
            input = "/";
            dropLastSegment(output);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            const std::size_t next = input.find('/', 1);
            output += input.substr(0, next);
            input = next == std::string_view::npos ? std::string_view() : input.substr(next);
        }
    }
    return output;
}

// A relative path seen from the base: appended to the base path's last "/" (or to "/" when the
// base has an authority and no path).
std::string mergePaths(const ParsedUrl& base, std::string_view referencePath) {
    if (base.hasAuthority && base.rawPath.empty()) return "/" + std::string(referencePath);
    const std::size_t slash = base.rawPath.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : base.rawPath.substr(0, slash + 1);
    return directory + std::string(referencePath);
}

ParsedUrl resolveParsed(const ParsedUrl& base, const ParsedUrl& reference) {
    ParsedUrl target = reference;
    if (!reference.scheme.empty() || reference.hasAuthority) {
        if (reference.scheme.empty()) target.scheme = base.scheme;
        target.rawPath = removeDotSegments(reference.rawPath);
    } else {
        target.scheme = base.scheme;
        target.hasAuthority = base.hasAuthority;
        target.userInfo = base.userInfo;
        target.host = base.host;
        target.hasPort = base.hasPort;
        target.port = base.port;
        if (reference.rawPath.empty()) {
            target.rawPath = base.rawPath;
            if (reference.query.empty()) target.query = base.query;
        } else if (reference.rawPath.front() == '/') {
            target.rawPath = removeDotSegments(reference.rawPath);
        } else {
            target.rawPath = removeDotSegments(mergePaths(base, reference.rawPath));
        }
    }
    target.path = percentDecode(target.rawPath);
    return target;
}

// The parser's failure, "parse <text>: <reason>".
Failure unparsable(const FailureText& text, const std::string& problem) {
    return Failure::plain("parse " + text + ": " + problem);
}

}  // namespace

Result<ParsedUrl> parseUrl(std::string_view text) {
    ParsedUrl url;
    if (auto problem = parseInto(text, url)) return unparsable(std::string(text), *problem);
    return url;
}

Result<ParsedUrl> resolveReference(const ParsedUrl& base, std::string_view reference) {
    ParsedUrl parsed;
    // The reference is a service's Location value.
    if (auto problem = parseInto(reference, parsed)) return unparsable(fromOutside(reference), *problem);
    return resolveParsed(base, parsed);
}

Result<Endpoint> parseEndpoint(std::string_view endpointText, bool secure) {
    const std::string text(endpointText);
    std::string_view host = endpointText;
    if (endpointText.find(':') != std::string_view::npos) {
        auto split = hostBeforePort(endpointText);
        if (!split) return split.failure();
        host = *split;
    }
    if (!isIpAddress(host) && !isValidDomainName(host)) {
        return invalidArgumentFailure("Endpoint: " + text + " does not follow ip address or domain name standards.");
    }

    auto url = parseUrl((secure ? "https://" : "http://") + text);
    if (!url) return url.failure();
    if (!url->path.empty() && url->path != "/") {
        return invalidArgumentFailure("Endpoint url cannot have fully qualified paths.");
    }
    // A space's own host name, or a mistyped service host, would address every request wrongly.
    const std::string hostWithPort = url->hostWithPort();
    const std::string amazonS3Label = "." + std::string(kAmazonS3GlobalHost);
    if (hostWithPort.find(amazonS3Label) != std::string::npos &&
        endpointKindOf(hostWithPort) != EndpointKind::amazonS3) {
        return invalidArgumentFailure("Amazon S3 endpoint should be '" + std::string(kAmazonS3GlobalHost) + "'.");
    }
    const std::string googleLabel = "." + std::string(kGoogleDomain);
    if (hostWithPort.find(googleLabel) != std::string::npos && hostWithPort != kGoogleCloudStorageHost) {
        return invalidArgumentFailure("Google Cloud Storage endpoint should be '" + std::string(kGoogleCloudStorageHost) +
                               "'.");
    }
    return Endpoint{url->scheme, hostWithPort};
}

}  // namespace objstore
