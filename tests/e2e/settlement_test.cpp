// A lost answer settled by asking: a PUT or a completion that went out whole but whose answer did
// not come (held past the stall bound, or a reset after the last body byte) is followed by one
// signed HEAD, and the upload counts as done only when the object shows the file's size and the
// MD5 of what was sent as its ETag. Every other HEAD answer leaves the original failure. The cases
// of a table run at the same time, each against a server of its own, since each waits out the
// stall bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/e2e/wire_fixture.h"

namespace {

using namespace std::chrono_literals;
using bench::Action;
using bench::ReceivedRequest;
using bench::ScriptedResponse;

constexpr std::uint64_t kPart = 64 * 1024 * 1024;
constexpr auto kStallBound = 10s;
constexpr auto kHeadBound = 5s;
// libcurl reports an idle transfer about once a second; the rest is a loaded machine's share.
constexpr auto kSlack = 3s;
constexpr const char* kUploadId = "settle-1";

// Longer than the stall bound and the HEAD's bound together: an answer that never comes in time.
constexpr auto kHeld = 40s;

ScriptedResponse headReply(std::uint64_t size, const std::string& etag) {
    return ScriptedResponse{.headers = {{"Content-Length", std::to_string(size)}, {"ETag", "\"" + etag + "\""}}};
}

// A HEAD's answer with the headers as given, the repeated ones included.
ScriptedResponse headReplyWith(bench::Headers headers) { return ScriptedResponse{.headers = std::move(headers)}; }

ScriptedResponse redirectTo(int status, const std::string& location) {
    return ScriptedResponse{.status = status, .headers = {{"Location", location}}};
}

// Two hex digits per byte back into the byte.
std::string rawFromHex(const std::string& hex) {
    std::string raw;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return raw;
}

// What S3 answers a completion with once the object is assembled.
std::string completionResult() {
    return "<CompleteMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Location>"
           "https://media.example/big</Location><Bucket>media</Bucket><Key>big</Key><ETag>\"etag-2\"</ETag>"
           "</CompleteMultipartUploadResult>";
}

// A 200 whose body comes a byte every nine seconds, below the floor.
ScriptedResponse dribbled(std::string body) {
    ScriptedResponse answer = bench::xmlResponse(200, std::move(body));
    answer.answerPace = {.bytes = 1, .every = 9s};
    return answer;
}

class SettlementTest : public wire::WireTest {
protected:
    std::string address(const bench::TestServer& target, const std::string& object) const {
        return "https://media." + target.hostPort() + "/" + object;
    }
    std::string urlOn(const bench::TestServer& target, const std::string& object) const {
        return target.url() + "/media/" + object;
    }
};

TEST_F(SettlementTest, APutWhoseAnswerIsHeldPastTheStallBoundIsSettledByOneHead) {
    const std::string content = "a file whose answer was lost";
    const std::string path = bench::writeFile(temp.file("lost"), content);
    const std::string md5 = bench::md5Hex(content);
    const std::string size = std::to_string(content.size());
    const std::string quotedMd5 = "\"" + md5 + "\"";
    // Another host that shows the file's size and digest to every HEAD.
    bench::TestServer elsewhere{ca.issue()};
    elsewhere.setHandler([&](const ReceivedRequest&) { return headReply(content.size(), md5); });
    struct Case {
        const char* what;
        std::vector<ScriptedResponse> heads;  // the answers to the HEADs, in turn
        bool stored;
    };
    const std::vector<Case> cases = {
        {"the object shows the file's size and the MD5 of what was sent", {headReply(content.size(), md5)}, true},
        {"the same after the HEAD's first connection was reset",
         {ScriptedResponse{.action = Action::ResetDuringBody}, headReply(content.size(), md5)}, true},
        {"another ETag of the same form (an encrypted object's, say)",
         {headReply(content.size(), "0123456789abcdef0123456789abcdef")}, false},
        {"an ETag of another form: the multipart form of the same digest", {headReply(content.size(), md5 + "-1")},
         false},
        {"another size", {headReply(content.size() + 1, md5)}, false},
        {"the HEAD refused", {wire::errorReply(403, "AccessDenied", "Access Denied")}, false},
        {"the HEAD held past its own bound", {ScriptedResponse{.delay = kHeld}}, false},
        // Where a redirect points is another object, whatever it shows.
        {"a 307 to another key", {redirectTo(307, "/media/other")}, false},
        {"a 303 to another key", {redirectTo(303, "/media/other")}, false},
        {"a 302 to the space", {redirectTo(302, "/media/")}, false},
        {"a 301 to another host", {redirectTo(301, elsewhere.url() + "/media/lost")}, false},
        // An answer that says two things says nothing.
        {"two ETags, the right one first", {headReplyWith({{"Content-Length", size}, {"ETag", quotedMd5},
                                                           {"ETag", "\"0123456789abcdef0123456789abcdef\""}})},
         false},
        {"the right ETag twice", {headReplyWith({{"Content-Length", size}, {"ETag", quotedMd5}, {"ETag", quotedMd5}})},
         false},
        {"the right size twice", {headReplyWith({{"Content-Length", size}, {"Content-Length", size}, {"ETag", quotedMd5}})},
         false},
    };

    std::vector<std::unique_ptr<bench::TestServer>> servers;
    std::vector<std::future<wire::TimedRun>> runs;
    for (const auto& c : cases) {
        auto& target = *servers.emplace_back(std::make_unique<bench::TestServer>(ca.issue()));
        target.enqueue(wire::locationReply(""));
        target.enqueue(ScriptedResponse{.delay = kHeld});
        for (const auto& head : c.heads) target.enqueue(head);
        // One more HEAD, as a followed redirect to this server would send, would settle.
        target.enqueue(headReply(content.size(), md5));
        runs.push_back(std::async(std::launch::async,
                                  [&, endpoint = target.hostPort()] { return publishTimed(endpoint, "lost", path); }));
    }

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        auto run = runs[i].get();
        auto& target = *servers[i];
        if (cases[i].stored) {
            expectSucceeded(run.result, content.size(), address(target, "lost"));
        } else {
            expectFailed(run.result, "Put " + urlOn(target, "lost") + ": context deadline exceeded");
        }
        EXPECT_LE(run.elapsed, kStallBound + kHeadBound + kSlack);
        auto requests = target.requests();
        std::vector<std::string> expected = {"GET /media/?location=", "PUT /media/lost"};
        expected.insert(expected.end(), cases[i].heads.size(), "HEAD /media/lost");
        EXPECT_EQ(wire::methods(requests), expected);
        if (requests.size() != expected.size()) continue;
        EXPECT_TRUE(requests[1].bodyComplete);
        EXPECT_EQ(requests[1].body, content);
        for (std::size_t h = 2; h < requests.size(); ++h) {
            expectSigned(requests[h], "us-east-1");
            EXPECT_EQ(requests[h].header("X-Amz-Content-Sha256").value_or(""), bench::sha256Hex(""));
            EXPECT_FALSE(requests[h].header("Content-Length").has_value());
        }
    }
    EXPECT_TRUE(elsewhere.requests().empty()) << "a HEAD went to the host a redirect named";
}

