#include "objstore/exchange.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>

namespace objstore {

namespace {

// A few milliseconds of a fast link, a few seconds of a slow one.
constexpr int kMostUnsentBytes = 128 * 1024;

// Whether the final answer has arrived whole, as its Content-Length tells; an answer without one
// is whole only when its connection or stream ends, which libcurl sees and reports itself.
bool answerIsWhole(const Exchange& exchange) {
    if (!exchange.headersComplete) return false;
    auto length = exchange.response.headers.get("Content-Length");
    // Only plain digits are accepted, because strtoull would also take a sign or stop quietly at
    // other characters, reading "12abc" as 12.
    if (!length || length->empty() || length->find_first_not_of("0123456789") != std::string::npos) return false;
    return exchange.response.body.size() == std::strtoull(length->c_str(), nullptr, 10);
}

void failBody(Exchange& exchange, FailureText cause, TransportFault fault) {
    exchange.bodyFailure = Failure::transport(std::move(cause), fault);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// What a service sends while it assembles a completion: blanks, which S3 writes after the XML
// declaration it opens every document with. A declaration still arriving counts as one.
bool isKeptAliveSoFar(std::string_view body) {
    constexpr std::string_view kDeclarationStart = "<?xml";
    if (kDeclarationStart.starts_with(body.substr(0, kDeclarationStart.size()))) {
        auto end = body.find("?>");
        if (end == std::string_view::npos) return true;
        body.remove_prefix(end + 2);
    }
    return std::all_of(body.begin(), body.end(), isBlank);
}

// The TLS connection the exchange runs on and what it has read from the network so far, or none
// when libcurl shows none. Movement is counted from here rather than from what the callbacks
// are handed, because HTTP/2 header fields arrive compressed: a reference of one byte to a
// 4 KiB entry of the peer's table is handed over as 4 KiB. The socket's own counters would
// serve as well, but libcurl names the socket of a reused connection only once the transfer has
// ended, while its TLS connection it names during the transfer. Those bytes include what no
// answer is made of (records of the handshake's tickets, HTTP/2 PING, SETTINGS, padding), so
// they bound the count and do not make it.
struct TlsReading {
    const void* connection;
    std::uint64_t bytesRead;
};

std::optional<TlsReading> tlsReading(CURL* handle) {
    curl_tlssessioninfo* session = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
        session->backend != CURLSSLBACKEND_OPENSSL || session->internals == nullptr) {
        return std::nullopt;
    }
    BIO* network = SSL_get_rbio(static_cast<SSL*>(session->internals));
    if (network == nullptr) return std::nullopt;
    return TlsReading{session->internals, BIO_number_read(network)};
}

// Counts towards the floor what the answer moved on the network and was handed over as well.
void creditReceived(Exchange& exchange) {
    if (!exchange.request->deadline) return;
    std::int64_t onWire = exchange.receivedDecoded;
    if (auto reading = tlsReading(exchange.handle)) {
        if (reading->connection != exchange.tlsConnection) {
            // libcurl went over to another connection, as it does when a reused one turns out closed.
            exchange.tlsConnection = reading->connection;
            exchange.tlsReadAtRequest = reading->bytesRead;
        }
        onWire = static_cast<std::int64_t>(reading->bytesRead - exchange.tlsReadAtRequest);
    }
    std::int64_t movement = std::min(exchange.receivedDecoded, onWire);
    if (movement > exchange.credited) {
        exchange.request->deadline->noteProgress(movement - exchange.credited);
        exchange.credited = movement;
    }
}

// Whether the answer has run past its own time: the service spends seconds on one only when it
// dribbles, or while it assembles a completion and says so with blanks.
bool answerOverran(const Exchange& exchange) {
    if (!exchange.answerStarted) return false;
    auto most = exchange.heldByBlanks ? Clock::duration(kMostBlankAnswerTime) : Clock::duration(kMostAnswerTime);
    return Clock::now() - *exchange.answerStarted > most;
}

// The first byte that is not a blank, nor of the leading declaration: from here on the answer is
// bound as any other, its own time counted from this byte.
void endHoldByBlanks(Exchange& exchange) {
    exchange.mayHoldByBlanks = false;
    if (!exchange.heldByBlanks) return;
    exchange.heldByBlanks = false;
    exchange.request->deadline->releaseClock();
    exchange.answerStarted = Clock::now();
}

// A completion's 200 answer whose body is so far only blanks (after the XML declaration): the
// service is at work, and the stall bound waits for it from the first blank on. The head alone
// says nothing of that, so a head followed by silence is a stall like any other.
void followBlanks(Exchange& exchange) {
    if (!isKeptAliveSoFar(exchange.response.body)) {
        endHoldByBlanks(exchange);
        return;
    }
    if (!exchange.heldByBlanks) exchange.heldByBlanks = exchange.request->deadline->holdClock();
}

}  // namespace

Exchange::~Exchange() {
    if (heldByBlanks) request->deadline->releaseClock();
}

std::string headTooLongText() {
    return "response head and trailers longer than " + std::to_string(kMaxResponseHead) + " bytes";
}

bool refusedALine(const Exchange& exchange, CURLcode code, std::string_view errorText) {
    if (code == CURLE_OUT_OF_MEMORY) return exchange.headBytes > 0 && !exchange.headersComplete;
    return code == CURLE_RECV_ERROR && exchange.headersComplete && errorText == "Out of memory in chunked-encoding";
}

int watchTransfer(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto& exchange = *static_cast<Exchange*>(userdata);
    const Deadline& deadline = *exchange.request->deadline;
    const std::int64_t length = exchange.request->contentLength;
    deadline.noteProgress(std::max<curl_off_t>(uploaded - exchange.uploaded, 0));
    creditReceived(exchange);
    if (exchange.uploaded < length && uploaded >= length) deadline.noteRequestStep();
    if (exchange.request->carriesFileBytes) deadline.noteFileBytes(uploaded - exchange.uploaded);
    exchange.uploaded = uploaded;
    if (uploaded < exchange.request->contentLength && answerIsWhole(exchange)) {
        exchange.answeredBeforeBodyEnd = true;
        return 1;
    }
    return deadline.passed() || answerOverran(exchange) ? 1 : 0;
}

int noteRequestSent(void* userdata, char*, char*, int, int) {
    auto& exchange = *static_cast<Exchange*>(userdata);
    const Deadline& deadline = *exchange.request->deadline;
    deadline.noteRequestStep();
    // What the connection read before (its handshake, earlier answers) is not this answer's.
    exchange.receivedDecoded = 0;
    exchange.credited = 0;
    exchange.tlsConnection = nullptr;
    if (auto reading = tlsReading(exchange.handle)) {
        exchange.tlsConnection = reading->connection;
        exchange.tlsReadAtRequest = reading->bytesRead;
    }
    return deadline.passed() ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

int limitUnsentBytes(void*, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        int most = kMostUnsentBytes;
        // The result is ignored because the option only tunes queueing: where it cannot be set,
        // the connection still works.
        static_cast<void>(::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &most, sizeof most));
    }
    return CURL_SOCKOPT_OK;
}

