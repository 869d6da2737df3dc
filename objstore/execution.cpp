#include "objstore/execution.h"

#include <algorithm>

#include "objstore/endpoint.h"
#include "objstore/errors.h"
#include "objstore/region.h"
#include "objstore/signature_v4.h"
#include "objstore/preparation.h"

namespace objstore {

namespace {

constexpr int kMaxAttempts = 10;
constexpr std::chrono::nanoseconds kBaseWait = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kMaxWait = std::chrono::seconds(30);
constexpr double kJitter = 1.0;
constexpr std::size_t kMaxRequestsPerExchange = 5;

bool isRetryableCode(std::string_view code) {
    static constexpr std::string_view kCodes[] = {
        "RequestError",  "RequestTimeout",    "Throttling",    "ThrottlingException",   "RequestLimitExceeded",
        "RequestThrottled", "InternalError", "ExpiredToken", "ExpiredTokenException", "SlowDown",
    };
    return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

bool isRetryableStatus(int status) { return status == 429 || status == 500 || status == 502 || status == 503; }
bool isSuccessStatus(int status) { return status == 200 || status == 204 || status == 206; }
bool isRetryableFault(TransportFault fault) {
    return fault == TransportFault::retryable || fault == TransportFault::connectionClosed;
}

// D(i): the base unit doubled i times, limited to the cap.
std::chrono::nanoseconds fullWait(int i) {
    std::chrono::nanoseconds wait = kBaseWait;
    for (int k = 0; k < i && wait < kMaxWait; ++k) wait *= 2;
    return std::min(wait, kMaxWait);
}

// D(i) less a random share of itself: each wait lies in (0, D(i)].
std::chrono::nanoseconds jitteredWait(StorageClient& client, int i) {
    std::int64_t full = fullWait(i).count();
    double r = client.nextRandom();
    auto cut = static_cast<std::int64_t>(static_cast<double>(full) * r * kJitter);
    return std::chrono::nanoseconds(full - cut);
}

// The outcome of one attempt, and whether another may follow.
struct AttemptOutcome {
    Result<HttpResponse> result;
    bool retry;
};

bool shouldCorrectRegion(const StorageClient& client, const RequestDescription& description,
                         const ServiceError& error) {
    return description.region.empty() && client.fixedRegion().empty() && namesTheSpacesRegion(error) &&
           !description.spaceName.empty() && client.recordedRegion(description.spaceName).has_value();
}

AttemptOutcome attemptOnce(StorageClient& client, const Deadline& deadline, std::string_view method,
                           const RequestDescription& description) {
    if (description.body != nullptr) {
        if (auto rewound = description.body->rewind(); !rewound) return {rewound.failure(), false};
    }
    auto prepared = prepareRequest(client, deadline, method, description);
    if (!prepared) {
        // The region lookup's failure: the next attempt looks the region up again.
        const Failure& failure = prepared.failure();
        return {failure, isRetryableCode(toServiceError(failure).code) || isRetryableFault(failure.transportFault())};
    }
    prepared->http.deadline = deadline;
    auto exchanged = exchangeOnce(client, std::move(prepared->http), description.redirects);
    if (!exchanged) return {exchanged.failure(), isRetryableFault(exchanged.failure().transportFault())};

    HttpResponse& response = *exchanged;
    if (isSuccessStatus(response.status)) return {std::move(response), false};
    // The error body is what the retry decision and the caller read; one that broke off is not
    // misread, but tried again when the connection broke it.
    if (!response.bodyFailure.empty()) {
        return {brokenBodyFailure(response), isRetryableFault(response.bodyFault)};
    }
    ServiceError error = serviceErrorFromResponse(response, description.spaceName, description.objectName);
    if (shouldCorrectRegion(client, description, error)) {
        client.recordRegion(description.spaceName, error.region);
        return {std::move(response), true};
    }
    bool retry = isRetryableCode(error.code) || isRetryableStatus(response.status);
    return {std::move(response), retry};
}

FailureText failureText(const std::string& word, const FailureText& url, const FailureText& cause) {
    return word + " " + url + ": " + cause;
}

Failure exchangeFailure(const std::string& word, const FailureText& url, const FailureText& cause,
                        TransportFault fault) {
    return Failure::transport(failureText(word, url, cause), fault);
}

bool carriesBody(const HttpRequest& request) { return request.contentLength > 0; }

// Whether a redirect answer is followed, by its status and the request it answers. A 301, 302
// or 303 to a request that changes state is the attempt's answer: following it with a GET would
// report an upload that never happened as done. A 301 to 303 without a Location still counts as
// followed, so that its absence fails the request; a 307 or 308 without one is the answer.
bool followsRedirect(int status, const HttpRequest& request, bool hasLocation) {
    if (status == 301 || status == 302 || status == 303) return request.method == "GET" || request.method == "HEAD";
    if (status == 307 || status == 308) return hasLocation && !carriesBody(request);
    return false;
}

// A Location is a URI reference, which RFC 3986 writes in printable ASCII alone; a blank, a
// control character or a raw non-ASCII byte in one is not a URL a request line or a signature
// may carry.
bool isPrintableAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

// An empty port (dropped when addressed) or one a connection can be made to.
bool isUsablePort(const ParsedUrl& target) {
    if (target.port.empty()) return true;
    if (target.port.size() > 5) return false;
    int port = std::stoi(target.port);
    return port >= 1 && port <= 65535;
}

// Why a redirect target is refused before anything is sent to it, or "" when it may be followed.
// Only https is spoken: a service must not point the tool at a local file, at another protocol
// on a host and port it chooses, or at the same request in cleartext, where anyone on the path
// could read it and swap its unsigned body. The target becomes the client's endpoint, so it is
// checked whole before that.
std::string refusedTargetReason(std::string_view location, const ParsedUrl& target) {
    if (target.scheme == "http") return "it leaves https for http";
    if (target.scheme != "https") return "only https is followed";
    // The host is checked as parsed too: the parser decodes its %XX escapes.
    if (!isPrintableAscii(location) || !isPrintableAscii(target.hostWithPort())) {
        return "it holds a byte that is not printable ASCII";
    }
    if (target.host.empty()) return "it names no host";
    if (!isUsablePort(target)) return "its port is out of range";
    return "";
}

bool isSameHostOrBelow(std::string_view host, std::string_view previous) {
    if (host == previous) return true;
    return host.size() > previous.size() && host.substr(host.size() - previous.size()) == previous &&
           host[host.size() - previous.size() - 1] == '.';
}

// The next request of a redirect: the first request's headers without any credentials of the
// old target, and a new signature for its own URL.
HttpRequest redirectedRequest(StorageClient& client, const HttpRequest& first, const HttpRequest& previous,
                                      const ParsedUrl& target) {
    HttpRequest next;
    next.method = previous.method;
    next.url = Url{target.scheme, target.hostWithPort(), encodeObjectName(target.path.empty() ? "/" : target.path),
                   target.query, UrlOrigin::service};
    next.deadline = previous.deadline;
    for (const auto& field : first.headers.fields()) {
        bool credential = equalsIgnoreCase(field.name, "Authorization") || equalsIgnoreCase(field.name, "X-Amz-Date");
        bool hostBound = equalsIgnoreCase(field.name, "Www-Authenticate") || equalsIgnoreCase(field.name, "Cookie") ||
                         equalsIgnoreCase(field.name, "Cookie2");
        if (credential || equalsIgnoreCase(field.name, "Referer")) continue;
        if (hostBound && !isSameHostOrBelow(target.hostWithPort(), previous.url.host)) continue;
        next.headers.add(field.name, field.value);
    }
    // Both ends are https (refusedTargetReason), so the Referer never leaves TLS.
    next.headers.set("Referer", previous.url.text());

    // Replaced first: the default region is then the fixed one, else the one the new host names.
    client.replaceEndpoint(Endpoint{target.scheme, target.hostWithPort(), true});
    signRequestV4(next, client.credentials(), defaultRegion(client));
    return next;
}

}  // namespace

Failure brokenBodyFailure(const HttpResponse& response) {
    return Failure::transport(response.bodyFailure, response.bodyFault);
}

std::string methodWord(std::string_view method) {
    std::string word = toLowerAscii(method);
    if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word;
}

Result<HttpResponse> exchangeOnce(StorageClient& client, HttpRequest request, Redirects redirects) {
    const std::string word = methodWord(request.method);
    const HttpRequest first = request;
    std::size_t made = 0;
    for (;;) {
        auto sent = client.http().send(request);
        ++made;
        const FailureText url = request.url.printed();
        if (!sent) {
            TransportFault fault = sent.failure().transportFault();
            FailureText cause = fault == TransportFault::connectionClosed
                                    ? "Connection closed by foreign host " + url + ". Retry again."
                                    : sent.failure().pieces();
            return exchangeFailure(word, url, cause, fault);
        }
        HttpResponse& response = *sent;
        auto location = response.headers.get("Location");
        if (redirects == Redirects::answered || !followsRedirect(response.status, request, location.has_value())) {
            if (!response.bodyFailure.empty()) response.bodyFailure = failureText(word, url, response.bodyFailure);
            return std::move(response);
        }
        if (!location) {
            return exchangeFailure(word, url, std::to_string(response.status) + " response missing Location header",
                                   TransportFault::final);
        }
        auto base = parseUrl(request.url.text());
        auto target = base ? resolveReference(*base, *location) : Result<ParsedUrl>(base.failure());
        if (!target) {
            return exchangeFailure(word, url,
                                   "failed to parse Location header " + quotedFromOutside(*location) + ": " +
                                       target.failure().pieces(),
                                   TransportFault::final);
        }
        if (std::string reason = refusedTargetReason(*location, *target); !reason.empty()) {
            return exchangeFailure(word, url, "redirect to " + quotedFromOutside(*location) + " refused: " + reason,
                                   TransportFault::final);
        }
        if (made >= kMaxRequestsPerExchange) {
            return exchangeFailure(word, fromOutside(*location), "stopped after 5 redirects", TransportFault::final);
        }
        if (client.signatureKind() == SignatureKind::v2) {
            return exchangeFailure(word, fromOutside(*location), "signature V2 cannot support redirection",
                                   TransportFault::final);
        }
        request = redirectedRequest(client, first, request, *target);
    }
}

Result<HttpResponse> executeRequest(StorageClient& client, const Deadline& deadline, std::string_view method,
                                    const RequestDescription& description) {
    for (int attempt = 1;; ++attempt) {
        // The wait before the next attempt runs from this attempt's start, alongside it.
        auto nextStart = Clock::now() + jitteredWait(client, attempt - 1);
        AttemptOutcome outcome = attemptOnce(client, deadline, method, description);
        if (!outcome.retry) return std::move(outcome.result);
        deadline.sleepUntil(nextStart);
        if (attempt == kMaxAttempts) return std::move(outcome.result);
    }
}

}  // namespace objstore
