// Files of 64 MiB and more, published by the tool as a user runs it, against a scripted service
// on loopback that answers every step of a multipart upload.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/multipart_service.h"
#include "tests/e2e/wire_fixture.h"

namespace {

using namespace std::chrono_literals;
using bench::ReceivedRequest;
using bench::ScriptedResponse;
using wire::errorDocument;
using namespace multipart_service;

// Publishes large files through the tool and checks the whole exchange: region lookup, initiate,
// numbered parts, then a completion, or an abort when something fails. The shared accepting
// service answers every step, and a test overrides just the replies it is about through
// answerWith. Parts travel concurrently and arrive in no fixed order, so the tests compare the
// other steps as an ordered list and look at the parts separately, by number. Where only the sizes
// matter the input is a sparse file; where the bytes are compared it is a pattern file.
constexpr std::uint64_t kMiB = 1024 * 1024;
// Both the size of a part and the smallest file that is sent in parts: a file of exactly 64 MiB
// already goes as a multipart upload with one part.
constexpr std::uint64_t kPart = 64 * kMiB;
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The id appears here as the tool must escape it, not as the service issued it. partTarget(2)
// gives /media/big.bin?partNumber=2&uploadId=2~x7%2FTq%2Br%3D.
std::string partTarget(int partNumber) {
    return "/media/big.bin?partNumber=" + std::to_string(partNumber) + "&uploadId=" + kUploadIdOnWire;
}

class MultipartTest : public wire::WireTest {
protected:
    bench::RunResult publish(const std::string& path, const bench::RunOptions& options = {}) {
        return publishTo(server, path, options);
    }
    // Hides the base class's publishTo, which also takes an object name and extra environment; a
    // test that needs those has to call WireTest::publishTo by its qualified name.
    bench::RunResult publishTo(const bench::TestServer& target, const std::string& path,
                               const bench::RunOptions& options = {}) {
        return bench::runTarnbeck({target.hostPort(), "media", "big.bin", path}, environment(), options);
    }

    // The address the tool prints puts the space in the host name, while the requests themselves
    // carry it in the path as /media/big.bin.
    static std::string address(const bench::TestServer& target) {
        return "https://media." + target.hostPort() + "/big.bin";
    }

