// The write conditions and what follows the write, on the wire: --no-overwrite (a HEAD first,
// then a write that succeeds only where no object exists), --if-changed (nothing written where
// the object already is what this command sends), --verify (an anonymous HEAD afterwards) and
// --json (one line for scripts).
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/multipart_service.h"
#include "tests/e2e/wire_fixture.h"

namespace {

using bench::ReceivedRequest;
using bench::ScriptedResponse;
using multipart_service::isPart;
using wire::methods;

// One byte more than 64 MiB, so the upload takes two parts: bytes 0 to 67108863, then a single
// byte. Tests below rely on that split in the count of 2 parts, the digest offsets and the "-2"
// ETag suffix, so a new value here means changing those too.
constexpr std::uint64_t kBigSize = 64 * 1024 * 1024 + 1;

// Left open on purpose: aclGranting adds a second grant and the closing tags. It has to stay above
// kPublicRead, whose initialiser reads it, because namespace-scope objects in one source file are
// initialised in the order they are defined.
const std::string kAclHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AccessControlPolicy "
    "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>owner</ID></Owner><AccessControlList>"
    "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CanonicalUser\">"
    "<ID>owner</ID></Grantee><Permission>FULL_CONTROL</Permission></Grant>";

// Builds a whole ACL document with two grants, the owner's from kAclHead and one to a global
// group. `group` is just the last segment of the group's URI, such as "AllUsers". Both arguments
// go into the XML unescaped, so they must hold no markup characters.
std::string aclGranting(const std::string& group, const std::string& permission) {
    return kAclHead +
           "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\"><URI>"
           "http://acs.amazonaws.com/groups/global/" +
           group + "</URI></Grantee><Permission>" + permission + "</Permission></Grant></AccessControlList>" +
           "</AccessControlPolicy>";
}
// The grant that --if-changed looks for unless `--acl none` is given. Handlers use it without a
// capture because it lives at namespace scope.
const std::string kPublicRead = aclGranting("AllUsers", "READ");

// What the scripted service answers besides the region lookup and the multipart steps.
struct Answers {
    // Absent by default, so a --no-overwrite command gets past its HEAD and goes on to write.
    ScriptedResponse head{.status = 404};
    std::vector<ScriptedResponse> puts;  // single PUTs in turn; then 200
    // Readable by everyone by default, so a test of --if-changed that sets nothing but `head` is
    // not failed by the grant.
    std::string acl = kPublicRead;
    // While this is empty, the POST that completes an upload gets nullopt from the handler, like
    // the other multipart steps.
    std::optional<ScriptedResponse> completion;
};

// The answer to a HEAD of an object of `size` bytes with this ETag and these more headers.
ScriptedResponse stored(std::uint64_t size, const std::string& etag, bench::Headers more = {},
                        const std::string& contentType = "application/octet-stream") {
    // The quotes around the ETag are added here, so callers pass the bare value. Content-Length
    // describes the stored object; no body is set to go with it.
    bench::Headers headers = {{"Content-Length", std::to_string(size)},
                              {"ETag", "\"" + etag + "\""},
                              {"Content-Type", contentType},
                              {"Last-Modified", "Fri, 01 Jan 2027 10:00:00 GMT"}};
    // Appended, not merged: a Content-Type in `more` would be sent next to the one above. That is
    // why the content type has a parameter of its own.
    headers.insert(headers.end(), more.begin(), more.end());
    return ScriptedResponse{.headers = std::move(headers)};
}

// Tests here work in one of two ways. Some script the fixture's `server` once and start the
// command through run(); those that walk through cases make a new TestServer for each, so that its
// list of requests holds that case's requests and no others.
class ConditionsTest : public wire::WireTest {
protected:
    // Installs a handler that tries its rules from top to bottom, the first match answering. Call
    // it before run(), as the command sends its requests during that call.
    void serve(Answers answers) {
        // The handler is called after serve() has returned, when a reference to the parameter
        // would dangle, so it shares ownership of the answers. Copies of the handler likewise
        // share one counter.
        auto shared = std::make_shared<Answers>(std::move(answers));
        // The handler runs on the server's connection threads.
        auto putsServed = std::make_shared<std::atomic<std::size_t>>(0);
        multipart_service::answerWith(server, [shared, putsServed](const ReceivedRequest& request)
                                                  -> std::optional<ScriptedResponse> {
            if (request.method == "HEAD") return shared->head;
            // The whole query is compared, and it is "acl=" with an empty value; "acl" alone would
            // not match.
            if (request.method == "GET" && request.query() == "acl=") return bench::xmlResponse(200, shared->acl);
            // A PUT with a query is left out here: it may be a part of a multipart upload and must
            // not use up an entry of `puts`.
            if (request.method == "PUT" && request.query().empty()) {
                // The increment hands each PUT its own index, even when two connections are served
                // at once. With two entries in `puts`, the PUTs with index 0 and 1 get them and
                // the one with index 2 gets the 200 below.
                if (std::size_t served = (*putsServed)++; served < shared->puts.size()) return shared->puts[served];
                return ScriptedResponse{.headers = {{"ETag", "\"d41d8cd98f00b204e9800998ecf8427e\""}}};
            }
            // The POST that opens an upload has the query "uploads=", which does not start with
            // "uploadId=", so a scripted completion leaves it alone.
            if (request.method == "POST" && request.query().starts_with("uploadId=") && shared->completion) {
                return *shared->completion;
            }
            // No answer of our own: the region lookup, the parts and the other multipart steps are
            // left to multipart_service.
            return std::nullopt;
        });
    }

