/*
 * Connects libcurl's callbacks to one Exchange, which is passed as their userdata except in
 * limitUnsentBytes. readBody feeds the request out while receiveHeader and receiveBody assemble
 * the answer, and watchTransfer and noteRequestSent report movement to the request's deadline. A
 * callback stops the transfer through its return value; readBody, receiveBody and the early-answer
 * case also leave the reason in the Exchange, since libcurl itself sees just an abort.
 */
#include "objstore/exchange.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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

}  // namespace

int watchTransfer(void* userdata, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& exchange = *static_cast<Exchange*>(userdata);
    const Deadline& deadline = *exchange.request->deadline;
    const std::int64_t length = exchange.request->contentLength;
    // libcurl reports running totals, so the difference from the last report is what moved. A
    // total that falls, say from 1000 to 300, counts as 0 and not as negative progress.
    deadline.noteProgress(std::max<curl_off_t>(uploaded - exchange.uploaded, 0) +
                          std::max<curl_off_t>(downloaded - exchange.downloaded, 0));
    // True only for the report that crosses the end of the body: with length 1000, going from 900
    // to 1000 counts once and later reports of 1000 do not. It needs the old total, so it must
    // stay above the assignment.
    if (exchange.uploaded < length && uploaded >= length) deadline.noteRequestStep();
    // The signed difference is passed on, so the sum noted for this exchange equals
    // exchange.uploaded, the amount withdrawFileBytes takes back.
    if (exchange.request->carriesFileBytes) deadline.noteFileBytes(uploaded - exchange.uploaded);
    exchange.uploaded = uploaded;
    exchange.downloaded = downloaded;
    // The flag tells this deliberate stop apart from one made by the deadline; both return 1,
    // which makes libcurl abort.
    if (uploaded < exchange.request->contentLength && answerIsWhole(exchange)) {
        exchange.answeredBeforeBodyEnd = true;
        return 1;
    }
    return deadline.passed() ? 1 : 0;
}

int noteRequestSent(void* userdata, char*, char*, int, int) {
    const Deadline& deadline = *static_cast<Exchange*>(userdata)->request->deadline;
    deadline.noteRequestStep();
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
    // With 10 bytes declared and 8 handed over, at most 2 are read, however large libcurl's buffer
    // is.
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
    // Reading one byte past the end is how surplus data is found. It happens before the last chunk
    // is returned, so aborting keeps that chunk from libcurl. A probe that fails is ignored, as
    // all declared bytes were obtained.
    if (exchange.bodySent == request.contentLength && request.body->isWholeStream()) {
        char extra = 0;
        auto more = request.body->read(&extra, 1);
        if (more && *more > 0) {
            failBody(exchange,
                     "request body is longer than its declared length " + std::to_string(request.contentLength),
                     TransportFault::final);
            return CURL_READFUNC_ABORT;
        }
    }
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
    // The answer's head counts towards the floor as its body does: a head dribbled in ends alike.
    if (exchange.request->deadline) exchange.request->deadline->noteProgress(static_cast<std::int64_t>(line.size()));
    if (line.substr(0, 5) == "HTTP/") {
        // Each status line starts afresh, so fields of an interim response do not mix with those
        // of the final one.
        exchange.response = HttpResponse{};
        exchange.headersComplete = false;
        std::string status = trimmed(line);
        auto firstSpace = status.find(' ');
        std::string afterVersion = firstSpace == std::string::npos ? "" : status.substr(firstSpace + 1);
        exchange.response.status = std::atoi(afterVersion.c_str());
        // "HTTP/1.1 404 Not Found" keeps "404 Not Found" as its text. "HTTP/2 404" has no reason,
        // so the standard phrase is appended to the number.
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
        return size * count;
    }
    // Splitting at the first colon leaves later ones, as in a URL, within the value; a line
    // without a colon is skipped.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        exchange.response.headers.add(std::string(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return size * count;
}

std::size_t receiveBody(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto& exchange = *static_cast<Exchange*>(userdata);
    std::size_t n = size * count;
    // A chunk that would cross the limit is dropped whole, and returning 0 for it makes libcurl
    // end the transfer. readableErrorDocument then refuses the marked body.
    if (exchange.response.body.size() + n > kMaxResponseBody) {
        // Nothing this client reads is that large; stop reading and let the caller treat the
        // body as unreadable.
        exchange.response.bodyTruncated = true;
        return 0;
    }
    exchange.response.body.append(data, n);
    return n;
}

}  // namespace objstore