    // Every step is signed for the region the lookup gave, the original one here.
    static void expectSigned(const ReceivedRequest& request) { WireTest::expectSigned(request, "us-east-1"); }
};

// ---------------------------------------------------------------------------------------------
// The whole upload

TEST_F(MultipartTest, SendsEachRangeOfTheFileAsANumberedPartAndCompletesTheUpload) {
    struct Case {
        std::uint64_t size;
        std::vector<std::uint64_t> partLengths;
    };
    // The sizes sit on the boundaries: exactly one part must not produce an empty second one, one
    // byte more gives a second part of length 1, and 100 MiB splits into 64 and 36 MiB.
    const Case cases[] = {
        {kPart, {kPart}},
        {kPart + 1, {kPart, 1}},
        {100 * kMiB, {kPart, 36 * kMiB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string path = bench::makePatternFile(temp.file("big-" + std::to_string(c.size)), c.size);
        bench::TestServer fresh{ca.issue()};
        fresh.setHandler(acceptingService);

        auto run = publishTo(fresh, path);

        expectSucceeded(run, c.size, address(fresh));
        auto requests = fresh.requests();
        // The region is looked up once, before anything else.
        std::vector<std::string> steps = {"GET /media/?location=", "POST /media/big.bin?uploads=",
                                          "POST /media/big.bin?uploadId=" + std::string(kUploadIdOnWire)};
        EXPECT_EQ(stepsBesideParts(requests), steps);
        // Three requests beside the parts; for 100 MiB that makes five in all, so a part sent
        // twice would be noticed.
        ASSERT_EQ(requests.size(), 3 + c.partLengths.size());

        const auto& initiate = requests[1];
        EXPECT_EQ(initiate.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(initiate.header("X-Amz-Acl"), "public-read");
        // The initiate and the parts are signed without a digest of their body, while the
        // completion below carries the real hash of its document.
        EXPECT_EQ(initiate.header("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
        EXPECT_EQ(initiate.bodyLength, 0u);
        expectSigned(initiate);

        auto parts = partsOf(requests);
        ASSERT_EQ(parts.size(), c.partLengths.size());
        // The server records parts as they arrive, and with several under way part 2 may come
        // before part 1. Sorting by number lets the index stand for the part in the checks below.
        std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return partNumberOf(a) < partNumberOf(b); });
        std::vector<std::pair<int, std::string>> completed;
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            int number = static_cast<int>(i + 1);
            const auto& part = parts[i];
            EXPECT_EQ(part.target, partTarget(number));
            EXPECT_EQ(part.header("Content-Length"), std::to_string(c.partLengths[i]));
            // Compares the part with its own slice of the file. In the 100 MiB case part 2 must
            // match the 36 MiB that begin at offset 64 MiB.
            EXPECT_EQ(part.bodySha256, bench::sha256OfFile(path, offset, c.partLengths[i])) << "part " << number;
            EXPECT_EQ(part.header("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
            // Both counts are unsigned, so the sum is zero only if neither header is there. The
            // access rule belongs to the initiate request alone.
            EXPECT_EQ(part.headerCount("X-Amz-Acl") + part.headerCount("Content-Md5"), 0u);
            expectSigned(part);
            offset += c.partLengths[i];
            // The service sends its ETags in quotes, and the completion is expected to carry them
            // without.
            completed.emplace_back(number, "etag-" + std::to_string(number));
        }

        // The completion can be sent only after every part has been answered, so it is the last
        // request recorded.
        const auto& completion = requests.back();
        EXPECT_EQ(completion.body, completionBody(completed));
        EXPECT_EQ(completion.header("Content-Length"), std::to_string(completion.body.size()));
        EXPECT_EQ(completion.header("X-Amz-Content-Sha256"), bench::sha256Hex(completion.body));
        EXPECT_EQ(completion.headerCount("Content-Md5"), 0u);
        expectSigned(completion);
    }
}

TEST_F(MultipartTest, TheInitiateCarriesTheTypeOfTheUpload) {
    struct Case {
        const char* what;
        std::string object;
        bench::Environment extra;
        std::string type;
    };
    const Case cases[] = {
        {"the extension of the object's name", "films/holiday.MP4", {}, "video/mp4"},
        {"the type named outright", "films/holiday.MP4", {{"TARNBECK_CONTENT_TYPE", "video/webm; codecs=vp9"}},
         "video/webm; codecs=vp9"},
    };
    // The content is not compared in this test, so a sparse file of one part is enough and is
    // shared by the cases.
    std::string path = bench::makeSparseFile(temp.file("big"), kPart);
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::TestServer fresh{certificate};
        fresh.setHandler(acceptingService);

        // The qualified call is needed because the fixture's own publishTo always uses the name
        // big.bin and passes no extra environment.
        auto run = WireTest::publishTo(fresh, path, c.object, c.extra);

        expectSucceeded(run, kPart, "https://media." + fresh.hostPort() + "/" + c.object);
        auto requests = fresh.requests();
        ASSERT_GE(requests.size(), 2u);
        const auto& initiate = requests[1];
        EXPECT_EQ(initiate.method + " " + initiate.target, "POST /media/" + c.object + "?uploads=");
        EXPECT_EQ(initiate.header("Content-Type"), c.type);
        expectSigned(initiate);
    }
}

TEST_F(MultipartTest, KeepsFourPartsInFlightAndCompletesInPartOrderWhenTheyFinishOutOfOrder) {
    std::string path = bench::makeSparseFile(temp.file("big"), 4 * kPart + 1);  // 5 parts
    // Part 1 is held longest, so parts 2 to 5 finish before it; each part is held long enough
    // for the others under way to arrive beside it.
    answerWith(server, [](const ReceivedRequest& request) -> std::optional<ScriptedResponse> {
        if (!isPart(request)) return std::nullopt;
        ScriptedResponse response = acceptingService(request);
        // Four parts start together. Parts 2 to 4 are answered after about 0.8 s, which frees a
        // place for part 5; that one is done after about 1.6 s, still before part 1 at 2.5 s.
        // Shorter gaps would make the finishing order a matter of chance.
        response.delay = partNumberOf(request) == 1 ? 2500ms : 800ms;
        return response;
    });

    auto run = publish(path);

    expectSucceeded(run, 4 * kPart + 1, address(server));
    // An exact count checks both sides: a fifth part may not start early, and four must really run
    // side by side.
    EXPECT_EQ(server.maxInFlight(), 4u);
    auto requests = server.requests();
    ASSERT_EQ(partsOf(requests).size(), 5u);
    EXPECT_EQ(requests.back().body, completionBody({{1, "etag-1"}, {2, "etag-2"}, {3, "etag-3"}, {4, "etag-4"},
                                                     {5, "etag-5"}}));
}

TEST_F(MultipartTest, TakesPartETagsWithOneQuoteRemovedAtEachEnd) {
    struct Case {
        std::optional<std::string> header;  // none: the part reply has no ETag
        std::string written;                // as the completion body carries it
    };
    // One quote at most is taken off each end. W/"def" does not begin with a quote, so it loses
    // only the last one, and the one left inside is written as &#34; in the XML. A reply without
    // an ETag still yields a part, with an empty element.
    const std::vector<Case> cases = {
        {"\"abc\"", "abc"},
        {"W/\"def\"", "W/&#34;def"},
        {"ghi", "ghi"},
        {std::nullopt, ""},
    };
    // One part for each entry of the table above; a further entry needs a file that is one part
    // longer.
    std::string path = bench::makeSparseFile(temp.file("big"), 3 * kPart + 1);  // 4 parts
    answerWith(server, [&cases](const ReceivedRequest& request) -> std::optional<ScriptedResponse> {
        if (!isPart(request)) return std::nullopt;
        // Part numbers start at 1 and the table at 0. The check for a part request comes first
        // because partNumberOf gives 0 for other requests, which would turn into an index far out
        // of range.
        const Case& c = cases[static_cast<std::size_t>(partNumberOf(request) - 1)];
        ScriptedResponse response;
        if (c.header) response.headers.push_back({"ETag", *c.header});
        return response;
    });

    auto run = publish(path);

    EXPECT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_EQ(server.requests().back().body,
              completionBody({{1, cases[0].written}, {2, cases[1].written}, {3, cases[2].written},
                              {4, cases[3].written}}));
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(MultipartTest, PrintsTheFirstPartFailureAndAbortsTheUpload) {
    std::string path = bench::makeSparseFile(temp.file("big"), 3 * kPart + 1);  // 4 parts
    answerWith(server, [](const ReceivedRequest& request) -> std::optional<ScriptedResponse> {
        // Requests that are not parts count as 0 here and fall through to the default, so the
        // accepting service answers them.
        switch (partNumberOf(request)) {
        case 2:
            return bench::xmlResponse(400, errorDocument("InvalidPart", "Part 2 is refused."));
        case 3: {
            auto later = bench::xmlResponse(400, errorDocument("InvalidPart", "Part 3 is refused."));
            // Holding back the second refusal settles which failure comes first. Without the delay
            // either message could be the one printed.
            later.delay = 1500ms;
            return later;
        }
        default:
            return std::nullopt;
        }
    });

    auto run = publish(path);

    EXPECT_EQ(run.out, "Part 2 is refused.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 1);
    auto requests = server.requests();
    // There is no completion among the steps: once a part has failed, the upload ends with the
    // DELETE.
    EXPECT_EQ(stepsBesideParts(requests),
              (std::vector<std::string>{"GET /media/?location=", "POST /media/big.bin?uploads=",
                                        "DELETE /media/big.bin?uploadId=" + std::string(kUploadIdOnWire)}));
    auto abort = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.method == "DELETE"; });
    ASSERT_NE(abort, requests.end());
    // The abort is signed with the digest of an empty body, not as an unsigned payload like the
    // initiate and the parts.
    EXPECT_EQ(abort->header("X-Amz-Content-Sha256"), kEmptySha256);
    EXPECT_EQ(abort->bodyLength, 0u);
    expectSigned(*abort);
}

// The part uses up its time before the abort is sent, so the abort can get through only with a
// time limit that starts afresh.
TEST_F(MultipartTest, ReportsThePartThatRanIntoTheDeadlineAndAbortsUnderABoundOfItsOwn) {
    std::string path = bench::makeSparseFile(temp.file("big"), kPart);
    answerWith(server, [](const ReceivedRequest& request) -> std::optional<ScriptedResponse> {
        if (isPart(request)) return ScriptedResponse{.action = bench::Action::NeverAnswer};
        return std::nullopt;
    });

    auto run = publish(path);

    // The message names the full address of the request that timed out, part number and escaped
    // upload id included.
    EXPECT_EQ(run.out, "Put " + server.url() + partTarget(1) + ": context deadline exceeded\n");
    EXPECT_EQ(run.exitStatus, 1);
    // The abort was answered before the process ended.
    EXPECT_EQ(stepsBesideParts(server.requests()),
              (std::vector<std::string>{"GET /media/?location=", "POST /media/big.bin?uploads=",
                                        "DELETE /media/big.bin?uploadId=" + std::string(kUploadIdOnWire)}));
}

TEST_F(MultipartTest, AnInterruptionDuringThePartsAbortsTheUploadAndExitsWithTheSignalsStatus) {
    struct Case {
        const char* what;
        int signal;
        int exitStatus;
    };
    // The expected status is 128 plus the signal's number: SIGINT is 2 and gives 130, SIGTERM 15
    // gives 143, SIGHUP 1 gives 129.
    const Case cases[] = {{"Ctrl-C", SIGINT, 130}, {"a termination request", SIGTERM, 143}, {"a hang-up", SIGHUP, 129}};
    std::string path = bench::makeSparseFile(temp.file("big"), 2 * kPart);
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::TestServer fresh{certificate};
        // The process id is stored by the started callback and read in the server's handler, hence
        // the atomic. It must be set before the first part arrives, since kill with 0 addresses
        // the caller's own process group.
        std::atomic<int> tool = 0;
        std::atomic<bool> signalled = false;
        // One signal while the parts are on their way (a second one would end the tool without
        // waiting for the abort); the service never answers the parts.
        answerWith(fresh, [&](const ReceivedRequest& request) -> std::optional<ScriptedResponse> {
            if (!isPart(request)) return std::nullopt;
            // Two parts are under way and either may arrive first; exchange returns false to just
            // one of them, so exactly one signal is sent.
            if (!signalled.exchange(true)) ::kill(tool.load(), c.signal);
            return ScriptedResponse{.action = bench::Action::NeverAnswer};
        });

        auto run = publishTo(fresh, path, {.started = [&](int pid) { tool = pid; }});

        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        // The abort was answered before the process ended, and nothing was completed.
        EXPECT_EQ(stepsBesideParts(fresh.requests()),
                  (std::vector<std::string>{"GET /media/?location=", "POST /media/big.bin?uploads=",
                                            "DELETE /media/big.bin?uploadId=" + std::string(kUploadIdOnWire)}));
    }
}

TEST_F(MultipartTest, AbortsInsteadOfCompletingWhenTheFileChangedWhileItsPartsWereRead) {
    const std::string path = bench::makePatternFile(temp.file("big"), kPart + 1);
    // By its name, and redirected to standard input: a regular file is checked whatever its name.
    for (const std::string& named : {path, std::string("/dev/stdin")}) {
        SCOPED_TRACE(named);
        // Written anew in each round, because the round before has replaced the first bytes.
        bench::makePatternFile(path, kPart + 1);
        bench::TestServer fresh{ca.issue()};
        std::atomic<bool> paused = false;
        answerWith(fresh, [&](const ReceivedRequest& request) -> std::optional<ScriptedResponse> {
            // The flag is touched only for part 1, since the test on the number comes first. A
            // repeated attempt at part 1 would get the plain accepting answer.
            if (partNumberOf(request) != 1 || paused.exchange(true)) return std::nullopt;
            ScriptedResponse response = acceptingService(request);
            // Rewritten in place while the first part is read, as a build rewrites its artefact.
            response.pace = {.pauseAfter = 1 << 20, .pause = 300ms, .onPause = [path] {
                                 // Opening for both reading and writing does not truncate, so only
                                 // the first 15 bytes change and the size stays the same.
                                 // Comparing sizes alone would not reveal this.
                                 std::fstream(path, std::ios::in | std::ios::out) << "new first bytes";
                             }};
            return response;
        });

        auto run = publishTo(fresh, named, {.stdinFile = path});

        // The message repeats the name the user gave, so the second round reports /dev/stdin and
        // not the path of the file behind it.
        expectFailed(run, "read " + named + ": file changed during upload");
        EXPECT_EQ(stepsBesideParts(fresh.requests()),
                  (std::vector<std::string>{"GET /media/?location=", "POST /media/big.bin?uploads=",
                                            "DELETE /media/big.bin?uploadId=" + std::string(kUploadIdOnWire)}));
        // Both parts were sent in full number, so the change stops the completion and not the
        // sending of the parts.
        EXPECT_EQ(partsOf(fresh.requests()).size(), 2u);
    }
}

TEST_F(MultipartTest, SendsTheFileInOnePutWhenTheInitiateRequestIsDeniedWithoutABody) {
    std::string path = bench::makePatternFile(temp.file("big"), 100 * kMiB);
    answerWith(server, [](const ReceivedRequest& request) -> std::optional<ScriptedResponse> {
        if (request.method == "POST") return ScriptedResponse{.status = 403};
        // A PUT without a query is no part to the accepting service, which would answer it with
        // 400, so the single upload needs a reply of its own.
        if (request.method == "PUT") return ScriptedResponse{.headers = {{"ETag", "\"whole\""}}};
        return std::nullopt;
    });

    auto run = publish(path);

    expectSucceeded(run, 100 * kMiB, address(server));
    auto requests = server.requests();
    // The final PUT is listed among the steps because it has no query. With three requests in all,
    // no part was sent after the refusal.
    EXPECT_EQ(stepsBesideParts(requests),
              (std::vector<std::string>{"GET /media/?location=", "POST /media/big.bin?uploads=", "PUT /media/big.bin"}));
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].header("Content-Length"), std::to_string(100 * kMiB));
    EXPECT_EQ(requests[2].bodySha256, bench::sha256OfFile(path));
    // No initiate succeeded that could have set the access rule, so the single PUT has to carry
    // it.
    EXPECT_EQ(requests[2].header("X-Amz-Acl"), "public-read");
}

TEST_F(MultipartTest, FailsOnAnUnreadableInitiateReplyWithoutAnAbort) {
    std::string path = bench::makeSparseFile(temp.file("big"), kPart);
    answerWith(server, [](const ReceivedRequest& request) -> std::optional<ScriptedResponse> {
        // Success with an empty body: the reply yields no upload id, so there is nothing an abort
        // could name, and the run ends after the initiate.
        if (request.method == "POST") return ScriptedResponse{.status = 200};
        return std::nullopt;
    });

    auto run = publish(path);

    EXPECT_EQ(run.out, "EOF\n");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(stepsBesideParts(server.requests()),
              (std::vector<std::string>{"GET /media/?location=", "POST /media/big.bin?uploads="}));
}

// The upload id goes back in the query of every later request, and each ETag into the completion
// document. An id that names no upload, or either value with controls or beyond any length a
// service issues, is no such value: nothing is sent with an id, not even the abort, which with an
// empty one could read as a DELETE of the object itself; a part with such an ETag is aborted.
TEST_F(MultipartTest, RefusesAnUploadIdOrAnETagThatIsNoneWithoutSendingIt) {
    struct Case {
        const char* what;
        // Also decides what is expected afterwards. A bad id stops the run before any part and
        // without a DELETE; a bad ETag arrives when the id is already known to be good, so the
        // upload is aborted with it.
        bool answersThePart;  // the answer is the part's rather than the initiate request's
        ScriptedResponse answer;
        std::string text;
    };
    auto initiate = [](const std::string& uploadIdElement) {
        return bench::xmlResponse(200, initiateReply(uploadIdElement));
    };
    auto part = [](const std::string& etag) { return ScriptedResponse{.headers = {{"ETag", etag}}}; };
    const Case cases[] = {
        {"no UploadId element", false, initiate(""), "UploadID cannot be empty."},
        {"an empty one", false, initiate("<UploadId></UploadId>"), "UploadID cannot be empty."},
        {"a line break that would start a header", false, initiate("<UploadId>u1&#13;&#10;X-Injected: 1</UploadId>"),
         "malformed upload id \"u1\\r\\nX-Injected: 1\""},
        {"a tab", false, initiate("<UploadId>u&#9;1</UploadId>"), "malformed upload id \"u\\t1\""},
        {"an id longer than any a service issues", false,
         initiate("<UploadId>" + std::string(1025, 'u') + "</UploadId>"),
         "malformed upload id \"" + std::string(1024, 'u') + "…\""},
        {"a reply that would expand 80-fold", false,
         bench::xmlResponse(200, wire::expandingDocument("InitiateMultipartUploadResult",
                                                         "<InitiateMultipartUploadResult><UploadId>",
                                                         "</UploadId></InitiateMultipartUploadResult>")),
         "unsupported XML document type declaration"},
        {"an ETag with an escape sequence", true, part("\"e\x1b[2J1\""), "malformed ETag \"e\\x1b[2J1\""},
        {"an ETag longer than any a service issues", true, part(std::string(1025, 'e')),
         "malformed ETag \"" + std::string(1024, 'e') + "…\""},
    };
    std::string path = bench::makeSparseFile(temp.file("big"), kPart);
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::TestServer fresh{certificate};
        answerWith(fresh, [&c](const ReceivedRequest& request) -> std::optional<ScriptedResponse> {
            // Puts the case's answer in one place only, the initiate or the part, and leaves the
            // remaining steps to the accepting service.
            bool answered = c.answersThePart ? isPart(request) : request.method == "POST";
            return answered ? std::optional(c.answer) : std::nullopt;
        });

        auto run = publishTo(fresh, path);

        EXPECT_EQ(run.out, c.text + "\n");
        EXPECT_EQ(run.exitStatus, 1);
        std::vector<std::string> steps = {"GET /media/?location=", "POST /media/big.bin?uploads="};
        if (c.answersThePart) steps.push_back("DELETE /media/big.bin?uploadId=" + std::string(kUploadIdOnWire));
        EXPECT_EQ(stepsBesideParts(fresh.requests()), steps);
        EXPECT_EQ(partsOf(fresh.requests()).size(), c.answersThePart ? 1u : 0u);
    }
}

