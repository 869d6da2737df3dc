/*
 * Runs an HTTPS server inside the test process that gives scripted answers and keeps a record of
 * the requests it got. The accept loop calls State::serve on a thread per connection; after the
 * TLS handshake it calls serveRequest until the connection is to close, be reset or stop. For each
 * request the head is read and parsed, a response is chosen from the queue or the handler, and the
 * body is read before or after the answer as that response says. The test's thread and the
 * connection threads meet in State, whose mutex guards the queue, the handler, the records and the
 * counters.
 */
#include "tests/bench/test_server.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "tests/bench/internal.h"

namespace bench {
namespace {

// Both the capacity of a stream's buffer and the most that an unpaced read asks for.
constexpr std::size_t kReadBufferSize = 256 * 1024;
// Well below the buffer's capacity, so a head or chunk line that has not ended is given up before
// the buffer is full.
constexpr std::size_t kMaxHeadSize = 64 * 1024;
// As a limit it leaves any real Content-Length unchanged under std::min, and a chunked body does
// not reach it.
constexpr std::uint64_t kWholeBody = UINT64_MAX;

using SslContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts are needed since tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool hasHeader(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const Header& header) { return equalsIgnoringCase(header.name, name); });
}

// Returns a view into the argument's own characters, so the result lasts only as long as they do.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string usualReason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 416: return "Requested Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// Offers only HTTP/1.1; a client that offers nothing else gets no ALPN answer and may still speak it.
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
                 unsigned int offeredLength, void*) {
    // ALPN's wire form is a length byte followed by the name: 8, then the eight characters of
    // "http/1.1". The size passed on leaves out the literal's closing NUL.
    static const unsigned char kOurs[] = "\x08http/1.1";
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outLength, kOurs, sizeof kOurs - 1, offered, offeredLength) !=
        OPENSSL_NPN_NEGOTIATED) {
        // The handshake then goes on as if ALPN had not been offered, instead of ending in an
        // alert.
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// Gives a null pointer on failure and leaves OpenSSL's error queue as it is, because the
// TestServer constructor reads the reason from there.
SslContextPtr makeContext(const ServerCertificate& certificate) {
    SslContextPtr context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) return context;
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_alpn_select_cb(context.get(), selectHttp11, nullptr);
    // The certificate goes in first, so that loading the key also checks that the two belong
    // together.
    if (SSL_CTX_use_certificate_chain_file(context.get(), certificate.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), certificate.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        return SslContextPtr(nullptr, SSL_CTX_free);
    }
    return context;
}

// The TLS side of one accepted connection, with a read buffer in front of it.
class TlsStream {
public:
    // Borrows the SSL object, which must outlive the stream.
    explicit TlsStream(SSL* ssl) : ssl_(ssl), buffer_(kReadBufferSize) {}

    // The view points into the buffer: consume() leaves its bytes in place, but the next fill()
    // may move or overwrite them.
    std::string_view buffered() const { return {buffer_.data() + begin_, end_ - begin_}; }
    void consume(std::size_t size) { begin_ += size; }

    // Reads whatever the peer sends next into the buffer, at most `most` bytes; false at the end
    // of the stream or on error.
    bool fill(std::size_t most = kReadBufferSize) {
        // With everything consumed, reading starts at the front again and nothing has to be
        // copied.
        if (begin_ == end_) begin_ = end_ = 0;
        // Only when the end is reached are unread bytes moved to the front; memmove is used
        // because the two ranges may overlap. With begin_ at 200 KiB of the 256, the last 56 KiB
        // move down and 200 KiB become free.
        if (end_ == buffer_.size()) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        // Still full after the move means that nothing has been consumed, so there is no room to
        // read into.
        if (end_ == buffer_.size()) return false;
        std::size_t got = 0;
        if (SSL_read_ex(ssl_, buffer_.data() + end_, std::min(buffer_.size() - end_, most), &got) != 1) {
            // OpenSSL's error queue belongs to the thread, and entries left in it could be taken
            // for the outcome of a later call.
            ERR_clear_error();
            return false;
        }
        end_ += got;
        return true;
    }

