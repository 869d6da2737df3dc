#include "objstore/http.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/bench/bench.h"

namespace objstore {
namespace {

// libcurl itself runs https alone, whatever URL reaches it: without that limit the upload of an
// empty file to file:// truncates the file, and gopher, dict or ftp send bytes to the port named.
TEST(HttpLayer, SpeaksNoProtocolButHttps) {
    bench::TempDir temp;
    const std::string victim = bench::writeFile(temp.file("victim"), "kept");
    bench::TestCa ca;
    bench::TestServer listener{ca.issue()};  // every connection to its port is counted
    const std::string port = "127.0.0.1:" + std::to_string(listener.port());
    struct Case {
        const char* method;
        Url url;
        std::string cause;
    };
    const Case cases[] = {
        {"PUT", {"file", "localhost", victim, ""}, "Protocol \"file\" not supported or disabled in libcurl"},
        {"GET", {"gopher", port, "/_SET%20k%20v", ""}, "Protocol \"gopher\" not supported or disabled in libcurl"},
        {"GET", {"dict", port, "/d:x", ""}, "Protocol \"dict\" not supported or disabled in libcurl"},
        {"PUT", {"ftp", port, "/x", ""}, "Protocol \"ftp\" not supported or disabled in libcurl"},
        {"PUT", {"http", port, "/media/a", ""}, "Protocol \"http\" not supported or disabled in libcurl"},
    };
    auto http = createHttpLayer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.text());
        HttpRequest request;
        request.method = c.method;
        request.url = c.url;

        auto sent = http->send(request);

        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.failure().text(), c.cause);
        EXPECT_EQ(sent.failure().transportFault(), TransportFault::final);
    }
    EXPECT_EQ(listener.connections(), 0u);
    EXPECT_EQ(bench::sha256OfFile(victim), bench::sha256Hex("kept"));
}

}  // namespace
}  // namespace objstore
