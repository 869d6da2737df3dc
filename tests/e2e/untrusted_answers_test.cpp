// What a hostile or broken service puts in the answers that the tool quotes or reuses: a Location
// it cannot follow is quoted with its controls visible, and a region reaches a later request only
// in the shape of a region. (Its error texts are in errors_test.cpp, the upload id and ETags in
// multipart_test.cpp.)
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/wire_fixture.h"

namespace {

using bench::ReceivedRequest;
using bench::ScriptedResponse;
using wire::errorReply;
using wire::methods;

ScriptedResponse xml(int status, std::string body, bench::Headers headers = {}) {
    return bench::xmlResponse(status, std::move(body), std::move(headers));
}

class UntrustedAnswersTest : public wire::WireTest {};

TEST_F(UntrustedAnswersTest, QuotesALocationThatCannotBeParsedWithItsControlsVisible) {
    server.enqueue(ScriptedResponse{.status = 301, .headers = {{"Location", "https://bad\x1b[2Jhost/"}}});

    auto run = publish(smallFile);

    expectFailed(run, "Get " + lookupUrl() +
                          ": failed to parse Location header \"https://bad\\x1b[2Jhost/\": parse "
                          "https://bad\\x1b[2Jhost/: invalid character \"\\x1b\" in host name");
    EXPECT_EQ(methods(server.requests()), (std::vector<std::string>{"GET /media/?location="}));
}

// A head has a bound, and trailers after a chunked body count against it with the head: no S3
// answer needs 64 KiB of fields, and a service that sends more, endless trailers included, ends
// the request there rather than hold the tool and its memory for as long as it sends.
TEST_F(UntrustedAnswersTest, BoundsTheHeadAndTheTrailersTogether) {
    struct Case {
        const char* what;
        std::size_t headFields;     // of about 1 KiB each
        std::size_t trailerFields;  // likewise
        bool read;
        std::size_t fieldBytes = 1000;
    };
    const Case cases[] = {
        {"a head and trailers together within the bound are read", 30, 30, true},
        {"a head beyond the bound ends the lookup", 70, 0, false},
        {"trailers beyond the bound end the lookup", 0, 70, false},
        {"a head and trailers each within the bound, together beyond it, end the lookup", 40, 40, false},
        {"trailers that go on for megabytes end the lookup at the bound", 0, 8192, false},
        // libcurl takes no trailer line of more than 4 KiB, and no header line of more than
        // 100 KiB, which it refuses before the bound can count them; another attempt would meet
        // them again.
        {"one trailer line of 5000 bytes, within the bound, ends the lookup at once", 0, 1, false, 5000},
        {"one header line of 120000 bytes ends the lookup at once", 1, 0, false, 120000},
    };
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string field(c.fieldBytes, 'f');
        bench::TestServer fresh{certificate};
        std::string document = wire::locationDocument("");
        ScriptedResponse answer{.headers = {{"Content-Type", "application/xml"}, {"Transfer-Encoding", "chunked"}}};
        for (std::size_t i = 0; i < c.headFields; ++i) answer.headers.push_back({"X-Head-" + std::to_string(i), field});
        std::ostringstream chunked;
        chunked << std::hex << document.size() << "\r\n" << document << "\r\n0\r\n";
        for (std::size_t i = 0; i < c.trailerFields; ++i) chunked << "X-Trailer-" << i << ": " << field << "\r\n";
        chunked << "\r\n";
        answer.body = chunked.str();
        fresh.enqueue(answer);

        auto run = publishTo(fresh, smallFile);

        if (c.read) {
            expectSucceeded(run, 12, "https://media." + fresh.hostPort() + "/a");
        } else {
            expectFailed(run, "Get " + fresh.url() + "/media/?location=: response head and trailers longer than 65536 bytes");
            EXPECT_EQ(methods(fresh.requests()), (std::vector<std::string>{"GET /media/?location="}));
        }
    }
}

// A region travels into the Authorization header of every later request. One that the service
// names with a line break, in the lookup's document, an error document or the region header, is
// never taken: the requests that follow carry no header the service chose.
TEST_F(UntrustedAnswersTest, TakesNoRegionThatWouldInjectAHeader) {
    struct Case {
        const char* what;
        std::vector<ScriptedResponse> answers;
        std::string text;
        std::vector<std::string> requests;
    };
    const std::vector<std::string> lookupOnly = {"GET /media/?location="};
    const std::vector<std::string> lookupAndPut = {"GET /media/?location=", "PUT /media/a"};
    const Case cases[] = {
        {"the lookup's document",
         {wire::locationReply("us-east-1&#13;&#10;X-Injected: yes")},
         "malformed region \"us-east-1\\r\\nX-Injected: yes\"",
         lookupOnly},
        {"the lookup's document with raw line breaks, which XML reads as a line feed",
         {wire::locationReply("us-east-1\r\nX-Injected: yes")},
         "malformed region \"us-east-1\\nX-Injected: yes\"",
         lookupOnly},
        {"a refused lookup whose error document names it: no document",
         {xml(400, wire::errorDocument("AuthorizationHeaderMalformed", "", "eu-west-3&#13;&#10;X-Injected: yes"))},
         "400 Bad Request",
         lookupOnly},
        {"a refused lookup whose region header names it: no region",
         {errorReply(400, "InvalidRegion", "Wrong region", {{"x-amz-bucket-region", "fra1\rX-Injected: yes"}})},
         "Wrong region",
         lookupOnly},
        {"the correction of a recorded region by an error document",
         {wire::locationReply("nyc3"),
          xml(400, wire::errorDocument("AuthorizationHeaderMalformed", "", "ams3&#13;&#10;X-Injected: yes"))},
         "400 Bad Request",
         lookupAndPut},
        {"the correction of a recorded region by the region header",
         {wire::locationReply("nyc3"),
          errorReply(400, "InvalidRegion", "Wrong region", {{"x-amz-bucket-region", "ams3\rX-Injected: yes"}})},
         "Wrong region",
         lookupAndPut},
    };
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::TestServer fresh{certificate};
        for (const auto& answer : c.answers) fresh.enqueue(answer);

        auto run = publishTo(fresh, smallFile);

        expectFailed(run, c.text);
        auto requests = fresh.requests();
        EXPECT_EQ(methods(requests), c.requests);
        for (const ReceivedRequest& request : requests) {
            EXPECT_EQ(request.header("X-Injected"), std::nullopt) << request.head;
            EXPECT_EQ(request.head.find("X-Injected"), std::string::npos) << request.head;
        }
        if (requests.size() == 2) expectSigned(requests[1], "nyc3");
    }
}

}  // namespace