    // Empty data counts as written without a call to OpenSSL; answers without a body rely on that.
    bool write(std::string_view data) {
        while (!data.empty()) {
            std::size_t written = 0;
            if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1) {
                ERR_clear_error();
                return false;
            }
            data.remove_prefix(written);
        }
        return true;
    }

    // Everything up to and including the blank line that ends a request head, and when its first
    // bytes arrived; nothing at the end of the stream.
    std::optional<std::string> readHead(std::chrono::steady_clock::time_point* arrival) {
        // Bytes left over from the last read come first, so a request sent right behind the
        // previous one is found without another read.
        if (buffered().empty() && !fill()) return std::nullopt;
        *arrival = std::chrono::steady_clock::now();
        for (;;) {
            // Searches all of the unread bytes each time, so a blank line split across two reads
            // is still found. What follows it stays in the buffer as the start of the body.
            std::size_t end = buffered().find("\r\n\r\n");
            if (end != std::string_view::npos) {
                std::string head(buffered().substr(0, end + 4));
                consume(head.size());
                return head;
            }
            if (buffered().size() > kMaxHeadSize || !fill()) return std::nullopt;
        }
    }

    // One line of chunked framing, without its CRLF.
    std::optional<std::string> readLine() {
        // An empty line gives an empty string, which callers tell apart from the nothing returned
        // at the end of the stream or for an overlong line.
        for (;;) {
            std::size_t end = buffered().find("\r\n");
            if (end != std::string_view::npos) {
                std::string line(buffered().substr(0, end));
                consume(end + 2);
                return line;
            }
            if (buffered().size() > kMaxHeadSize || !fill()) return std::nullopt;
        }
    }

private:
    SSL* ssl_;
    std::vector<char> buffer_;
    // The unread bytes are those from begin_ up to end_, with begin_ <= end_ <= buffer_.size().
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// How the request's body is delimited.
struct BodyFraming {
    bool chunked = false;
    std::uint64_t length = 0;  // when not chunked
};

// from_chars accepts no sign or leading blank for an unsigned value and reports overflow; the end
// check refuses "12x". In that last case the value has already been written, so it counts only
// when the result is true.
bool parseDecimal(std::string_view text, std::uint64_t* value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Relies on the head ending in a blank line, as readHead delivers it: each search for a line end
// then succeeds, and the header loop stops at that blank line.
bool parseHead(ReceivedRequest& request, std::string* why) {
    std::string_view rest(request.head);
    std::size_t lineEnd = rest.find("\r\n");
    std::string_view line = rest.substr(0, lineEnd);
    std::size_t firstSpace = line.find(' ');
    std::size_t secondSpace = line.find(' ', firstSpace + 1);
    // A request line has exactly two spaces. If the first is missing, npos + 1 wraps to 0 and the
    // second search simply fails as well.
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos ||
        line.find(' ', secondSpace + 1) != std::string_view::npos) {
        *why = "malformed request line";
        return false;
    }
    request.method = line.substr(0, firstSpace);
    request.target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    request.version = line.substr(secondSpace + 1);
    if (request.method.empty() || request.target.empty() || !request.version.starts_with("HTTP/1.")) {
        *why = "malformed request line";
        return false;
    }
    rest.remove_prefix(lineEnd + 2);
    while (!rest.starts_with("\r\n")) {
        lineEnd = rest.find("\r\n");
        line = rest.substr(0, lineEnd);
        rest.remove_prefix(lineEnd + 2);
        std::size_t colon = line.find(':');
        // Refuses an empty name, a line without a colon, a continuation line that starts with a
        // blank, and blanks inside or after the name. The loop condition has ruled out an empty
        // line, so front() has a character to read.
        if (colon == 0 || colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t' ||
            line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
            *why = "malformed header line \"" + std::string(line) + "\"";
            return false;
        }
        // Repeated headers stay separate entries in the order received, with the name's letter
        // case kept.
        request.headers.push_back({std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1)))});
    }
    return true;
}

bool framingOf(const ReceivedRequest& request, BodyFraming* framing, std::string* why) {
    // Transfer-Encoding decides before Content-Length is looked at. Only "chunked" by itself is
    // taken; "gzip, chunked" is refused.
    if (auto coding = request.header("Transfer-Encoding")) {
        framing->chunked = true;
        if (!equalsIgnoringCase(*coding, "chunked")) {
            *why = "unsupported Transfer-Encoding " + *coding;
            return false;
        }
        return true;
    }
    for (const Header& header : request.headers) {
        if (!equalsIgnoringCase(header.name, "Content-Length")) continue;
        std::uint64_t length = 0;
        // A repeated Content-Length may say the same again: 5 and 5 pass, 5 and 6 do not. Without
        // the header the length stays 0, meaning no body.
        if (!parseDecimal(header.value, &length) || (framing->length != 0 && framing->length != length)) {
            *why = "bad Content-Length " + header.value;
            return false;
        }
        framing->length = length;
    }
    return true;
}

