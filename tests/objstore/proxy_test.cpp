#include "objstore/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace objstore {
namespace {

using Environment = std::map<std::string, std::string>;

EnvironmentLookup lookupIn(const Environment& environment) {
    return [&environment](const char* name) {
        auto found = environment.find(name);
        return found == environment.end() ? std::string() : found->second;
    };
}

struct ProxyCase {
    std::string scheme;
    std::string host;
    Environment environment;
    std::string expectedProxy;  // "" for a direct connection
};

void expectProxies(const std::vector<ProxyCase>& cases) {
    for (const auto& c : cases) {
        auto proxy = proxyForRequest(c.scheme, c.host, lookupIn(c.environment));
        std::string label = c.scheme + "://" + c.host;
        for (const auto& [name, value] : c.environment) label += " " + name + "=" + value;
        ASSERT_TRUE(proxy.ok()) << label << ": " << proxy.failure().text();
        EXPECT_EQ(*proxy, c.expectedProxy) << label;
    }
}

TEST(ProxyForRequest, ChoosesTheVariableByTheRequestScheme) {
    const std::string host = "nyc3.example.net";
    expectProxies({
        {"https", host, {}, ""},
        {"https", host, {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}}, "http://upper:1"},
        {"https", host, {{"https_proxy", "http://lower:2"}, {"HTTP_PROXY", "http://plain:3"}}, "http://lower:2"},
        {"https", host, {{"HTTP_PROXY", "http://plain:3"}, {"http_proxy", "http://plainlower:4"}}, "http://plain:3"},
        {"https", host, {{"http_proxy", "http://plainlower:4"}}, "http://plainlower:4"},
        {"http", host, {{"HTTPS_PROXY", "http://upper:1"}}, ""},
        {"http", host, {{"HTTPS_PROXY", "http://upper:1"}, {"http_proxy", "http://plainlower:4"}},
         "http://plainlower:4"},
    });
}

TEST(ProxyForRequest, ReadsTheProxyValueAsAUrl) {
    const std::string host = "nyc3.example.net";
    auto with = [&](std::string value, std::string expected) {
        return ProxyCase{"https", host, {{"HTTPS_PROXY", std::move(value)}}, std::move(expected)};
    };
    expectProxies({
        with("http://proxy.internal:3128", "http://proxy.internal:3128"),
        with("HTTPS://proxy.internal", "HTTPS://proxy.internal"),
        with("http://user:secret@proxy.internal:3128/", "http://user:secret@proxy.internal:3128/"),
        // The proxy resolves the service's name itself.
        with("socks5://proxy.internal:1080", "socks5h://proxy.internal:1080"),
        // No scheme, or one that is not a proxy scheme: a plain HTTP proxy.
        with("proxy.internal:3128", "http://proxy.internal:3128"),
        with("10.0.0.7:3128", "http://10.0.0.7:3128"),
        with("proxy.internal", "http://proxy.internal"),
        // Values that do not parse name no proxy.
        with("http://proxy.internal:31x8", ""),
        with("http://", ""),
        with("proxy.internal:port", ""),
    });
}

