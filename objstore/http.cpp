#include "objstore/http.h"

#include <curl/curl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "objstore/exchange.h"
#include "objstore/proxy.h"

namespace objstore {

std::string Url::text() const { return scheme + "://" + host + path + (query.empty() ? "" : "?" + query); }

FailureText Url::printed() const {
    switch (origin) {
        case UrlOrigin::user:
            return text();
        case UrlOrigin::serviceHost:
            return scheme + "://" + fromOutside(host) + path + (query.empty() ? "" : "?" + query);
        case UrlOrigin::service:
            return fromOutside(text());
    }
    return fromOutside(text());
}

std::string standardReasonPhrase(int status) {
    static const std::pair<int, const char*> kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Requested Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : kPhrases) {
        if (code == status) return phrase;
    }
    return "";
}

namespace {

constexpr long kConnectTimeoutMs = 30000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
constexpr std::size_t kMaxIdleHandles = 100;
// Large enough that a part streams with few system calls, small enough that memory stays flat.
constexpr long kUploadBufferSize = 256L * 1024;

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// A handshake that the peer reset or closed, as opposed to one that failed on its content:
// OpenSSL reports an end of the connection in the middle of a handshake as a system-call error
// with no error number, and a reset with the system's own.
bool isHandshakeCutOff(int systemError, std::string_view cause) {
    return systemError == ECONNRESET || systemError == ECONNABORTED || systemError == EPIPE ||
           cause.find("SSL_ERROR_SYSCALL") != std::string_view::npos;
}

class CurlHttpLayer final : public HttpLayer {
public:
    CurlHttpLayer() : share_(curl_share_init()) {
        // Name lookups and TLS sessions are shared by every handle; connections stay with the
        // handle that opened them, since libcurl does not let threads share one connection.
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShared);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShared);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    ~CurlHttpLayer() override {
        for (CURL* handle : idle_) curl_easy_cleanup(handle);
        curl_share_cleanup(share_);
    }

    Result<HttpResponse> send(const HttpRequest& request) override {
        if (request.deadline && request.deadline->passed()) {
            return Failure::transport(kDeadlineExceeded, TransportFault::final);
        }
        std::optional<RequestInFlight> inFlight;
        if (request.deadline) inFlight.emplace(*request.deadline);
        // An endpoint of user information alone has no host; libcurl would read the first path
        // segment as one and send the signed request there.
        if (request.url.host.empty()) return Failure::transport("no host in request URL", TransportFault::final);
        auto proxy = proxyForRequest(request.url.scheme, request.url.host);
        if (!proxy) return proxy.failure();

        CURL* handle = takeHandle();
        Exchange exchange(handle, request);
        curl_slist* headers = configure(handle, request, *proxy, exchange);
        char errorText[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);

        CURLcode code = curl_easy_perform(handle);
        long systemError = 0;
        curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &systemError);
        long tunnelStatus = 0;
        curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &tunnelStatus);
        bool sentWhole = !refusesTheTunnel(tunnelStatus) && wentOutWhole(handle, exchange);
        curl_slist_free_all(headers);
        giveBack(handle);

        if (code == CURLE_HTTP2_STREAM && exchange.bodySent < request.contentLength) {
            sendLaterBodiesOverHttp1(request.url.host);
        }
        if (code == CURLE_OK || exchange.answeredBeforeBodyEnd ||
            (code == CURLE_WRITE_ERROR && exchange.response.bodyTruncated)) {
            if (exchange.response.status / 100 != 2) withdrawFileBytes(exchange);
            return std::move(exchange.response);
        }
        withdrawFileBytes(exchange);
        if (exchange.bodyFailure) return *exchange.bodyFailure;
        Cause cause = exchange.headTooLong || refusedALine(exchange, code, errorText)
                          ? Cause{headTooLongText(), TransportFault::final}
                      : refusesTheTunnel(tunnelStatus)
                          ? tunnelRefusal(tunnelStatus)
                          : classify(code, errorText, static_cast<int>(systemError), request, *proxy);
        // An answer that broke off before its head, or after the head of a success, leaves open
        // what the service did; one whose head refused the request does not.
        bool outcomeOpen = !exchange.headersComplete || exchange.response.status / 100 == 2;
        if (sentWhole && outcomeOpen && request.body != nullptr) request.body->noteSentWhole();
        if (exchange.headersComplete) {
            // The answer is known and only its body broke off: whether that fails the request
            // depends on the answer, which is the caller's to judge.
            exchange.response.bodyFailure = cause.text;
            exchange.response.bodyFault = cause.fault;
            return std::move(exchange.response);
        }
        return Failure::transport(std::move(cause.text), cause.fault);
    }

