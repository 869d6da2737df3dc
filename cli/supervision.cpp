#include "cli/supervision.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace cli {

namespace {

// The multipart abort's own bound and the moment the parts in flight take to be called off.
constexpr auto kCleanupBound = std::chrono::seconds(6);

// What the upload's thread hands back; shared, since that thread may outlive the wait.
struct Handover {
    std::mutex lock;
    std::optional<objstore::Result<objstore::Publication>> result;
    int finished = eventfd(0, EFD_CLOEXEC);

    ~Handover() {
        if (finished >= 0) ::close(finished);
    }
};

enum class Woken { finished, signalled, timedOut };

// Waits for the upload to finish or a signal to arrive, until `until`, updating the progress line.
Woken waitForEither(const Handover& handover, const TerminationSignals& signals, const objstore::Deadline& deadline,
                    ProgressLine* progress, std::optional<std::chrono::steady_clock::time_point> until) {
    pollfd watched[] = {{handover.finished, POLLIN, 0}, {signals.descriptor(), POLLIN, 0}};
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (until && now >= *until) return Woken::timedOut;
        int timeout = -1;
        if (progress) timeout = static_cast<int>(ProgressLine::kRedrawInterval.count());
        if (until) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
            timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
        }
        int ready = ::poll(watched, std::size(watched), timeout);
        if (ready > 0 && (watched[0].revents & POLLIN)) return Woken::finished;
        if (ready > 0 && (watched[1].revents & POLLIN)) return Woken::signalled;
        if (progress) progress->update(deadline.fileBytesSent(), std::chrono::steady_clock::now());
    }
}

}  // namespace

SupervisedOutcome superviseUpload(const UploadRun& upload, const objstore::Deadline& deadline,
                                  const TerminationSignals& signals, ProgressLine* progress) {
    auto handover = std::make_shared<Handover>();
    // Without a descriptor to wait on, the upload runs on this thread, unwatched.
    if (handover->finished < 0) return {upload(), 0};
    std::thread uploader([handover, upload] {
        auto result = upload();
        {
            std::lock_guard lock(handover->lock);
            handover->result = std::move(result);
        }
        std::uint64_t one = 1;
        // The watcher sleeps until this lands. An eventfd takes 8 bytes whole or fails; here it
        // can fail only when a signal interrupts the write.
        while (::write(handover->finished, &one, sizeof one) < 0 && errno == EINTR) {
        }
    });

    SupervisedOutcome outcome;
    Woken woken = waitForEither(*handover, signals, deadline, progress, std::nullopt);
    if (woken == Woken::signalled) {
        outcome.signal = signals.take();
        deadline.cancel();
        // Nothing on the service to clean up: a request in flight has nothing to undo.
        if (deadline.awaitsCleanup()) {
            woken = waitForEither(*handover, signals, deadline, progress,
                                  std::chrono::steady_clock::now() + kCleanupBound);
        }
    }
    if (progress) progress->erase();
    if (woken != Woken::finished) {
        // The process ends right after; the upload's thread is not waited for.
        uploader.detach();
        return outcome;
    }
    uploader.join();
    outcome.result = std::move(handover->result);
    return outcome;
}

}  // namespace cli
