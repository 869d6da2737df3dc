// The ten-second limit bounds a stall, not the upload: a body that keeps moving runs for as long
// as it moves, and the upload ends ten seconds after the last byte moved on any request.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "tests/e2e/wire_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::ScriptedResponse;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr auto kStallBound = 10s;
// libcurl reports an idle transfer about once a second; the rest is a loaded machine's share.
constexpr auto kStallSlack = 1s + wire::kSchedulingSlack;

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
    // The tool wrote its last byte before the server read it (the socket buffers hold a few
    // MiB), so the bound ends a little before ten seconds after the server's eight; never
    // within the first ten seconds, which an absolute limit would give.
    EXPECT_GT(run.elapsed, kStallBound + 2s);
    EXPECT_LE(run.elapsed, 8s + kStallBound + kStallSlack);
}

}  // namespace