TEST(ProxyForRequest, RefusesTheHttpProxyVariablesInACgiProgram) {
    const std::string text =
        "refusing to use HTTP_PROXY value in CGI environment; see "
        "https://datatracker.ietf.org/doc/html/rfc3875#section-4.1.18";
    const std::vector<ProxyCase> refused = {
        {"https", "nyc3.example.net", {{"HTTP_PROXY", "proxy:3128"}, {"REQUEST_METHOD", "GET"}}, ""},
        {"http", "nyc3.example.net", {{"http_proxy", "proxy:3128"}, {"REQUEST_METHOD", "POST"}}, ""},
        // The refusal comes before the bypass rules.
        {"https", "localhost", {{"HTTP_PROXY", "proxy:3128"}, {"REQUEST_METHOD", "GET"}}, ""},
        {"https", "nyc3.example.net",
         {{"HTTP_PROXY", "proxy:3128"}, {"NO_PROXY", "*"}, {"REQUEST_METHOD", "GET"}}, ""},
    };
    for (const auto& c : refused) {
        auto proxy = proxyForRequest(c.scheme, c.host, lookupIn(c.environment));
        ASSERT_FALSE(proxy.ok()) << c.scheme << "://" << c.host;
        EXPECT_EQ(proxy.failure().text(), text);
        EXPECT_EQ(proxy.failure().transportFault(), TransportFault::final);
        EXPECT_FALSE(proxy.failure().isServiceError());
    }

    expectProxies({
        {"https", "nyc3.example.net", {{"HTTPS_PROXY", "proxy:3128"}, {"REQUEST_METHOD", "GET"}},
         "http://proxy:3128"},
        {"https", "nyc3.example.net",
         {{"HTTPS_PROXY", "proxy:3128"}, {"HTTP_PROXY", "other:3128"}, {"REQUEST_METHOD", "GET"}},
         "http://proxy:3128"},
        {"https", "nyc3.example.net", {{"HTTP_PROXY", "proxy:3128"}, {"REQUEST_METHOD", ""}}, "http://proxy:3128"},
        // A value that names no proxy has nothing to refuse.
        {"https", "nyc3.example.net", {{"HTTP_PROXY", "http://"}, {"REQUEST_METHOD", "GET"}}, ""},
    });
}

TEST(ProxyForRequest, GoesDirectlyToLoopbackHosts) {
    const Environment proxied = {{"HTTPS_PROXY", "http://proxy:3128"}};
    expectProxies({
        {"https", "localhost", proxied, ""},
        {"https", "LocalHost:9000", proxied, ""},
        {"https", "127.0.0.1", proxied, ""},
        {"https", "127.200.3.4:8443", proxied, ""},
        {"https", "[::1]", proxied, ""},
        {"https", "[::1]:8443", proxied, ""},
        {"https", "::1", proxied, ""},
        {"https", "[::ffff:127.0.0.1]", proxied, ""},
        {"https", "128.0.0.1", proxied, "http://proxy:3128"},
        {"https", "[::2]", proxied, "http://proxy:3128"},
        {"https", "localhost.example.net", proxied, "http://proxy:3128"},
    });
}

// Whether a request to `host` bypasses the proxy under the list `noProxy`.
struct BypassCase {
    std::string noProxy;
    std::string host;
    bool direct;
};

void expectBypass(const std::string& scheme, const std::vector<BypassCase>& cases) {
    for (const auto& c : cases) {
        Environment environment = {{"HTTPS_PROXY", "http://proxy:3128"}, {"HTTP_PROXY", "http://proxy:3128"},
                                   {"NO_PROXY", c.noProxy}};
        auto proxy = proxyForRequest(scheme, c.host, lookupIn(environment));
        ASSERT_TRUE(proxy.ok());
        EXPECT_EQ(proxy->empty(), c.direct) << "NO_PROXY=" << c.noProxy << " host " << scheme << "://" << c.host;
    }
}

TEST(ProxyForRequest, BypassesHostsBelowListedDomains) {
    expectBypass("https", {
                              {"example.net", "example.net", true},
                              {"example.net", "nyc3.example.net", true},
                              {"example.net", "a.b.example.net", true},
                              {"example.net", "badexample.net", false},
                              {"example.net", "example.net.evil.org", false},
                              {".example.net", "example.net", false},
                              {".example.net", "nyc3.example.net", true},
                              {"*.example.net", "example.net", false},
                              {"*.example.net", "nyc3.example.net", true},
                              {"*", "anything.org", true},
                              {"*", "[2001:db8::1]:8443", true},
                              // Entries are trimmed and lower-cased, hosts lower-cased.
                              {"  other.org ,\tEXAMPLE.net  ", "NYC3.Example.NET", true},
                              {"other.org,,", "nyc3.example.net", false},
                              {"", "nyc3.example.net", false},
                              // A domain entry names no address.
                              {"0.0.1", "10.0.0.1", false},
                          });
    // The upper-case list wins; the lower-case one serves when it is empty.
    expectProxies({
        {"https", "nyc3.example.net", {{"HTTPS_PROXY", "proxy:3128"}, {"no_proxy", "example.net"}}, ""},
        {"https", "nyc3.example.net",
         {{"HTTPS_PROXY", "proxy:3128"}, {"NO_PROXY", "other.org"}, {"no_proxy", "example.net"}},
         "http://proxy:3128"},
    });
}

