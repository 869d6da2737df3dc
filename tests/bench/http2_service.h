// An HTTPS service that speaks HTTP/2 as well as HTTP/1.1 (http2_server.py, run as a child
// process), for the tests of answers that come before the request body has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/bench/test_ca.h"

namespace bench {

struct Http2ServiceOptions {
    // A PUT is answered once this many body bytes have arrived (or at its end).
    std::uint64_t answerAfter = 0;
    int status = 200;  // 200 (empty body) or 403 (an AccessDenied document)
    // Over HTTP/2, the answer is followed by RST_STREAM(NO_ERROR).
    bool reset = false;
    // Over HTTP/2, the stream's window stays shut once the answer is out.
    bool shutWindow = false;
    // Over HTTP/2, a PUT is never answered: its connection goes silent once the body has ended,
    // and a HEAD on another connection shows the size and the MD5 ETag of that body.
    bool holdPutAnswer = false;
    // Over HTTP/2, the location document comes one byte this often (0: at once), or, with
    // `hints`, after that many interim 103 answers this far apart, each of which HPACK sends as a
    // reference of one byte to a field of 1200 bytes.
    std::chrono::milliseconds dribbleEvery{0};
    int hints = 0;
};

// One request as the service saw it end.
struct Http2Exchange {
    std::string protocol;  // "h2" or "http/1.1"
    std::string method;
    std::string path;
    std::uint64_t received = 0;  // body bytes
    std::string end;  // "body complete", "reset by client", "reset by service", "connection closed"
};

class Http2Service {
public:
    Http2Service(const ServerCertificate& certificate, const Http2ServiceOptions& options);
    ~Http2Service();
    Http2Service(const Http2Service&) = delete;
    Http2Service& operator=(const Http2Service&) = delete;

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    // The requests that have ended, in the order they ended: waits up to ten seconds for
    // `count` of them.
    std::vector<Http2Exchange> exchanges(std::size_t count);

private:
    bool readLine(std::string& line, int timeoutMs);

    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string pending_;
    std::vector<Http2Exchange> ended_;
};

}  // namespace bench
