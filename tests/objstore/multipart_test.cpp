/*
 * Checks multipart uploads without a network, from the arithmetic of the part layout up to whole
 * parallel uploads. A StorageClient is given a ScriptedHttp, which drains each body, records the
 * request and asks the test's own function for the answer; the test then reads the record.
 * MarkedFile supplies files whose part starts can be recognised, so a recorded body shows which
 * range was read. Answers run on the upload's worker threads, so the record is locked, and tests
 * steer the workers through a Signal, a condition variable or the request's deadline.
 */
#include "objstore/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "objstore/digest.h"
#include "objstore/object_rules.h"

namespace objstore {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kGiB = 1024 * kMiB;
constexpr std::int64_t kTiB = 1024 * kGiB;
// The space and object names also stand in the scripted replies and in expected paths such as
// /media/big.bin, so they have to change together.
constexpr const char* kSpace = "media";
constexpr const char* kObject = "big.bin";

// ---------------------------------------------------------------------------------------------
// Part layout and the completion document

TEST(ComputePartLayout, CutsEachSizeIntoTheFewestWholeMinimumParts) {
    struct Case {
        std::int64_t size;
        int partCount;
        std::int64_t partSize;
        std::int64_t lastPartSize;
    };
    // 671088640000 bytes are exactly 10000 parts of 64 MiB. One byte more needs the next part
    // size, 128 MiB: 5000 whole parts hold the same 671088640000 bytes and part 5001 holds the
    // last one. At 5 TiB, 10000 parts would have to carry a little over 524 MiB each, so the part
    // size becomes 576 MiB, nine times 64; 9102 whole parts then leave 128 MiB for part 9103.
    const Case cases[] = {
        {64 * kMiB, 1, 64 * kMiB, 64 * kMiB},
        {64 * kMiB + 1, 2, 64 * kMiB, 1},
        {100 * kMiB, 2, 64 * kMiB, 36 * kMiB},
        {1 * kGiB, 16, 64 * kMiB, 64 * kMiB},
        {671088640000, 10000, 64 * kMiB, 64 * kMiB},
        {671088640001, 5001, 128 * kMiB, 1},
        {1342177280000, 10000, 128 * kMiB, 128 * kMiB},
        {1342177280001, 6667, 192 * kMiB, 1342177280001 - 6666 * 192 * kMiB},
        {5368709120001, 8889, 576 * kMiB, 5368709120001 - 8888 * 576 * kMiB},
        {5 * kTiB, 9103, 576 * kMiB, 128 * kMiB},
    };
    for (const auto& c : cases) {
        auto layout = computePartLayout(c.size);
        ASSERT_TRUE(layout.ok()) << c.size;
        EXPECT_EQ(layout->partCount, c.partCount) << c.size;
        EXPECT_EQ(layout->partSize, c.partSize) << c.size;
        EXPECT_EQ(layout->lastPartSize, c.lastPartSize) << c.size;
    }
}

TEST(ComputePartLayout, KeepsItsRulesAtEveryPartSizeBoundary) {
    // The part size changes at multiples of this number. With parts of 64 MiB and a maximum of
    // 10000 it is 671088640000 bytes, and eight multiples fit below the largest object size,
    // 5497558138880. Each is tried with one byte less and one byte more, where a rounding slip
    // would show.
    const std::int64_t step = kMinPartSize * kMaxPartCount;
    std::vector<std::int64_t> sizes = {kMinPartSize, kMaxObjectSize};
    for (std::int64_t boundary = step; boundary <= kMaxObjectSize; boundary += step) {
        sizes.insert(sizes.end(), {boundary - 1, boundary, boundary + 1});
    }
    for (std::int64_t size : sizes) {
        auto layout = computePartLayout(size);
        ASSERT_TRUE(layout.ok()) << size;
        EXPECT_EQ(layout->partSize % kMinPartSize, 0) << size;
        EXPECT_LE(layout->partCount, kMaxPartCount) << size;
        // The smallest such size: one minimum part less would need more than the maximum count.
        EXPECT_LT((layout->partSize - kMinPartSize) * kMaxPartCount, size) << size;
        // A size that divides evenly must end in a full part and not in an empty one: 1 GiB gives
        // 16 parts, the last of 64 MiB.
        EXPECT_GE(layout->lastPartSize, 1) << size;
        EXPECT_LE(layout->lastPartSize, layout->partSize) << size;
        // The parts together must give the size back, with no byte lost or counted twice: for 100
        // MiB that is 1 * 64 MiB + 36 MiB.
        EXPECT_EQ(static_cast<std::int64_t>(layout->partCount - 1) * layout->partSize + layout->lastPartSize, size)
            << size;
    }
}

TEST(ComputePartLayout, RefusesSizesAboveTheMaximumObjectSize) {
    auto layout = computePartLayout(kMaxObjectSize + 1);
    ASSERT_FALSE(layout.ok());
    // The wording is compared whole, typographic quotes included, and the first number is the
    // refused size, one above the limit.
    EXPECT_EQ(layout.failure().text(),
              "Your proposed upload size \u20185497558138881\u2019 exceeds the maximum allowed object size "
              "\u20185497558138880\u2019 for single PUT operation.");
    EXPECT_EQ(toServiceError(layout.failure()).code, "EntityTooLarge");
}

TEST(CompletionDocument, IsCompactNamespacedOnEveryPartAndEscapesTheETags) {
    const std::string ns = "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
    // The third ETag holds the characters that need escaping. Left as they are, an ampersand or an
    // angle bracket would break the document, and a parser would turn a bare carriage return into
    // a line feed, so the service would read another ETag than the one it gave.
    EXPECT_EQ(completionDocument({{1, "abc"}, {2, "W/\"x\""}, {10, "&<>'\t\n\r"}}),
              "<CompleteMultipartUpload " + ns + ">" +
                  "<Part " + ns + "><PartNumber>1</PartNumber><ETag>abc</ETag></Part>" +
                  "<Part " + ns + "><PartNumber>2</PartNumber><ETag>W/&#34;x&#34;</ETag></Part>" +
                  "<Part " + ns + "><PartNumber>10</PartNumber><ETag>&amp;&lt;&gt;&#39;&#x9;&#xA;&#xD;</ETag></Part>" +
                  "</CompleteMultipartUpload>");
}

// ---------------------------------------------------------------------------------------------
// A scripted HTTP layer in place of the network

// What the HTTP layer was asked to send. The body is read to its end, as the wire would.
struct SeenRequest {
    std::string method;
    std::string path;
    std::string query;
    Headers headers;
    std::int64_t contentLength = 0;
    std::string bodyStart;  // up to the first kKeptBodyBytes bytes
    // Counted while the body is drained, apart from the declared contentLength, so a body that is
    // too short or too long shows up as a difference between the two.
    std::int64_t bodyBytes = 0;
    // The thread that send ran on, from which a test can tell how many workers took part.
    std::thread::id thread;
    // A copy that still shares its cancellation with the deadline it came from, so an answer can
    // call the upload off through it or watch for the upload being called off.
    std::optional<Deadline> deadline;