TEST_F(SettlementTest, APutResetAfterItsBodyWhoseRetryIsHeldIsSettledByTheDigestOfWhatWasSent) {
    const std::string content = "reset after the last byte";
    const std::string path = bench::writeFile(temp.file("reset"), content);
    server.enqueue(wire::locationReply(""));
    server.enqueue(ScriptedResponse{.action = Action::ResetAfterBody});
    server.enqueue(ScriptedResponse{.delay = kHeld});
    server.enqueue(headReply(content.size(), bench::md5Hex(content)));

    auto run = publish(path, "reset");

    expectSucceeded(run, content.size(), address(server, "reset"));
    auto requests = server.requests();
    ASSERT_EQ(wire::methods(requests), (std::vector<std::string>{"GET /media/?location=", "PUT /media/reset",
                                                             "PUT /media/reset", "HEAD /media/reset"}));
    expectSigned(requests[3], "us-east-1");
}

TEST_F(SettlementTest, AFileChangedBetweenTheLostAnswerAndTheHeadIsNotSettled) {
    // The file is rewritten in place, to the same size, once the PUT's body has arrived whole and
    // while its answer is held: what the file holds now is no longer what was sent, so nothing
    // is asked, although the service shows the object as it was sent.
    const std::string content = "the bytes that went out";
    const std::string path = bench::writeFile(temp.file("changed"), content);
    server.enqueue(wire::locationReply(""));
    server.enqueue(ScriptedResponse{.delay = kHeld});
    server.enqueue(headReply(content.size(), bench::md5Hex(content)));

    auto run = std::async(std::launch::async, [&] { return publish(path, "changed"); });
    ASSERT_TRUE(server.waitForRequests(2, kStallBound));
    bench::writeFile(path, std::string(content.size(), 'x'));

    expectFailed(run.get(), "Put " + objectUrl("changed") + ": context deadline exceeded");
    auto requests = server.requests();
    ASSERT_EQ(wire::methods(requests), (std::vector<std::string>{"GET /media/?location=", "PUT /media/changed"}));
    EXPECT_EQ(requests[1].body, content);
}