TEST(ProxyForRequest, BypassesListedAddressesAndRanges) {
    expectBypass("https", {
                              {"10.1.2.3", "10.1.2.3", true},
                              {"10.1.2.3", "10.1.2.4", false},
                              {"10.0.0.0/8", "10.200.1.1:9000", true},
                              {"10.0.0.0/8", "11.0.0.1", false},
                              {"192.168.1.77/24", "192.168.1.1", true},
                              {"192.168.1.0/24", "192.168.2.1", false},
                              {"0.0.0.0/0", "203.0.113.9", true},
                              {"10.0.0.0/33", "10.0.0.1", false},
                              {"2001:db8::1", "[2001:db8::1]", true},
                              {"[2001:db8::1]", "[2001:DB8::1]:9000", true},
                              {"2001:db8::/32", "[2001:db8:ffff::5]", true},
                              {"2001:db8::/32", "[2001:db9::5]", false},
                              // IPv4 ranges do not swallow IPv6 hosts.
                              {"0.0.0.0/0", "[2001:db8::1]", false},
                              {"10.0.0.0/8", "ten.example.net", false},
                          });
}

TEST(ProxyForRequest, BypassesByPortOnlyOnTheRequestPort) {
    // The request's port is the one it names, else 443 for https and 80 for http.
    expectBypass("https", {
                              {"example.net:443", "nyc3.example.net", true},
                              {"example.net:443", "nyc3.example.net:443", true},
                              {"example.net:443", "nyc3.example.net:8443", false},
                              {"example.net:8443", "nyc3.example.net:8443", true},
                              {"example.net:80", "nyc3.example.net", false},
                              {"10.1.2.3:9000", "10.1.2.3:9000", true},
                              {"10.1.2.3:9000", "10.1.2.3", false},
                              {"[2001:db8::1]:443", "[2001:db8::1]", true},
                              {"[2001:db8::1]:443", "[2001:db8::1]:8443", false},
                          });
    expectBypass("http", {
                             {"example.net:80", "nyc3.example.net", true},
                             {"example.net:443", "nyc3.example.net", false},
                         });
}

TEST(WithoutProxyPassword, MasksThePasswordWhereverTheUserInformationAppears) {
    struct Case {
        std::string proxy;
        std::string text;
        std::string masked;
    };
    const Case cases[] = {
        {"http://user:secret@proxy:3128", "in 'http://user:secret@proxy:3128' and 'user:secret@proxy'",
         "in 'http://user:***@proxy:3128' and 'user:***@proxy'"},
        {"http://user:se%40cr@t@proxy:3128", "'http://user:se%40cr@t@proxy:3128'", "'http://user:***@proxy:3128'"},
        {"socks5h://user:@proxy:1080", "'socks5h://user:@proxy:1080'", "'socks5h://user:***@proxy:1080'"},
        // Without a password there is nothing to hide, and a text without the URL stays as it is.
        {"http://user@proxy:3128", "'http://user@proxy:3128'", "'http://user@proxy:3128'"},
        {"http://user:secret@proxy:3128", "Could not resolve proxy: proxy", "Could not resolve proxy: proxy"},
        {"http://proxy:3128", "'http://proxy:3128'", "'http://proxy:3128'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(withoutProxyPassword(c.text, c.proxy), c.masked) << c.proxy;
    }
}

TEST(ProcessEnvironment, ReadsVariablesOfTheProcess) {
    ASSERT_EQ(setenv("TARNBECK_PROXY_TEST_VALUE", "http://proxy:3128", 1), 0);
    EXPECT_EQ(processEnvironment("TARNBECK_PROXY_TEST_VALUE"), "http://proxy:3128");
    ASSERT_EQ(unsetenv("TARNBECK_PROXY_TEST_VALUE"), 0);
    EXPECT_EQ(processEnvironment("TARNBECK_PROXY_TEST_VALUE"), "");
}

}  // namespace
}  // namespace objstore