    static constexpr std::size_t kKeptBodyBytes = 1024;

    // Gives 0 for a request without a part number, which cannot be mistaken for a part because
    // they count from 1. A value that does not start with a number would make stoi throw.
    int partNumber() const {
        auto values = parseQuery(query)["partNumber"];
        return values.empty() ? 0 : std::stoi(values.front());
    }
};

HttpResponse reply(int status, std::string body = "", Headers headers = {}) {
    HttpResponse response;
    response.status = status;
    response.statusText = std::to_string(status) + " " + standardReasonPhrase(status);
    response.headers = std::move(headers);
    response.body = std::move(body);
    return response;
}

// The ETag goes into the header as given, so a caller that wants the quoted form passes the quotes
// along.
HttpResponse replyWithETag(std::string etag) {
    Headers headers;
    headers.add("ETag", std::move(etag));
    return reply(200, "", std::move(headers));
}

// The upload id in this reply, upload-7, is what later requests of the same upload are expected to
// carry in their query.
const std::string kInitiateReply =
    "<InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>media</Bucket>"
    "<Key>big.bin</Key><UploadId>upload-7</UploadId></InitiateMultipartUploadResult>";
// The filled Bucket element is what lets a 200 reply count as a completion; the CompleteUpload
// cases show what becomes of one that is empty.
const std::string kCompletionReply =
    "<CompleteMultipartUploadResult><Location>https://x/media/big.bin</Location><Bucket>media</Bucket>"
    "<Key>big.bin</Key><ETag>\"e-2\"</ETag></CompleteMultipartUploadResult>";

// Workers may call send at the same time. The lock covers the record alone and is released before
// the answer function runs, so an answer that blocks holds up neither the other workers nor a test
// reading the record. The answer function itself therefore has to cope with calls from several
// threads at once.
class ScriptedHttp final : public HttpLayer {
public:
    using Answer = std::function<Result<HttpResponse>(const SeenRequest&)>;

    explicit ScriptedHttp(Answer answer) : answer_(std::move(answer)) {}