TEST_F(SettlementTest, APutThatBrokeOffMidBodyIsNotSettled) {
    // Nothing went out whole, so there is nothing to ask about: the stall mid-body is the failure.
    std::string path = bench::makePatternFile(temp.file("cut"), 48 * 1024 * 1024);
    server.enqueue(wire::locationReply(""));
    server.enqueue(ScriptedResponse{.pace = {.pauseAfter = 4 * 1024 * 1024, .pause = kHeld}});

    auto run = publish(path, "cut");

    expectFailed(run, "Put " + objectUrl("cut") + ": context deadline exceeded");
    server.stop();  // ends the reading of the stalled body
    EXPECT_EQ(wire::methods(server.requests()), (std::vector<std::string>{"GET /media/?location=", "PUT /media/cut"}));
}

// A multipart upload of two parts whose completion answer is lost in the ways of `completion`.
class MultipartSettlementTest : public SettlementTest {
protected:
    std::string path = bench::makePatternFile(temp.file("big"), kPart + 1);

    // What S3 answers a part with: the MD5 of its bytes.
    const std::vector<std::string> partDigests = {bench::md5OfFile(path, 0, kPart), bench::md5OfFile(path, kPart, 1)};

    // The ETag S3 gives the assembled object: the MD5 of the parts' MD5s, "-" and the count.
    std::string assembledETag() const {
        return bench::md5Hex(rawFromHex(partDigests[0]) + rawFromHex(partDigests[1])) + "-2";
    }

    // Parts answered with the ETags S3 gives them.
    void serveMultipart(bench::TestServer& target, std::function<ScriptedResponse(int)> completion,
                        ScriptedResponse head) const {
        serveMultipart(target, std::move(completion), std::move(head), partDigests);
    }
    // Parts answered with `partETags`, by part number from 1.
    static void serveMultipart(bench::TestServer& target, std::function<ScriptedResponse(int)> completion,
                               ScriptedResponse head, std::vector<std::string> partETags) {
        auto completions = std::make_shared<int>(0);
        auto lock = std::make_shared<std::mutex>();
        target.setHandler([=](const ReceivedRequest& request) {
            std::string query = request.query();
            if (request.method == "GET") return wire::locationReply("");
            if (request.method == "HEAD") return head;
            if (request.method == "DELETE") return ScriptedResponse{.status = 204};
            if (request.method == "POST" && query == "uploads=") {
                return bench::xmlResponse(200, "<InitiateMultipartUploadResult><Bucket>media</Bucket><Key>big</Key>"
                                               "<UploadId>" + std::string(kUploadId) +
                                                   "</UploadId></InitiateMultipartUploadResult>");
            }
            if (request.method == "POST") {
                std::lock_guard guard(*lock);
                return completion(++*completions);
            }
            std::size_t number = query.starts_with("partNumber=2") ? 2 : 1;
            return ScriptedResponse{.headers = {{"ETag", "\"" + partETags[number - 1] + "\""}}};
        });
    }
};

