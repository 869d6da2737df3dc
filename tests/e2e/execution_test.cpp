// How the tool sends a request on the wire: transient failures retried on the jittered
// schedule, final ones not, and redirects followed only where a repeated request is safe.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/wire_fixture.h"

namespace {

using namespace std::chrono_literals;
using bench::Action;
using bench::ReceivedRequest;
using bench::ScriptedResponse;
using wire::errorReply;
using wire::methods;


// Only the status is set, with neither a document nor a Location, so the tool has nothing but the
// status line to go by.
ScriptedResponse status(int code) { return ScriptedResponse{.status = code}; }
// Scripts what happens to the connection instead of what the answer says.
ScriptedResponse act(Action action) { return ScriptedResponse{.action = action}; }
// The Location is handed over unchecked, which lets tests send relative references, foreign
// schemes and control bytes.
ScriptedResponse redirect(int code, const std::string& location) {
    return ScriptedResponse{.status = code, .headers = {{"Location", location}}};
}

// The complete request lists of a run whose first upload answer is final, and of one that is
// retried once. They are compared as a whole, so a repeated lookup would fail a test just as a
// surplus PUT would.
const std::vector<std::string> kLookupAndOnePut = {"GET /media/?location=", "PUT /media/a"};
const std::vector<std::string> kLookupAndTwoPuts = {"GET /media/?location=", "PUT /media/a", "PUT /media/a"};

class ExecutionTest : public wire::WireTest {
protected:
    // Initialized after the base class is constructed but before SetUp runs, so the base
    // constructor must already have written `smallFile`.
    std::string smallFileSha = bench::sha256OfFile(smallFile);

    // Every attempt is signed anew, and the last one carried the whole body: each attempt reads
    // the file again from its start.
    void expectSignedAttemptsEndingWithTheWholeBody(const std::vector<ReceivedRequest>& requests) {
        for (const auto& request : requests) {
            // The region is fixed, so this helper fits only tests whose upload is signed for
            // us-east-1. The lookup is skipped here.
            if (request.method == "PUT") expectSigned(request, "us-east-1");
        }
        // Guards the calls to back() below. A failing ASSERT leaves only this helper, and the
        // calling test goes on.
        ASSERT_FALSE(requests.empty());
        // Only the last attempt is held to this, because an earlier one may have been cut off on
        // purpose, as with ResetDuringBody.
        EXPECT_TRUE(requests.back().bodyComplete);
        EXPECT_EQ(requests.back().bodySha256, smallFileSha);
    }
};

// Four answers are queued: one for the lookup, two refusals and one success. The upload must
// therefore arrive three times, and the two refusals must leave no trace in the result.
TEST_F(ExecutionTest, RetriesSlowDownTwiceWithinTheJitteredWaitsAndThenSucceeds) {
    server.enqueue(wire::locationReply(""));
    server.enqueue(errorReply(503, "SlowDown", "Please reduce your request rate."));
    server.enqueue(errorReply(503, "SlowDown", "Please reduce your request rate."));
    server.enqueue(ScriptedResponse{});

    auto run = publish(smallFile);

    expectSucceeded(run, 12, "https://media." + server.hostPort() + "/a");
    auto requests = server.requests();
    // An ASSERT, because the code below skips the first request by iterator and needs the three
    // PUTs to be there.
    ASSERT_EQ(methods(requests),
              (std::vector<std::string>{"GET /media/?location=", "PUT /media/a", "PUT /media/a", "PUT /media/a"}));
    expectSignedAttemptsEndingWithTheWholeBody(requests);
    for (const auto& request : requests) EXPECT_EQ(request.bodyLength, request.method == "PUT" ? 12u : 0u);
    // Attempt k+1 starts at most D(k-1) (1 s, then 2 s) after attempt k started.
    std::vector<ReceivedRequest> puts(requests.begin() + 1, requests.end());
    // The lookup is left out, since the time between it and the first PUT is no retry wait. Three
    // PUTs give two gaps.
    auto gaps = wire::arrivalGaps(puts);
    ASSERT_EQ(gaps.size(), 2u);
    // Only upper bounds are checked: jitter can make a wait shorter than its step of the schedule,
    // and the slack allows for a busy machine.
    EXPECT_LE(gaps[0], 1s + wire::kSchedulingSlack);
    EXPECT_LE(gaps[1], 2s + wire::kSchedulingSlack);
}

// The status alone does not settle whether an answer is transient: 500 is retried but 501 and 504
// are not, and a 400 is retried with the code RequestTimeout but not with InvalidArgument. A
// broken connection counts as transient too.
TEST_F(ExecutionTest, RetriesTransientAnswersAndFailuresButNotFinalAnswers) {
    struct Case {
        const char* what;
        ScriptedResponse first;
        // Selects the expectation: success with two PUTs, or failure with `text` after a single
        // one.
        bool retried;
        std::string text;  // when not retried
    };
    const Case cases[] = {
        {"500 without a document", status(500), true, ""},
        {"400 with the code RequestTimeout", errorReply(400, "RequestTimeout"), true, ""},
        {"the connection closed before an answer", act(Action::CloseBeforeAnswer), true, ""},
        {"the connection reset while the body is sent", act(Action::ResetDuringBody), true, ""},
        {"501 without a document", status(501), false, "501 Not Implemented"},
        {"504 without a document", status(504), false, "504 Gateway Timeout"},
        {"400 with a code that is not transient", errorReply(400, "InvalidArgument", "Bad header"), false,
         "Bad header"},
    };
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::TestServer fresh{certificate};
        fresh.enqueue(wire::locationReply(""));
        fresh.enqueue(c.first);
        // Queued for the final answers as well: a retry that should not happen would then succeed,
        // and expectFailed would notice it.
        fresh.enqueue(ScriptedResponse{});

        auto run = publishTo(fresh, smallFile);

        if (c.retried) {
            expectSucceeded(run, 12, "https://media." + fresh.hostPort() + "/a");
            EXPECT_EQ(methods(fresh.requests()), kLookupAndTwoPuts);
        } else {
            expectFailed(run, c.text);
            EXPECT_EQ(methods(fresh.requests()), kLookupAndOnePut);
        }
        // Holds on both branches. For a final answer the only PUT is also the last one, so it must
        // have carried the whole body.
        expectSignedAttemptsEndingWithTheWholeBody(fresh.requests());
    }
}