private:
    static void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<CurlHttpLayer*>(self)->shareLocks_[static_cast<std::size_t>(data) % kShareLocks].lock();
    }
    static void unlockShared(CURL*, curl_lock_data data, void* self) {
        static_cast<CurlHttpLayer*>(self)->shareLocks_[static_cast<std::size_t>(data) % kShareLocks].unlock();
    }

    // The most recently used handle first, since it is the one most likely to hold an open
    // connection to the host.
    CURL* takeHandle() {
        {
            std::lock_guard lock(idleLock_);
            if (!idle_.empty()) {
                CURL* handle = idle_.back();
                idle_.pop_back();
                curl_easy_reset(handle);
                return handle;
            }
        }
        return curl_easy_init();
    }

    void giveBack(CURL* handle) {
        std::lock_guard lock(idleLock_);
        if (idle_.size() < kMaxIdleHandles) {
            idle_.push_back(handle);
        } else {
            curl_easy_cleanup(handle);
        }
    }

    curl_slist* configure(CURL* handle, const HttpRequest& request, const std::string& proxy, Exchange& exchange) {
        std::string url = request.url.text();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_SHARE, share_);
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        // The path goes out exactly as built: "." and ".." segments are part of object names.
        curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        // https is the only protocol that runs, whatever a URL names: libcurl would otherwise also
        // speak file, gopher, dict, ftp and more, and send a request in cleartext over http.
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                         static_cast<long>(sendsBodyOverHttp1(request) ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
        curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
        curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
        curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, request.freshConnection ? 1L : 0L);
        configureTrust(handle);
        // The proxy and its bypass list were decided by proxyForRequest: an empty proxy and an
        // empty bypass list switch off libcurl's own reading of the same variables, whose rules
        // differ from ours.
        curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
        if (!proxy.empty()) {
            curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
            // The proxy's answer to CONNECT is not the service's answer to the request.
            curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        }
        if (request.deadline) {
            curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watchTransfer);
            curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
            curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, noteRequestSent);
            curl_easy_setopt(handle, CURLOPT_PREREQDATA, &exchange);
        }
        curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, limitUnsentBytes);

        configureMethod(handle, request, exchange);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, receiveHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receiveBody);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);

        // The Host value is exactly the URL's host: libcurl would drop a default port that the
        // region lookup keeps and signs.
        curl_slist* list = curl_slist_append(nullptr, ("Host: " + request.url.host).c_str());
        for (const auto& field : request.headers.fields()) {
            list = curl_slist_append(list, (field.name + ": " + field.value).c_str());
        }
        // libcurl's own additions that must not reach the service: the signature does not cover
        // them and the service does not expect them.
        for (const char* suppressed : {"Accept:", "Expect:", "Transfer-Encoding:"}) {
            if (!request.headers.has(std::string_view(suppressed, std::strlen(suppressed) - 1))) {
                list = curl_slist_append(list, suppressed);
            }
        }
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
        return list;
    }

    // An HTTP/2 service may answer a request before its body has all arrived, then end the stream
    // (RST_STREAM with NO_ERROR), and the answer stands. libcurl loses such an answer and reports
    // only the ended stream, so the next request with a body to that host goes over HTTP/1.1,
    // where the same answer can be read; requests without a body keep HTTP/2.
    void sendLaterBodiesOverHttp1(const std::string& host) {
        std::lock_guard lock(http1HostsLock_);
        http1Hosts_.insert(host);
    }

    bool sendsBodyOverHttp1(const HttpRequest& request) {
        if (request.contentLength == 0) return false;
        std::lock_guard lock(http1HostsLock_);
        return http1Hosts_.contains(request.url.host);
    }

    static void configureMethod(CURL* handle, const HttpRequest& request, Exchange& exchange) {
        bool sendsLength = request.method == "PUT" || request.method == "POST";
        if (sendsLength) {
            // An upload with a known size: "Content-Length" follows contentLength, 0 included,
            // and no form encoding is ever added.
            curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.contentLength));
            curl_easy_setopt(handle, CURLOPT_READFUNCTION, readBody);
            curl_easy_setopt(handle, CURLOPT_READDATA, &exchange);
            if (request.method != "PUT") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (request.method == "GET") {
            curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }

    // The roots: SSL_CERT_FILE and SSL_CERT_DIR when set, the system's otherwise.
    void configureTrust(CURL* handle) const {
        if (!trustedRootsFile_.empty()) {
            curl_easy_setopt(handle, CURLOPT_CAINFO, trustedRootsFile_.c_str());
            curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, trustedRootsFile_.c_str());
        }
        if (!trustedRootsDirectory_.empty()) {
            curl_easy_setopt(handle, CURLOPT_CAPATH, trustedRootsDirectory_.c_str());
            curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, trustedRootsDirectory_.c_str());
        }
    }

    struct Cause {
        FailureText text;
        TransportFault fault;
    };

    // Transient is what the peer or the path broke: a reset or a close at any stage, the TLS
    // handshake included. Final is what another attempt would meet again: a name that does not
    // resolve, a port where nothing listens (the user should hear of a wrong host or port at once),
    // a certificate or handshake that fails verification, and the deadline.
    static Cause classify(CURLcode code, const char* errorText, int systemError, const HttpRequest& request,
                          std::string_view proxy) {
        // libcurl's text may quote what the peer or the proxy sent, and the proxy URL it was given.
        const std::string curlText =
            withoutProxyPassword(trimmed(errorText[0] != '\0' ? errorText : curl_easy_strerror(code)), proxy);
        const FailureText cause = fromOutside(curlText);
        switch (code) {
            case CURLE_ABORTED_BY_CALLBACK:
                return {kDeadlineExceeded, TransportFault::final};
            case CURLE_OPERATION_TIMEDOUT:
                if (request.deadline && request.deadline->passed()) return {kDeadlineExceeded, TransportFault::final};
                return {"connection timed out: " + cause, TransportFault::retryable};
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
            case CURLE_HTTP2:
            case CURLE_HTTP2_STREAM:
            // A reused connection that the peer had closed: libcurl would send the request again
            // on a new one, which needs a body it can rewind. Another attempt does that.
            case CURLE_SEND_FAIL_REWIND:
                return {cause, TransportFault::connectionClosed};
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
                return {cause, TransportFault::retryable};
            case CURLE_SSL_CONNECT_ERROR:
                return {cause,
                        isHandshakeCutOff(systemError, curlText) ? TransportFault::retryable : TransportFault::final};
            default:
                return {cause, TransportFault::final};
        }
    }

    // A proxy that answered CONNECT with anything but 2xx has refused the tunnel; libcurl gives no
    // code for it of its own. Another attempt would be refused again (407 and 403 want a setting
    // changed), so it is final, named by the status and its standard phrase: the proxy's own
    // phrase is not needed to say what happened.
    static bool refusesTheTunnel(long status) { return status != 0 && status / 100 != 2; }

    static Cause tunnelRefusal(long status) {
        std::string phrase = standardReasonPhrase(static_cast<int>(status));
        return {"proxy refused the tunnel: " + std::to_string(status) + (phrase.empty() ? "" : " " + phrase),
                TransportFault::final};
    }

    static constexpr std::size_t kShareLocks = 8;
    CurlGlobal global_;
    // Part of the layer's settings, so read once when it is set up rather than for every request.
    const std::string trustedRootsFile_ = processEnvironment("SSL_CERT_FILE");
    const std::string trustedRootsDirectory_ = processEnvironment("SSL_CERT_DIR");
    CURLSH* share_;
    std::array<std::mutex, kShareLocks> shareLocks_;
    std::mutex idleLock_;
    std::vector<CURL*> idle_;
    std::mutex http1HostsLock_;
    std::set<std::string> http1Hosts_;
};

}  // namespace

std::unique_ptr<HttpLayer> createHttpLayer() { return std::make_unique<CurlHttpLayer>(); }

}  // namespace objstore
