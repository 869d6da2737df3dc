// Pieces the bench's own sources share; tests have no need of them.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench::internal {

// A file descriptor that is closed when its owner goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// The text of the current errno.
std::string errnoText();

std::string hexLower(const unsigned char* bytes, std::size_t size);

// Text helpers of the signature checks.
std::string lower(std::string_view text);
std::vector<std::string_view> split(std::string_view text, char separator);
// Undoes %XX; a "%" without two hex digits after it stays as it is.
std::string percentDecoded(std::string_view text);
// Gives the reason to `why`, when asked for, and returns false.
bool fail(std::string* why, std::string text);

// A digest fed piece by piece, so that large bodies are hashed as they stream past.
class StreamDigest {
public:
    explicit StreamDigest(const EVP_MD* kind);
    void update(const char* data, std::size_t size);
    std::string finishHex();

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

class Sha256 : public StreamDigest {
public:
    Sha256() : StreamDigest(EVP_sha256()) {}
};

// Writes to a peer that has gone raise SIGPIPE in the writing thread; the bench's threads block it
// so that such a write fails with EPIPE instead of ending the test process.
void blockSigpipeInThisThread();

// Makes closing the socket send the peer an RST rather than an orderly FIN.
void resetOnClose(int fd);

// A TCP listener on loopback (127.0.0.1, or ::1) with a kernel-chosen port that serves each
// accepted connection on a thread of its own, and stops them all on request: stopping wakes the
// threads blocked on their sockets by shutting those sockets down, then joins them.
class AcceptLoop {
public:
    // Called on the connection's own thread with the socket and the connection's number (1, 2, ...).
    // The socket is closed when it returns.
    using Serve = std::function<void(int fd, std::uint64_t connection)>;

    AcceptLoop() = default;
    ~AcceptLoop() { stop(); }
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    // Binds and starts accepting; false (with a test failure added) when the socket cannot be set up.
    bool start(bool ipv6, Serve serve);
    void stop();

    std::uint16_t port() const { return port_; }
    std::uint64_t connectionsAccepted() const;

    // For the serving threads: sockets they open themselves, so that stop() wakes them too.
    void track(int fd);
    void untrack(int fd);
    bool stopping() const;
    // Sleeps for the duration, or less when the loop stops; true when it has stopped.
    bool sleepUnlessStopped(std::chrono::steady_clock::duration duration) const;
    void waitUntilStopped() const;

private:
    void acceptConnections();
    void serveOne(int fd, std::uint64_t connection);

    Serve serve_;
    Fd listener_;
    Fd wakeRead_;
    Fd wakeWrite_;
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable stopped_;
    bool stopping_ = false;
    std::uint64_t accepted_ = 0;
    std::set<int> liveSockets_;
    std::vector<std::thread> workers_;
};

// Connects a TCP socket to a loopback port (IPv4); an invalid Fd when that fails.
Fd connectToLoopback(std::uint16_t port);

}  // namespace bench::internal