// Holds the reading of a body back to its pace; every sleep ends early when the server stops.
class BodyPacer {
public:
    // The clock starts here, so a pacer is made just before its body is read. It keeps references
    // to the pace and the loop, which must outlive it.
    BodyPacer(const BodyPace& pace, const internal::AcceptLoop& loop)
        : pace_(pace), loop_(loop), start_(std::chrono::steady_clock::now()) {}

    // How much to read at once: a paced reader takes small pieces, so that what it has not read
    // stays with the sender as it would on a slow link, rather than in this server's buffer.
    std::size_t readSize() const {
        // A paced read asks for a twentieth of a second's worth: 50 bytes at 1000 per second. The
        // lower bound of 1 matters below 20 per second, where the division gives 0 and a read
        // could make no progress.
        return pace_.bytesPerSecond == 0 ? kReadBufferSize
                                         : static_cast<std::size_t>(std::max<std::uint64_t>(pace_.bytesPerSecond / 20, 1));
    }

    // Takes the number of body bytes so far, not the size of the last piece.
    void took(std::uint64_t total) {
        // The pause happens once, at the first piece that brings the total to pauseAfter or
        // beyond, which need not be that exact count.
        if (pace_.pauseAfter != 0 && !paused_ && total >= pace_.pauseAfter) {
            paused_ = true;
            if (pace_.onPause) pace_.onPause();
            loop_.sleepUnlessStopped(pace_.pause);
            // The rate holds for what follows the pause, not for the time it took.
            start_ += pace_.pause;
        }
        if (pace_.bytesPerSecond != 0) {
            // The due time is worked out from the start and the whole total, so small delays do
            // not add up. At 1000 bytes per second, 500 bytes are due 500,000 microseconds after
            // the start, and only what is left of that is slept.
            auto due = start_ + std::chrono::microseconds(total * 1'000'000 / pace_.bytesPerSecond);
            loop_.sleepUnlessStopped(due - std::chrono::steady_clock::now());
        }
    }

private:
    const BodyPace& pace_;
    const internal::AcceptLoop& loop_;
    std::chrono::steady_clock::time_point start_;
    bool paused_ = false;
};

// Takes body bytes into the record: counted and hashed always, kept while they fit the limit.
class BodySink {
public:
    BodySink(ReceivedRequest& request, std::size_t keptLimit, BodyPacer& pacer)
        : request_(request), keptLimit_(keptLimit), pacer_(pacer) {}

    std::size_t readSize() const { return pacer_.readSize(); }

    void take(std::string_view data) {
        digest_.update(data.data(), data.size());
        request_.bodyLength += data.size();
        // A body over the limit is dropped whole, not cut. With a limit of 10, pieces of 6 and 6
        // leave bodyLength at 12 and the body empty, while the digest covers all 12 bytes.
        if (keeping_ && request_.bodyLength > keptLimit_) {
            keeping_ = false;
            // Swapping with an empty string gives the memory back, which clear() need not do.
            std::string().swap(request_.body);
        }
        if (keeping_) request_.body.append(data);
        // Comes last, so the bytes are already counted when the pacer sleeps and holds up the next
        // read.
        pacer_.took(request_.bodyLength);
    }

    // Ends the digest, so it is called once, after the last take(). For a body cut short the
    // digest covers the bytes that did arrive.
    void finish(bool complete) {
        request_.bodySha256 = digest_.finishHex();
        request_.bodyComplete = complete;
    }

private:
    ReceivedRequest& request_;
    std::size_t keptLimit_;
    BodyPacer& pacer_;
    internal::Sha256 digest_;
    bool keeping_ = true;
};

// Moves up to `wanted` bytes of the stream into the sink; false when the stream ends first.
bool pass(TlsStream& stream, BodySink& sink, std::uint64_t wanted) {
    while (wanted > 0) {
        // Reads only when the buffer is empty, so body bytes that came along with the head are
        // used first.
        if (stream.buffered().empty() && !stream.fill(sink.readSize())) return false;
        // Takes no more than is wanted; the line end after a chunk, or the next request, stays in
        // the buffer for whoever reads next.
        std::string_view piece = stream.buffered().substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                                 wanted, stream.buffered().size())));
        // The piece is a view into the buffer, so it is handed over before any further fill().
        sink.take(piece);
        stream.consume(piece.size());
        wanted -= piece.size();
    }
    return true;
}

