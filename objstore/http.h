// The HTTP layer: one libcurl connection pool for the whole invocation, shared by every thread
// that sends a request. It makes single exchanges only; redirects, retries and the failure texts
// that name the request are the execution step's concern.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "objstore/body.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"
#include "objstore/headers.h"

namespace objstore {

// Who named a URL: the user (the endpoint as typed, the space and object given), a service
// whose followed redirect became the endpoint (then the host is the service's), or a service's
// Location that a redirect followed (then all of it is).
enum class UrlOrigin { user, serviceHost, service };

// The URL of one request, in the exact form that goes on the request line and into "Host".
struct Url {
    std::string scheme;  // "https": the layer speaks no other protocol
    std::string host;    // with ":port" when a port stays in the URL; IPv6 in brackets
    std::string path;    // encoded, starts with "/"
    std::string query;   // encoded, without "?"; empty for none
    UrlOrigin origin = UrlOrigin::user;

    std::string text() const;
    // The URL as a failure text prints it: what a service named is text from outside, cut and
    // escaped when printed, since a Location can be as long as a header and hold anything
    // printable; what the user named is printed as it is.
    FailureText printed() const;
};

struct HttpRequest {
    std::string method;  // "GET", "PUT", "POST", "DELETE"
    Url url;
    // Every header but "Host", which follows the URL, and "Content-Length", which follows
    // contentLength. Sent in this order and with these names.
    Headers headers;
    BodySource* body = nullptr;  // not owned; only read when contentLength > 0
    std::int64_t contentLength = 0;
    // Every byte moved advances it; the exchange ends once it has passed.
    std::optional<Deadline> deadline;
    // The body is a piece of the file being published, counted in the deadline's file bytes.
    bool carriesFileBytes = false;
    // Sent over a connection of its own, never one from the pool: an HTTP/2 connection on which
    // an answer was lost stays pooled, and may hold the next answer as well.
    bool freshConnection = false;
    // A 200 answer whose body is so far only blanks is the service at work (a multipart
    // completion being assembled), which may take minutes: the stall bound and the answer's
    // own time wait for it, up to a bound of its own.
    bool answerKeptAliveWithBlanks = false;
};

struct HttpResponse {
    int status = 0;
    std::string statusText;  // "404 Not Found": the code and the reason phrase
    Headers headers;
    std::string body;
    bool bodyTruncated = false;  // the body was longer than the layer keeps
    // Why the body broke off after the headers had arrived ("" when it arrived whole). The
    // execution step completes it into the failure text that names the request.
    FailureText bodyFailure;
    TransportFault bodyFault = TransportFault::none;  // the kind of that failure
};

// The standard reason phrase of a status code ("" when there is none), for responses that carry
// none of their own (HTTP/2).
std::string standardReasonPhrase(int status);

class HttpLayer {
public:
    virtual ~HttpLayer() = default;
    // One exchange. A failure is a transport failure whose text is the cause alone; the caller
    // prefixes the method word and the URL.
    virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// What S3 ever answers is a few KiB: a head of standard fields and up to 2 KiB of metadata, a
// body that is an error, location, initiation or completion document. The bodies of responses
// are kept up to kMaxResponseBody bytes, and a longer one counts as unreadable; a head longer
// than kMaxResponseHead, its interim answers and trailers included, ends the exchange.
inline constexpr std::size_t kMaxResponseBody = std::size_t{64} * 1024;
inline constexpr std::size_t kMaxResponseHead = std::size_t{64} * 1024;

std::unique_ptr<HttpLayer> createHttpLayer();

}  // namespace objstore