// The completion is answered with status 200 and the failure is told only in the body, so the tool
// must read the document before it reports success.
TEST_F(MultipartTest, TakesAnErrorDocumentInTheCompletionReplyAsAFailureAndAborts) {
    std::string path = bench::makeSparseFile(temp.file("big"), kPart);
    const std::string failed = "<Code>InternalError</Code><Message>The parts could not be assembled.</Message>";
    struct Case {
        const char* what;
        std::string reply;
    };
    // What decides is the name of the root element. The last case has the namespace and every
    // child of a real result, and only the Error root tells it apart.
    const Case cases[] = {
        {"an error document", errorDocument("InternalError", "The parts could not be assembled.")},
        // A Bucket beside the code does not make the document a completion result.
        {"one that names the space", "<Error>" + failed + "<Bucket>media</Bucket></Error>"},
        {"one in the S3 namespace with every child of a result",
         "<Error xmlns=\"" + kNamespace + "\">" + failed +
             "<Location>https://media.example/big.bin</Location><Bucket>media</Bucket><Key>big.bin</Key>"
             "<ETag>\"3858f62230ac3c915f300c664312c11f-2\"</ETag></Error>"},
    };
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::TestServer fresh{certificate};
        answerWith(fresh, [&c](const ReceivedRequest& request) -> std::optional<ScriptedResponse> {
            // Both the initiate and the completion are POST requests; the query uploads= marks the
            // initiate, which has to succeed for the test to get this far.
            if (request.method == "POST" && request.query() != "uploads=") return bench::xmlResponse(200, c.reply);
            return std::nullopt;
        });

        auto run = publishTo(fresh, path);

        EXPECT_EQ(run.out, "The parts could not be assembled.\n");
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(stepsBesideParts(fresh.requests()),
                  (std::vector<std::string>{"GET /media/?location=", "POST /media/big.bin?uploads=",
                                            "POST /media/big.bin?uploadId=" + std::string(kUploadIdOnWire),
                                            "DELETE /media/big.bin?uploadId=" + std::string(kUploadIdOnWire)}));
    }
}