// Reads a chunked body, its last chunk and trailer included, stopping early once `limit` bytes
// are in. Returns whether the whole body was read.
bool readChunked(TlsStream& stream, BodySink& sink, std::uint64_t limit) {
    std::uint64_t received = 0;
    for (;;) {
        std::optional<std::string> sizeLine = stream.readLine();
        if (!sizeLine) return false;
        std::string_view digits(*sizeLine);
        // Drops a chunk extension: "1a;name=value" leaves "1a", a chunk of 26 bytes.
        digits = trimBlanks(digits.substr(0, digits.find(';')));
        std::uint64_t size = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return false;
        if (size == 0) break;
        // received does not exceed limit at this point, so the subtraction cannot wrap.
        std::uint64_t wanted = std::min(size, limit - received);
        if (!pass(stream, sink, wanted)) return false;
        received += wanted;
        // Stopping at the limit counts as incomplete, even when the chunk itself was read to its
        // end.
        if (wanted < size || received >= limit) return false;
        std::optional<std::string> chunkEnd = stream.readLine();
        // The chunk's data must be followed directly by a line end; anything else means the stated
        // size was wrong.
        if (!chunkEnd || !chunkEnd->empty()) return false;
    }
    for (;;) {  // the trailer section, up to its blank line
        std::optional<std::string> trailer = stream.readLine();
        if (!trailer) return false;
        // The blank line has to be consumed here, or it would be taken for the start of the next
        // request's head.
        if (trailer->empty()) return true;
    }
}

bool readBody(TlsStream& stream, ReceivedRequest& request, const BodyFraming& framing, std::size_t keptLimit,
              std::uint64_t limit, BodyPacer& pacer) {
    BodySink sink(request, keptLimit, pacer);
    // Reading up to the limit is not enough for a complete body: with a length of 100 and a limit
    // of 50, pass() succeeds and the comparison still makes the result false.
    bool complete = framing.chunked ? readChunked(stream, sink, limit)
                                    : pass(stream, sink, std::min(framing.length, limit)) && limit >= framing.length;
    sink.finish(complete);
    return complete;
}

// A Content-Length or Transfer-Encoding in the script suppresses the computed length, so a script
// can announce a length that its body does not have.
std::string responseHead(const ScriptedResponse& response) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       response.reason.value_or(usualReason(response.status)) + "\r\n";
    for (const Header& header : response.headers) head += header.name + ": " + header.value + "\r\n";
    // HTTP gives 1xx, 204 and 304 responses no body, so no length is added for them.
    bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
    if (!bodiless && !hasHeader(response.headers, "Content-Length") &&
        !hasHeader(response.headers, "Transfer-Encoding")) {
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    return head + "\r\n";
}

// Either side can end the connection with "Connection: close", and an HTTP/1.0 request ends it
// without saying so.
bool closesAfterwards(const ReceivedRequest& request, const ScriptedResponse& response) {
    auto closes = [](const std::optional<std::string>& connection) {
        return connection && equalsIgnoringCase(*connection, "close");
    };
    for (const Header& header : response.headers) {
        if (equalsIgnoringCase(header.name, "Connection") && equalsIgnoringCase(header.value, "close")) return true;
    }
    return closes(request.header("Connection")) || request.version == "HTTP/1.0";
}

}  // namespace

// Gives the first field of that name; headerCount() tells whether there were more.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const Header& field : headers) {
        if (equalsIgnoringCase(field.name, name)) return field.value;
    }
    return std::nullopt;
}

std::size_t ReceivedRequest::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const Header& field) { return equalsIgnoringCase(field.name, name); }));
}

// Without a "?" find() returns npos, and substr then gives the whole target.
std::string ReceivedRequest::path() const { return target.substr(0, target.find('?')); }

// Splits at the first "?", so "/a?b?c" gives "b?c". A target without a query and one that ends in
// "?" both give an empty string.
std::string ReceivedRequest::query() const {
    std::size_t mark = target.find('?');
    return mark == std::string::npos ? "" : target.substr(mark + 1);
}

ScriptedResponse xmlResponse(int status, std::string body, Headers headers) {
    // Goes in front of the given headers and replaces none of them.
    headers.insert(headers.begin(), {"Content-Type", "application/xml"});
    ScriptedResponse response;
    response.status = status;
    response.headers = std::move(headers);
    response.body = std::move(body);
    return response;
}

