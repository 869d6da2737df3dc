// The ten-second limit bounds a stall, not the upload: a body that keeps moving runs for as long
// as it moves, and the upload ends once ten seconds pass in which its requests together moved
// less than the floor (10 KiB), counted from the last time the floor was met or a request, or
// the last byte of its body, went out.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
    const char* what;
    bool isLookup;
    ScriptedResponse answer;
    bool headToo;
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
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].bodyComplete);
    // The tool wrote its last byte before the server read it (the socket buffers hold a few
    // MiB), so the bound ends a little before ten seconds after the server's eight; never
    // within the first ten seconds, which an absolute limit would give.
    EXPECT_GT(run.elapsed, kStallBound + 2s);
    EXPECT_LE(run.elapsed, 8s + kStallBound + kStallSlack);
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
// answer (minutes here, months for a large one).
TEST_F(StallTest, AnAnswerThatDribblesEndsWithinTheStallSpan) {
    const DribbleCase kCases[] = {
        {"the region lookup's location document", true, wire::locationReply(""), false},
        {"the status line and head of a PUT's 200", false, ScriptedResponse{}, true},
        {"the error document of a 503", false, wire::errorReply(503, "SlowDown", "Please reduce your request rate."),
         false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        bench::TestServer dribbling(ca.issue());
        ScriptedResponse answer = c.answer;
        answer.answerPace = {.bytes = 1, .every = 9s, .headToo = c.headToo};
        if (!c.isLookup) dribbling.enqueue(wire::locationReply(""));
        dribbling.enqueue(answer);

        auto start = Clock::now();
        auto result = publishTo(dribbling, smallFile, "dribbled");
        auto elapsed = Clock::now() - start;

        std::string failed = c.isLookup ? "Get " + dribbling.url() + "/media/?location="
                                        : "Put " + dribbling.url() + "/media/dribbled";
        expectFailed(result, failed + ": context deadline exceeded");
        EXPECT_GE(elapsed, kStallBound);
        EXPECT_LE(elapsed, kStallBound + kStallSlack + 2s);
        // The deadline is final: no attempt follows the one that was held.
        dribbling.stop();
        std::vector<std::string> expected{"GET /media/?location="};
        if (!c.isLookup) expected.emplace_back("PUT /media/dribbled");
        EXPECT_EQ(wire::methods(dribbling.requests()), expected);
    }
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
