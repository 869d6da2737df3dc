/*
 * Runs endpoint parsing, URL parsing and reference resolution over tables of inputs. For
 * endpoints, small builders make the expected Outcome, outcomeOf brings the real result into the
 * same shape, and expectOutcomes compares the two. The endpoint tests follow the order in which
 * the rules apply: host and port split, domain test, URL parse, path, and service host form. Rows
 * that break two rules at once fix which failure is reported, so moving a check changes results
 * here. The later tests compare the parts of parsed URLs, and resolution starts from a base that
 * parseUrl has produced.
 */
#include "objstore/endpoint.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace objstore {
namespace {

// What parseEndpoint made of a text: the accepted host, or the failure with the code and status
// that the rules looking at codes see.
struct Outcome {
    std::string host;  // with its port; empty when refused
    std::string text;  // the failure's text; empty when accepted
    std::string code;
    // Stays 0 for an accepted endpoint and for a failure that is no service error.
    int status = 0;
    // Compares the four fields together, so a right text with a wrong code still fails.
    bool operator==(const Outcome&) const = default;
};
// The test library finds this operator through the namespace of Outcome; it has to stay there for
// a failed comparison to print readable fields.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "{host " << o.host << ", text " << o.text << ", code " << o.code << ", status " << o.status << '}';
}

Outcome accepted(std::string host) { return {std::move(host), "", "", 0}; }
// A failure without code or status, as the host and port split and the URL parse give it.
Outcome plain(std::string text) { return {"", std::move(text), "", 0}; }
// A failure of the endpoint rules themselves, which reaches callers in the form of a service
// error.
Outcome invalidArgument(std::string text) { return {"", std::move(text), "InvalidArgument", 400}; }

// Parses as secure, so the expected URL texts begin with https. The checks inside are EXPECT
// because ASSERT returns without a value and can't be used in a function that returns one.
Outcome outcomeOf(std::string_view endpoint) {
    auto parsed = parseEndpoint(endpoint, true);
    if (parsed) {
        EXPECT_EQ(parsed->scheme, "https");
        return accepted(parsed->host);
    }
    // Converted for both kinds of failure: a plain one must come out with an empty code and status
    // 0, which the comparison with the expected Outcome then proves.
    const ServiceError error = toServiceError(parsed.failure());
    // The message is compared with the text for service errors alone; for plain failures nothing
    // is claimed about it.
    if (parsed.failure().isServiceError()) {
        EXPECT_EQ(error.message, parsed.failure().text());
    }
    return {"", parsed.failure().text(), error.code, error.statusCode};
}

// Takes the endpoint as typed, port and blanks included, even though the rule looks at the trimmed
// host.
Outcome notIpOrDomain(const std::string& endpoint) {
    return invalidArgument("Endpoint: " + endpoint + " does not follow ip address or domain name standards.");
}
// Expected when splitting host from port fails, which happens before a URL is formed; hence no
// scheme in the text.
Outcome address(const std::string& endpoint, const std::string& reason) {
    return plain("address " + endpoint + ": " + reason);
}
// The parser is given the endpoint with its scheme in front, and the failure repeats that whole
// text unescaped. Quoting applies to the reason only.
Outcome unparsable(const std::string& endpoint, const std::string& reason) {
    return plain("parse https://" + endpoint + ": " + reason);
}
// This text and the two below don't name the endpoint, so one value serves several rows.
const Outcome kFullyQualifiedPath = invalidArgument("Endpoint url cannot have fully qualified paths.");
const Outcome kAmazonS3Form = invalidArgument("Amazon S3 endpoint should be 's3.amazonaws.com'.");
const Outcome kGoogleForm = invalidArgument("Google Cloud Storage endpoint should be 'storage.googleapis.com'.");

struct Case {
    std::string endpoint;
    Outcome outcome;
};

// Goes on after a mismatch, so one run lists the failing rows. The quotes around the endpoint make
// leading and trailing blanks visible.
void expectOutcomes(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(outcomeOf(c.endpoint), c.outcome) << '"' << c.endpoint << '"';
}