// ---------------------------------------------------------------------------------------------
// Standard input

// A regular file is a file whatever name it is reached by: its parts are read at offsets, several
// at a time, and a part that meets a reset or a SlowDown is sent again.
TEST_F(MultipartTest, ReadsARegularFileOnStandardInputAtOffsetsAndRetriesItsParts) {
    std::string input = bench::makePatternFile(temp.file("input"), 100 * kMiB);
    // Three names for the same open file. Each must be recognised as a regular file and not be
    // treated as a stream.
    for (const char* path : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
        SCOPED_TRACE(path);
        bench::TestServer fresh{ca.issue()};
        // Each flag lets one failure through: the first attempt at part 1 is told to slow down,
        // the first attempt at part 2 is reset in mid-body, and later attempts are accepted.
        std::atomic<bool> slowedDown = false;
        std::atomic<bool> reset = false;
        answerWith(fresh, [&](const ReceivedRequest& request) -> std::optional<ScriptedResponse> {
            if (partNumberOf(request) == 1 && !slowedDown.exchange(true)) {
                return bench::xmlResponse(503, errorDocument("SlowDown", "Please reduce your request rate."));
            }
            if (partNumberOf(request) == 2 && !reset.exchange(true)) {
                return ScriptedResponse{.action = bench::Action::ResetDuringBody};
            }
            if (!isPart(request)) return std::nullopt;
            ScriptedResponse response = acceptingService(request);
            // Long enough for the two accepted attempts to overlap even though their retries may
            // start at different moments, so that two in flight can be observed.
            response.delay = 800ms;
            return response;
        });

        auto run = publishTo(fresh, path, {.stdinFile = input});

        expectSucceeded(run, 100 * kMiB, address(fresh));
        EXPECT_EQ(fresh.maxInFlight(), 2u);
        // Each part's last attempt is the one the service kept.
        std::map<int, ReceivedRequest> lastOfPart;
        // The requests come in arrival order and a later one overwrites an earlier one with the
        // same number, which leaves the final attempt.
        for (const auto& part : partsOf(fresh.requests())) lastOfPart[partNumberOf(part)] = part;
        // Two parts with two attempts each.
        EXPECT_EQ(partsOf(fresh.requests()).size(), 4u);
        ASSERT_EQ(lastOfPart.size(), 2u);
        // The repeated attempt must hold the same slice as the first, which works only if the part
        // is read again from its own offset and not from wherever the last read stopped.
        EXPECT_EQ(lastOfPart[1].bodySha256, bench::sha256OfFile(input, 0, kPart));
        EXPECT_EQ(lastOfPart[2].bodySha256, bench::sha256OfFile(input, kPart, 36 * kMiB));
        EXPECT_EQ(fresh.requests().back().body, completionBody({{1, "etag-1"}, {2, "etag-2"}}));
    }
}

}  // namespace