// The same status and code are final in the test above when the document arrives whole. Here the
// body breaks off, so the tool must not judge by the 400 and tries again.
TEST_F(ExecutionTest, RetriesAnErrorWhoseBodyTheConnectionBroke) {
    // A body that is not there cannot be read; only its break is known, and it is transient.
    ScriptedResponse broken = errorReply(400, "InvalidArgument", "We cannot say what was wrong.");
    // Keeps the error document but has the server break off while sending it.
    broken.action = Action::ShortBody;
    server.enqueue(wire::locationReply(""));
    server.enqueue(broken);
    // Nothing is queued for the third PUT; the expected success relies on what the server answers
    // once its script is used up.
    server.enqueue(broken);

    auto run = publish(smallFile);

    expectSucceeded(run, 12, "https://media." + server.hostPort() + "/a");
    EXPECT_EQ(methods(server.requests()),
              (std::vector<std::string>{"GET /media/?location=", "PUT /media/a", "PUT /media/a", "PUT /media/a"}));
}

// The small file has a body, so the 307 is reported as the final answer. The second server exists
// only to prove that no request reached it.
TEST_F(ExecutionTest, DoesNotFollowA307ToAPutWithABody) {
    bench::TestServer elsewhere{ca.issue()};
    server.enqueue(wire::locationReply(""));
    server.enqueue(redirect(307, elsewhere.url() + "/media/a"));

    auto run = publish(smallFile);

    expectFailed(run, "307 Temporary Redirect");
    EXPECT_EQ(methods(server.requests()), kLookupAndOnePut);
    EXPECT_TRUE(elsewhere.requests().empty());
}

