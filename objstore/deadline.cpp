#include "objstore/deadline.h"

#include <algorithm>

namespace objstore {

namespace {

Clock::rep ticksOf(Clock::time_point moment) { return moment.time_since_epoch().count(); }

}  // namespace

Deadline Deadline::starting(Clock::duration first, Clock::duration stall) {
    return Deadline(std::make_shared<Shared>(ticksOf(Clock::now() + first), stall.count()),
                    std::make_shared<Cancellation>());
}

Deadline Deadline::afterStall(Clock::duration span) { return starting(span, span); }

Deadline Deadline::after(Clock::duration span) { return starting(span, Clock::duration::zero()); }

Deadline Deadline::withOwnCancellation() const {
    auto own = std::make_shared<Cancellation>();
    std::lock_guard lock(cancellation_->lock);
    own->requested.store(cancellation_->requested.load());
    cancellation_->linked.push_back(own);
    return Deadline(shared_, std::move(own));
}

Deadline Deadline::boundOfItsOwn(Clock::duration span) const {
    Deadline bounded = after(span);
    bounded.cancellation_ = withOwnCancellation().cancellation_;
    return bounded;
}

void Deadline::noteProgress() const {
    if (shared_->stallSpan == 0) return;
    Clock::rep next = ticksOf(Clock::now()) + shared_->stallSpan;
    Clock::rep current = shared_->expiry.load(std::memory_order_relaxed);
    // Only ever moved later: a worker that read the clock before another advanced it must not
    // pull it back.
    while (current < next && !shared_->expiry.compare_exchange_weak(current, next, std::memory_order_relaxed)) {
    }
}

void Deadline::cancelAll(const std::shared_ptr<Cancellation>& cancellation) {
    std::vector<std::weak_ptr<Cancellation>> linked;
    {
        std::lock_guard lock(cancellation->lock);
        cancellation->requested.store(true);
        linked = cancellation->linked;
    }
    cancellation->woken.notify_all();
    for (const auto& weak : linked) {
        if (auto other = weak.lock()) cancelAll(other);
    }
}

void Deadline::cancel() const { cancelAll(cancellation_); }

bool Deadline::passed() const {
    return cancelled() || ticksOf(Clock::now()) >= shared_->expiry.load(std::memory_order_relaxed);
}

void Deadline::sleepUntil(Clock::time_point moment) const {
    if (shared_->stallSpan == 0) moment = std::min(moment, Clock::time_point(Clock::duration(shared_->expiry.load())));
    std::unique_lock lock(cancellation_->lock);
    cancellation_->woken.wait_until(lock, moment, [this] { return cancelled(); });
}

}  // namespace objstore