    Result<HttpResponse> send(const HttpRequest& request) override {
        SeenRequest seen{request.method, request.url.path, request.url.query, request.headers,
                         request.contentLength, "", 0, std::this_thread::get_id(), request.deadline};
        // The body is touched only when a length is declared, so a request without one may leave
        // the pointer null. When reading fails, that failure is returned at once, and the request
        // is neither recorded nor answered.
        if (request.contentLength > 0) {
            if (auto drained = drainBody(*request.body, seen); !drained) return drained.failure();
        }
        {
            // Recorded before the answer is asked for, so a request whose answer blocks or fails
            // is already in the list.
            std::lock_guard lock(lock_);
            requests_.push_back(seen);
        }
        auto answer = answer_(seen);
        // As the HTTP layer tells it: the whole body went out, and no answer came.
        if (!answer && request.body != nullptr) request.body->noteSentWhole();
        return answer;
    }

    // Returns a copy made under the lock, because workers may still be adding requests while the
    // test looks at them.
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(lock_);
        return requests_;
    }

    // Keeps the order in which requests were recorded. For parts sent in parallel this need not be
    // the order of their numbers, so a test that compares parts one by one sorts them first.
    std::vector<SeenRequest> requestsWithMethod(std::string_view method) const {
        std::vector<SeenRequest> found;
        for (auto& request : requests()) {
            if (request.method == method) found.push_back(request);
        }
        return found;
    }

private:
    // Reads until the source reports 0 bytes and not until the declared length is reached, as only
    // that shows whether the body really ends where it should.
    static Status drainBody(BodySource& body, SeenRequest& seen) {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            auto got = body.read(buffer.data(), buffer.size());
            if (!got) return got.failure();
            if (*got == 0) return {};
            // Becomes 0 once 1024 bytes are kept. A first read of 1048576 bytes keeps min(1048576,
            // 1024 - 0) = 1024, the next one min(1048576, 1024 - 1024) = 0. The unsigned
            // subtraction cannot wrap, since bodyStart never grows past the limit.
            std::size_t keep = std::min(*got, SeenRequest::kKeptBodyBytes - seen.bodyStart.size());
            seen.bodyStart.append(buffer.data(), keep);
            seen.bodyBytes += static_cast<std::int64_t>(*got);
        }
    }

    Answer answer_;
    mutable std::mutex lock_;
    std::vector<SeenRequest> requests_;
};

// The whole upload answered as a service that accepts it: initiate, quoted part ETags, completion
// and abort.
HttpResponse acceptingService(const SeenRequest& request) {
    // This test has to come before the plain POST further down, which takes each remaining POST
    // for the completion.
    if (request.method == "POST" && request.query == "uploads=") return reply(200, kInitiateReply);
    if (request.method == "PUT") return replyWithETag("\"etag-" + std::to_string(request.partNumber()) + "\"");
    if (request.method == "POST") return reply(200, kCompletionReply);
    if (request.method == "DELETE") return reply(204);
    return reply(400);
}

// A client on a scripted HTTP layer whose space's region is already known, so that no lookup
// mixes into the requests. Workers left running after a failure go on using their client, which
// in the tool lives until the process ends; these clients do the same.
struct ScriptedClient {
    StorageClient& client;
    ScriptedHttp& http;
};

ScriptedClient makeScriptedClient(ScriptedHttp::Answer answer) {
    // The vector is never deleted, so no destructor takes a client away at exit while a worker may
    // still be using it. When it grows, the unique_ptrs move but the clients they own stay in
    // place, which keeps the references handed out earlier valid.
    static auto* clientsKeptUntilExit = new std::vector<std::unique_ptr<StorageClient>>;
    auto http = std::make_unique<ScriptedHttp>(std::move(answer));
    // Taken before the pointer is moved into the client. The move passes on the ownership, not the
    // object, so the reference still leads to the layer.
    ScriptedHttp& layer = *http;
    clientsKeptUntilExit->push_back(
        std::make_unique<StorageClient>(Endpoint{"https", "127.0.0.1:9"}, Credentials{"AKID", "SECRET"}, std::move(http)));
    StorageClient& client = *clientsKeptUntilExit->back();
    client.recordRegion(kSpace, "us-east-1");
    return {client, layer};
}