TEST(ParseEndpoint, AcceptsHostsWithOptionalPortsAsTyped) {
    expectOutcomes({
        {"nyc3.digitaloceanspaces.com", accepted("nyc3.digitaloceanspaces.com")},
        {"localhost:8443", accepted("localhost:8443")},
        {"127.0.0.1:443", accepted("127.0.0.1:443")},
        {"127.0.0.1", accepted("127.0.0.1")},
        {"[::1]:80", accepted("[::1]:80")},
        {"[fe80::1:2]:443", accepted("[fe80::1:2]:443")},
        {"[::ffff:1.2.3.4]:9000", accepted("[::ffff:1.2.3.4]:9000")},
        // An empty port passes every step; addressing drops the lone colon later.
        {"example.com:", accepted("example.com:")},
        // A slash after the port gives the path "/", and query and fragment are ignored.
        {"example.com:9000/", accepted("example.com:9000")},
        {"example.com:9000?x=1", accepted("example.com:9000")},
        {"example.com:9000#top", accepted("example.com:9000")},
        // The domain test is loose on purpose.
        {"UPPER.Example.COM", accepted("UPPER.Example.COM")},
        {"1.2.3", accepted("1.2.3")},
        {"a..b", accepted("a..b")},
        {"b\xC3\xBC" "cher.example", accepted("b\xC3\xBC" "cher.example")},
        {std::string(255, 'a'), accepted(std::string(255, 'a'))},
        // An "@" in the port text makes what precedes it user information.
        {"user:secret@example.com", accepted("example.com")},
        {"s3.amazonaws.com", accepted("s3.amazonaws.com")},
        {"s3.amazonaws.com:443", accepted("s3.amazonaws.com:443")},
        {"s3.eu-west-1.amazonaws.com", accepted("s3.eu-west-1.amazonaws.com")},
        {"s3-external-1.amazonaws.com", accepted("s3-external-1.amazonaws.com")},
        {"storage.googleapis.com", accepted("storage.googleapis.com")},
        {"googleapis.com", accepted("googleapis.com")},
        // Only the text between the brackets is tested, and a domain name passes there too.
        {"[example.com]:80", accepted("[example.com]:80")},
    });
}

TEST(ParseEndpoint, SplitsHostAndPortAtTheLastColon) {
    expectOutcomes({
        {"::1", address("::1", "too many colons in address")},
        {"[::1]", address("[::1]", "missing port in address")},
        {"[::1", address("[::1", "missing ']' in address")},
        {"[::1]x", address("[::1]x", "missing port in address")},
        {"[::1]x:80", address("[::1]x:80", "missing port in address")},
        {"[::1]:80:90", address("[::1]:80:90", "too many colons in address")},
        {"http://example.com:80", address("http://example.com:80", "too many colons in address")},
        {"a:b:c", address("a:b:c", "too many colons in address")},
        {"ex[ample:80", address("ex[ample:80", "unexpected '[' in address")},
        {"[a[b]:80", address("[a[b]:80", "unexpected '[' in address")},
        {"[::1]:8[0", address("[::1]:8[0", "unexpected '[' in address")},
        {"ex]ample:80", address("ex]ample:80", "unexpected ']' in address")},
        {"[::1]:80]", address("[::1]:80]", "unexpected ']' in address")},
        // The split is tried before the domain test: its failure wins over a bad host.
        {"b@d:x:y", address("b@d:x:y", "too many colons in address")},
    });
}

