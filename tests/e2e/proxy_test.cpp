// Proxies as the tool takes them from the environment: a CONNECT tunnel with TLS end to end,
// the bypass list, loopback always direct, and the refusal of HTTP_PROXY under CGI.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/wire_fixture.h"

namespace {

using wire::methods;

// Nothing listens on port 1 of the loopback address: a proxy there would fail every request.
constexpr const char* kDeadProxy = "http://127.0.0.1:1";
constexpr const char* kCgiRefusal =
    "refusing to use HTTP_PROXY value in CGI environment; see "
    "https://datatracker.ietf.org/doc/html/rfc3875#section-4.1.18";

class ProxyTest : public wire::WireTest {
protected:
    // Outside names that only the proxy can reach: it leads every tunnel to this server.
    bench::TestServer named{ca.issue({.names = {"storage.example.test", "storage.example.invalid"}})};
    bench::ConnectProxy proxy{named.port()};

    void SetUp() override {
        named.setHandler(wire::answerEveryRequest);
        server.setHandler(wire::answerEveryRequest);
    }

    bench::RunResult publishTo(const std::string& endpoint, const bench::Environment& extra) const {
        bench::Environment env = environment();
        for (const auto& [name, value] : extra) env[name] = value;
        return bench::runTarnbeck({endpoint, "media", "a", smallFile}, env);
    }
};

TEST_F(ProxyTest, TunnelsToTheServiceThroughTheProxyTheEnvironmentNames) {
    const std::string url = proxy.url();
    const std::string withoutScheme = url.substr(std::string("http://").size());
    const std::vector<bench::Environment> settings = {
        {{"HTTPS_PROXY", url}},
        {{"https_proxy", url}},
        {{"HTTP_PROXY", url}},
        {{"http_proxy", url}},
        {{"HTTPS_PROXY", withoutScheme}},
        {{"HTTPS_PROXY", url}, {"https_proxy", kDeadProxy}, {"HTTP_PROXY", kDeadProxy}},
        {{"https_proxy", url}, {"HTTP_PROXY", kDeadProxy}, {"http_proxy", kDeadProxy}},
        {{"HTTP_PROXY", url}, {"http_proxy", kDeadProxy}},
    };
    std::size_t runs = 0;
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting.begin()->first + "=" + setting.begin()->second);
        auto run = publishTo("storage.example.test", setting);
        ++runs;

        expectSucceeded(run, 12, "https://media.storage.example.test/a");
        // One tunnel carries the lookup and the upload.
        EXPECT_EQ(proxy.connectTargets(), std::vector<std::string>(runs, "storage.example.test:443"));
        EXPECT_EQ(named.requests().size(), 2 * runs);
    }
    for (const auto& request : named.requests()) {
        // TLS runs end to end: the service's own name is asked for inside the tunnel.
        EXPECT_EQ(request.serverName, "storage.example.test");
        EXPECT_EQ(request.header("Host"), "storage.example.test");
        EXPECT_EQ(request.headerCount("Proxy-Authorization"), 0u);
    }
}

TEST_F(ProxyTest, GoesDirectlyToHostsOnTheBypassList) {
    // Going directly, the tool has to resolve a name that does not exist.
    const std::string unresolvable = "Get https://storage.example.invalid/media/?location=: Could not resolve host: "
                                     "storage.example.invalid";
    const std::vector<bench::Environment> bypassing = {
        {{"NO_PROXY", "storage.example.invalid"}},
        {{"NO_PROXY", "example.invalid"}},
        {{"NO_PROXY", ".example.invalid"}},
        {{"NO_PROXY", "*.example.invalid"}},
        {{"NO_PROXY", "other.test, EXAMPLE.Invalid "}},
        {{"NO_PROXY", "storage.example.invalid:443"}},
        {{"NO_PROXY", "*"}},
        {{"no_proxy", "example.invalid"}},
    };
    for (const auto& setting : bypassing) {
        SCOPED_TRACE(setting.begin()->first + "=" + setting.begin()->second);
        auto extra = setting;
        extra["HTTPS_PROXY"] = proxy.url();
        expectFailed(publishTo("storage.example.invalid", extra), unresolvable);
    }
    EXPECT_TRUE(proxy.connectTargets().empty());

    const std::vector<bench::Environment> proxied = {
        {{"NO_PROXY", "xample.invalid"}},
        {{"NO_PROXY", ".storage.example.invalid"}},
        {{"NO_PROXY", "storage.example.invalid:8443"}},
        {{"NO_PROXY", "example.test"}},
        {{"NO_PROXY", "example.test"}, {"no_proxy", "example.invalid"}},
    };
    for (const auto& setting : proxied) {
        SCOPED_TRACE(setting.begin()->first + "=" + setting.begin()->second);
        auto extra = setting;
        extra["HTTPS_PROXY"] = proxy.url();
        expectSucceeded(publishTo("storage.example.invalid", extra), 12, "https://media.storage.example.invalid/a");
    }
    EXPECT_EQ(proxy.connectTargets(), std::vector<std::string>(proxied.size(), "storage.example.invalid:443"));
}