// A sparse file with a mark at the start of every part, so that a body shows where it was read.
// Its descriptor stays open until the process ends, for the same reason as the clients.
class MarkedFile {
public:
    MarkedFile(std::int64_t size, std::int64_t partSize) : size_(size) {
        std::string path = testing::TempDir() + "multipart-XXXXXX";
        // mkstemp writes the chosen name over the X characters in `path`. The unlink that follows
        // removes the name, and the data then lasts as long as the descriptor.
        fd_ = ::mkstemp(path.data());
        EXPECT_GE(fd_, 0);
        ::unlink(path.c_str());
        // Sets the size without writing data, so even the 6 GiB file of the last test takes up
        // little more than its marks. The unwritten ranges read as zeros.
        EXPECT_EQ(::ftruncate(fd_, size), 0);
        for (std::int64_t offset = 0, part = 1; offset < size; offset += partSize, ++part) {
            // What is left of the file from here on limits the mark, so that the last one does not
            // lengthen the file. With 5 * 64 MiB + 1 bytes, part 6 has a single byte and its mark
            // is cut to one character.
            std::string mark = markOfPart(static_cast<int>(part), size - offset);
            EXPECT_EQ(::pwrite(fd_, mark.data(), mark.size(), offset), static_cast<ssize_t>(mark.size()));
        }
    }

    // The mark that starts a part, cut short when the part is shorter than the mark.
    static std::string markOfPart(int part, std::int64_t partLength = 12) {
        char mark[16];
        // Five digits are enough for part 10000, and the 12 characters with their terminator fit
        // into the 16 bytes.
        std::snprintf(mark, sizeof mark, "<part %05d>", part);
        return std::string(mark).substr(0, static_cast<std::size_t>(std::min<std::int64_t>(partLength, 12)));
    }

    // The file as the front end would have opened it under `path`.
    OpenedFile openedAs(const std::string& path) const { return OpenedFile{fd_, path}; }
    // Seeking by 0 from the current position reports the position without moving it.
    std::int64_t readPosition() const { return ::lseek(fd_, 0, SEEK_CUR); }
    std::int64_t size() const { return size_; }

private:
    int fd_ = -1;
    std::int64_t size_;
};

// Shared by the tests that send a single request. None of them may cancel it, because copies share
// their cancellation and the tests after it would fail.
const Deadline kFarDeadline = Deadline::after(std::chrono::hours(1));

Result<std::int64_t> upload(ScriptedClient& scripted, const MarkedFile& file, const std::string& path,
                            unsigned threadCount = 0) {
    UploadOptions options;
    // Expected on the initiate request and not on the parts, which the first parallel test checks.
    options.metadata["x-amz-acl"] = "public-read";
    options.contentType = "application/octet-stream";
    options.threadCount = threadCount;
    // A deadline of its own: copies share their cancellation, and a test that calls its upload
    // off must leave the later ones alone.
    auto published = uploadMultipart(scripted.client, Deadline::after(std::chrono::hours(1)), kSpace, kObject,
                                     file.openedAs(path), file.size(), options);
    if (!published) return published.failure();
    return published->bytes;
}