// The test sees the host without its port and with outer blanks trimmed, so "   " is empty and "
// -example.com" starts with a hyphen. "example.com/" fails here because without a colon the slash
// belongs to the host; in "example.com:9000/" it is in the port text and passes on to the URL
// parse.
TEST(ParseEndpoint, RequiresAnIpAddressOrALooseDomainName) {
    // Not const, since the loop below appends one row for each refused character.
    std::vector<Case> cases = {
        {"", invalidArgument("Endpoint:  does not follow ip address or domain name standards.")},
        {"   ", notIpOrDomain("   ")},
        {"example.com/", notIpOrDomain("example.com/")},
        {"example.com/x", notIpOrDomain("example.com/x")},
        {"-example.com", notIpOrDomain("-example.com")},
        {"example.com-", notIpOrDomain("example.com-")},
        {"_example.com", notIpOrDomain("_example.com")},
        {"example.com_", notIpOrDomain("example.com_")},
        {".example.com", notIpOrDomain(".example.com")},
        {"example.com.", notIpOrDomain("example.com.")},
        {" -example.com", notIpOrDomain(" -example.com")},
        {std::string(256, 'a'), notIpOrDomain(std::string(256, 'a'))},
        // The port stays in the message; only the host before it is tested.
        {"bad_:9000", notIpOrDomain("bad_:9000")},
        {"[fe80::zz]:80", notIpOrDomain("[fe80::zz]:80")},
        {"[::1%25lo]:80", notIpOrDomain("[::1%25lo]:80")},
        {"[1::2::3]:80", notIpOrDomain("[1::2::3]:80")},
        {"[]:80", notIpOrDomain("[]:80")},
    };
    // Puts the character in the middle of the name, so that the separate rules for the first and
    // last position can't be what refuses it. A raw "@" is refused too, as there is no colon here
    // to move it into the port text.
    for (char refused : std::string_view("`\"~!@#$%^&*()+={}[]|\\';:><?/")) {
        if (refused == ':' || refused == '[' || refused == ']') continue;  // these fail in the split
        // Starting from a std::string matters: adding a char to the bare literal would move a
        // pointer instead of appending.
        const std::string endpoint = std::string("ex") + refused + "ample.com";
        cases.push_back({endpoint, notIpOrDomain(endpoint)});
    }
    expectOutcomes(cases);
}

// These endpoints have passed the split and the domain test, neither of which looks into the port
// text. Reasons quote the offending part with escapes: a quote gets a backslash, control
// characters turn into forms such as \t or \x01, and a lone \xC3 is shown as \xc3, while the
// complete two-byte character is left readable. A cut-off escape is quoted as far as it goes, "%4"
// or "%". The row with a zero byte gives its length, 12, since the literal would otherwise end
// after "exa".
TEST(ParseEndpoint, ParsesTheUrlWithItsReasonsQuoted) {
    expectOutcomes({
        {"example.com:abc", unparsable("example.com:abc", "invalid port \":abc\" after host")},
        {"example.com:80x", unparsable("example.com:80x", "invalid port \":80x\" after host")},
        {"example.com:8\"0", unparsable("example.com:8\"0", "invalid port \":8\\\"0\" after host")},
        {"example.com:8\\0", unparsable("example.com:8\\0", "invalid port \":8\\\\0\" after host")},
        {"example.com:\t", unparsable("example.com:\t", "invalid port \":\\t\" after host")},
        // White space that the domain test trimmed away is still in the URL.
        {" example.com", unparsable(" example.com", "invalid character \" \" in host name")},
        {"example.com ", unparsable("example.com ", "invalid character \" \" in host name")},
        {"\texample.com", unparsable("\texample.com", "invalid character \"\\t\" in host name")},
        {"exa mple.com", unparsable("exa mple.com", "invalid character \" \" in host name")},
        {"exa\x01mple.com", unparsable("exa\x01mple.com", "invalid character \"\\x01\" in host name")},
        {"exa\x7Fmple.com", unparsable("exa\x7Fmple.com", "invalid character \"\\x7f\" in host name")},
        {std::string("exa\0mple.com", 12), unparsable(std::string("exa\0mple.com", 12),
                                                       "invalid character \"\\x00\" in host name")},
        // The port is tested before the characters of the host.
        {" example.com:x", unparsable(" example.com:x", "invalid port \":x\" after host")},
        {"example.com:80/%zz", unparsable("example.com:80/%zz", "invalid URL escape \"%zz\"")},
        {"example.com:80/a%4", unparsable("example.com:80/a%4", "invalid URL escape \"%4\"")},
        {"example.com:80/%", unparsable("example.com:80/%", "invalid URL escape \"%\"")},
        {"example.com:80/%\xC3\xA9", unparsable("example.com:80/%\xC3\xA9", "invalid URL escape \"%\xC3\xA9\"")},
        {"example.com:80/%\xC3", unparsable("example.com:80/%\xC3", "invalid URL escape \"%\\xc3\"")},
        {"example.com:80#%g1", unparsable("example.com:80#%g1", "invalid URL escape \"%g1\"")},
        // A bad path escape is reported before the path is looked at.
        {"example.com:80/x%2", unparsable("example.com:80/x%2", "invalid URL escape \"%2\"")},
        {"user:pa^ss@example.com", unparsable("user:pa^ss@example.com", "invalid user information")},
        {"user:p\xC3\xA4ss@example.com", unparsable("user:p\xC3\xA4ss@example.com", "invalid user information")},
        {"user:pa%zz@example.com", unparsable("user:pa%zz@example.com", "invalid URL escape \"%zz\"")},
        // The host after the "@" is tested before the user information.
        {"user:pa^ss@exa mple.com", unparsable("user:pa^ss@exa mple.com", "invalid character \" \" in host name")},
    });
}

