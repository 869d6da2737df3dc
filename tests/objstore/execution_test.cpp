#include "objstore/execution.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace objstore {
namespace {

// Answers the first request with a redirect to `location` and every later one with 200, and
// notes the URL of each request it is asked to send.
class RedirectingHttp final : public HttpLayer {
public:
    explicit RedirectingHttp(std::string location) : location_(std::move(location)) {}

    Result<HttpResponse> send(const HttpRequest& request) override {
        sent_.push_back(request.url.text());
        HttpResponse response;
        response.status = 200;
        if (sent_.size() == 1) {
            response.status = 307;
            response.headers.add("Location", location_);
        }
        return response;
    }

    const std::vector<std::string>& sent() const { return sent_; }

private:
    std::string location_;
    std::vector<std::string> sent_;
};

HttpRequest lookupRequest() {
    HttpRequest request;
    request.method = "GET";
    request.url = Url{"https", "storage.example.test", "/media/", "location="};
    return request;
}

// A refused redirect leaves the endpoint as it was: later requests of the invocation still go
// to the host the user named, not to the target that was refused.
TEST(ExchangeOnce, ARefusedRedirectKeepsTheEndpoint) {
    struct Case {
        std::string location;
        std::string reason;
        std::string shown;  // how the text quotes the Location, when not as it is
    };
    const Case cases[] = {
        {"http://elsewhere.example.test/media/?location=", "it leaves https for http"},
        {"file://localhost/tmp/x", "only https is followed"},
        {"gopher://elsewhere.example.test:70/_x", "only https is followed"},
        {"https:///media/", "it names no host"},
        {"https://elsewhere.example.test:65536/", "its port is out of range"},
        {"https://elsewhere.example.test/a\r\nX-Injected: 1", "it holds a byte that is not printable ASCII",
         "\"https://elsewhere.example.test/a\\r\\nX-Injected: 1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        auto http = std::make_unique<RedirectingHttp>(c.location);
        const RedirectingHttp& layer = *http;
        StorageClient client(Endpoint{"https", "storage.example.test"}, Credentials{"AKID", "SECRET"}, std::move(http));

        auto exchanged = exchangeOnce(client, lookupRequest());

        ASSERT_FALSE(exchanged);
        EXPECT_EQ(exchanged.failure().transportFault(), TransportFault::final);
        const std::string shown = c.shown.empty() ? "\"" + c.location + "\"" : c.shown;
        EXPECT_EQ(exchanged.failure().text(),
                  "Get https://storage.example.test/media/?location=: redirect to " + shown + " refused: " + c.reason);
        EXPECT_EQ(layer.sent(), std::vector<std::string>{"https://storage.example.test/media/?location="});
        EXPECT_EQ(client.endpoint().scheme, "https");
        EXPECT_EQ(client.endpoint().host, "storage.example.test");
    }
}

// The same exchange with an https target is followed, and the target becomes the endpoint: what
// the refusals above keep from happening.
TEST(ExchangeOnce, AnHttpsRedirectIsFollowedAndReplacesTheEndpoint) {
    auto http = std::make_unique<RedirectingHttp>("https://elsewhere.example.test:8443/media/?location=");
    const RedirectingHttp& layer = *http;
    StorageClient client(Endpoint{"https", "storage.example.test"}, Credentials{"AKID", "SECRET"}, std::move(http));

    auto exchanged = exchangeOnce(client, lookupRequest());

    ASSERT_TRUE(exchanged) << exchanged.failure().text();
    EXPECT_EQ(exchanged->status, 200);
    EXPECT_EQ(layer.sent(), (std::vector<std::string>{"https://storage.example.test/media/?location=",
                                                      "https://elsewhere.example.test:8443/media/?location="}));
    EXPECT_EQ(client.endpoint().host, "elsewhere.example.test:8443");
}

}  // namespace
}  // namespace objstore