// All that the connection threads and the test's thread share. The options and the TLS context are
// set on construction and only read afterwards; the fields from queue to maxInFlight are used
// under the mutex.
struct TestServer::State {
    State(ServerOptions serverOptions, SslContextPtr sslContext)
        : options(serverOptions), context(std::move(sslContext)) {}

    // What serveRequest tells serve to do with the connection after a request.
    enum class Next { KeepAlive, Close, Reset };

    // The record of one request while it is served: counted in flight until answered, and
    // published to requests() once its reading has ended, whichever way the serving ends.
    class Slot {
    public:
        Slot(State& state, ReceivedRequest received) : request(std::move(received)), state_(state) {
            // Enters a copy in the list at once, so its place follows the arrival of the heads,
            // not the ends of the bodies. The index stays valid because entries are only appended.
            index_ = state.begin(request);
        }
        // Covers the early returns in serveRequest: a request whose connection broke or was reset
        // still leaves the in-flight count and still appears in requests().
        ~Slot() {
            answered();
            if (!published_) state_.publish(index_, request);
        }
        void answered() {
            // Makes a second call do nothing, so the count goes down once although the destructor
            // calls this again.
            if (std::exchange(answered_, true)) return;
            std::lock_guard lock(state_.mutex);
            --state_.inFlight;
        }
        void publish() {
            // Keeps the destructor from publishing again, which would count the request twice in
            // doneCount.
            published_ = true;
            state_.publish(index_, request);
        }
        ReceivedRequest request;

    private:
        State& state_;
        std::size_t index_ = 0;
        bool answered_ = false;
        bool published_ = false;
    };

    std::size_t begin(const ReceivedRequest& request) {
        std::lock_guard lock(mutex);
        // The count rises before the maximum is taken, so the request that is just beginning is
        // included.
        maxInFlight = std::max(maxInFlight, ++inFlight);
        received.push_back(request);
        done.push_back(false);
        return received.size() - 1;
    }

    void publish(std::size_t index, const ReceivedRequest& request) {
        {
            std::lock_guard lock(mutex);
            // Replaces the copy made in begin(), which had only the head, with the record as it
            // now stands.
            received[index] = request;
            done[index] = true;
            ++doneCount;
        }
        // Notifies after the lock is released, so that a woken waiter can take the mutex at once.
        published.notify_all();
    }

    ScriptedResponse choose(const ReceivedRequest& request) {
        Handler chosenHandler;
        {
            std::lock_guard lock(mutex);
            if (!queue.empty()) {
                ScriptedResponse next = std::move(queue.front());
                queue.pop_front();
                return next;
            }
            chosenHandler = handler;
        }
        // The handler runs on a copy and outside the lock. It may therefore call the server's own
        // methods, such as enqueue(), but must expect calls from several connections at the same
        // time. With neither queue nor handler, a default response is given.
        return chosenHandler ? chosenHandler(request) : ScriptedResponse{};
    }