TEST(ParseEndpoint, RefusesPathsAndMistypedServiceHosts) {
    expectOutcomes({
        {"example.com:9000/x", kFullyQualifiedPath},
        {"example.com:9000//", kFullyQualifiedPath},
        {"example.com:9000/%2F", kFullyQualifiedPath},
        // The host is the word https, and "//example.com" its path.
        {"https://example.com", kFullyQualifiedPath},
        {"media.s3.amazonaws.com", kAmazonS3Form},
        {"media.s3.amazonaws.com:443", kAmazonS3Form},
        {"media.s3.amazonaws.com.example", kAmazonS3Form},
        {"user:pw@media.s3.amazonaws.com", kAmazonS3Form},
        {"storage.googleapis.com:443", kGoogleForm},
        {"www.googleapis.com", kGoogleForm},
        {"storage.googleapis.com.example", kGoogleForm},
        // The path test comes before the host forms.
        {"media.s3.amazonaws.com:443/x", kFullyQualifiedPath},
    });
}

// The flag picks the scheme, and the scheme also shows in the failure text, because that repeats
// the URL that was parsed.
TEST(ParseEndpoint, UsesThePlainSchemeWhenNotSecure) {
    auto endpoint = parseEndpoint("localhost:9000", false);
    ASSERT_TRUE(endpoint.ok());
    EXPECT_EQ(endpoint->scheme, "http");
    EXPECT_EQ(endpoint->host, "localhost:9000");
    auto refused = parseEndpoint("localhost:x", false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure().text(), "parse http://localhost:x: invalid port \":x\" after host");
}

// The parts of a parsed URL that requests are built from.
struct UrlParts {
    std::string scheme;
    // Kept as written: "u:p%40" is not decoded.
    std::string userInfo;
    std::string host;
    std::string port;
    // Tells "h:" from "h", which both have an empty port text.
    bool hasPort = false;
    // The decoded form, "/a b/c" for a rawPath of "/a%20b/c". An escaped slash can't be told from
    // a real one here, only in rawPath.
    std::string path;
    std::string rawPath;
    // Left encoded, since decoding "%26" early would make it look like a separator.
    std::string query;
    // Decoded, unlike the query: "frag%21" arrives as "frag!".
    std::string fragment;
    bool operator==(const UrlParts&) const = default;
};
std::ostream& operator<<(std::ostream& out, const UrlParts& u) {
    return out << '{' << u.scheme << " | " << u.userInfo << " | " << u.host << " | " << u.port << " | "
               << u.hasPort << " | " << u.path << " | " << u.rawPath << " | " << u.query << " | " << u.fragment
               << '}';
}
// The values are matched by position and nearly all are strings, so two in the wrong order would
// still compile. Keep this list in the order of the fields in UrlParts.
UrlParts partsOf(const ParsedUrl& url) {
    return {url.scheme, url.userInfo, url.host, url.port, url.hasPort, url.path, url.rawPath, url.query,
            url.fragment};
}