    // Puts the options first and then the four operands in the order the command takes them: host
    // and port, bucket, object, file. `args` is taken by value, so the caller's list stays as it
    // was.
    bench::RunResult run(std::vector<std::string> args, const std::string& path, const std::string& object = "a") {
        for (const std::string& operand : {server.hostPort(), std::string("media"), object, path}) {
            args.push_back(operand);
        }
        return bench::runTarnbeck(args, environment());
    }

    // The URL the command should report, with the bucket in the host name, although the requests
    // on the wire carry it in the path, as in "/media/a". It names the fixture's server; tests
    // with a server of their own build the URL from that server's hostPort().
    std::string address(const std::string& object = "a") const {
        return "https://media." + server.hostPort() + "/" + object;
    }

    // The digest a stored copy of smallFile shows as its ETag when it was written by a single PUT.
    std::string smallMd5() const { return bench::md5OfFile(smallFile); }
};

// std::toupper is defined for EOF and the values of unsigned char, so a negative char has to be
// converted before the call.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Gives the first request with this method and exactly this query, or nullptr. The default query
// matches requests without one, so find(requests, "PUT") passes over the PUT of a part. The
// pointer leads into `requests`: when a temporary is passed, compare the result within the same
// statement and do not keep it.
const ReceivedRequest* find(const std::vector<ReceivedRequest>& requests, const std::string& method,
                            const std::string& query = "") {
    for (const auto& request : requests) {
        if (request.method == method && request.query() == query) return &request;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// --no-overwrite

TEST_F(ConditionsTest, NoOverwriteWritesNothingWhereTheObjectExists) {
    // Neither the length 5 nor the ETag fits smallFile's 12 bytes. Without --if-changed that makes
    // no difference: an object of the name is enough to stop the write.
    serve({.head = stored(5, "other")});

    auto result = run({"--no-overwrite"}, smallFile);

    expectFailed(result, "Object exists already, nothing was written");
    // The full list is compared, so a PUT sent after the HEAD would fail the test even if the
    // message were right.
    EXPECT_EQ(methods(server.requests()), (std::vector<std::string>{"GET /media/?location=", "HEAD /media/a"}));
    expectSigned(server.requests()[1], "us-east-1");
}

// Follows the write after a HEAD answered 404. A 412 or 409 to the conditional PUT ends the
// command as if the HEAD had found an object, while a 501 makes it send the PUT again without the
// condition.
TEST_F(ConditionsTest, NoOverwriteWritesWithTheConditionWhereTheObjectIsAbsent) {
    struct Case {
        const char* what;
        std::vector<ScriptedResponse> puts;
        std::vector<std::string> steps;
        std::vector<bool> conditioned;  // whether each PUT carried If-None-Match: *
        std::string out;
        int exitStatus;
    };
    // Both lists have the first PUT at index 2, which the loop over `conditioned` counts on.
    const std::vector<std::string> oneWrite = {"GET /media/?location=", "HEAD /media/a", "PUT /media/a"};
    const std::vector<std::string> twoWrites = {"GET /media/?location=", "HEAD /media/a", "PUT /media/a",
                                                "PUT /media/a"};
    // `conditioned` needs one entry for each PUT in `steps`. For success, `out` stops before the
    // URL, since the port is not known until the case's server is running.
    const Case cases[] = {
        {"the write stores it", {}, oneWrite, {true}, "Successfully uploaded bytes: 12\nObject available at: ", 0},
        {"another write came first", {wire::errorReply(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold")},
         oneWrite, {true}, "Object exists already, nothing was written\n", 1},
        {"a concurrent write of the name", {wire::errorReply(409, "ConditionalRequestConflict", "A conflicting operation occurred")},
         oneWrite, {true}, "Object exists already, nothing was written\n", 1},
        // The Swift engine's answer to every conditional PUT: the HEAD alone guards the write.
        {"a service that does not take the condition",
         {wire::errorReply(501, "NotImplemented", "Conditional object PUTs are not supported")}, twoWrites,
         {true, false}, "Successfully uploaded bytes: 12\nObject available at: ", 0},
    };
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::TestServer fresh{certificate};
        // The handler runs on the server's connection threads.
        auto putsServed = std::make_shared<std::atomic<std::size_t>>(0);
        const std::vector<ScriptedResponse> puts = c.puts;
        // An empty `puts` leaves the first PUT to answerEveryRequest. In the 501 case the PUT with
        // index 0 is refused and the one with index 1 goes there.
        fresh.setHandler([puts, putsServed](const ReceivedRequest& request) {
            if (request.method == "HEAD") return ScriptedResponse{.status = 404};
            if (request.method == "PUT") {
                if (std::size_t served = (*putsServed)++; served < puts.size()) return puts[served];
            }
            return wire::answerEveryRequest(request);
        });

        auto result = bench::runTarnbeck({"--no-overwrite", fresh.hostPort(), "media", "a", smallFile}, environment());

        std::string expected = c.out;
        if (c.exitStatus == 0) expected += "https://media." + fresh.hostPort() + "/a\n";
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        auto requests = fresh.requests();
        // An ASSERT, because the loop below indexes `requests`: with two entries in `conditioned`
        // it reads up to requests[3].
        ASSERT_EQ(methods(requests), c.steps);
        for (std::size_t i = 0; i < c.conditioned.size(); ++i) {
            const ReceivedRequest& put = requests[2 + i];
            // nullopt stands for a header that was not sent at all, so the second PUT of the 501
            // case must lack it, not carry it empty.
            EXPECT_EQ(put.header("If-None-Match"), c.conditioned[i] ? std::optional<std::string>("*") : std::nullopt);
            expectSigned(put, "us-east-1");
            // Checked for each PUT: the repeated one has to send the file from its start again,
            // not what was left after the first.
            EXPECT_EQ(put.body, "hello, space");
        }
    }
}

// After the lost answer a 412 is ambiguous: the object in the way may be the command's own. A
// second HEAD settles it, by comparing what is stored with what was sent.
TEST_F(ConditionsTest, NoOverwriteTakesAFailedConditionAfterALostAnswerForItsOwnWriteWhenTheObjectShowsIt) {
    // The first PUT is stored but its answer is lost; its retry then meets the object it stored.
    const std::string md5 = smallMd5();
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "the object shows what was sent" : "another writer's object");
        bench::TestServer fresh{ca.issue()};
        // The replies are queued in the order of the requests: lookup, HEAD, PUT, repeated PUT,
        // second HEAD. One request more or less in the command would shift every later reply onto
        // the wrong request.
        fresh.enqueue(wire::locationReply(""));
        fresh.enqueue(ScriptedResponse{.status = 404});
        // The connection is reset once the body has been received, so the client cannot tell
        // whether its write took effect.
        fresh.enqueue(ScriptedResponse{.action = bench::Action::ResetAfterBody});
        fresh.enqueue(wire::errorReply(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold"));
        // The length is 12 in both cases, which leaves the ETag as the one thing that tells them
        // apart.
        fresh.enqueue(stored(12, ours ? md5 : "0123456789abcdef0123456789abcdef"));

        auto result = bench::runTarnbeck({"--no-overwrite", fresh.hostPort(), "media", "a", smallFile}, environment());

        if (ours) {
            expectSucceeded(result, 12, "https://media." + fresh.hostPort() + "/a");
        } else {
            expectFailed(result, "Object exists already, nothing was written");
        }
        // The same five requests are expected either way; the outcome hangs on the answer to the
        // last one.
        EXPECT_EQ(methods(fresh.requests()), (std::vector<std::string>{"GET /media/?location=", "HEAD /media/a",
                                                                       "PUT /media/a", "PUT /media/a", "HEAD /media/a"}));
    }
}

// A multipart upload meets the condition at its end, when all the parts are already sent. A failed
// completion therefore has to be followed by a DELETE of the upload.
TEST_F(ConditionsTest, NoOverwriteConditionsTheCompletionAndAbortsTheUploadWhenItFails) {
    // `head` keeps its default of 404, so the command starts the upload and the refusal comes from
    // the completion.
    serve({.completion = wire::errorReply(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold")});
    const std::string big = bench::makeSparseFile(temp.file("big"), kBigSize);

    auto result = run({"--no-overwrite"}, big, "big.bin");

    expectFailed(result, "Object exists already, nothing was written");
    auto requests = server.requests();
    EXPECT_EQ(multipart_service::stepsBesideParts(requests),
              (std::vector<std::string>{"GET /media/?location=", "HEAD /media/big.bin", "POST /media/big.bin?uploads=",
                                        std::string("POST /media/big.bin?uploadId=") + multipart_service::kUploadIdOnWire,
                                        std::string("DELETE /media/big.bin?uploadId=") +
                                            multipart_service::kUploadIdOnWire}));
    // Runs over the parts as well: the header must be on the completing POST and on no other
    // request, the POST that opens the upload included.
    for (const auto& request : requests) {
        bool completion = request.method == "POST" && request.query() != "uploads=";
        EXPECT_EQ(request.header("If-None-Match").has_value(), completion) << request.method << " " << request.target;
    }
}

// Answers by the header and not through serve(), whose scripted completion would refuse the second
// attempt too. Here the completion with If-None-Match gets 501 and the one without it falls
// through to multipart_service.
TEST_F(ConditionsTest, NoOverwriteOnTheCompletionFallsBackWithoutTheConditionWhereItIsNotTaken) {
    // Set on a server thread and read by the test, hence atomic.
    auto refused = std::make_shared<std::atomic<bool>>(false);
    multipart_service::answerWith(server, [refused](const ReceivedRequest& request) -> std::optional<ScriptedResponse> {
        if (request.method == "HEAD") return ScriptedResponse{.status = 404};
        if (request.method == "POST" && request.header("If-None-Match")) {
            *refused = true;
            return wire::errorReply(501, "NotImplemented", "Conditional object PUTs are not supported");
        }
        return std::nullopt;
    });
    const std::string big = bench::makeSparseFile(temp.file("big"), kBigSize);

    auto result = run({"--no-overwrite"}, big, "big.bin");

    expectSucceeded(result, kBigSize, address("big.bin"));
    // The list of steps shows two completions but not their headers; this shows that one with the
    // condition was sent and refused.
    EXPECT_TRUE(*refused);
    auto steps = multipart_service::stepsBesideParts(server.requests());
    const std::string completion = std::string("POST /media/big.bin?uploadId=") + multipart_service::kUploadIdOnWire;
    // The same completion twice with no DELETE between them: the upload stays open after the 501,
    // so its parts can still be used.
    EXPECT_EQ(steps, (std::vector<std::string>{"GET /media/?location=", "HEAD /media/big.bin",
                                               "POST /media/big.bin?uploads=", completion, completion}));
    // The parts went once.
    EXPECT_EQ(multipart_service::partsOf(server.requests()).size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// --if-changed

TEST_F(ConditionsTest, IfChangedWritesNothingOnlyWhereTheObjectIsWhatThisCommandSends) {
    // The base every case starts from: 12 bytes with this digest. A case expected to write departs
    // from the match in one respect, or has no object at all.
    const std::string md5 = bench::md5OfFile(smallFile);
    struct Case {
        const char* what;
        std::vector<std::string> options;
        ScriptedResponse head;
        std::string acl;
        bool unchanged;
    };
    // A header counts in both directions: a value that differs from the option's causes a write,
    // and so does a stored header no option asked for. The ETag is compared without regard to
    // case, but the digest with "-1" after it is no match for the plain digest. With `--acl none`
    // the ACL answer is not even a valid document, as nobody should ask for it.
    const Case cases[] = {
        {"the same bytes, headers and grant", {}, stored(12, md5), kPublicRead, true},
        {"the same with every header option",
         {"--cache-control", "max-age=60", "--metadata", "build=7", "--content-type", "text/plain"},
         stored(12, md5, {{"Cache-Control", "max-age=60"}, {"x-amz-meta-build", "7"}}, "text/plain"), kPublicRead,
         true},
        {"the same without an ACL asked for", {"--acl", "none"}, stored(12, md5), "<NotAnAcl/>", true},
        {"the digest in upper case", {}, stored(12, upper(md5)), kPublicRead, true},
        {"another ETag", {}, stored(12, "0123456789abcdef0123456789abcdef"), kPublicRead, false},
        {"another length", {}, stored(13, md5), kPublicRead, false},
        {"an ETag of another form", {}, stored(12, md5 + "-1"), kPublicRead, false},
        {"another content type", {}, stored(12, md5, {}, "text/plain"), kPublicRead, false},
        {"a header the options do not set", {}, stored(12, md5, {{"Content-Encoding", "gzip"}}), kPublicRead, false},
        {"another header value", {"--cache-control", "max-age=60"}, stored(12, md5, {{"Cache-Control", "max-age=61"}}),
         kPublicRead, false},
        {"metadata the options do not set", {}, stored(12, md5, {{"x-amz-meta-build", "7"}}), kPublicRead, false},
        {"no grant to everyone", {}, stored(12, md5), aclGranting("AuthenticatedUsers", "READ"), false},
        {"everyone may only write", {}, stored(12, md5), aclGranting("AllUsers", "WRITE"), false},
        {"absent", {}, ScriptedResponse{.status = 404}, kPublicRead, false},
    };
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::TestServer fresh{certificate};
        const ScriptedResponse head = c.head;
        const std::string acl = c.acl;
        fresh.setHandler([head, acl](const ReceivedRequest& request) {
            if (request.method == "HEAD") return head;
            if (request.query() == "acl=") return bench::xmlResponse(200, acl);
            return wire::answerEveryRequest(request);
        });
        std::vector<std::string> args = c.options;
        // The option goes in front and the operands are added at the end, so each option in the
        // case stays next to its value.
        args.insert(args.begin(), "--if-changed");
        for (const std::string& operand : {fresh.hostPort(), std::string("media"), std::string("a"), smallFile}) {
            args.push_back(operand);
        }

        auto result = bench::runTarnbeck(args, environment());

        const std::string url = "https://media." + fresh.hostPort() + "/a";
        auto requests = fresh.requests();
        if (c.unchanged) {
            EXPECT_EQ(result.out, "Already published, bytes: 12\nObject available at: " + url + "\n");
            EXPECT_EQ(result.exitStatus, 0);
            EXPECT_EQ(find(requests, "PUT"), nullptr);
        } else {
            // A mismatch is no error: the command goes on to an ordinary upload and reports it as
            // one.
            expectSucceeded(result, 12, url);
            EXPECT_NE(find(requests, "PUT"), nullptr);
        }
        // The ACL is asked for only where one is asked of the object.
        if (c.options.size() == 2 && c.options[1] == "none") {
            // Just the `--acl none` case gets here. The other case with two options has
            // "max-age=60" as the second.
            EXPECT_EQ(find(requests, "GET", "acl="), nullptr);
        }
    }
}

// An object stored in parts has no plain MD5 as its ETag, so the command must work out the
// composite one from the local file, with the same part boundaries it would upload with.
TEST_F(ConditionsTest, IfChangedFindsAFileOfManyPartsByTheDigestOfItsPartsDigests) {
    const std::string big = bench::makePatternFile(temp.file("big"), kBigSize);
    const std::string firstMd5 = bench::md5OfFile(big, 0, 64 * 1024 * 1024);
    const std::string secondMd5 = bench::md5OfFile(big, 64 * 1024 * 1024, 1);
    std::string joined;
    for (const std::string& hex : {firstMd5, secondMd5}) {
        // Turns each pair of hex digits into one byte, "0a" into the byte 10, so two digests of 32
        // digits give 32 raw bytes. The outer MD5 is taken over these bytes; hashing the hex text
        // would give another ETag.
        for (std::size_t i = 0; i < hex.size(); i += 2) joined += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    // The suffix is the number of parts.
    const std::string etag = bench::md5Hex(joined) + "-2";
    serve({.head = stored(kBigSize, etag)});

    auto same = run({"--if-changed"}, big, "big.bin");

    EXPECT_EQ(same.out, "Already published, bytes: " + std::to_string(kBigSize) +
                            "\nObject available at: " + address("big.bin") + "\n");
    EXPECT_EQ(same.exitStatus, 0);
    // Reading the object's headers and its ACL is enough to decide; no upload is opened.
    EXPECT_EQ(methods(server.requests()), (std::vector<std::string>{"GET /media/?location=", "HEAD /media/big.bin",
                                                                    "GET /media/big.bin?acl="}));
    // Index 2 is the ACL request, which has to be signed.
    EXPECT_EQ(server.requests()[2].header("Authorization").has_value(), true);
}

// With both options, the comparison comes before the refusal. An object that matches is a success
// with exit status 0, and one that does not match stops the command instead of being replaced, as
// --if-changed alone would do.
TEST_F(ConditionsTest, IfChangedWithNoOverwriteTakesTheSameObjectAsPublishedAndStopsAtAnyOther) {
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "the same object" : "another object");
        bench::TestServer fresh{ca.issue()};
        // Both cases have the right length, so the ETag alone makes the difference.
        const ScriptedResponse head = stored(12, same ? smallMd5() : "0123456789abcdef0123456789abcdef");
        fresh.setHandler([head](const ReceivedRequest& request) {
            if (request.method == "HEAD") return head;
            if (request.query() == "acl=") return bench::xmlResponse(200, kPublicRead);
            return wire::answerEveryRequest(request);
        });

        auto result = bench::runTarnbeck({"--if-changed", "--no-overwrite", fresh.hostPort(), "media", "a", smallFile},
                                         environment());

        if (same) {
            EXPECT_EQ(result.out, "Already published, bytes: 12\nObject available at: https://media." +
                                      fresh.hostPort() + "/a\n");
            EXPECT_EQ(result.exitStatus, 0);
        } else {
            expectFailed(result, "Object exists already, nothing was written");
        }
        EXPECT_EQ(find(fresh.requests(), "PUT"), nullptr);
    }
}

// --if-changed has to read the input for its digest before deciding to send it, and a stream
// cannot be read a second time. The refusal comes before even the region lookup, so the server
// sees no request.
TEST_F(ConditionsTest, IfChangedRefusesAStreamBeforeAnythingIsSent) {
    auto result = bench::runTarnbeck({"--if-changed", server.hostPort(), "media", "a", "/dev/stdin"}, environment(),
                                     {.stdinBytes = "streamed"});
    expectFailed(result, "--if-changed: a stream can be read only once; publish it without this option");
    EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------------------------
// --verify

TEST_F(ConditionsTest, VerifyAsksAnonymouslyWhetherAnyoneCanReadTheObject) {
    struct Case {
        const char* what;
        ScriptedResponse head;
        std::string line;  // empty: the success lines
    };
    // The ETag "etag" is not the file's digest, yet "readable" passes: the check rests on the
    // status and the length. The length is quoted in the message as the header gave it.
    const Case cases[] = {
        {"readable", stored(12, "etag"), ""},
        {"refused", wire::errorReply(403, "AccessDenied", "Access Denied"),
         "The object was stored but cannot be read by everyone: an anonymous HEAD was answered 403 Forbidden"},
        {"another length", stored(11, "etag"),
         "The object was stored but cannot be read by everyone: an anonymous HEAD was answered with a length of "
         "\"11\", not 12"},
        {"a redirect, not followed", ScriptedResponse{.status = 307, .headers = {{"Location", "https://elsewhere.example/a"}}},
         "The object was stored but cannot be read by everyone: an anonymous HEAD was answered 307 Temporary Redirect"},
    };
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::TestServer fresh{certificate};
        const ScriptedResponse head = c.head;
        fresh.setHandler([head](const ReceivedRequest& request) {
            if (request.method == "HEAD") return head;
            return wire::answerEveryRequest(request);
        });

        // Even with `--acl none`, where the command sets no grant itself, the HEAD is sent and
        // decides the exit status.
        auto result = bench::runTarnbeck({"--verify", "--acl", "none", fresh.hostPort(), "media", "a", smallFile},
                                         environment());

        if (c.line.empty()) {
            expectSucceeded(result, 12, "https://media." + fresh.hostPort() + "/a");
        } else {
            expectFailed(result, c.line);
        }
        auto requests = fresh.requests();
        // The same three requests in every case: the redirect is not followed, and an object that
        // fails the check is not deleted. An ASSERT, as requests[2] is read next.
        ASSERT_EQ(methods(requests),
                  (std::vector<std::string>{"GET /media/?location=", "PUT /media/a", "HEAD /media/a"}));
        const ReceivedRequest& anonymous = requests[2];
        // No Authorization and no x-amz header may be present. A signed HEAD would show what the
        // owner can read, not what everyone can.
        EXPECT_EQ(wire::headerNames(anonymous), (std::vector<std::string>{"Host", "User-Agent"})) << anonymous.head;
    }
}

// ---------------------------------------------------------------------------------------------
// --json

TEST_F(ConditionsTest, JsonPrintsOneLineForScripts) {
    server.setHandler([](const ReceivedRequest& request) {
        if (request.method == "PUT") {
            // The ETag comes in quotes and is printed without them. Both values in the JSON line
            // are taken from this reply.
            return ScriptedResponse{.headers = {{"ETag", "\"5d41402abc4b2a76b9719d911017c592\""},
                                                {"x-amz-version-id", "3/L4kqtJlcpXroDTDmJ+rmSpXd3dIbrHY"}}};
        }
        return wire::answerEveryRequest(request);
    });

    // The object's name matters here: smallFile published as "notes.txt" is sent as text/plain,
    // whereas under the name "a" the other tests expect application/octet-stream.
    auto result = run({"--json"}, smallFile, "notes.txt");

    EXPECT_EQ(result.out, "{\"bytes\":12,\"url\":\"" + address("notes.txt") +
                              "\",\"etag\":\"5d41402abc4b2a76b9719d911017c592\","
                              "\"version_id\":\"3/L4kqtJlcpXroDTDmJ+rmSpXd3dIbrHY\","
                              "\"content_type\":\"text/plain\",\"unchanged\":false}\n");
    EXPECT_EQ(result.exitStatus, 0);
    // Nothing may go to standard error on success.
    EXPECT_EQ(result.err, "");
}

TEST_F(ConditionsTest, JsonSaysWhenIfChangedFoundTheObjectPublishedWithTheETagStored) {
    // Without a version id from the service, the line has none.
    serve({.head = stored(12, bench::md5OfFile(smallFile), {}, "text/plain")});

    // The stored object has to say text/plain for this name; with the default type of stored() it
    // would count as changed and be written again.
    auto result = run({"--if-changed", "--json"}, smallFile, "notes.txt");

    EXPECT_EQ(result.out, "{\"bytes\":12,\"url\":\"" + address("notes.txt") + "\",\"etag\":\"" +
                              bench::md5OfFile(smallFile) +
                              "\",\"content_type\":\"text/plain\",\"unchanged\":true}\n");
    EXPECT_EQ(result.exitStatus, 0);
}

// Text goes through two steps: control characters and backslashes are first made visible, then the
// result is escaped for JSON. A line feed in the service's message becomes a backslash and an n,
// and JSON doubles that backslash. A backslash becomes two and then four, while a quote is touched
// by the JSON step alone.
TEST_F(ConditionsTest, JsonPrintsTheFailureWithNoControlCharacterLeft) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string line;
    };
    server.setHandler([](const ReceivedRequest& request) {
        if (request.method == "PUT") {
            // A line feed that would fake a second line, a quote and a backslash for JSON, and
            // the right-to-left override that would reorder what a terminal shows.
            return wire::errorReply(403, "AccessDenied", "Denied\nFake: \"line\"\\ \u202e");
        }
        return wire::answerEveryRequest(request);
    });
    // The expected lines are raw strings, so each backslash is one on the output. In a file name
    // the line feed appears as \x0a, not as \n. That line is put together around temp.file("no"),
    // the part of the path before the line feed.
    const Case cases[] = {
        {"the service's message",
         {"--json", server.hostPort(), "media", "a", smallFile},
         R"({"error":"Denied\\nFake: \"line\"\\\\ \\u202e"})"},
        {"a file name with a line feed",
         {"--json", server.hostPort(), "media", "a", temp.file("no\nsuch")},
         R"({"error":"open )" + temp.file("no") + R"(\\x0asuch: no such file or directory"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = bench::runTarnbeck(c.args, environment());
        // The failure is the whole of standard output: one JSON object and one line feed, which a
        // script can read as a single line.
        EXPECT_EQ(result.out, c.line + "\n");
        EXPECT_EQ(result.exitStatus, 1);
    }
}

}  // namespace