TEST_F(MultipartSettlementTest, ACompletionWhoseAnswerIsLostIsSettledByTheMultipartETagAndNotAborted) {
    struct Case {
        const char* what;
        std::function<ScriptedResponse(int)> completion;
        std::vector<std::string> completions;  // the completion requests received, by their targets
    };
    const std::string complete = "POST /media/big?uploadId=" + std::string(kUploadId);
    const std::vector<Case> cases = {
        {"the answer held past the stall bound", [](int) { return ScriptedResponse{.delay = kHeld}; }, {complete}},
        {"a 200 whose document dribbles past the stall bound",
         [](int) { return dribbled(completionResult()); },
         {complete}},
        {"a 200 kept alive with blanks, then a document that dribbles: bound as any answer from its first byte",
         [](int) { return dribbled("   " + completionResult()); },
         {complete}},
        {"a 200 head and then nothing at all: a stall like any other, since only a blank holds the clock",
         [](int) {
             ScriptedResponse head = bench::xmlResponse(200, completionResult());
             head.action = Action::SilentAfterHeaders;
             return head;
         },
         {complete}},
        {"a reset after the body, and the retry answered NoSuchUpload: the first attempt completed it",
         [](int attempt) {
             return attempt == 1 ? ScriptedResponse{.action = Action::ResetAfterBody}
                                 : wire::errorReply(404, "NoSuchUpload", "The specified upload does not exist.");
         },
         {complete, complete}},
    };

    std::vector<std::unique_ptr<bench::TestServer>> servers;
    std::vector<std::future<wire::TimedRun>> runs;
    for (const auto& c : cases) {
        auto& target = *servers.emplace_back(std::make_unique<bench::TestServer>(ca.issue()));
        serveMultipart(target, c.completion, headReply(kPart + 1, assembledETag()));
        runs.push_back(std::async(std::launch::async,
                                  [&, endpoint = target.hostPort()] { return publishTimed(endpoint, "big", path); }));
    }

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        auto run = runs[i].get();
        expectSucceeded(run.result, kPart + 1, address(*servers[i], "big"));
        std::vector<std::string> completions;
        std::vector<ReceivedRequest> heads;
        for (const auto& request : servers[i]->requests()) {
            EXPECT_NE(request.method, "DELETE") << "a settled upload is not aborted";
            if (request.method == "POST" && request.query() != "uploads=") completions.push_back(request.method + " " + request.target);
            if (request.method == "HEAD") heads.push_back(request);
        }
        EXPECT_EQ(completions, cases[i].completions);
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(heads[0].target, "/media/big");
        expectSigned(heads[0], "us-east-1");
    }
}

TEST_F(MultipartSettlementTest, ACompletionKeptAliveWithBlanksWhileAssemblingNeedsNoHead) {
    // S3 sends the completion's 200 head at once and a blank every few seconds while it
    // assembles the object, for minutes: far below the floor, and longer than an answer's own
    // time would allow, yet the service is at work and its document tells the outcome.
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    struct Case {
        const char* what;
        std::string body;
        bench::AnswerPace pace;
        std::chrono::seconds atLeast;
    };
    const Case cases[] = {
        {"a blank every 5 s for 40 s, then the document, declaration and all",
         std::string(8, ' ') + declaration + completionResult(),
         {.bytes = 1, .every = 5s, .pacedBytes = 8},
         40s},
        {"the declaration first, then blanks for 15 s, then the document",
         declaration + std::string(2 * declaration.size(), ' ') + completionResult(),
         {.bytes = declaration.size(), .every = 5s, .pacedBytes = 3 * declaration.size()},
         15s},
    };
    std::vector<std::unique_ptr<bench::TestServer>> servers;
    std::vector<std::future<wire::TimedRun>> runs;
    for (const auto& c : cases) {
        auto& target = *servers.emplace_back(std::make_unique<bench::TestServer>(ca.issue()));
        serveMultipart(target, [&c](int) {
            ScriptedResponse answer = bench::xmlResponse(200, c.body);
            answer.answerPace = c.pace;
            return answer;
        }, headReply(kPart + 1, assembledETag()));
        runs.push_back(std::async(std::launch::async,
                                  [&, endpoint = target.hostPort()] { return publishTimed(endpoint, "big", path); }));
    }

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        auto run = runs[i].get();
        expectSucceeded(run.result, kPart + 1, address(*servers[i], "big"));
        EXPECT_GE(run.elapsed, cases[i].atLeast);
        for (const auto& request : servers[i]->requests()) {
            EXPECT_NE(request.method, "HEAD") << "the answer came, so nothing is asked";
            EXPECT_NE(request.method, "DELETE") << "a completed upload is not aborted";
        }
    }
}

