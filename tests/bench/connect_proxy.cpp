#include "tests/bench/connect_proxy.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "tests/bench/internal.h"

namespace bench {
namespace {

constexpr std::size_t kMaxHeadSize = 16 * 1024;
constexpr std::size_t kPumpBufferSize = 256 * 1024;

// A send may take only part of the data, so the loop drops what went out and goes on with the
// rest. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
// the test process. Empty data succeeds without a call, which serve relies on for an empty refusal
// answer or no early bytes.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The request head up to its blank line, and in *early whatever the client sent after it.
std::optional<std::string> readHead(int fd, std::string* early) {
    std::string received;
    char buffer[4096];
    for (;;) {
        // The search covers everything received so far, so a blank line split between two reads is
        // still found.
        std::size_t end = received.find("\r\n\r\n");
        if (end != std::string::npos) {
            *early = received.substr(end + 4);
            return received.substr(0, end + 4);
        }
        // Tested after the search, so a complete head passes even when the last read took it over
        // the limit. The string holds at most 16384 + 4096 = 20480 bytes.
        if (received.size() > kMaxHeadSize) return std::nullopt;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

// Copies bytes both ways until both sides have finished sending; an end from one side is passed
// on as a half-close, so that a peer's close_notify and FIN reach the other side in order.
void pump(int client, int upstream) {
    // One buffer serves both directions, because each chunk is sent in full before the next recv.
    std::vector<char> buffer(kPumpBufferSize);
    bool clientOpen = true;
    bool upstreamOpen = true;
    while (clientOpen || upstreamOpen) {
        // poll skips a negative descriptor and leaves its revents at 0. A side that has ended
        // would otherwise stay readable and keep the loop spinning.
        pollfd watched[2] = {{clientOpen ? client : -1, POLLIN, 0}, {upstreamOpen ? upstream : -1, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int side = 0; side < 2; ++side) {
            // Any event leads to a recv, hang-ups and errors included; recv then tells data, an
            // orderly end and a reset apart.
            if (watched[side].revents == 0) continue;
            int from = side == 0 ? client : upstream;
            int to = side == 0 ? upstream : client;
            ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (got < 0) {  // a reset: pass it on
                    internal::resetOnClose(to);
                    return;
                }
                ::shutdown(to, SHUT_WR);
                (side == 0 ? clientOpen : upstreamOpen) = false;
                continue;
            }
            if (!sendAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return;
        }
    }
}

}  // namespace

struct ConnectProxy::State {
    explicit State(std::uint16_t port) : defaultPort(port) {}

    void serve(int client) {
        std::string early;
        std::optional<std::string> head = readHead(client, &early);
        if (!head) return;
        std::string_view line(*head);
        line = line.substr(0, line.find("\r\n"));
        if (!line.starts_with("CONNECT ")) {
            sendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        // Drops the 8 characters of "CONNECT "; from "CONNECT s3.amazonaws.com:443 HTTP/1.1" the
        // target becomes "s3.amazonaws.com:443".
        line.remove_prefix(8);
        std::string target(line.substr(0, line.find(' ')));
        // Recording comes before takeRefusal, since a refused CONNECT returns early and must still
        // be listed.
        std::uint16_t port = record(target);
        if (auto refusal = takeRefusal()) {
            sendAll(client, refusal->answer);
            if (refusal->reset) internal::resetOnClose(client);
            return;
        }
        internal::Fd upstream = internal::connectToLoopback(port);
        if (!upstream) {
            sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        loop.track(upstream.get());
        // readHead has already taken the early bytes off the socket, so pump would never see them;
        // they go upstream first to keep the client's byte order.
        if (sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") && sendAll(upstream.get(), early)) {
            pump(client, upstream.get());
        }
        loop.untrack(upstream.get());
    }

    // Notes the target and says where it goes.
    std::uint16_t record(const std::string& target) {
        std::lock_guard lock(mutex);
        targets.push_back(target);
        auto routed = routes.find(target);
        return routed == routes.end() ? defaultPort : routed->second;
    }

    // The test and the decrement share one lock, so two connections cannot both use up the last
    // refusal. The caller gets a copy and sends it without holding the mutex.
    std::optional<ConnectRefusal> takeRefusal() {
        std::lock_guard lock(mutex);
        if (refusalsLeft == 0) return std::nullopt;
        --refusalsLeft;
        return refusal;
    }

    std::uint16_t defaultPort;
    mutable std::mutex mutex;
    ConnectRefusal refusal;
    std::size_t refusalsLeft = 0;
    std::map<std::string, std::uint16_t> routes;
    std::vector<std::string> targets;
    // Last, so that its threads are gone before anything they use.
    internal::AcceptLoop loop;
};

ConnectProxy::ConnectProxy(std::uint16_t defaultPort) : state_(std::make_unique<State>(defaultPort)) {
    // The callback keeps a bare pointer to the State, which stays valid because the destructor
    // stops the loop before state_ is released.
    State* state = state_.get();
    state_->loop.start(false, [state](int fd, std::uint64_t) { state->serve(fd); });
}

ConnectProxy::~ConnectProxy() { stop(); }

void ConnectProxy::stop() { state_->loop.stop(); }

void ConnectProxy::route(const std::string& target, std::uint16_t port) {
    std::lock_guard lock(state_->mutex);
    state_->routes[target] = port;
}

// A new call replaces both the refusal and the count left over, rather than adding to them: with 3
// left, a call with 1 leaves 1, and a call with 0 cancels the rest.
void ConnectProxy::refuseNext(ConnectRefusal refusal, std::size_t count) {
    std::lock_guard lock(state_->mutex);
    state_->refusal = std::move(refusal);
    state_->refusalsLeft = count;
}

std::uint16_t ConnectProxy::port() const { return state_->loop.port(); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Returns a copy made under the lock, so a test can inspect it while connections still append.
std::vector<std::string> ConnectProxy::connectTargets() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
}

}  // namespace bench