TEST_F(ProxyTest, GoesDirectlyToLoopbackHostsWhateverTheEnvironmentSays) {
    for (const std::string& endpoint : {server.hostPort(), "localhost:" + std::to_string(server.port())}) {
        SCOPED_TRACE(endpoint);
        auto run = publishTo(endpoint, {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "example.test"}});
        expectSucceeded(run, 12, "https://media." + endpoint + "/a");
    }
    EXPECT_EQ(methods(server.requests()), (std::vector<std::string>{"GET /media/?location=", "PUT /media/a",
                                                                     "GET /media/?location=", "PUT /media/a"}));
    EXPECT_TRUE(proxy.connectTargets().empty());
}

TEST_F(ProxyTest, RefusesTheHttpProxyVariablesInACgiProgram) {
    // A CGI server puts the client's "Proxy:" request header into HTTP_PROXY.
    for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
        SCOPED_TRACE(variable);
        auto run = publishTo("storage.example.test", {{variable, proxy.url()}, {"REQUEST_METHOD", "GET"}});
        expectFailed(run, std::string("Get https://storage.example.test/media/?location=: ") + kCgiRefusal);
    }
    // The refusal comes before the bypass rules, so it holds for loopback hosts too.
    auto loopback = publishTo(server.hostPort(), {{"HTTP_PROXY", proxy.url()}, {"REQUEST_METHOD", "POST"}});
    expectFailed(loopback, "Get " + lookupUrl() + ": " + kCgiRefusal);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(named.requests().empty());
    EXPECT_TRUE(proxy.connectTargets().empty());

    // HTTPS_PROXY is the program's own setting, and without REQUEST_METHOD there is no CGI.
    const std::vector<bench::Environment> allowed = {
        {{"HTTPS_PROXY", proxy.url()}, {"HTTP_PROXY", kDeadProxy}, {"REQUEST_METHOD", "GET"}},
        {{"HTTP_PROXY", proxy.url()}, {"REQUEST_METHOD", ""}},
    };
    for (const auto& setting : allowed) {
        expectSucceeded(publishTo("storage.example.test", setting), 12, "https://media.storage.example.test/a");
    }
    EXPECT_EQ(proxy.connectTargets().size(), allowed.size());
}

TEST_F(ProxyTest, EndsAtAProxyThatRefusesTheTunnelNamingItsStatus) {
    struct Case {
        const char* what;
        std::string answer;
        std::string proxyUrl;  // empty: the proxy without credentials
        std::string status;
    };
    const std::string withCredentials = "http://user:PASSWORD@127.0.0.1:" + std::to_string(proxy.port());
    const Case cases[] = {
        {"credentials wanted",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
         "Content-Length: 0\r\n\r\n",
         "", "407 Proxy Authentication Required"},
        {"credentials refused",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
         "Content-Length: 0\r\n\r\n",
         withCredentials, "407 Proxy Authentication Required"},
        {"the target forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "", "403 Forbidden"},
        // The proxy's own phrase is not printed: the standard one says the same.
        {"a phrase that would retitle the terminal", "HTTP/1.1 502 \x1b]0;owned\x07\r\nContent-Length: 0\r\n\r\n", "",
         "502 Bad Gateway"},
        {"a status without a standard phrase", "HTTP/1.1 599 Odd\r\nContent-Length: 0\r\n\r\n", "", "599"},
    };
    std::size_t connects = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        proxy.refuseNext({.answer = c.answer}, 1);

        auto run = publishTo("storage.example.test", {{"HTTPS_PROXY", c.proxyUrl.empty() ? proxy.url() : c.proxyUrl}});

        // Final at once: one CONNECT, not retried until the deadline.
        expectFailed(run, "Get https://storage.example.test/media/?location=: proxy refused the tunnel: " + c.status);
        EXPECT_EQ(proxy.connectTargets().size(), ++connects);
    }
    EXPECT_TRUE(named.requests().empty());
}

TEST_F(ProxyTest, RetriesAProxyThatClosesOrResetsTheTunnel) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        bench::ConnectProxy breaking{named.port()};
        breaking.refuseNext({.reset = reset}, 1);

        auto run = publishTo("storage.example.test", {{"HTTPS_PROXY", breaking.url()}});

        expectSucceeded(run, 12, "https://media.storage.example.test/a");
        EXPECT_EQ(breaking.connectTargets(), std::vector<std::string>(2, "storage.example.test:443"));
    }
}

TEST_F(ProxyTest, NeverShowsTheProxyPassword) {
    // libcurl refuses a port beyond 65535 and quotes the proxy URL it was given.
    struct Case {
        std::string value;
        std::string shown;
    };
    const Case cases[] = {
        {"http://user:PASSWORD@127.0.0.1:99999", "http://user:***@127.0.0.1:99999"},
        {"user:PASSWORD@127.0.0.1:99999", "http://user:***@127.0.0.1:99999"},
        {"socks5://user:PASSWORD@127.0.0.1:99999", "socks5h://user:***@127.0.0.1:99999"},
        {"http://user:PASS%40WORD@127.0.0.1:99999", "http://user:***@127.0.0.1:99999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto run = publishTo("storage.example.test", {{"HTTPS_PROXY", c.value}});

        expectFailed(run, "Get https://storage.example.test/media/?location=: Unsupported proxy syntax in '" +
                              c.shown + "'");
    }
}

}  // namespace