// The empty file makes the upload bodiless, so both the lookup and the PUT may be redirected. The
// path runs from `server` to `elsewhere` for the lookup, stays there for the upload and ends at
// /moved/a on the same host.
TEST_F(ExecutionTest, FollowsA307ToBodilessRequestsWithTheirMethodAndSignsEachAnew) {
    bench::TestServer elsewhere{ca.issue()};
    server.enqueue(redirect(307, elsewhere.url() + "/media/?location="));
    // Names a region other than us-east-1, so the signatures checked below reveal which region
    // each request was signed for.
    elsewhere.enqueue(wire::locationReply("nyc3"));
    elsewhere.enqueue(redirect(307, "/moved/a"));  // resolved against the request it answers
    elsewhere.enqueue(ScriptedResponse{});

    auto run = publish(emptyFile);

    // The address printed is the one the user typed, whatever the service redirected to.
    expectSucceeded(run, 0, "https://media." + server.hostPort() + "/a");
    auto first = server.requests();
    ASSERT_EQ(methods(first), (std::vector<std::string>{"GET /media/?location="}));
    auto followed = elsewhere.requests();
    // The redirected lookup moved the endpoint: the upload went to the new host from the start.
    ASSERT_EQ(methods(followed),
              (std::vector<std::string>{"GET /media/?location=", "PUT /media/a", "PUT /moved/a"}));

    const ReceivedRequest& lookup = followed[0];
    EXPECT_EQ(lookup.header("Host"), elsewhere.hostPort());
    EXPECT_EQ(lookup.header("User-Agent"), wire::kUserAgent);
    EXPECT_EQ(lookup.header("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
    // Each followed request names the URL of the request that was redirected, here the lookup as
    // first sent.
    EXPECT_EQ(lookup.header("Referer"), lookupUrl());
    EXPECT_EQ(lookup.headerCount("Authorization"), 1u);
    // A header merely copied from the first request would be equal; a different one, together with
    // the check below, shows that the request was signed again for its new host.
    EXPECT_NE(lookup.header("Authorization"), first[0].header("Authorization"));
    expectSigned(lookup, "us-east-1");

    // The upload is signed for the region looked up; its redirected copy for the new host's
    // region, which a loopback address does not name.
    expectSigned(followed[1], "nyc3");
    const ReceivedRequest& moved = followed[2];
    // The redirected PUT still has to state its length of zero and carry the upload's own headers,
    // or the object would be stored with other properties than the user was promised.
    EXPECT_EQ(moved.header("Content-Length"), "0");
    EXPECT_EQ(moved.bodyLength, 0u);
    EXPECT_EQ(moved.header("X-Amz-Acl"), "public-read");
    EXPECT_EQ(moved.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(moved.header("Referer"), elsewhere.url() + "/media/a");
    EXPECT_EQ(moved.headerCount("Authorization"), 1u);
    expectSigned(moved, "us-east-1");
}

// Unlike the 307 above, these statuses end an upload even when it has no body. The 301 brings a
// document, whose message is printed; the 302 and 303 have none and print their status line.
TEST_F(ExecutionTest, TakesA301To303AnswerToAPutAsTheAnswer) {
    const std::string permanentRedirect =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>PermanentRedirect</Code><Message>The bucket you "
        "are attempting to access must be addressed using the specified endpoint. Please send all future requests "
        "to this endpoint.</Message><Bucket>media</Bucket><Endpoint>media.example.test</Endpoint></Error>";
    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {301, permanentRedirect,
         "The bucket you are attempting to access must be addressed using the specified endpoint. Please send all "
         "future requests to this endpoint."},
        {302, "", "302 Found"},
        {303, "", "303 See Other"},
    };
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        // An empty upload too: it sends no body, but a GET in its place would report an upload
        // that never happened.
        for (const std::string& path : {smallFile, emptyFile}) {
            SCOPED_TRACE(std::to_string(c.status) + " to the upload of " + path);
            bench::TestServer fresh{certificate};
            // Must stay without requests. It shares the certificate, so a request that did follow
            // the redirect would not be stopped by the TLS handshake and would show up in its
            // list.
            bench::TestServer elsewhere{certificate};
            fresh.enqueue(wire::locationReply(""));
            ScriptedResponse moved = redirect(c.status, elsewhere.url() + "/media/a");
            // Set after redirect(), which fills in only the status and the Location.
            moved.body = c.body;
            fresh.enqueue(moved);

            auto run = publishTo(fresh, path);

            expectFailed(run, c.text);
            EXPECT_EQ(methods(fresh.requests()), kLookupAndOnePut);
            EXPECT_TRUE(elsewhere.requests().empty());
        }
    }
}

// The lookup is a GET without a body, so it can be repeated at the new address for each of these
// five codes. The upload then goes straight to the new host, while the printed address keeps the
// host the user gave.
TEST_F(ExecutionTest, FollowsEveryRedirectKindOfTheLookupWithAGet) {
    const bench::ServerCertificate certificate = ca.issue();
    for (int code : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(code);
        bench::TestServer fresh{certificate};
        bench::TestServer elsewhere{certificate};
        fresh.enqueue(redirect(code, elsewhere.url() + "/media/?location="));
        elsewhere.enqueue(wire::locationReply("nyc3"));

        auto run = publishTo(fresh, smallFile);

        expectSucceeded(run, 12, "https://media." + fresh.hostPort() + "/a");
        EXPECT_EQ(methods(fresh.requests()), (std::vector<std::string>{"GET /media/?location="}));
        auto followed = elsewhere.requests();
        ASSERT_EQ(methods(followed), (std::vector<std::string>{"GET /media/?location=", "PUT /media/a"}));
        // The lookup is signed before any region is known from its answer, hence us-east-1; the
        // PUT uses the region that the answer names.
        expectSigned(followed[0], "us-east-1");
        expectSigned(followed[1], "nyc3");
    }
}

// The limit counts the refused redirect: four are followed, to /hop1 up to /hop4, and the fifth,
// to /hop5, ends the run. The server thus sees five requests, and no PUT among them.
TEST_F(ExecutionTest, RefusesTheFifthRedirectOfAnExchange) {
    for (int hop = 1; hop <= 5; ++hop) server.enqueue(redirect(307, "/hop" + std::to_string(hop) + "/?location="));

    auto run = publish(smallFile);

    // The refused redirect is named by its Location as received.
    expectFailed(run, "Get /hop5/?location=: stopped after 5 redirects");
    EXPECT_EQ(methods(server.requests()),
              (std::vector<std::string>{"GET /media/?location=", "GET /hop1/?location=", "GET /hop2/?location=",
                                        "GET /hop3/?location=", "GET /hop4/?location="}));
    for (const auto& request : server.requests()) expectSigned(request, "us-east-1");
}

// On the lookup, a redirect without a Location or with one that cannot be parsed is a failure of
// the request, reported with its method and URL. It is not retried, and the upload never starts.
TEST_F(ExecutionTest, EndsAtARedirectWithoutAUsableLocation) {
    struct Case {
        ScriptedResponse answer;
        std::string cause;
    };
    const Case cases[] = {
        {status(302), "302 response missing Location header"},
        {redirect(301, "https://bad host/"),
         "failed to parse Location header \"https://bad host/\": parse https://bad host/: invalid character \" \" "
         "in host name"},
    };
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        bench::TestServer fresh{certificate};
        fresh.enqueue(c.answer);

        auto run = publishTo(fresh, smallFile);

        expectFailed(run, "Get " + fresh.url() + "/media/?location=: " + c.cause);
        EXPECT_EQ(methods(fresh.requests()), (std::vector<std::string>{"GET /media/?location="}));
    }
}

