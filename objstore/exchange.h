// The state of one libcurl exchange and the callbacks that fill it: the request body handed out
// within its declared length, the final answer's head and body collected within their bounds,
// and what moved, for the deadline. The HTTP layer (http.cpp) owns the pool and the
// configuration, and hands these to libcurl.
#pragma once

#include <curl/curl.h>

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
    const HttpRequest* request = nullptr;
    std::int64_t bodySent = 0;
    std::optional<Failure> bodyFailure;
    HttpResponse response;
    // The final response's header block has ended: from here on only its body can break off.
    bool headersComplete = false;
    // What libcurl had moved in each direction when it last reported, so that only a change
    // counts as progress.
    curl_off_t uploaded = 0;
    curl_off_t downloaded = 0;
    // The final answer arrived whole while the request body was still going out: the service has
    // answered, and the rest of the body has no reader. An HTTP/2 service may then stop opening
    // the stream's window, which would hold the transfer until the stall bound.
    bool answeredBeforeBodyEnd = false;
};

// libcurl reports the body bytes moved so far often while they move, and about once a second
// while nothing does; the shared deadline counts what moved and ends the transfer once passed.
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

// Hands libcurl at most the declared length. A source that ends early, or a stream that holds
// more than declared, fails the request instead of sending a body of another length.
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
// redirect-free responses are replaced by the one that follows them.
std::size_t receiveHeader(char* data, std::size_t size, std::size_t count, void* userdata);

// Keeps the answer's body up to kMaxResponseBody; a longer one is marked truncated and ends the
// transfer, for the caller to treat as unreadable.
std::size_t receiveBody(char* data, std::size_t size, std::size_t count, void* userdata);

}  // namespace objstore
