// The space's region on the wire: asked once with a GET on its "location" sub-resource, taken
// from the endpoint when an Amazon S3 host names it, and corrected when the service names
// another one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/wire_fixture.h"

namespace {

using namespace std::chrono_literals;
using bench::ReceivedRequest;
using bench::ScriptedResponse;
using wire::errorReply;
using wire::methods;


const std::vector<std::string> kLookupOnly = {"GET /media/?location="};
const std::vector<std::string> kLookupAndPut = {"GET /media/?location=", "PUT /media/a"};

ScriptedResponse status(int code) { return ScriptedResponse{.status = code}; }
ScriptedResponse xml(int code, std::string body) { return bench::xmlResponse(code, std::move(body)); }

class RegionTest : public wire::WireTest {};

TEST_F(RegionTest, SignsTheUploadForTheRegionTheLookupGives) {
    struct Case {
        const char* what;
        ScriptedResponse answer;
        std::string region;
    };
    const Case cases[] = {
        {"a region", wire::locationReply("nyc3"), "nyc3"},
        {"an empty constraint", wire::locationReply(""), "us-east-1"},
        {"an element without content", xml(200, "<LocationConstraint/>"), "us-east-1"},
        {"the old name of eu-west-1", wire::locationReply("EU"), "eu-west-1"},
        {"letters, digits, hyphens and underscores up to 63 of them",
         wire::locationReply("Zone_group-2" + std::string(51, 'x')), "Zone_group-2" + std::string(51, 'x')},
        {"a root of any name, CDATA decoded, nested text left out",
         xml(200, "<Location>sfo<![CDATA[3]]><Note>not this</Note>-b</Location>"), "sfo3-b"},
        {"a 403 without a document", status(403), "us-east-1"},
        {"the code AccessDenied under another status", errorReply(400, "AccessDenied", "No location for you"),
         "us-east-1"},
        {"a refused signature whose document names the region",
         xml(400, wire::errorDocument("AuthorizationHeaderMalformed", "", "eu-west-3")), "eu-west-3"},
        {"a refused region named by the header alone",
         errorReply(400, "InvalidRegion", "Wrong region", {{"x-amz-bucket-region", "fra1"}}), "fra1"},
    };
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::TestServer fresh{certificate};
        fresh.enqueue(c.answer);

        auto run = publishTo(fresh, smallFile);

        expectSucceeded(run, 12, "https://media." + fresh.hostPort() + "/a");
        auto requests = fresh.requests();
        ASSERT_EQ(methods(requests), kLookupAndPut);
        EXPECT_EQ(requests[0].header("Host"), fresh.hostPort());
        EXPECT_EQ(requests[0].header("User-Agent"), wire::kUserAgent);
        expectSigned(requests[0], "us-east-1");
        expectSigned(requests[1], c.region);
    }
}

TEST_F(RegionTest, EndsTheUploadWhenTheLookupFailsWithoutARetryableCode) {
    struct Case {
        const char* what;
        ScriptedResponse answer;
        std::string text;
    };
    const Case cases[] = {
        {"a 200 with an empty body", status(200), "EOF"},
        {"a 200 whose XML is cut short", xml(200, "<LocationConstraint>nyc3"), "EOF"},
        {"a 404 without a document", status(404), "The specified bucket does not exist."},
        {"a 500 without a document", status(500), "500 Internal Server Error"},
        {"a 503 without a document", status(503), "503 Service Unavailable"},
        {"a 204, which is no answer to a lookup", status(204), "204 No Content"},
        {"a document with a code that is not transient", errorReply(404, "NoSuchBucket", "No such space"),
         "No such space"},
        {"a refused signature that names no region", errorReply(400, "AuthorizationHeaderMalformed"),
         "The authorization header is malformed; the region is wrong."},
        // A region goes into the Authorization header of every later request: an answer that
        // names anything else is unreadable.
        {"blanks around the region", wire::locationReply(" nyc3 "), "malformed region \" nyc3 \""},
        {"a slash, which would end the signature's scope", wire::locationReply("us/east"),
         "malformed region \"us/east\""},
        {"more than 63 characters", wire::locationReply(std::string(64, 'r')),
         "malformed region \"" + std::string(64, 'r') + "\""},
        {"a document that would expand 80-fold",
         xml(200, wire::expandingDocument("LocationConstraint", "<LocationConstraint>", "</LocationConstraint>")),
         "unsupported XML document type declaration"},
    };
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::TestServer fresh{certificate};
        fresh.enqueue(c.answer);

        auto run = publishTo(fresh, smallFile);

        expectFailed(run, c.text);
        // Neither the lookup nor the upload is tried again.
        EXPECT_EQ(methods(fresh.requests()), kLookupOnly);
    }
}