// The scheme is lowered but the host keeps its case. The first "#" cuts off the fragment before
// the query is looked for, so "b#c?d#e" gives the query "b" and the fragment "c?d#e". The last "@"
// ends the user information. A colon makes a scheme only ahead of the first slash, which leaves
// "rel/a:b" a path, and three leading slashes give a path without a host.
TEST(ParseUrl, SplitsAbsoluteUrls) {
    struct UrlCase {
        std::string text;
        UrlParts parts;
    };
    const UrlCase cases[] = {
        {"https://example.com", {"https", "", "example.com", "", false, "", "", "", ""}},
        {"HTTPS://Example.com:8443/a%20b/c?x=1&y=%2F#frag%21",
         {"https", "", "Example.com", "8443", true, "/a b/c", "/a%20b/c", "x=1&y=%2F", "frag!"}},
        {"https://u:p%40@h:/", {"https", "u:p%40", "h", "", true, "/", "/", "", ""}},
        {"https://[::1]:80/x", {"https", "", "[::1]", "80", true, "/x", "/x", "", ""}},
        {"https://[::1]/", {"https", "", "[::1]", "", false, "/", "/", "", ""}},
        {"https://[fe80::1%25en0]:80/", {"https", "", "[fe80::1%en0]", "80", true, "/", "/", "", ""}},
        {"https://caf%C3%A9.example/", {"https", "", "caf\xC3\xA9.example", "", false, "/", "/", "", ""}},
        {"https://h/a?b#c?d#e", {"https", "", "h", "", false, "/a", "/a", "b", "c?d#e"}},
        {"https://h?q/x", {"https", "", "h", "", false, "", "", "q/x", ""}},
        {"https://a@b@c/", {"https", "a@b", "c", "", false, "/", "/", "", ""}},
        {"/only/path", {"", "", "", "", false, "/only/path", "/only/path", "", ""}},
        {"//host/p", {"", "", "host", "", false, "/p", "/p", "", ""}},
        {"///triple", {"", "", "", "", false, "///triple", "///triple", "", ""}},
        {"rel/a:b", {"", "", "", "", false, "rel/a:b", "rel/a:b", "", ""}},
    };
    for (const auto& c : cases) {
        auto parsed = parseUrl(c.text);
        // Ends the test on a failure, because the next line reads the parsed value.
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.failure().text();
        EXPECT_EQ(partsOf(*parsed), c.parts) << c.text;
    }
    // Tested apart from the table, as UrlParts has no field for the opaque rest. Without "//"
    // after the scheme there is no host, and the address stays in one piece.
    auto opaque = parseUrl("mailto:someone@example.com");
    ASSERT_TRUE(opaque.ok());
    EXPECT_EQ(opaque->scheme, "mailto");
    EXPECT_EQ(opaque->opaque, "someone@example.com");
    EXPECT_FALSE(opaque->hasAuthority);
}

// Accepted near misses stand beside the refusals. "seg:ment/x" has a valid scheme, but "1seg"
// starts with a digit and can't be one, so its colon is an error. In a host "%41" is refused,
// although the escaped non-ASCII bytes of the table above are decoded; a zone after "%25" may hold
// "%20" but not "%00".
TEST(ParseUrl, RefusesMalformedUrlsWithTheirReason) {
    struct RefusedCase {
        std::string text;
        std::string reason;
    };
    const RefusedCase cases[] = {
        {"://x", "missing protocol scheme"},
        {"a:b/c", ""},  // a scheme with an opaque rest: accepted
        {"seg:ment/x", ""},
        {"1seg:ment/x", "first path segment in URL cannot contain colon"},
        {"https://[::1/", "missing ']' in host"},
        {"https://[::1]x/", "invalid port \"x\" after host"},
        {"https://h%41/", "invalid URL escape \"%41\""},
        {"https://h%zz/", "invalid URL escape \"%zz\""},
        {"https://[fe80::1%25e%00]/", "invalid URL escape \"%00\""},
        {"https://[fe80::1%25e%20n]/", ""},
        {"https://h{}/", "invalid character \"{\" in host name"},
        {"https://h/p%", "invalid URL escape \"%\""},
        {"https://us er@h/", "invalid user information"},
        {"https://h#%x", "invalid URL escape \"%x\""},
    };
    for (const auto& c : cases) {
        auto parsed = parseUrl(c.text);
        // An empty reason marks a row that must parse.
        if (c.reason.empty()) {
            EXPECT_TRUE(parsed.ok()) << c.text << ": " << parsed.failure().text();
        } else {
            ASSERT_FALSE(parsed.ok()) << c.text;
            EXPECT_EQ(parsed.failure().text(), "parse " + c.text + ": " + c.reason);
            EXPECT_FALSE(parsed.failure().isServiceError());
        }
    }
}

