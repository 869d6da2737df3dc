// The invocation's deadline: an absolute moment after which no request may still be running.
#pragma once

#include <chrono>

namespace objstore {

using Clock = std::chrono::steady_clock;

struct Deadline {
    Clock::time_point at;

    static Deadline after(Clock::duration span) { return Deadline{Clock::now() + span}; }
    bool passed() const { return Clock::now() >= at; }
    Clock::duration remaining() const { return at - Clock::now(); }
};

// The cause text of every failure brought about by the deadline.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace objstore