void withdrawFileBytes(const Exchange& exchange) {
    if (exchange.request->carriesFileBytes && exchange.request->deadline) {
        // The exchange is not reset, so a second call would subtract the same bytes again.
        exchange.request->deadline->noteFileBytes(-exchange.uploaded);
    }
}

std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* userdata) {
    auto& exchange = *static_cast<Exchange*>(userdata);
    const HttpRequest& request = *exchange.request;
    std::int64_t left = request.contentLength - exchange.bodySent;
    if (left <= 0) return 0;
    std::size_t capacity = std::min<std::size_t>(size * count, static_cast<std::size_t>(left));
    auto got = request.body->read(buffer, capacity);
    if (!got) {
        failBody(exchange, got.failure().pieces(), TransportFault::final);
        return CURL_READFUNC_ABORT;
    }
    if (*got == 0) {
        // The HTTP/1.1 connection is left with a request cut short: the peer sees a broken
        // request, and a new attempt can read the source again from its start.
        failBody(exchange,
                 "connection broken after " + std::to_string(exchange.bodySent) + " of " +
                     std::to_string(request.contentLength) + " request body bytes were written",
                 TransportFault::retryable);
        return CURL_READFUNC_ABORT;
    }
    exchange.bodySent += static_cast<std::int64_t>(*got);
    return *got;
}

bool wentOutWhole(CURL* handle, const Exchange& exchange) {
    long headBytes = 0;
    curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &headBytes);
    // The head size matters for an empty body, where 0 of 0 bytes would look complete before
    // anything was sent.
    return headBytes > 0 && exchange.bodySent == exchange.request->contentLength;
}

std::string trimmed(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return "";
    auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

std::size_t receiveHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto& exchange = *static_cast<Exchange*>(userdata);
    std::string_view line(data, size * count);
    exchange.headBytes += line.size();
    if (exchange.headBytes > kMaxResponseHead) {
        // No S3 answer has a head this long; endless trailers after a body would otherwise be
        // kept, and count as movement, for as long as they come.
        exchange.headTooLong = true;
        return 0;
    }
    // The answer's head counts towards the floor as its body does: a head dribbled in ends alike.
    exchange.receivedDecoded += static_cast<std::int64_t>(line.size());
    creditReceived(exchange);
    if (exchange.headersComplete) return size * count;  // a trailer: counted, not kept
    if (line.substr(0, 5) == "HTTP/") {
        exchange.response = HttpResponse{};
        std::string status = trimmed(line);
        auto firstSpace = status.find(' ');
        std::string afterVersion = firstSpace == std::string::npos ? "" : status.substr(firstSpace + 1);
        exchange.response.status = std::atoi(afterVersion.c_str());
        // An interim answer (a 100 Continue the service sends unasked, as RFC 9110 allows) comes
        // while the body may still be going out; only the final answer's own time runs.
        if (exchange.response.status / 100 != 1 && !exchange.answerStarted) exchange.answerStarted = Clock::now();
        bool hasReason = afterVersion.find(' ') != std::string::npos;
        exchange.response.statusText =
            hasReason ? afterVersion
                      : std::to_string(exchange.response.status) + " " +
                            standardReasonPhrase(exchange.response.status);
        return size * count;
    }
    if (line == "\r\n" || line == "\n") {
        // An interim (1xx) response is followed by the real one.
        exchange.headersComplete = exchange.response.status >= 200;
        exchange.mayHoldByBlanks = exchange.headersComplete && exchange.request->answerKeptAliveWithBlanks &&
                                   exchange.response.status == 200 && exchange.request->deadline.has_value();
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        exchange.response.headers.add(std::string(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return size * count;
}

std::size_t receiveBody(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto& exchange = *static_cast<Exchange*>(userdata);
    std::size_t n = size * count;
    if (exchange.response.body.size() + n > kMaxResponseBody) {
        // Nothing this client reads is that large; stop reading and let the caller treat the
        // body as unreadable.
        exchange.response.bodyTruncated = true;
        return 0;
    }
    exchange.response.body.append(data, n);
    if (exchange.mayHoldByBlanks) followBlanks(exchange);
    exchange.receivedDecoded += static_cast<std::int64_t>(n);
    creditReceived(exchange);
    return n;
}

}  // namespace objstore