TEST_F(MultipartSettlementTest, NoSuchUploadWithoutAnEarlierWholeAttemptIsReportedAndAborted) {
    serveMultipart(server, [](int) { return wire::errorReply(404, "NoSuchUpload", "The specified upload does not exist."); },
                   headReply(kPart + 1, assembledETag()));

    auto run = publish(path, "big");

    expectFailed(run, "The specified upload does not exist.");
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method + " " + requests.back().target, "DELETE /media/big?uploadId=" + std::string(kUploadId));
    for (const auto& request : requests) EXPECT_NE(request.method, "HEAD");
}

TEST_F(MultipartSettlementTest, ACompletionOfPartsWhoseETagsAreNotDigestsIsNotAskedAbout) {
    // An encrypted part's ETag is no MD5, so the object's ETag cannot be foretold: no HEAD could
    // tell, and none is sent.
    serveMultipart(server, [](int) { return ScriptedResponse{.delay = kHeld}; }, headReply(kPart + 1, assembledETag()),
                   {"part-1", partDigests[1]});

    auto run = publish(path, "big");

    expectFailed(run, "Post " + objectUrl("big") + "?uploadId=" + kUploadId + ": context deadline exceeded");
    auto requests = server.requests();
    for (const auto& request : requests) EXPECT_NE(request.method, "HEAD");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method + " " + requests.back().target, "DELETE /media/big?uploadId=" + std::string(kUploadId));
}

TEST_F(MultipartSettlementTest, ACompletionNotSettledByItsHeadIsAbortedAtItsOwnServiceWithTheOriginalFailure) {
    // Another host, which shows the assembled ETag or another one, and would take an abort.
    const std::vector<std::string> shownElsewhere = {assembledETag(), "0123456789abcdef0123456789abcdef-2"};
    std::vector<std::unique_ptr<bench::TestServer>> elsewhere;
    for (const auto& etag : shownElsewhere) {
        auto& other = *elsewhere.emplace_back(std::make_unique<bench::TestServer>(ca.issue()));
        other.setHandler([etag](const ReceivedRequest& request) {
            return request.method == "HEAD" ? headReply(kPart + 1, etag) : ScriptedResponse{.status = 204};
        });
    }
    struct Case {
        const char* what;
        ScriptedResponse head;
    };
    const std::vector<Case> cases = {
        {"another ETag", headReply(kPart + 1, "0123456789abcdef0123456789abcdef-2")},
        {"a 301 to another host that shows the assembled ETag", redirectTo(301, elsewhere[0]->url() + "/media/big")},
        {"a 301 to another host that shows another one", redirectTo(301, elsewhere[1]->url() + "/media/big")},
        {"two ETags, the assembled one first",
         headReplyWith({{"Content-Length", std::to_string(kPart + 1)}, {"ETag", "\"" + assembledETag() + "\""},
                        {"ETag", "\"0123456789abcdef0123456789abcdef-2\""}})},
    };

    std::vector<std::unique_ptr<bench::TestServer>> servers;
    std::vector<std::future<wire::TimedRun>> runs;
    for (const auto& c : cases) {
        auto& target = *servers.emplace_back(std::make_unique<bench::TestServer>(ca.issue()));
        serveMultipart(target, [](int) { return ScriptedResponse{.delay = kHeld}; }, c.head);
        runs.push_back(std::async(std::launch::async,
                                  [&, endpoint = target.hostPort()] { return publishTimed(endpoint, "big", path); }));
    }

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        auto run = runs[i].get();
        expectFailed(run.result, "Post " + urlOn(*servers[i], "big") + "?uploadId=" + kUploadId +
                                     ": context deadline exceeded");
        auto requests = servers[i]->requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[requests.size() - 2].method + " " + requests[requests.size() - 2].target, "HEAD /media/big");
        EXPECT_EQ(requests.back().method + " " + requests.back().target,
                  "DELETE /media/big?uploadId=" + std::string(kUploadId));
    }
    for (const auto& other : elsewhere) EXPECT_TRUE(other->requests().empty()) << "a request went where a HEAD's redirect named";
}

}  // namespace

