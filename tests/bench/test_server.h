// A scriptable HTTPS/1.1 server on loopback that records every request exactly as it arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/bench/test_ca.h"

namespace bench {

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// One request as the server received it.
struct ReceivedRequest {
    std::string method;
    std::string target;   // path and query exactly as on the request line
    std::string version;  // "HTTP/1.1"
    Headers headers;      // in order, names in the case sent, values without surrounding blanks
    std::string head;     // the request line and header block, byte for byte, up to the blank line

    std::uint64_t bodyLength = 0;  // body bytes received (after removing chunked framing)
    std::string bodySha256;        // lower-case hex of those bytes; empty when the body was never read
    std::string body;              // the bytes themselves, when bodyLength <= ServerOptions::keptBodyLimit
    bool bodyComplete = false;     // the whole body arrived (false after a reset or a broken connection)
    bool chunked = false;          // the body came with chunked transfer coding

    std::chrono::steady_clock::time_point arrival;  // when the request line arrived
    std::uint64_t connection = 0;  // the same number for requests on one connection (1, 2, ...)
    std::string serverName;        // the TLS server name (SNI) the client asked for

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t headerCount(std::string_view name) const;
    std::string path() const;   // target before "?"
    std::string query() const;  // target after "?", "" without one
};

enum class Action {
    Answer,             // send the response
    CloseBeforeAnswer,  // read the request, then close without a byte of answer
    CloseAfterHeaders,  // send the status line and headers, then close
    ShortBody,          // announce the whole body but send only its first half, then close
    ResetDuringBody,    // read about half of the request body, then reset the connection (RST)
    ResetAfterBody,     // read the whole request body, then reset the connection without an answer
    NeverAnswer,        // read the request and hold the connection silently until the server stops
    SilentAfterHeaders,  // send the status line and headers, then hold the connection silently
};

// How the server reads a request body: at most `bytesPerSecond` (0: as fast as it arrives), and
// once `pauseAfter` bytes are in (0: never), not at all for `pause`, as a peer on a slow or
// stalled link would. `onPause` runs when the pause begins, on the connection's thread.
struct BodyPace {
    std::uint64_t bytesPerSecond = 0;
    std::uint64_t pauseAfter = 0;
    std::chrono::milliseconds pause{0};
    std::function<void()> onPause;
};

// How the server writes an answer: `bytes` at a time with `every` between them (0 bytes: all at
// once), as a service on a slow link, or one that dribbles, would. The head goes at once unless
// `headToo`; after `pacedBytes` paced bytes (0: no end), and one more wait, the rest goes at once.
struct AnswerPace {
    std::size_t bytes = 0;
    std::chrono::milliseconds every{0};
    bool headToo = false;
    std::size_t pacedBytes = 0;
};

struct ScriptedResponse {
    int status = 200;
    std::optional<std::string> reason;  // none: the usual phrase of the status
    Headers headers;     // sent in order; Content-Length is added unless present (or Transfer-Encoding)
    std::string body;
    std::chrono::milliseconds delay{0};  // wait before answering (after the body was read)
    Action action = Action::Answer;
    // Answer as soon as the head has arrived, then read the body (unless the action closes).
    bool answerBeforeBody = false;
    // Send an interim 100 Continue before reading the body though the request did not ask for
    // one, as RFC 9110 allows a server to.
    bool unaskedContinue = false;
    BodyPace pace;
    AnswerPace answerPace;  // for Action::Answer
};

// A response with an XML body, as the storage service sends error and result documents.
ScriptedResponse xmlResponse(int status, std::string body, Headers headers = {});

struct ServerOptions {
    bool ipv6 = false;                        // listen on [::1] rather than 127.0.0.1
    std::size_t keptBodyLimit = 1024 * 1024;  // bodies up to this size are kept in ReceivedRequest::body
    // The first this many connections are reset once the client's first handshake bytes are in,
    // as a path that drops connections does.
    std::uint64_t handshakesReset = 0;
};

// HTTPS on loopback with a kernel-chosen port, ALPN http/1.1, keep-alive and one thread per
// connection. A request that announces "Expect: 100-continue" gets an interim 100 before its body
// is read. Each request is answered by the next scripted response of the queue, else by the
// handler, else with 200 and an empty body. The answer is chosen when the request's head has
// arrived, so the handler sees the request without its body (bodyLength 0); the complete request,
// body included, is in requests() once its body has been read. The handler runs on connection
// threads, possibly at the same time for several connections.
class TestServer {
public:
    using Handler = std::function<ScriptedResponse(const ReceivedRequest&)>;

    explicit TestServer(const ServerCertificate& certificate, ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const;
    std::string hostPort() const;  // "127.0.0.1:port" or "[::1]:port"
    std::string url() const;       // "https://" + hostPort()

    void enqueue(ScriptedResponse response);
    void setHandler(Handler handler);
    std::size_t unusedResponses() const;  // scripted responses not yet handed out

    // Every request whose reading has ended, in the order their heads arrived.
    std::vector<ReceivedRequest> requests() const;
    // True once at least n requests are in requests(); false after the timeout.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
    // The most requests that were received and not yet answered at one time.
    std::size_t maxInFlight() const;
    std::uint64_t connections() const;

    // Ends every connection (NeverAnswer ones too) and waits for them; the destructor does it too.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace bench
