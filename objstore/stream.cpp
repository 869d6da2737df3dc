#include "objstore/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "objstore/proxy.h"

namespace objstore {

namespace {

// A producer that writes into a pipe of the default 64 KiB waits for the reader after every
// 64 KiB; a larger pipe lets it run ahead between two reads. 1 MiB is what an unprivileged
// process may ask for by default (/proc/sys/fs/pipe-max-size).
constexpr int kPipeCapacity = 1 << 20;
// Large reads cost fewer system calls; a pipe gives what it holds, up to its capacity.
constexpr std::size_t kReadPiece = 1 << 20;
// How soon a cancellation ends a wait for a silent producer.
constexpr int kCancellationCheckMs = 100;

Failure readFailure(const OpenedFile& file, int errnoValue) {
    return Failure::plain(fileFailureText("read", file.path, errnoValue));
}

}  // namespace

std::string emptyStreamText(std::string_view path) {
    return "read " + std::string(path) + ": the stream ended before its first byte; nothing was published";
}

std::string overlongStreamText(std::string_view path, std::int64_t limit) {
    return "read " + std::string(path) + ": the stream is longer than the largest object, " + std::to_string(limit) +
           " bytes";
}

StreamReader::StreamReader(OpenedFile file) : file_(std::move(file)) {
    // Fails for anything but a pipe, which is as well: nothing else has a capacity to raise.
    static_cast<void>(::fcntl(file_.fd, F_SETPIPE_SZ, kPipeCapacity));
}

Status StreamReader::awaitProducer(const Deadline& deadline) {
    pollfd watched{file_.fd, POLLIN, 0};
    for (;;) {
        if (deadline.cancelled()) return Failure::transport(kDeadlineExceeded, TransportFault::final);
        int ready = ::poll(&watched, 1, kCancellationCheckMs);
        // Readable, at its end, or failed: the read that follows tells which.
        if (ready > 0) return {};
        if (ready < 0 && errno != EINTR) return readFailure(file_, errno);
    }
}

Result<std::size_t> StreamReader::fill(char* buffer, std::size_t capacity, const Deadline& deadline) {
    ProducerWait waiting(deadline);
    std::size_t filled = 0;
    while (filled < capacity) {
        if (auto ready = awaitProducer(deadline); !ready) return ready.failure();
        ssize_t got = ::read(file_.fd, buffer + filled, std::min(capacity - filled, kReadPiece));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return readFailure(file_, errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    consumed_ += static_cast<std::int64_t>(filled);
    return filled;
}

Result<std::int64_t> copyStream(StreamReader& reader, int target, std::string_view targetName, std::int64_t limit,
                                const Deadline& deadline) {
    auto buffer = std::make_unique<char[]>(kReadPiece);
    std::int64_t copied = 0;
    for (;;) {
        auto got = reader.fill(buffer.get(), kReadPiece, deadline);
        if (!got) return got.failure();
        if (*got == 0) return copied;
        copied += static_cast<std::int64_t>(*got);
        if (copied > limit) return Failure::plain(overlongStreamText(reader.file().path, limit));
        for (std::size_t written = 0; written < *got;) {
            ssize_t n = ::write(target, buffer.get() + written, *got - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Failure::plain(fileFailureText("write", targetName, errno));
            written += static_cast<std::size_t>(n);
        }
    }
}

Result<int> openSpoolFile() {
    std::string directory = processEnvironment("TMPDIR");
    if (directory.empty()) directory = "/tmp";
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // File systems without unnamed temporary files: a named one, unlinked at once.
    std::string name = directory + "/tarnbeck-spool-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Failure::plain(fileFailureText("open", directory, errno));
    ::unlink(name.c_str());
    return fd;
}

}  // namespace objstore
