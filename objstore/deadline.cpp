#include "objstore/deadline.h"

#include <algorithm>

namespace objstore {

namespace {

Clock::rep ticksOf(Clock::time_point moment) { return moment.time_since_epoch().count(); }

}  // namespace

Deadline Deadline::starting(Clock::duration first, Clock::duration stall, std::int64_t floorBytes) {
    return Deadline(std::make_shared<Shared>(ticksOf(Clock::now() + first), stall.count(), floorBytes),
                    std::make_shared<Cancellation>());
}

Deadline Deadline::afterStall(Clock::duration span, std::int64_t floorBytes) {
    return starting(span, span, floorBytes);
}

Deadline Deadline::after(Clock::duration span) { return starting(span, Clock::duration::zero(), 0); }

Deadline Deadline::withOwnCancellation() const {
    auto own = std::make_shared<Cancellation>();
    // cancelAll sets the flag and copies the links under this lock, so a concurrent cancellation
    // either shows in the flag copied here or finds the new link.
    std::lock_guard lock(cancellation_->lock);
    own->requested.store(cancellation_->requested.load());
    cancellation_->linked.push_back(own);
    return Deadline(shared_, std::move(own));
}

Deadline Deadline::boundOfItsOwn(Clock::duration span) const {
    Deadline bounded = after(span);
    // Only the linked cancellation is taken over; the clock, byte counts and cleanup holds stay
    // separate.
    bounded.cancellation_ = withOwnCancellation().cancellation_;
    return bounded;
}

void Deadline::noteProgress(std::int64_t bytes) const {
    if (shared_->stallSpan == 0 || bytes <= 0) return;
    std::int64_t moved = shared_->movedSinceRestart.load(std::memory_order_relaxed);
    std::int64_t next = 0;
    do {
        // Meeting the floor empties the count: the bytes that met it are spent on this restart.
        next = moved + bytes >= shared_->floorBytes ? 0 : moved + bytes;
    } while (!shared_->movedSinceRestart.compare_exchange_weak(moved, next, std::memory_order_relaxed));
    // Zero means this call met the floor: with a floor of 100 and 70 moved, 50 more store 0, not
    // 20.
    if (next == 0) restartClock();
}

void Deadline::noteRequestStep() const {
    if (shared_->stallSpan == 0) return;
    shared_->movedSinceRestart.store(0, std::memory_order_relaxed);
    restartClock();
}

bool Deadline::holdClock() const {
    if (shared_->stallSpan == 0) return false;
    std::lock_guard lock(shared_->suspensionLock);
    // A deadline that has passed is not brought back by an answer.
    if (!shared_->suspended.load() && ticksOf(Clock::now()) >= shared_->expiry.load()) return false;
    ++shared_->answerHolds;
    updateSuspension();
    return true;
}

void Deadline::releaseClock() const { changeSuspension(&Shared::answerHolds, -1); }

void Deadline::restartClock() const {
    Clock::rep now = ticksOf(Clock::now());
    // With a span of 30 at tick 100, an expiry of 120 becomes 130, while one of 95 has passed and
    // stays.
    Clock::rep next = now + shared_->stallSpan;
    Clock::rep current = shared_->expiry.load(std::memory_order_relaxed);
    // Only ever moved later, and never once passed: a worker that read the clock before another
    // advanced it must not pull it back, and requests that ended on the deadline stay ended.
    while (current > now && current < next &&
           !shared_->expiry.compare_exchange_weak(current, next, std::memory_order_relaxed)) {
    }
}

void Deadline::cancelAll(const std::shared_ptr<Cancellation>& cancellation) {
    std::vector<std::weak_ptr<Cancellation>> linked;
    {
        std::lock_guard lock(cancellation->lock);
        cancellation->requested.store(true);
        // Copied so that the recursion takes each linked lock without holding this one.
        linked = cancellation->linked;
    }
    cancellation->woken.notify_all();
    for (const auto& weak : linked) {
        if (auto other = weak.lock()) cancelAll(other);
    }
}

void Deadline::cancel() const { cancelAll(cancellation_); }

bool Deadline::passed() const {
    if (cancelled()) return true;
    if (shared_->suspended.load()) return false;
    return ticksOf(Clock::now()) >= shared_->expiry.load(std::memory_order_relaxed);
}

void Deadline::changeSuspension(int Shared::*count, int change) const {
    if (shared_->stallSpan == 0) return;
    std::lock_guard lock(shared_->suspensionLock);
    (*shared_).*count += change;
    updateSuspension();
}

void Deadline::updateSuspension() const {
    bool standsStill =
        shared_->answerHolds > 0 || (shared_->producerWaits > 0 && shared_->requestsInFlight == 0);
    if (standsStill == shared_->suspended.load()) return;
    Clock::rep now = ticksOf(Clock::now());
    if (standsStill) {
        // A deadline that has passed is not brought back by waiting.
        if (now < shared_->expiry.load()) shared_->suspended.store(true);
        return;
    }
    // Nothing ended on the bound while the clock stood still, so it starts over from now, which
    // may lie past the old expiry.
    shared_->expiry.store(std::max(shared_->expiry.load(), now + shared_->stallSpan));
    shared_->movedSinceRestart.store(0, std::memory_order_relaxed);
    shared_->suspended.store(false);
}

RequestInFlight::RequestInFlight(Deadline deadline) : deadline_(std::move(deadline)) {
    deadline_.changeSuspension(&Deadline::Shared::requestsInFlight, 1);
}

RequestInFlight::~RequestInFlight() { deadline_.changeSuspension(&Deadline::Shared::requestsInFlight, -1); }

ProducerWait::ProducerWait(Deadline deadline) : deadline_(std::move(deadline)) {
    deadline_.changeSuspension(&Deadline::Shared::producerWaits, 1);
}

ProducerWait::~ProducerWait() { deadline_.changeSuspension(&Deadline::Shared::producerWaits, -1); }

void Deadline::sleepUntil(Clock::time_point moment) const {
    if (shared_->stallSpan == 0) moment = std::min(moment, Clock::time_point(Clock::duration(shared_->expiry.load())));
    // cancelAll sets the flag under this lock, so a cancellation cannot slip in unnoticed between
    // the test and the wait.
    std::unique_lock lock(cancellation_->lock);
    cancellation_->woken.wait_until(lock, moment, [this] { return cancelled(); });
}

}  // namespace objstore
