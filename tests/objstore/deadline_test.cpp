#include "objstore/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace objstore {
namespace {

using namespace std::chrono_literals;

// A span of three seconds, looked at after four: a clock that started over at two seconds has
// a second left, one that did not has passed. Only a sleep that overruns by a whole second could
// make a test of the first kind fail, and none of the second kind can pass for a wrong reason.
constexpr auto kSpan = 3s;
constexpr auto kHalfway = 2s;
constexpr std::int64_t kFloor = 1000;

TEST(StallDeadline, BytesBelowTheFloorDoNotStartTheClockOver) {
    auto deadline = Deadline::afterStall(kSpan, kFloor);
    std::this_thread::sleep_for(kHalfway);
    deadline.noteProgress(kFloor - 1);
    std::this_thread::sleep_for(kHalfway);
    EXPECT_TRUE(deadline.passed());
}

TEST(StallDeadline, TheFloorIsMetByAllRequestsTogether) {
    auto deadline = Deadline::afterStall(kSpan, kFloor);
    std::this_thread::sleep_for(kHalfway);
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) workers.emplace_back([deadline] { deadline.noteProgress(kFloor / 4); });
    for (auto& worker : workers) worker.join();
    std::this_thread::sleep_for(kHalfway);
    EXPECT_FALSE(deadline.passed());
}

TEST(StallDeadline, ARequestGoingOutStartsTheClockOverWhateverMoved) {
    auto deadline = Deadline::afterStall(kSpan, kFloor);
    deadline.noteProgress(kFloor - 1);
    std::this_thread::sleep_for(kHalfway);
    deadline.noteRequestStep();
    std::this_thread::sleep_for(kHalfway);
    EXPECT_FALSE(deadline.passed());
    // The count started over with the clock: this byte does not complete the earlier ones.
    deadline.noteProgress(1);
    std::this_thread::sleep_for(kHalfway);
    EXPECT_TRUE(deadline.passed());
}

TEST(StallDeadline, OncePassedItStaysPassed) {
    auto deadline = Deadline::afterStall(10ms, kFloor);
    std::this_thread::sleep_for(50ms);
    deadline.noteRequestStep();
    deadline.noteProgress(10 * kFloor);
    EXPECT_TRUE(deadline.passed());
}

TEST(StallDeadline, AHeldClockDoesNotPassAndStartsOverWhenReleased) {
    auto deadline = Deadline::afterStall(kSpan, kFloor);
    ASSERT_TRUE(deadline.holdClock());
    std::this_thread::sleep_for(kSpan + kHalfway);
    EXPECT_FALSE(deadline.passed());
    deadline.releaseClock();
    std::this_thread::sleep_for(kHalfway);
    EXPECT_FALSE(deadline.passed());
    std::this_thread::sleep_for(kHalfway);
    EXPECT_TRUE(deadline.passed());
}

TEST(StallDeadline, APassedClockCannotBeHeld) {
    auto deadline = Deadline::afterStall(10ms, kFloor);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(deadline.holdClock());
    EXPECT_TRUE(deadline.passed());
    EXPECT_FALSE(Deadline::after(kSpan).holdClock());
}

// Waiting for a stream's producer: a second's span, looked at after one and a half.
constexpr auto kShortSpan = 1s;
constexpr auto kPastShortSpan = 1500ms;

TEST(StallDeadline, WaitingForTheProducerWithNoRequestInFlightIsNoStallAndStartsTheClockOver) {
    auto deadline = Deadline::afterStall(kShortSpan, kFloor);
    {
        ProducerWait waiting(deadline);
        std::this_thread::sleep_for(kPastShortSpan);
        EXPECT_FALSE(deadline.passed());
    }
    EXPECT_FALSE(deadline.passed());
    std::this_thread::sleep_for(kPastShortSpan);
    EXPECT_TRUE(deadline.passed());
}

TEST(StallDeadline, ARequestInFlightKeepsTheClockRunningWhileTheProducerIsWaitedFor) {
    auto deadline = Deadline::afterStall(kShortSpan, kFloor);
    ProducerWait waiting(deadline);
    {
        RequestInFlight request(deadline.withOwnCancellation());
        std::this_thread::sleep_for(kPastShortSpan);
        EXPECT_TRUE(deadline.passed());
    }
    // The stall ended the upload; waiting does not bring it back.
    EXPECT_TRUE(deadline.passed());
}

TEST(StallDeadline, ADeadlinePassedBeforeTheWaitStaysPassed) {
    auto deadline = Deadline::afterStall(10ms, kFloor);
    std::this_thread::sleep_for(50ms);
    ProducerWait waiting(deadline);
    EXPECT_TRUE(deadline.passed());
}

}  // namespace
}  // namespace objstore