TEST_F(RegionTest, RepeatsTheLookupInTheNextAttemptAfterARetryableCode) {
    server.enqueue(errorReply(503, "SlowDown", "Please reduce your request rate."));
    server.enqueue(errorReply(500, "InternalError"));
    server.enqueue(wire::locationReply("nyc3"));

    auto run = publish(smallFile);

    expectSucceeded(run, 12, "https://media." + server.hostPort() + "/a");
    auto requests = server.requests();
    ASSERT_EQ(methods(requests), (std::vector<std::string>{"GET /media/?location=", "GET /media/?location=",
                                                           "GET /media/?location=", "PUT /media/a"}));
    expectSigned(requests[3], "nyc3");
    auto gaps = wire::arrivalGaps(requests);
    EXPECT_LE(gaps[0], 1s + wire::kSchedulingSlack);
    EXPECT_LE(gaps[1], 2s + wire::kSchedulingSlack);
}

TEST_F(RegionTest, CorrectsTheRecordedRegionFromTheErrorAndSignsTheNextAttemptForIt) {
    server.enqueue(wire::locationReply("nyc3"));
    // The document's Region wins over the header.
    server.enqueue(bench::xmlResponse(400, wire::errorDocument("AuthorizationHeaderMalformed", "", "ams3"),
                                      {{"x-amz-bucket-region", "sfo3"}}));
    // Without a Region element, the header names it.
    server.enqueue(errorReply(400, "InvalidRegion", "Wrong region", {{"x-amz-bucket-region", "fra1"}}));
    server.enqueue(ScriptedResponse{});

    auto run = publish(smallFile);

    expectSucceeded(run, 12, "https://media." + server.hostPort() + "/a");
    auto requests = server.requests();
    ASSERT_EQ(methods(requests),
              (std::vector<std::string>{"GET /media/?location=", "PUT /media/a", "PUT /media/a", "PUT /media/a"}));
    expectSigned(requests[1], "nyc3");
    expectSigned(requests[2], "ams3");
    expectSigned(requests[3], "fra1");
}

TEST_F(RegionTest, DoesNotCorrectWhenTheErrorNamesNoRegion) {
    server.enqueue(wire::locationReply("nyc3"));
    server.enqueue(errorReply(400, "AuthorizationHeaderMalformed"));

    auto run = publish(smallFile);

    expectFailed(run, "The authorization header is malformed; the region is wrong.");
    EXPECT_EQ(methods(server.requests()), kLookupAndPut);
}

// Amazon S3 host names reached through a CONNECT proxy that leads to the test server.
class AmazonS3RegionTest : public RegionTest {
protected:
    bench::TestServer amazon{ca.issue({.names = {"s3.amazonaws.com", "*.s3-eu-west-1.amazonaws.com"}})};
    bench::ConnectProxy proxy{amazon.port()};

    bench::RunResult publishTo(const std::string& endpoint) {
        auto env = environment();
        env["HTTPS_PROXY"] = proxy.url();
        return bench::runTarnbeck({endpoint, "media", "a", smallFile}, env);
    }
};

TEST_F(AmazonS3RegionTest, AHostNamingARegionFixesItAndNoErrorCorrectsIt) {
    amazon.enqueue(bench::xmlResponse(400, wire::errorDocument("AuthorizationHeaderMalformed", "", "us-west-2")));

    auto run = publishTo("s3-eu-west-1.amazonaws.com");

    expectFailed(run, "The authorization header is malformed; the region is wrong.");
    auto requests = amazon.requests();
    // No lookup, and no second attempt for the region the error names.
    ASSERT_EQ(methods(requests), (std::vector<std::string>{"PUT /a"}));
    EXPECT_EQ(requests[0].header("Host"), "media.s3-eu-west-1.amazonaws.com");
    EXPECT_EQ(requests[0].serverName, "media.s3-eu-west-1.amazonaws.com");
    expectSigned(requests[0], "eu-west-1");
    EXPECT_EQ(proxy.connectTargets(), (std::vector<std::string>{"media.s3-eu-west-1.amazonaws.com:443"}));
}

TEST_F(AmazonS3RegionTest, TheGlobalHostIsAskedInPathStyleAndTheUploadGoesToTheRegionsHost) {
    amazon.enqueue(wire::locationReply("eu-west-1"));

    auto run = publishTo("s3.amazonaws.com");

    expectSucceeded(run, 12, "https://media.s3.amazonaws.com/a");
    auto requests = amazon.requests();
    ASSERT_EQ(methods(requests), (std::vector<std::string>{"GET /media/?location=", "PUT /a"}));
    EXPECT_EQ(requests[0].header("Host"), "s3.amazonaws.com");
    expectSigned(requests[0], "us-east-1");
    EXPECT_EQ(requests[1].header("Host"), "media.s3-eu-west-1.amazonaws.com");
    expectSigned(requests[1], "eu-west-1");
    EXPECT_EQ(proxy.connectTargets(),
              (std::vector<std::string>{"s3.amazonaws.com:443", "media.s3-eu-west-1.amazonaws.com:443"}));
}

}  // namespace