// Something the scripted service waits for on the workers' threads, with a limit so that a
// faulty upload fails its test instead of hanging it.
class Signal {
public:
    // The signal is never lowered again, so a wait that begins after it was raised returns at
    // once.
    void raise() {
        std::lock_guard lock(lock_);
        raised_ = true;
        changed_.notify_all();
    }
    bool waitFor(std::chrono::seconds limit = 20s) {
        std::unique_lock lock(lock_);
        // Returns false when the limit runs out first. The condition is checked before waiting and
        // after each wake-up, so neither an early raise nor a spurious wake-up misleads it.
        return changed_.wait_for(lock, limit, [this] { return raised_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// ---------------------------------------------------------------------------------------------
// The requests one at a time

TEST(SendPart, RefusesBadArgumentsInOrderWithoutSendingAnything) {
    struct Case {
        std::int64_t length;
        int partNumber;
        std::string uploadId;
        std::string code;
        std::string text;
    };
    // The rows break several rules at once to show which is checked first: the length, then the
    // part number, then the upload id. In the third row the length is exactly at the limit and
    // passes, so the part number 0 is what gets reported.
    const Case cases[] = {
        {kMaxSinglePutSize + 1, 0, "", "EntityTooLarge",
         "Your proposed upload size \u20185368709121\u2019 exceeds the maximum allowed object size "
         "\u20185368709120\u2019 for single PUT operation."},
        {-1, 0, "", "EntityTooSmall",
         "Your proposed upload size \u2018-1\u2019 is below the minimum allowed object size \u20180B\u2019 for "
         "single PUT operation."},
        {kMaxSinglePutSize, 0, "", "InvalidArgument", "Part number cannot be negative or equal to zero."},
        {0, 1, "", "InvalidArgument", "UploadID cannot be empty."},
    };
    auto scripted = makeScriptedClient(acceptingService);
    // One empty body serves the rows whatever length they declare, because each call has to be
    // refused before the HTTP layer sees it.
    auto body = memoryBody("");
    for (const auto& c : cases) {
        auto part = sendPart(scripted.client, kFarDeadline, kSpace, kObject, c.uploadId, c.partNumber, *body, c.length);
        ASSERT_FALSE(part.ok()) << c.text;
        EXPECT_EQ(part.failure().text(), c.text);
        EXPECT_EQ(toServiceError(part.failure()).code, c.code);
        EXPECT_EQ(toServiceError(part.failure()).statusCode, 400);
    }
    EXPECT_TRUE(scripted.http.requests().empty());
}

TEST(CompleteUpload, ReadsAnErrorFromA200ReplyWithoutBucket) {
    struct Case {
        std::string replyBody;
        std::string failureText;  // empty: the completion succeeds
    };
    // Status 200 does not settle the outcome. A body without a filled Bucket is taken for an error
    // document, which is why the third row complains about the element it found and the last one
    // about the end of the input.
    const Case cases[] = {
        {kCompletionReply, ""},
        {"<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>",
         "We encountered an internal error."},
        {"<CompleteMultipartUploadResult><Bucket></Bucket></CompleteMultipartUploadResult>",
         "expected element type <Error> but have <CompleteMultipartUploadResult>"},
        {"", "EOF"},
    };
    for (const auto& c : cases) {
        auto scripted = makeScriptedClient([&](const SeenRequest&) { return reply(200, c.replyBody); });
        auto completed = completeUpload(scripted.client, kFarDeadline, kSpace, kObject, "up", {{1, "a"}});
        EXPECT_EQ(completed.ok() ? "" : completed.failure().text(), c.failureText) << c.replyBody;

        auto sent = scripted.http.requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "POST");
        EXPECT_EQ(sent[0].query, "uploadId=up");
        EXPECT_EQ(sent[0].bodyStart, completionDocument({{1, "a"}}));
        // The completion is sent with the digest of its own body, whereas the parts of a parallel
        // upload go out as UNSIGNED-PAYLOAD.
        EXPECT_EQ(sent[0].headers.get("X-Amz-Content-Sha256"), sha256Hex(completionDocument({{1, "a"}})));
    }
}

TEST(CompleteUpload, FailsWithTheReadFailureOfA200ReplyThatBrokeOff) {
    // The reply document is whole, but the connection ended before the declared length: the
    // outcome of the assembly cannot be trusted.
    auto scripted = makeScriptedClient([](const SeenRequest&) {
        HttpResponse answer = reply(200, kCompletionReply);
        // The status and the document alone would pass as a success; this field is the only sign
        // that the body broke off.
        answer.bodyFailure = "transfer closed with 12 bytes remaining to read";
        return answer;
    });
    auto completed = completeUpload(scripted.client, kFarDeadline, kSpace, kObject, "up", {{1, "a"}});
    ASSERT_FALSE(completed.ok());
    EXPECT_EQ(completed.failure().text(),
              "Post https://127.0.0.1:9/media/big.bin?uploadId=up: transfer closed with 12 bytes remaining to read");
    // The code is empty because the failure comes from the connection and not from an answer of
    // the service.
    EXPECT_EQ(toServiceError(completed.failure()).code, "");
    EXPECT_EQ(scripted.http.requests().size(), 1u);
}

TEST(CompleteUpload, SettlesACompletionResetAfterItsBodyOnTheLastRetryByAskingForTheObject) {
    // Every attempt goes out whole and loses its answer to a reset, until the attempts run out.
    // A fixed deadline ends the waits between attempts once it has passed, so the ten come at once.
    const StoredObject expected{5, "0123456789abcdef0123456789abcdef-1"};
    struct Case {
        const char* what;
        std::string etag;  // what the HEAD shows
        std::string failureText;  // "" for a completion settled as done
    };
    const Case cases[] = {
        {"the object shows the expected ETag", expected.etag, ""},
        {"the object shows another one", "fedcba9876543210fedcba9876543210-1",
         "Post https://127.0.0.1:9/media/big.bin?uploadId=up: Recv failure: Connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto scripted = makeScriptedClient([&](const SeenRequest& request) -> Result<HttpResponse> {
            if (request.method != "HEAD") {
                // When this failure comes back, ScriptedHttp notes the body as sent whole. That
                // leaves the outcome open: the service may have put the object together before the
                // connection was reset, so a failed answer proves nothing.
                return Failure::transport("Recv failure: Connection reset by peer", TransportFault::retryable);
            }
            Headers headers;
            headers.add("Content-Length", "5");
            // The header carries the ETag in quotes while `expected` holds it without them, so the
            // first row can match only if the quotes are taken off before the comparison.
            headers.add("ETag", "\"" + c.etag + "\"");
            return reply(200, "", std::move(headers));
        });
        auto completed = completeUpload(scripted.client, Deadline::after(100ms), kSpace, kObject, "up", {{1, "a"}},
                                          expected);
        EXPECT_EQ(completed.ok() ? "" : completed.failure().text(), c.failureText);
        EXPECT_EQ(scripted.http.requestsWithMethod("POST").size(), 10u);
        auto heads = scripted.http.requestsWithMethod("HEAD");
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(heads[0].path, "/media/big.bin");
        EXPECT_EQ(heads[0].query, "");
        EXPECT_FALSE(heads[0].deadline->passed()) << "the HEAD runs under a bound of its own";
    }
}

TEST(AbortUpload, ReadsA404AsNoSuchUploadFromTheHeaders) {
    // The reply has no body, so the code and the text have to come from the status, and the
    // request id, host id and region from the headers.
    auto scripted = makeScriptedClient([](const SeenRequest&) {
        Headers headers;
        headers.add("x-amz-request-id", "req-1");
        headers.add("x-amz-id-2", "host-1");
        headers.add("x-amz-bucket-region", "eu-west-3");
        return reply(404, "", std::move(headers));
    });
    Status aborted = abortUpload(scripted.client, kFarDeadline, kSpace, kObject, "");
    ASSERT_FALSE(aborted.ok());
    ServiceError error = toServiceError(aborted.failure());
    EXPECT_EQ(error.code, "NoSuchUpload");
    EXPECT_EQ(aborted.failure().text(), "The specified multipart upload does not exist.");
    EXPECT_EQ(error.requestId, "req-1");
    EXPECT_EQ(error.hostId, "host-1");
    EXPECT_EQ(error.region, "eu-west-3");

    auto sent = scripted.http.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "DELETE");
    // An empty upload id is sent as it is here, whereas sendPart refuses one before sending
    // anything.
    EXPECT_EQ(sent[0].query, "uploadId=");
    EXPECT_EQ(sent[0].headers.get("X-Amz-Content-Sha256"), std::string(kEmptySha256));
}

// ---------------------------------------------------------------------------------------------
// The parallel variant

TEST(ParallelUpload, SendsEveryRangeAndCompletesInPartOrderWhateverOrderPartsFinishIn) {
    // Makes two parts, one of 64 MiB and one of 36 MiB.
    MarkedFile file(100 * kMiB, 64 * kMiB);
    Signal secondPartAnswered;
    auto scripted = makeScriptedClient([&](const SeenRequest& request) {
        // Part 1 is answered only after part 2, so the parts finish out of order.
        if (request.method == "PUT" && request.partNumber() == 1) {
            // This blocks the worker that sends part 1, so the test also needs a second worker to
            // be sending part 2 meanwhile. Were the parts sent one after the other, the wait would
            // run out after 20 seconds and fail here.
            EXPECT_TRUE(secondPartAnswered.waitFor());
        }
        HttpResponse response = acceptingService(request);
        if (request.method == "PUT" && request.partNumber() == 2) secondPartAnswered.raise();
        return response;
    });

    auto uploaded = upload(scripted, file, "big.bin");
    ASSERT_TRUE(uploaded.ok()) << uploaded.failure().text();
    EXPECT_EQ(*uploaded, 100 * kMiB);
    // The workers share one descriptor. Reading through its position would let them disturb one
    // another's ranges; a position still at 0 shows that the parts were read by offset.
    EXPECT_EQ(file.readPosition(), 0);

    auto sent = scripted.http.requests();
    // One initiate, two parts and one completion. Only the first and the last have a fixed place
    // in the record.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].query, "uploads=");
    EXPECT_EQ(sent[0].headers.get("X-Amz-Acl"), "public-read");
    EXPECT_EQ(sent[0].headers.get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(sent[0].contentLength, 0);

    auto parts = scripted.http.requestsWithMethod("PUT");
    ASSERT_EQ(parts.size(), 2u);
    // Which part is recorded first depends on the threads, so the parts are put in order before
    // they are compared with the expected lengths.
    std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.partNumber() < b.partNumber(); });
    const std::int64_t lengths[] = {64 * kMiB, 36 * kMiB};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(parts[i].query, "partNumber=" + std::to_string(i + 1) + "&uploadId=upload-7");
        EXPECT_EQ(parts[i].contentLength, lengths[i]);
        EXPECT_EQ(parts[i].bodyBytes, lengths[i]);
        EXPECT_EQ(parts[i].bodyStart.substr(0, 12), MarkedFile::markOfPart(i + 1));
        EXPECT_EQ(parts[i].headers.get("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
        EXPECT_FALSE(parts[i].headers.has("X-Amz-Acl"));
        EXPECT_FALSE(parts[i].headers.has("Content-Md5"));
    }

    EXPECT_EQ(sent[3].method, "POST");
    EXPECT_EQ(sent[3].query, "uploadId=upload-7");
    // The parts stand in the order of their numbers, and the ETags have lost the quotes they had
    // in the replies.
    EXPECT_EQ(sent[3].bodyStart, completionDocument({{1, "etag-1"}, {2, "etag-2"}}));
}

TEST(ParallelUpload, KeepsAsManyPartsInFlightAsItHasWorkersAndNoMore) {
    struct Case {
        unsigned threadCount;
        int workers;
    };
    // A thread count of 0 leaves the choice to the upload, which is expected to take 4 workers.
    // Six parts are more than either number of workers, so some parts have to wait for a worker to
    // come free.
    for (const auto& c : {Case{0, 4}, Case{2, 2}}) {
        MarkedFile file(5 * 64 * kMiB + 1, 64 * kMiB);  // 6 parts
        std::mutex lock;
        std::condition_variable changed;
        int inFlight = 0;
        int mostInFlight = 0;
        bool gateOpen = false;
        auto scripted = makeScriptedClient([&](const SeenRequest& request) {
            if (request.method != "PUT") return acceptingService(request);
            std::unique_lock held(lock);
            // Counts the part before holding it at the gate. As no part leaves until the gate
            // opens, the count can only rise up to then, and its highest value shows how many were
            // in flight together.
            mostInFlight = std::max(mostInFlight, ++inFlight);
            changed.notify_all();
            // This wait has no limit of its own. It ends because the test's thread opens the gate
            // even when the expected number of parts has not arrived.
            changed.wait(held, [&] { return gateOpen; });
            --inFlight;
            return acceptingService(request);
        });

        // Holds a placeholder until the uploader thread assigns the real result; it may be read
        // only after the join.
        Result<std::int64_t> uploaded = Failure::plain("not finished");
        std::thread uploader([&] { uploaded = upload(scripted, file, "big.bin", c.threadCount); });
        {
            std::unique_lock held(lock);
            bool filled = changed.wait_for(held, 20s, [&] { return inFlight >= c.workers; });
            EXPECT_TRUE(filled) << "only " << inFlight << " parts in flight";
            // Time for a part request beyond the workers to show up, were there one.
            changed.wait_for(held, 200ms, [&] { return inFlight > c.workers; });
            gateOpen = true;
            changed.notify_all();
        }
        uploader.join();
        ASSERT_TRUE(uploaded.ok()) << uploaded.failure().text();
        EXPECT_EQ(mostInFlight, c.workers);

        // Six parts sent from as many distinct threads as there are workers show that a worker
        // takes a further part when it has finished one, and that no thread is started per part.
        std::set<std::thread::id> senders;
        for (auto& part : scripted.http.requestsWithMethod("PUT")) senders.insert(part.thread);
        EXPECT_EQ(senders.size(), static_cast<std::size_t>(c.workers));
        EXPECT_EQ(scripted.http.requestsWithMethod("PUT").size(), 6u);
    }
}

TEST(ParallelUpload, AnUploadCalledOffBeforeItsFirstPartAbortsAndReturns) {
    // The call-off (a termination signal) comes as the initiate request's answer arrives: no
    // part may be sent, and the gatherer must not wait for parts that never start.
    MarkedFile file(2 * 64 * kMiB, 64 * kMiB);
    auto scripted = makeScriptedClient([&](const SeenRequest& request) -> Result<HttpResponse> {
        // Cancels the deadline of the whole upload, as the request's copy shares its cancellation.
        // The reply to the initiate request still succeeds, so there is an upload to abort.
        if (request.method == "POST") request.deadline->cancel();
        // As the HTTP layer does: nothing is sent once the deadline has passed.
        if (request.method == "PUT" && request.deadline->passed()) {
            return Failure::transport(kDeadlineExceeded, TransportFault::final);
        }
        return acceptingService(request);
    });

    auto uploading = std::async(std::launch::async, [&] { return upload(scripted, file, "big.bin"); });
    ASSERT_EQ(uploading.wait_for(20s), std::future_status::ready) << "the upload waits for parts that never start";
    auto uploaded = uploading.get();

    ASSERT_FALSE(uploaded.ok());
    // The text before this ending names the request that was stopped, so only the ending is
    // compared.
    EXPECT_TRUE(uploaded.failure().text().ends_with(": context deadline exceeded")) << uploaded.failure().text();
    auto aborts = scripted.http.requestsWithMethod("DELETE");
    // The abort has to go out although the upload's deadline was cancelled, or the parts stored by
    // the service would be left without an owner.
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].query, "uploadId=upload-7");
}

