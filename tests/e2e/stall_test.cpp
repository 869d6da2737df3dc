// The ten-second limit bounds a stall, not the upload: a body that keeps moving runs for as long
// as it moves, and the upload ends once ten seconds pass in which its requests together moved
// less than the floor (10 KiB), counted from the last time the floor was met or a request, or
// the last byte of its body, went out.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/bench/http2_service.h"
#include "tests/e2e/wire_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::ScriptedResponse;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr auto kStallBound = 10s;
// libcurl reports an idle transfer about once a second; the rest is a loaded machine's share.
constexpr auto kStallSlack = 1s + wire::kSchedulingSlack;

// An answer that the service dribbles: the lookup's, or the PUT's after a lookup answered at once.
struct DribbleCase {
    const char* name;
    bool isLookup;
    ScriptedResponse answer;
    bool headToo;
    // A PUT that went out whole and lost its answer before the answer's head: one HEAD asks
    // whether it was stored, and finds no object of the file's digest.
    bool asksAfter = false;
};

class StallTest : public wire::WireTest {
protected:
    wire::TimedRun timedPublish(const std::string& path, const std::string& object) const {
        return publishTimed(server.hostPort(), object, path);
    }
};

TEST_F(StallTest, ABodyThatKeepsMovingRunsPastTenSeconds) {
    // 16 MiB at 1.25 MiB/s: nearly thirteen seconds of steady progress.
    std::string path = bench::makePatternFile(temp.file("paced"), 16 * kMiB);
    server.enqueue(wire::locationReply(""));
    server.enqueue(ScriptedResponse{.pace = {.bytesPerSecond = 1280 * 1024}});

    auto run = timedPublish(path, "paced");

    expectSucceeded(run.result, 16 * kMiB, "https://media." + server.hostPort() + "/paced");
    EXPECT_GT(run.elapsed, kStallBound + 2s);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].bodyComplete);
    EXPECT_EQ(requests[1].bodySha256, bench::sha256OfFile(path));
}

TEST_F(StallTest, ABodyThatStopsMovingFailsTenSecondsAfterItsLastByte) {
    // Larger than every buffer between the tool and the server, so that the tool's writes stop
    // soon after the server stops reading.
    std::string path = bench::makePatternFile(temp.file("stalled"), 48 * kMiB);
    std::mutex lock;
    std::optional<Clock::time_point> pausedAt;
    server.enqueue(wire::locationReply(""));
    server.enqueue(ScriptedResponse{.pace = {.pauseAfter = 4 * kMiB, .pause = 40s, .onPause = [&] {
                                                 std::lock_guard guard(lock);
                                                 pausedAt = Clock::now();
                                             }}});

    auto run = timedPublish(path, "stalled");
    auto ended = Clock::now();

    expectFailed(run.result, "Put " + objectUrl("stalled") + ": context deadline exceeded");
    std::lock_guard guard(lock);
    ASSERT_TRUE(pausedAt.has_value());
    EXPECT_GE(ended - *pausedAt, kStallBound);
    EXPECT_LE(ended - *pausedAt, kStallBound + kStallSlack);
}

TEST_F(StallTest, AnAnswerThatDoesNotComeFailsTenSecondsAfterTheLastBodyByte) {
    // Eight seconds of body, then silence: the bound runs from the body's end, not the start.
    std::string path = bench::makePatternFile(temp.file("unanswered"), 8 * kMiB);
    server.enqueue(wire::locationReply(""));
    server.enqueue(ScriptedResponse{.delay = 40s, .pace = {.bytesPerSecond = 1024 * 1024}});

    auto run = timedPublish(path, "unanswered");

    expectFailed(run.result, "Put " + objectUrl("unanswered") + ": context deadline exceeded");
    auto requests = server.requests();
    // The body went out whole, so one HEAD asks whether it was stored; an answer without the
    // file's digest leaves the failure.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[1].bodyComplete);
    EXPECT_EQ(requests[2].method, "HEAD");
    // The tool wrote its last byte a little before the server read it (the socket buffers hold
    // some of it), so the bound ends at most ten seconds after the server's eight, and a loaded
    // machine notices a little later; never within the first ten seconds, which an absolute
    // limit would give.
    EXPECT_GT(run.elapsed, kStallBound + 2s);
    EXPECT_LE(run.elapsed, 8s + kStallBound + kStallSlack + 2s);
}