TEST_F(ExecutionTest, RefusesARedirectThatLeavesHttpsAndSendsNothingToItsTarget) {
    // What a service could otherwise choose: a local file that an upload truncates, a host and
    // port that another protocol sends the service's bytes to, the request in cleartext, or a
    // Location that would carry a header of its own into the next request.
    const std::string victim = bench::writeFile(temp.file("victim"), "kept");
    bench::TestServer listener{ca.issue()};  // every connection to its port is counted
    const std::string port = std::to_string(listener.port());
    const std::string lookupPath = "/media/?location=";
    struct Case {
        const char* what;
        bool onTheLookup;  // else on the upload of the empty file, which sends no body
        int status;
        std::string location;
        std::string reason;
        std::string quoted;  // the Location as the text shows it, when it is not the Location in quotes
    };
    const Case cases[] = {
        {"a local file", false, 307, "file://localhost" + victim, "only https is followed", ""},
        {"a local file, from the lookup", true, 302, "file://" + victim, "only https is followed", ""},
        {"gopher to a port of the service's choice", false, 307, "gopher://127.0.0.1:" + port + "/_SET%20k%20v",
         "only https is followed", ""},
        {"dict", false, 308, "dict://127.0.0.1:" + port + "/d:x", "only https is followed", ""},
        {"ftp", true, 301, "ftp://127.0.0.1:" + port + "/media/", "only https is followed", ""},
        {"cleartext, from the lookup", true, 301, "http://127.0.0.1:" + port + lookupPath,
         "it leaves https for http", ""},
        {"cleartext, from the upload", false, 307, "http://127.0.0.1:" + port + "/media/a",
         "it leaves https for http", ""},
        {"cleartext in capitals", true, 308, "HTTP://127.0.0.1:" + port + lookupPath, "it leaves https for http",
         ""},
        {"no host", false, 307, "https:///media/a", "it names no host", ""},
        {"no authority", true, 301, "https:media", "it names no host", ""},
        {"a port beyond 65535", true, 301, "https://127.0.0.1:99999" + lookupPath, "its port is out of range", ""},
        {"port 0", false, 307, "https://127.0.0.1:0/media/a", "its port is out of range", ""},
        {"a carriage return before a header of the service's", false, 307, "/media/a\rX-Injected: 1",
         "it holds a byte that is not printable ASCII", "\"/media/a\\rX-Injected: 1\""},
        {"a blank", true, 301, lookupPath + "&x y", "it holds a byte that is not printable ASCII", ""},
        {"an escape sequence", true, 302, "/media/\x1b[2J" + lookupPath,
         "it holds a byte that is not printable ASCII", "\"/media/\\x1b[2J/media/?location=\""},
        {"a raw byte beyond ASCII", false, 307, "/media/\xc3\xa9", "it holds a byte that is not printable ASCII",
         "\"/media/\xc3\xa9\""},
        {"a host whose escapes decode to a C1 control", false, 307, "https://%C2%9B.example/media/a",
         "it holds a byte that is not printable ASCII", ""},
    };
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::TestServer fresh{certificate};
        // For a row on the upload the lookup has to succeed first; otherwise the redirect would be
        // spent on the GET.
        if (!c.onTheLookup) fresh.enqueue(wire::locationReply(""));
        fresh.enqueue(redirect(c.status, c.location));

        // The empty file matters for the rows on the upload: a PUT with a body would take a 307 as
        // its answer and never look at the Location.
        auto run = publishTo(fresh, emptyFile);

        // Final: the request is not tried again, and nothing follows it.
        const std::string request =
            c.onTheLookup ? "Get " + fresh.url() + lookupPath : "Put " + fresh.url() + "/media/a";
        // Rows spell out the quoted form where escaping changes it, such as \r for a carriage
        // return; for an empty `quoted` the Location is expected unchanged between quotes.
        const std::string quoted = c.quoted.empty() ? "\"" + c.location + "\"" : c.quoted;
        expectFailed(run, request + ": redirect to " + quoted + " refused: " + c.reason);
        EXPECT_EQ(methods(fresh.requests()),
                  c.onTheLookup ? std::vector<std::string>{"GET /media/?location="} : kLookupAndOnePut);
        // Connections are counted and not requests, because gopher, dict or cleartext bytes would
        // never form a request that this TLS server could record.
        EXPECT_EQ(listener.connections(), 0u);
        EXPECT_EQ(bench::sha256OfFile(victim), bench::sha256Hex("kept"));
    }
}

