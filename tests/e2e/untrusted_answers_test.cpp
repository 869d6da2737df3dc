// What a hostile or broken service puts in its answers: its texts reach the terminal on one line
// with every control made visible and cut to a bound, and its values reach a later request only
// in the shape such a value has.
#include <gtest/gtest.h>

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

ScriptedResponse withReason(int status, std::string reason) {
    return ScriptedResponse{.status = status, .reason = std::move(reason)};
}

class UntrustedAnswersTest : public wire::WireTest {};

TEST_F(UntrustedAnswersTest, PrintsWhatTheServiceSaysOnOneLineWithEveryControlVisible) {
    struct Case {
        const char* what;
        ScriptedResponse answer;  // to the PUT, after a lookup that names the original region
        std::string text;
    };
    const Case cases[] = {
        {"line feeds that fake the success report",
         errorReply(400, "InvalidRequest",
                    "x&#10;Successfully uploaded bytes: 12&#10;Object available at: https://media.example.com/a"),
         "x\\nSuccessfully uploaded bytes: 12\\nObject available at: https://media.example.com/a"},
        {"a carriage return that would overwrite the line", errorReply(400, "InvalidRequest", "failed&#13;Success"),
         "failed\\rSuccess"},
        {"a tab", errorReply(400, "InvalidRequest", "a&#9;b"), "a\\tb"},
        {"C1 controls, raw in UTF-8", errorReply(400, "InvalidRequest", "a\u0085b\u009b2Jc"), "a\\u0085b\\u009b2Jc"},
        {"a right-to-left override", errorReply(400, "InvalidRequest", "invoice\u202Efdp.exe"),
         "invoice\\u202efdp.exe"},
        {"isolates and a line separator", errorReply(400, "InvalidRequest", "\u2066x\u2069\u2028y"),
         "\\u2066x\\u2069\\u2028y"},
        {"a backslash, doubled so that no escape can be faked", errorReply(400, "InvalidRequest", "C:\\temp\\n"),
         "C:\\\\temp\\\\n"},
        {"letters of any script, quotes and symbols as they are",
         errorReply(400, "InvalidRequest", "Zugriff verweigert: „Größe“ – 拒绝访问 ‘x’ &quot;y&quot; &lt;&amp;&gt;"),
         "Zugriff verweigert: „Größe“ – 拒绝访问 ‘x’ \"y\" <&>"},
        {"a message beyond 1 KiB, cut before the character that would not fit",
         errorReply(400, "InvalidRequest", std::string(1023, 'm') + "é" + std::string(5000, 'n')),
         std::string(1023, 'm') + "…"},
        {"a code without a message", xml(400, "<Error><Code>Bad&#10;Code</Code></Error>"),
         "Error response code Bad\\nCode."},
        {"a reason phrase with an OSC sequence that retitles the terminal",
         withReason(400, "Bad \x1b]0;owned\x07Request"), "400 Bad \\x1b]0;owned\\aRequest"},
        {"a reason phrase that clears the screen", withReason(418, "\x1b[2J\x1b[HOK"), "418 \\x1b[2J\\x1b[HOK"},
        {"a reason phrase that is no UTF-8", withReason(418, "Caf\xe9"), "418 Caf\\xe9"},
        {"an error document that would expand 80-fold is no document",
         xml(400, wire::expandingDocument("Error", "<Error><Code>Custom</Code><Message>", "</Message></Error>")),
         "400 Bad Request"},
    };
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::TestServer fresh{certificate};
        fresh.enqueue(wire::locationReply(""));
        fresh.enqueue(c.answer);

        auto run = publishTo(fresh, smallFile);

        expectFailed(run, c.text);
        EXPECT_EQ(methods(fresh.requests()), (std::vector<std::string>{"GET /media/?location=", "PUT /media/a"}));
    }
}

TEST_F(UntrustedAnswersTest, QuotesALocationThatCannotBeParsedWithItsControlsVisible) {
    server.enqueue(ScriptedResponse{.status = 301, .headers = {{"Location", "https://bad\x1b[2Jhost/"}}});

    auto run = publish(smallFile);

    expectFailed(run, "Get " + lookupUrl() +
                          ": failed to parse Location header \"https://bad\\x1b[2Jhost/\": parse "
                          "https://bad\\x1b[2Jhost/: invalid character \"\\x1b\" in host name");
    EXPECT_EQ(methods(server.requests()), (std::vector<std::string>{"GET /media/?location="}));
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
