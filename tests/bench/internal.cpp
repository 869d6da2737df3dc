/*
 * Holds the helpers for text, digests and sockets, and the accept loop built on them. The loop has
 * one acceptor thread that polls the listener together with a wake-up pipe, and it starts a worker
 * thread for each connection. The mutex guards the stop flag, the connection count, the set of
 * live sockets and the list of workers. stop() sets the flag, ends the acceptor, shuts the live
 * sockets down and then joins the workers; that order ensures that no connection slips in unseen.
 */
#include "tests/bench/internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace bench::internal {

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string errnoText() { return std::strerror(errno); }

// Writes the high half of each byte first: 0xaf gives "af", and 0x05 keeps its zero as "05".
std::string hexLower(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xf];
    }
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast matters because tolower() is undefined for negative values other than EOF, which a
    // plain char above 0x7f may be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Empty pieces are kept: "a&&b" gives "a", "" and "b", and an empty text gives one empty piece.
// The pieces are views into `text`, whose characters must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        std::size_t at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The digits of "%2F" are 2 and 15, so it becomes 2 * 16 + 15 = 47, a slash. Decoding
        // happens once: "%2541" gives "%41". A "+" is left as it is.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Returning false lets a bool check report and leave in one statement; callers that return an
// optional ignore the result.
bool fail(std::string* why, std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
}

StreamDigest::StreamDigest(const EVP_MD* kind) : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), kind, nullptr);
}

void StreamDigest::update(const char* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }

// Finishing ends the digest, so call this once, after the last update().
std::string StreamDigest::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &size);
    return hexLower(digest, size);
}

void blockSigpipeInThisThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void resetOnClose(int fd) {
    // Lingering switched on with a time of zero is what turns the close into a reset; data not yet
    // sent is dropped.
    linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

namespace {

Fd listenOnLoopback(bool ipv6, std::uint16_t* port) {
    Fd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one.
    // getsockname() below overwrites the address with the port chosen, so it has to come after
    // bind().
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in4;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 128) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return Fd();
    }
    *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return fd;
}

// Small answers must not wait for more data to fill a segment.
void sendPromptly(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

bool AcceptLoop::start(bool ipv6, Serve serve) {
    serve_ = std::move(serve);
    listener_ = listenOnLoopback(ipv6, &port_);
    if (!listener_) {
        ADD_FAILURE() << "cannot listen on " << (ipv6 ? "[::1]" : "127.0.0.1") << ": " << errnoText();
        return false;
    }
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make a pipe: " << errnoText();
        return false;
    }
    wakeRead_ = Fd(pipeEnds[0]);
    wakeWrite_ = Fd(pipeEnds[1]);
    // The thread uses serve_, the listener and the pipe without taking the mutex, so all of them
    // must be in place before it starts.
    acceptor_ = std::thread([this] { acceptConnections(); });
    return true;
}

void AcceptLoop::acceptConnections() {
    blockSigpipeInThisThread();
    for (;;) {
        pollfd watched[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "poll failed on the listening socket: " << errnoText();
            return;
        }
        // The wake-up is looked at before the listener, so a connection that is waiting when
        // stop() writes its byte is not accepted.
        if (watched[1].revents != 0) return;
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        sendPromptly(fd);
        // Registering the socket and starting its worker under one lock means stop() finds both or
        // neither. The flag is checked again because stop() may have set it since poll() returned.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        liveSockets_.insert(fd);
        std::uint64_t connection = ++accepted_;
        workers_.emplace_back([this, fd, connection] { serveOne(fd, connection); });
    }
}

void AcceptLoop::serveOne(int fd, std::uint64_t connection) {
    blockSigpipeInThisThread();
    serve_(fd, connection);
    // Untrack before closing: once closed, the number can be reused by another socket, and stop()
    // would then shut that one down.
    untrack(fd);
    ::close(fd);
}

// Later calls return at once, so the destructor may follow an explicit stop(). It must not be
// called from a serving thread, which would then be joining itself.
void AcceptLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    stopped_.notify_all();
    if (acceptor_.joinable()) {
        char wake = 0;
        [[maybe_unused]] ssize_t ignored = ::write(wakeWrite_.get(), &wake, 1);
        // With the acceptor gone no worker can be added, so the list taken below is complete.
        acceptor_.join();
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // The sockets are shut down but not closed, since each worker still holds its descriptor
        // and closes it itself. Blocked reads and writes then return.
        for (int fd : liveSockets_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    // Joined without the lock, because a worker needs the mutex for untrack() before it can end.
    for (std::thread& worker : workers) worker.join();
    listener_.reset();
}

std::uint64_t AcceptLoop::connectionsAccepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

void AcceptLoop::track(int fd) {
    std::lock_guard lock(mutex_);
    liveSockets_.insert(fd);
    // stop() may already have gone through the set, so a socket that arrives late is shut down
    // here; otherwise its thread could block and hold up the join.
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void AcceptLoop::untrack(int fd) {
    std::lock_guard lock(mutex_);
    liveSockets_.erase(fd);
}

bool AcceptLoop::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool AcceptLoop::sleepUnlessStopped(std::chrono::steady_clock::duration duration) const {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a stop that came before the wait; in that case it
    // returns true at once.
    return stopped_.wait_for(lock, duration, [this] { return stopping_; });
}

void AcceptLoop::waitUntilStopped() const {
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return stopping_; });
}

Fd connectToLoopback(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Fd();
    sendPromptly(fd.get());
    return fd;
}

}  // namespace bench::internal