    void serve(int fd, std::uint64_t connection) {
        // Connections are numbered from 1, so a value of 2 resets the first two.
        if (connection <= options.handshakesReset) {
            char hello[512];
            // Waits for the client's first bytes, so that the reset meets a handshake under way.
            // What they are does not matter.
            static_cast<void>(::recv(fd, hello, sizeof hello, 0));
            internal::resetOnClose(fd);
            return;
        }
        // Freeing the SSL object leaves the descriptor open, since SSL_set_fd does not hand over
        // ownership; the accept loop closes it once this function returns.
        SslPtr ssl(SSL_new(context.get()), SSL_free);
        if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
            ERR_clear_error();  // clients that refuse our certificate end here, as they should
            return;
        }
        // Null when the client sent no server name; the record then holds an empty string.
        const char* serverName = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
        TlsStream stream(ssl.get());
        Next next = Next::KeepAlive;
        while (next == Next::KeepAlive && !loop.stopping()) {
            next = serveRequest(stream, connection, serverName ? serverName : "");
        }
        if (next == Next::Reset) {
            // Returns without SSL_shutdown, whose close notice would make the end look orderly to
            // the client.
            internal::resetOnClose(fd);
            return;
        }
        SSL_shutdown(ssl.get());
        ERR_clear_error();
    }

    // Serves one request from its head to its answer and says what becomes of the connection.
    Next serveRequest(TlsStream& stream, std::uint64_t connection, const std::string& serverName) {
        ReceivedRequest request;
        std::optional<std::string> head = stream.readHead(&request.arrival);
        if (!head) return Next::Close;  // the client is done with the connection
        request.head = std::move(*head);
        request.connection = connection;
        request.serverName = serverName;
        std::string why;
        BodyFraming framing;
        if (!parseHead(request, &why) || !framingOf(request, &framing, &why)) {
            // Happens before a Slot exists, so a malformed request fails the test but does not
            // show up in requests().
            ADD_FAILURE() << "test server: " << why << " in request:\n" << request.head;
            stream.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return Next::Close;
        }
        request.chunked = framing.chunked;
        // The local request has been moved from here on; slot.request is the one to use.
        Slot slot(*this, std::move(request));
        // The response is chosen from the head alone: a handler sees an empty body, because the
        // pace and order of reading the body depend on the response.
        ScriptedResponse response = choose(slot.request);
        if (response.action == Action::ResetDuringBody) {
            // A length of 101 gives 50 bytes before the reset. A chunked body does not tell its
            // length in advance, so a single byte is read.
            std::uint64_t half = framing.chunked ? 1 : framing.length / 2;
            BodyPacer pacer(response.pace, loop);
            readBody(stream, slot.request, framing, options.keptBodyLimit, half, pacer);
            return Next::Reset;
        }
        if (response.unaskedContinue && !stream.write("HTTP/1.1 100 Continue\r\n\r\n")) return Next::Close;
        if (!response.answerBeforeBody) {
            bool complete = readWholeBody(stream, slot.request, framing, response.pace);
            // Published before the answer is written, so a test whose client has its answer finds
            // the request in requests().
            slot.publish();
            if (!complete) return Next::Close;
            if (response.action == Action::ResetAfterBody) return Next::Reset;
        }
        if (loop.sleepUnlessStopped(response.delay)) return Next::Close;
        bool keepAlive = answer(stream, slot.request, response);
        slot.answered();
        if (response.answerBeforeBody) {
            // If the answer failed or ends the connection, the body is left unread, and the record
            // is published as it stands.
            keepAlive = keepAlive && readWholeBody(stream, slot.request, framing, response.pace);
            slot.publish();
        }
        return keepAlive && !closesAfterwards(slot.request, response) ? Next::KeepAlive : Next::Close;
    }

    bool readWholeBody(TlsStream& stream, ReceivedRequest& request, const BodyFraming& framing, const BodyPace& pace) {
        auto expect = request.header("Expect");
        // A client that sent this header may hold its body back until told to go on, so the
        // interim response comes before the first read.
        if (expect && equalsIgnoringCase(*expect, "100-continue") && !stream.write("HTTP/1.1 100 Continue\r\n\r\n")) {
            return false;
        }
        BodyPacer pacer(pace, loop);
        return readBody(stream, request, framing, options.keptBodyLimit, kWholeBody, pacer);
    }

    bool writeAnswer(TlsStream& stream, const std::string& head, std::string_view body, const AnswerPace& pace) {
        if (pace.bytes == 0) return stream.write(head) && stream.write(body);
        // Joined into one string so that, when the head is paced too, a piece can run across the
        // end of the head into the body.
        std::string whole = head + std::string(body);
        std::string_view rest(whole);
        if (!pace.headToo) {
            if (!stream.write(rest.substr(0, head.size()))) return false;
            rest.remove_prefix(head.size());
        }
        for (std::size_t paced = 0; !rest.empty(); paced += pace.bytes) {
            // With bytes at 10 and pacedBytes at 20, a rest of 100 goes out as 10, 10 and then 80
            // at once. A pacedBytes of 0 paces everything.
            bool pacing = pace.pacedBytes == 0 || paced < pace.pacedBytes;
            std::string_view piece = pacing ? rest.substr(0, pace.bytes) : rest;
            if (!stream.write(piece)) return false;
            rest.remove_prefix(piece.size());
            // There is no wait after the last piece, so the answer is over once its bytes are
            // written.
            if (!rest.empty() && loop.sleepUnlessStopped(pace.every)) return false;
        }
        return true;
    }

    // Sends the response as its action says; true when the connection can carry another request.
    bool answer(TlsStream& stream, const ReceivedRequest& request, const ScriptedResponse& response) {
        // A HEAD answer keeps the Content-Length that the scripted body gives it and leaves out
        // only the bytes.
        std::string_view body = request.method == "HEAD" ? std::string_view() : std::string_view(response.body);
        switch (response.action) {
            case Action::Answer: return writeAnswer(stream, responseHead(response), body, response.answerPace);
            case Action::CloseAfterHeaders: stream.write(responseHead(response)); return false;
            case Action::ShortBody:
                // The head announces the whole body and half of it follows: 5 bytes of 10, before
                // the connection closes.
                if (stream.write(responseHead(response))) stream.write(body.substr(0, body.size() / 2));
                return false;
            // Holds the connection open and silent until the server stops.
            case Action::NeverAnswer: loop.waitUntilStopped(); return false;
            case Action::SilentAfterHeaders:
                stream.write(responseHead(response));
                loop.waitUntilStopped();
                return false;
            // Nothing is written for these. ResetDuringBody does not get this far, as serveRequest
            // returns before calling answer().
            case Action::CloseBeforeAnswer:
            case Action::ResetDuringBody:
            case Action::ResetAfterBody: return false;
        }
        return false;
    }

    ServerOptions options;
    SslContextPtr context;

    mutable std::mutex mutex;
    mutable std::condition_variable published;
    // One queue for all connections: whichever request asks next gets the front.
    std::deque<ScriptedResponse> queue;
    Handler handler;
    std::vector<ReceivedRequest> received;  // in the order the heads arrived
    std::vector<bool> done;                 // whether each one's reading has ended
    // Equal to the number of true entries in done, kept so that waiters need not count them.
    std::size_t doneCount = 0;
    std::size_t inFlight = 0;
    std::size_t maxInFlight = 0;
    // Last, so that its threads are gone before anything they use.
    internal::AcceptLoop loop;
};