TEST(ParallelUpload, CallsOffThePartsInFlightAtTheFirstFailureAndAbortsOnceTheyHaveEnded) {
    // Four parts are as many as the workers that a thread count of 0 gives, so the three others
    // can be under way when part 1 is refused.
    MarkedFile file(3 * 64 * kMiB + 1, 64 * kMiB);  // 4 parts, all in flight at once
    std::atomic<int> partsCalledOff = 0;
    // Starts at -1 so that an abort which never came can be told from one that came before a
    // single part had ended.
    std::atomic<int> partsEndedBeforeAbort = -1;
    auto scripted = makeScriptedClient([&](const SeenRequest& request) -> Result<HttpResponse> {
        // Takes the count at the moment the abort arrives. Comparing it with 3 at the end shows
        // the order of events, which the list of requests alone could not.
        if (request.method == "DELETE") partsEndedBeforeAbort = partsCalledOff.load();
        if (request.method != "PUT") return acceptingService(request);
        if (request.partNumber() == 1) {
            return reply(400, "<Error><Code>InvalidPart</Code><Message>part 1 refused</Message></Error>");
        }
        // A part in flight ends when its deadline is called off, as the HTTP layer ends it.
        for (int i = 0; i < 2000 && !request.deadline->passed(); ++i) std::this_thread::sleep_for(10ms);
        if (!request.deadline->passed()) return acceptingService(request);
        ++partsCalledOff;
        return Failure::transport(kDeadlineExceeded, TransportFault::final);
    });

    auto uploaded = upload(scripted, file, "big.bin");

    ASSERT_FALSE(uploaded.ok());
    EXPECT_EQ(uploaded.failure().text(), "part 1 refused");
    EXPECT_EQ(partsCalledOff, 3);
    EXPECT_EQ(partsEndedBeforeAbort, 3) << "the abort went out while parts were still in flight";
    auto aborts = scripted.http.requestsWithMethod("DELETE");
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].query, "uploadId=upload-7");
    EXPECT_FALSE(aborts[0].deadline->passed()) << "the abort runs under a bound of its own";
    // The one POST is the initiate request.
    EXPECT_EQ(scripted.http.requestsWithMethod("POST").size(), 1u) << "no completion after a failure";
}