// The base path loses its last segment "d;p" before the reference is joined on: ".." makes
// "/b/c/.." and so "/b/". Surplus ".." stops at the root, which is why "../../../g" gives "/g".
// The base query survives for an empty reference or one with just a fragment; "?y" replaces it and
// keeps the path.
TEST(ResolveReference, FollowsTheExamplesOfRfc3986) {
    auto base = parseUrl("http://a/b/c/d;p?q");
    ASSERT_TRUE(base.ok());
    struct ReferenceCase {
        std::string reference;
        std::string scheme;
        // Holds no port, so the last row expects "other" for "other:8443".
        std::string host;
        // Compared in encoded form, which shows that "%20" survives the removal of dot segments.
        std::string rawPath;
        std::string query;
    };
    // RFC 3986 sections 5.4.1 and 5.4.2, without the fragments.
    const ReferenceCase cases[] = {
        {"g:h", "g", "", "", ""},
        {"g", "http", "a", "/b/c/g", ""},
        {"./g", "http", "a", "/b/c/g", ""},
        {"g/", "http", "a", "/b/c/g/", ""},
        {"/g", "http", "a", "/g", ""},
        {"//g", "http", "g", "", ""},
        {"?y", "http", "a", "/b/c/d;p", "y"},
        {"g?y", "http", "a", "/b/c/g", "y"},
        {"", "http", "a", "/b/c/d;p", "q"},
        {"#s", "http", "a", "/b/c/d;p", "q"},
        {".", "http", "a", "/b/c/", ""},
        {"./", "http", "a", "/b/c/", ""},
        {"..", "http", "a", "/b/", ""},
        {"../g", "http", "a", "/b/g", ""},
        {"../..", "http", "a", "/", ""},
        {"../../g", "http", "a", "/g", ""},
        {"../../../g", "http", "a", "/g", ""},
        {"/./g", "http", "a", "/g", ""},
        {"/../g", "http", "a", "/g", ""},
        {"g.", "http", "a", "/b/c/g.", ""},
        {"..g", "http", "a", "/b/c/..g", ""},
        {"./../g", "http", "a", "/b/g", ""},
        {"g/./h", "http", "a", "/b/c/g/h", ""},
        {"g/../h", "http", "a", "/b/c/h", ""},
        {"g;x=1/../y", "http", "a", "/b/c/y", ""},
        {"https://other:8443/x/../y%20z?k", "https", "other", "/y%20z", "k"},
    };
    for (const auto& c : cases) {
        auto target = resolveReference(*base, c.reference);
        ASSERT_TRUE(target.ok()) << c.reference;
        EXPECT_EQ(target->scheme, c.scheme) << c.reference;
        EXPECT_EQ(target->host, c.host) << c.reference;
        EXPECT_EQ(target->rawPath, c.rawPath) << c.reference;
        EXPECT_EQ(target->query, c.query) << c.reference;
    }
}

// The port belongs to the base's authority and is inherited along with the host. The new name
// replaces "old%20name", and path is the decoded form of the joined rawPath, so the two must agree
// after resolving.
TEST(ResolveReference, KeepsTheBasePortAndDecodesTheResolvedPath) {
    auto base = parseUrl("https://127.0.0.1:8443/media/old%20name");
    ASSERT_TRUE(base.ok());
    auto target = resolveReference(*base, "new%20name?x=1");
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(target->hostWithPort(), "127.0.0.1:8443");
    EXPECT_EQ(target->path, "/media/new name");
    EXPECT_EQ(target->rawPath, "/media/new%20name");
    EXPECT_EQ(target->query, "x=1");

    // A base without a path has no slash to join at, so one has to be supplied; otherwise "x"
    // would run straight into the port.
    auto emptyPath = parseUrl("https://h:1");
    ASSERT_TRUE(emptyPath.ok());
    auto fromEmpty = resolveReference(*emptyPath, "x");
    ASSERT_TRUE(fromEmpty.ok());
    EXPECT_EQ(fromEmpty->rawPath, "/x");
}

// The failure quotes the reference alone, not the base, so the text shows what the other side
// sent. A relative reference is parsed by the same rules and fails in the same form.
TEST(ResolveReference, FailsWithTheParseTextOfTheReference) {
    auto base = parseUrl("https://h/a");
    ASSERT_TRUE(base.ok());
    auto target = resolveReference(*base, "https://h:x/");
    ASSERT_FALSE(target.ok());
    EXPECT_EQ(target.failure().text(), "parse https://h:x/: invalid port \":x\" after host");
    EXPECT_EQ(resolveReference(*base, "%zz").failure().text(), "parse %zz: invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace objstore
