// A plain-HTTP CONNECT proxy on loopback that lets tests reach outside host names with no network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// How the proxy meets a CONNECT in place of a tunnel.
struct ConnectRefusal {
    std::string answer;  // sent as it is (status line and header block); empty: nothing is sent
    bool reset = false;  // then ends the connection with an RST rather than an orderly close
};

// Tunnels every CONNECT to a port on 127.0.0.1, whatever host the client names, and records the
// targets it was asked for ("s3.amazonaws.com:443"). Give url() to the tool as HTTPS_PROXY. Any
// other method is answered 405.
class ConnectProxy {
public:
    explicit ConnectProxy(std::uint16_t defaultPort);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // Sends CONNECTs to exactly this target ("host:port") to another loopback port.
    void route(const std::string& target, std::uint16_t port);

    // The next `count` CONNECTs are refused so (and recorded in connectTargets all the same).
    void refuseNext(ConnectRefusal refusal, std::size_t count);

    std::uint16_t port() const;
    std::string url() const;  // "http://127.0.0.1:port"
    std::vector<std::string> connectTargets() const;

    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace bench