// ---------------------------------------------------------------------------------------------
// The access-denied fallback

TEST(MultipartFallback, SendsTheWholeFileInOneRequestWhenMultipartIsDenied) {
    MarkedFile file(100 * kMiB, 64 * kMiB);
    auto scripted = makeScriptedClient([](const SeenRequest& request) {
        // Denying each POST stops the upload at its initiate request, before a part is sent.
        if (request.method == "POST") return reply(403);
        return reply(200);
    });

    auto uploaded = upload(scripted, file, "big.bin");
    ASSERT_TRUE(uploaded.ok()) << uploaded.failure().text();
    EXPECT_EQ(*uploaded, 100 * kMiB);

    auto sent = scripted.http.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].method, "PUT");
    // The empty query tells this plain PUT of the object from the PUT of a part, which would carry
    // a part number and an upload id.
    EXPECT_EQ(sent[1].query, "");
    // The body runs past the 64 MiB where part 1 would have ended, and the mark below shows that
    // it starts at the beginning of the file.
    EXPECT_EQ(sent[1].bodyBytes, 100 * kMiB);
    EXPECT_EQ(sent[1].bodyStart.substr(0, 12), MarkedFile::markOfPart(1));
    // No upload was ever started, so there is none to abort.
    EXPECT_TRUE(scripted.http.requestsWithMethod("DELETE").empty());
}

TEST(MultipartFallback, RefusesFilesAboveTheSinglePutLimit) {
    // 6 GiB are 6442450944 bytes, fine for a multipart upload but above the 5368709120 that one
    // PUT may carry.
    MarkedFile file(6 * kGiB, 64 * kMiB);
    auto scripted = makeScriptedClient([](const SeenRequest&) { return reply(403); });

    auto uploaded = upload(scripted, file, "big.bin");
    ASSERT_FALSE(uploaded.ok());
    EXPECT_EQ(uploaded.failure().text(),
              "Your proposed upload size \u20186442450944\u2019 exceeds the maximum allowed object size "
              "\u20185368709120\u2019 for single PUT operation.");
    // Only the denied initiate request went out: the size is checked before the single PUT is
    // sent, so no data goes over the wire in vain.
    EXPECT_EQ(scripted.http.requests().size(), 1u);
}

}  // namespace
}  // namespace objstore
