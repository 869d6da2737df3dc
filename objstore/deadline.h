// The invocation's deadline: a cancellation token that every request of one upload carries. It
// bounds a stall rather than the upload: the clock starts over each time a floor of bytes has
// moved on the requests together, so a transfer that keeps moving never runs into it, while one
// where nothing moves, or a peer that dribbles below the floor, ends within the stall span.
// Copies share one state, so every worker reads and advances the same clock, and the floor is
// met by all requests together: a request that waits for its answer is carried by the others.
// The bound is about the network: while the upload waits for the producer of a stream and no
// request is in flight, the clock stands still, so a producer that pauses is no stall; a request
// in flight meanwhile is bounded as ever.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace objstore {

using Clock = std::chrono::steady_clock;

class Deadline {
public:
    // Passes once `span` has gone by since the clock last started over, and never earlier than
    // `span` from now. The clock starts over each time `floorBytes` have moved since it last did.
    static Deadline afterStall(Clock::duration span, std::int64_t floorBytes);
    // Passes `span` from now, whatever moves.
    static Deadline after(Clock::duration span);

    // The same clock with a cancellation of its own, which the original's cancellation reaches
    // too: a group of requests can be called off without calling off the rest.
    Deadline withOwnCancellation() const;

    // Passes `span` from now, whatever moves, and when this deadline is cancelled: for a request
    // that must outlive this deadline's stall bound, but not an interruption.
    Deadline boundOfItsOwn(Clock::duration span) const;

    // Bytes of a request or of an answer, headers included, moved on a connection: counted
    // towards the floor, and the clock starts over once the floor is met. Read and advanced
    // without a lock, since every part worker calls this for every piece it moves.
    void noteProgress(std::int64_t bytes) const;

    // A step that only this tool takes: a request went out, or the last byte of its body did.
    // The clock starts over whatever the count, so the service has the whole span to answer.
    // A peer cannot bring these about more often than the attempts and redirects allow.
    void noteRequestStep() const;

    // An answer that the service keeps alive with blanks while it works (a multipart completion
    // being assembled) holds the clock: the stall bound does not pass while it is held, and the
    // clock starts over when it is released. The holder bounds the hold itself. Refused (false)
    // once the bound has passed, and for a fixed deadline, which no answer holds.
    bool holdClock() const;
    void releaseClock() const;

    // Bytes of the file itself handed to connections by attempts that have not failed: what a
    // progress display shows. An attempt that fails takes its bytes back, since the next one
    // sends them again.
    void noteFileBytes(std::int64_t count) const { shared_->fileBytes.fetch_add(count, std::memory_order_relaxed); }
    std::int64_t fileBytesSent() const { return shared_->fileBytes.load(std::memory_order_relaxed); }

    // Held while the service may keep something that only this invocation can discard (a
    // multipart upload, from before its initiate request until it is completed or aborted): an
    // interruption then waits for the cleanup rather than end the process at once.
    void holdForCleanup() const { shared_->cleanupHolds.fetch_add(1); }
    void releaseCleanup() const { shared_->cleanupHolds.fetch_sub(1); }
    bool awaitsCleanup() const { return shared_->cleanupHolds.load() > 0; }

    // Calls off everything that runs under this deadline: requests in flight end, attempts that
    // start fail at once, and waits between attempts are cut short.
    void cancel() const;
    bool cancelled() const { return cancellation_->requested.load(); }

    bool passed() const;

    // Sleeps until `moment`, or less when the deadline is cancelled meanwhile. A wait that the
    // stall bound runs out during is not cut short: the attempt after it fails at once instead.
    // A fixed deadline's waits end with it, since no attempt could start after it anyway.
    void sleepUntil(Clock::time_point moment) const;

private:
    // What every copy shares, the copies with a cancellation of their own included.
    struct Shared {
        Shared(Clock::rep firstExpiry, Clock::rep span, std::int64_t floor)
            : expiry(firstExpiry), stallSpan(span), floorBytes(floor) {}
        std::atomic<Clock::rep> expiry;
        const Clock::rep stallSpan;  // 0: a fixed deadline
        const std::int64_t floorBytes;
        std::atomic<std::int64_t> movedSinceRestart{0};
        std::atomic<std::int64_t> fileBytes{0};
        std::atomic<int> cleanupHolds{0};
        // Whether the clock stands still, and what decides it; changed only under the lock. It
        // stands still while an answer holds it, or while the producer is waited for with no
        // request in flight.
        std::atomic<bool> suspended{false};
        std::mutex suspensionLock;
        int answerHolds = 0;
        int requestsInFlight = 0;
        int producerWaits = 0;
    };
    struct Cancellation {
        std::atomic<bool> requested{false};
        std::mutex lock;
        std::condition_variable woken;
        std::vector<std::weak_ptr<Cancellation>> linked;  // reached by this one's cancellation
    };

    Deadline(std::shared_ptr<Shared> shared, std::shared_ptr<Cancellation> cancellation)
        : shared_(std::move(shared)), cancellation_(std::move(cancellation)) {}
    static Deadline starting(Clock::duration first, Clock::duration stall, std::int64_t floorBytes);
    void restartClock() const;
    // Changes one of the counts that decide `suspended` by `change`, and brings it in line.
    void changeSuspension(int Shared::*count, int change) const;
    // Brings `suspended` in line with the counts; called under suspensionLock. The clock starts
    // over when it stops standing still.
    void updateSuspension() const;
    static void cancelAll(const std::shared_ptr<Cancellation>& cancellation);
    friend class RequestInFlight;
    friend class ProducerWait;

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Cancellation> cancellation_;
};

// Held by the HTTP layer around every exchange under a deadline: a request in flight.
class RequestInFlight {
public:
    explicit RequestInFlight(Deadline deadline);
    ~RequestInFlight();
    RequestInFlight(const RequestInFlight&) = delete;
    RequestInFlight& operator=(const RequestInFlight&) = delete;

private:
    const Deadline deadline_;
};

// Held while the upload waits for the producer of the stream it reads. For as long as one is
// held and no request of the deadline is in flight, its clock stands still and it does not
// pass; when either ends, the clock starts over, as it does for a request going out. A
// deadline that had passed before stays passed, and a request in flight keeps the clock
// running, so a stall of the network still ends the upload while the producer is slow.
class ProducerWait {
public:
    explicit ProducerWait(Deadline deadline);
    ~ProducerWait();
    ProducerWait(const ProducerWait&) = delete;
    ProducerWait& operator=(const ProducerWait&) = delete;

private:
    const Deadline deadline_;
};

// The upload's duty to clean up on the service (holdForCleanup), for as long as it is held.
class CleanupHold {
public:
    explicit CleanupHold(const Deadline& deadline) : deadline_(deadline) { deadline_.holdForCleanup(); }
    ~CleanupHold() { deadline_.releaseCleanup(); }
    CleanupHold(const CleanupHold&) = delete;
    CleanupHold& operator=(const CleanupHold&) = delete;

private:
    const Deadline& deadline_;
};

// The cause text of every failure brought about by the deadline.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace objstore