// Takes two redirects: the first is followed and makes the long Location the URL of the current
// request, the second is refused and so produces a message that quotes that URL.
TEST_F(ExecutionTest, PrintsTheURLOfAFollowedLocationAsTextFromOutside) {
    // A Location of 8,000 bytes, whose followed request ends at a refused redirect: a failure
    // that names the request's URL, which the service chose, and is cut at 1 KiB like any text
    // from outside.
    const std::string refused = "http://127.0.0.1:1/a";
    struct Case {
        const char* what;
        bool onTheLookup;  // else on the upload of the empty file, which sends no body
        std::string location;
    };
    const Case cases[] = {
        {"a long path, on the upload", false, "/media/" + std::string(8000, 'x')},
        {"a long query, on the lookup", true, "/media/?location=" + std::string(8000, 'q')},
    };
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::TestServer fresh{certificate};
        if (!c.onTheLookup) fresh.enqueue(wire::locationReply(""));
        fresh.enqueue(redirect(307, c.location));
        // Leaving https is refused, which ends the run with an error that names the long URL.
        fresh.enqueue(redirect(307, refused));

        auto run = publishTo(fresh, emptyFile);

        // The cut applies to the URL alone: its first 1024 bytes and the mark, after which the
        // rest of the message follows in full. The URL is plain ASCII, so substr cannot split a
        // character.
        const std::string shown = (fresh.url() + c.location).substr(0, 1024) + "…";
        expectFailed(run, (c.onTheLookup ? "Get " : "Put ") + shown + ": redirect to \"" + refused +
                              "\" refused: it leaves https for http");
        auto requests = fresh.requests();
        ASSERT_FALSE(requests.empty());
        // The shortening concerns only what is printed; the request itself must carry the complete
        // target of some 8,000 bytes.
        EXPECT_EQ(requests.back().target, c.location);
    }
}

// A 307 to the upload of an empty file would be followed if it had a Location. Without one it is
// reported by its status line, whereas the lookup's 302 without a Location, tested above, fails
// with a message about the missing header.
TEST_F(ExecutionTest, A307WithoutLocationToABodilessRequestIsTheAnswer) {
    server.enqueue(wire::locationReply(""));
    server.enqueue(status(307));

    auto run = publish(emptyFile);

    expectFailed(run, "307 Temporary Redirect");
    EXPECT_EQ(methods(server.requests()), kLookupAndOnePut);
}

}  // namespace
