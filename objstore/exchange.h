// The state of one libcurl exchange and the callbacks that fill it: the request body handed out
// within its declared length, the final answer's head and body collected within their bounds,
// and what moved, for the deadline. The HTTP layer (http.cpp) owns the pool and the
// configuration, and hands these to libcurl.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "objstore/failure.h"
#include "objstore/http.h"

namespace objstore {

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange {
    Exchange(CURL* handle, const HttpRequest& request) : handle(handle), request(&request) {}
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    CURL* handle;
    const HttpRequest* request;
    std::int64_t bodySent = 0;
    std::optional<Failure> bodyFailure;
    HttpResponse response;
    // The final response's header block has ended: from here on only its body can break off.
    bool headersComplete = false;
    // Every header line of the answer, its interim answers and its trailers included, counted
    // against kMaxResponseHead; past it the exchange ends.
    std::size_t headBytes = 0;
    bool headTooLong = false;
    // When the final answer's status line arrived (an interim 1xx answer's does not count), or
    // its first byte that is not a blank after a hold by blanks: the answer's own time runs from
    // here.
    std::optional<Clock::time_point> answerStarted;
    // A completion's 200 answer may be kept alive with blanks; one whose body is so far only
    // blanks, one at least, holds the deadline's clock.
    bool mayHoldByBlanks = false;
    bool heldByBlanks = false;
    // What libcurl had sent when it last reported, so that only a change counts as progress.
    curl_off_t uploaded = 0;
    // The answer's bytes since the request went out, as the callbacks were handed them (HTTP/2
    // header fields decoded) and as the TLS connection read them from the network; what counts
    // towards the floor is the smaller of the two, and `credited` is what has counted so far.
    std::int64_t receivedDecoded = 0;
    const void* tlsConnection = nullptr;
    std::uint64_t tlsReadAtRequest = 0;
    std::int64_t credited = 0;
    // The final answer arrived whole while the request body was still going out: the service has
    // answered, and the rest of the body has no reader. An HTTP/2 service may then stop opening
    // the stream's window, which would hold the transfer until the stall bound.
    bool answeredBeforeBodyEnd = false;
};

// The most time one answer may take from its first byte to its last; a completion whose answer
// is so far only blanks may take kMostBlankAnswerTime, while the service assembles the object.
inline constexpr auto kMostAnswerTime = std::chrono::seconds(60);
inline constexpr auto kMostBlankAnswerTime = std::chrono::minutes(15);

// The cause of an exchange whose answer's head ran past kMaxResponseHead, or held a line that
// libcurl refused (refusedALine).
std::string headTooLongText();

// Whether libcurl ended the exchange on a line of the answer's head or trailers too long for it to
// take, before the line could reach receiveHeader: a header line over 100 KiB, which it reports as
// running out of memory, or a trailer line over 4 KiB, which it reports as that in the chunked
// encoding. Another attempt would meet the same line.
bool refusedALine(const Exchange& exchange, CURLcode code, std::string_view errorText);

// libcurl reports the body bytes moved so far often while they move, and about once a second
// while nothing does; the shared deadline counts what moved and ends the transfer once passed,
// as does an answer that has taken longer than its own time.
int watchTransfer(void* userdata, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                  curl_off_t uploaded);

// The request's head is about to go out on an open connection: movement, though no body byte
// has moved (a lookup moves none). A deadline that passed meanwhile ends the exchange here.
int noteRequestSent(void* userdata, char*, char*, int, int);

// libcurl counts a body byte as sent once the kernel takes it. Left to itself the kernel takes
// megabytes ahead of the network, which on a slow link would hide the last many seconds of the
// body from the deadline while the peer still reads them: so little is queued unsent, and what
// is in flight is still as much as the path carries.
int limitUnsentBytes(void*, curl_socket_t socket, curlsocktype purpose);

// An exchange that failed, or whose answer refused the body, gives its file bytes back: the next
// attempt, if any, sends them again.
void withdrawFileBytes(const Exchange& exchange);

// Hands libcurl at most the declared length. A source that ends early fails the request instead
// of sending a body of another length.
std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* userdata);

// Whether the request went out whole: its head sent and every body byte handed to libcurl.
// (libcurl's own count of the body bytes it wrote is not brought up to date when a transfer
// fails, so what the read callback handed over is the measure.) Only a look at the service can
// tell whether the bytes arrived; this tells when looking is worth it.
bool wentOutWhole(CURL* handle, const Exchange& exchange);

// Header values and libcurl's texts, which it sometimes ends with a blank ("... in connection to
// HOST:PORT "), without the blanks around them.
std::string trimmed(std::string_view text);

// Collects the status line and the header fields of the final response; interim (1xx) and
// redirect-free responses are replaced by the one that follows them. Trailers after a chunked
// body come here too, and count against the same bound as the head.
std::size_t receiveHeader(char* data, std::size_t size, std::size_t count, void* userdata);

// Keeps the answer's body up to kMaxResponseBody; a longer one is marked truncated and ends the
// transfer, for the caller to treat as unreadable.
std::size_t receiveBody(char* data, std::size_t size, std::size_t count, void* userdata);

}  // namespace objstore