TestServer::TestServer(const ServerCertificate& certificate, ServerOptions options) {
    SslContextPtr context = makeContext(certificate);
    if (!context) {
        char why[256];
        // Takes the earliest queued error, the one closest to the cause.
        ERR_error_string_n(ERR_get_error(), why, sizeof why);
        ERR_clear_error();
        ADD_FAILURE() << "test server cannot use " << certificate.certFile << ": " << why;
    }
    state_ = std::make_unique<State>(options, std::move(context));
    // The state exists even without a context, so the other methods can still be called; the loop
    // is not started and the port stays 0.
    if (!state_->context) return;
    // The threads hold a plain pointer, which stays valid because the loop belongs to the state
    // and is stopped before the state's other members are destroyed.
    State* state = state_.get();
    state_->loop.start(options.ipv6, [state](int fd, std::uint64_t connection) { state->serve(fd, connection); });
}

// Stops the threads while the state is still whole. A test may have called stop() already and the
// loop's destructor calls it again, so it must bear repetition.
TestServer::~TestServer() { stop(); }

void TestServer::stop() { state_->loop.stop(); }

std::uint16_t TestServer::port() const { return state_->loop.port(); }

std::string TestServer::hostPort() const {
    // An IPv6 literal needs brackets in front of a port, as in "[::1]:8443".
    return (state_->options.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port());
}

std::string TestServer::url() const { return "https://" + hostPort(); }

void TestServer::enqueue(ScriptedResponse response) {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(response));
}

void TestServer::setHandler(Handler handler) {
    // Applies to responses chosen from now on; a request that has already copied the old handler
    // still uses it.
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

// Anything above 0 at the end of a test means that fewer requests came than were scripted.
std::size_t TestServer::unusedResponses() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

std::vector<ReceivedRequest> TestServer::requests() const {
    std::lock_guard lock(state_->mutex);
    std::vector<ReceivedRequest> finished;
    for (std::size_t i = 0; i < state_->received.size(); ++i) {
        // Requests still being read are left out, so the result can lack an earlier request while
        // holding a later one.
        if (state_->done[i]) finished.push_back(state_->received[i]);
    }
    return finished;
}

bool TestServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // Returns at once if enough requests are already done, and false on timeout. It counts
    // requests whose reading has ended, whether or not their answers have been sent.
    return state_->published.wait_for(lock, timeout, [&] { return state_->doneCount >= n; });
}

std::size_t TestServer::maxInFlight() const {
    std::lock_guard lock(state_->mutex);
    return state_->maxInFlight;
}

std::uint64_t TestServer::connections() const { return state_->loop.connectionsAccepted(); }

}  // namespace bench