TEST_F(StallTest, AnUnaskedContinueDoesNotStartTheAnswersMinute) {
    // A 100 Continue the tool never asked for comes before the body, which then takes 66 s to go
    // out at 100 KB/s, above the floor all along: bytes going out never count against an answer's
    // own 60 s, which only the final answer's status line starts.
    constexpr std::size_t kBodyBytes = 6'600'000;
    std::string path = bench::makePatternFile(temp.file("continued"), kBodyBytes);
    server.enqueue(wire::locationReply(""));
    server.enqueue(ScriptedResponse{.unaskedContinue = true, .pace = {.bytesPerSecond = 100'000}});

    auto run = timedPublish(path, "continued");

    expectSucceeded(run.result, kBodyBytes, "https://media." + server.hostPort() + "/continued");
    EXPECT_GT(run.elapsed, 60s);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].header("Expect").has_value());
    EXPECT_TRUE(requests[1].bodyComplete);
    EXPECT_EQ(requests[1].bodySha256, bench::sha256OfFile(path));
}

TEST_F(StallTest, ASlowLinkStillCompletes) {
    // A body read at 50 KB/s and an answer written at 20 KB/s: each takes longer than the stall
    // span, and each moves far more than the floor in every part of it.
    constexpr std::size_t kBodyBytes = 600'000;
    constexpr std::size_t kAnswerBytes = 240'000;
    std::string path = bench::makePatternFile(temp.file("slow"), kBodyBytes);
    server.enqueue(wire::locationReply(""));
    server.enqueue(ScriptedResponse{.body = std::string(kAnswerBytes, ' '),
                                    .pace = {.bytesPerSecond = 50'000},
                                    .answerPace = {.bytes = 2'000, .every = 100ms}});

    auto run = timedPublish(path, "slow");

    expectSucceeded(run.result, kBodyBytes, "https://media." + server.hostPort() + "/slow");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].bodyComplete);
    EXPECT_EQ(requests[1].bodySha256, bench::sha256OfFile(path));
    EXPECT_GT(run.elapsed, kStallBound + 2s);
}

// One byte every nine seconds renews nothing: the floor is not met, so the request ends ten
// seconds after it went out, where a bound renewed by every byte would hold it for the whole
// answer (minutes here, months for a large one). Each case runs on its own, at the same time.
class DribbleTest : public StallTest, public ::testing::WithParamInterface<DribbleCase> {};

TEST_P(DribbleTest, EndsWithinTheStallSpan) {
    const DribbleCase& c = GetParam();
    ScriptedResponse answer = c.answer;
    answer.answerPace = {.bytes = 1, .every = 9s, .headToo = c.headToo};
    if (!c.isLookup) server.enqueue(wire::locationReply(""));
    server.enqueue(answer);

    auto run = timedPublish(smallFile, "dribbled");

    std::string failed = c.isLookup ? "Get " + lookupUrl() : "Put " + objectUrl("dribbled");
    expectFailed(run.result, failed + ": context deadline exceeded");
    EXPECT_GE(run.elapsed, kStallBound);
    EXPECT_LE(run.elapsed, kStallBound + kStallSlack + 2s);
    // The deadline is final: no attempt follows the one that was held.
    server.stop();
    std::vector<std::string> expected{"GET /media/?location="};
    if (!c.isLookup) expected.emplace_back("PUT /media/dribbled");
    if (c.asksAfter) expected.emplace_back("HEAD /media/dribbled");
    EXPECT_EQ(wire::methods(server.requests()), expected);
}

void PrintTo(const DribbleCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Answers, DribbleTest,
    ::testing::Values(DribbleCase{"LookupDocument", true, wire::locationReply(""), false},
                      DribbleCase{"HeadOfAPutsOk", false, ScriptedResponse{}, true, true},
                      DribbleCase{"ErrorDocumentOfA503", false,
                                  wire::errorReply(503, "SlowDown", "Please reduce your request rate."), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StallTest, AnHttp2AnswerThatDribblesEndsWithinTheStallSpan) {
    bench::Http2Service service(ca.issue(), {.dribbleEvery = 9s});

    auto run = publishTimed(service.hostPort(), "dribbled", smallFile);

    expectFailed(run.result, "Get https://" + service.hostPort() + "/media/?location=: context deadline exceeded");
    EXPECT_GE(run.elapsed, kStallBound);
    EXPECT_LE(run.elapsed, kStallBound + kStallSlack + 2s);
    // The lookup ends when the tool resets its stream; the deadline is final, so nothing follows.
    auto exchanges = service.exchanges(1);
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].protocol + " " + exchanges[0].method + " " + exchanges[0].path, "h2 GET /media/?location=");
}

TEST_F(StallTest, AnAnswerHasSixtySecondsOfItsOwn) {
    // A lookup answer of 45 KiB of head and 45 KiB of body, 1280 bytes a second: above the floor
    // all the way, so only the answer's own time ends it, a minute after its first line, where
    // it would otherwise take seventy seconds.
    ScriptedResponse answer = wire::locationReply("");
    for (int i = 0; i < 45; ++i) answer.headers.push_back({"X-Padding-" + std::to_string(i), std::string(1000, 'p')});
    answer.body += std::string(45 * 1024, ' ');
    answer.answerPace = {.bytes = 1280, .every = 1s, .headToo = true};
    server.enqueue(answer);

    auto run = timedPublish(smallFile, "held");

    expectFailed(run.result, "Get " + lookupUrl() + ": context deadline exceeded");
    EXPECT_GE(run.elapsed, 60s);
    EXPECT_LE(run.elapsed, 60s + kStallSlack + 2s);
    EXPECT_EQ(wire::methods(server.requests()), (std::vector<std::string>{"GET /media/?location="}));
}

TEST_F(StallTest, HttpTwoHeaderFieldsCountAsTheFramesCarriedThem) {
    // An interim answer a second, each a field of 1200 bytes that HPACK sends as a reference of
    // one byte: decoded, more than the floor; on the wire, a few dozen bytes a second, so the
    // lookup ends ten seconds after it went out rather than with the last of 35 answers.
    bench::Http2Service service(ca.issue(), {.dribbleEvery = 1s, .hints = 35});

    auto run = publishTimed(service.hostPort(), "hinted", smallFile);

    expectFailed(run.result, "Get https://" + service.hostPort() + "/media/?location=: context deadline exceeded");
    EXPECT_GE(run.elapsed, kStallBound);
    EXPECT_LE(run.elapsed, kStallBound + kStallSlack + 2s);
}

TEST_F(StallTest, ALookupWhoseAttemptsAreHeldGoesOnPastTheStallSpan) {
    // Each held attempt moves no body byte, and nothing is quiet for ten seconds: the request
    // going out is movement, so the third lookup is answered and the upload completes.
    server.enqueue(ScriptedResponse{.delay = 8s, .action = bench::Action::CloseBeforeAnswer});
    server.enqueue(ScriptedResponse{.delay = 8s, .action = bench::Action::CloseBeforeAnswer});
    server.enqueue(wire::locationReply(""));
    server.enqueue(ScriptedResponse{});

    auto run = timedPublish(smallFile, "held");

    expectSucceeded(run.result, 12, "https://media." + server.hostPort() + "/held");
    EXPECT_EQ(wire::methods(server.requests()),
              (std::vector<std::string>{"GET /media/?location=", "GET /media/?location=", "GET /media/?location=",
                                        "PUT /media/held"}));
    EXPECT_GT(run.elapsed, 2 * 8s);
}

}  // namespace
