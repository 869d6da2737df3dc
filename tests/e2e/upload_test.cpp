// The tool as a user runs it, against a scripted HTTPS server on loopback.
#include <gtest/gtest.h>

#include "tests/e2e/wire_fixture.h"

namespace {

using bench::ScriptedResponse;
using wire::headerNames;
using wire::locationReply;
using wire::scopeRegion;

// Adds nothing to WireTest, which supplies the server, the certificate authority, the temporary
// directory and the environment. Tests that need more than one server build their own from `ca`.
class UploadTest : public wire::WireTest {};

TEST_F(UploadTest, PublishesASmallFileInOneSignedPutAfterTheRegionLookup) {
    std::string path = bench::makePatternFile(temp.file("photo.jpg"), 5000);
    // Answers leave the queue in the order they were put in, so the lookup takes this one and the
    // PUT the next. The region differs from the us-east-1 the lookup is signed for, which lets the
    // check on the PUT show that the answer was really used.
    server.enqueue(locationReply("nyc3"));
    server.enqueue(ScriptedResponse{.headers = {{"ETag", "\"abc\""}}});

    // The space in the name tells the two spellings apart: it is printed as typed, but travels as
    // %20 in the request target.
    auto run = publish(path, "photo 1.jpg");

    EXPECT_EQ(run.out, "Successfully uploaded bytes: 5000\nObject available at: https://media." + server.hostPort() +
                           "/photo 1.jpg\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 0);
    auto requests = server.requests();
    // An ASSERT, since the indexing below would run past the end if a request were missing.
    ASSERT_EQ(requests.size(), 2u);

    const auto& lookup = requests[0];
    EXPECT_EQ(lookup.method, "GET");
    EXPECT_EQ(lookup.target, "/media/?location=");
    EXPECT_EQ(lookup.header("Host"), server.hostPort());
    EXPECT_EQ(lookup.header("User-Agent"), wire::kUserAgent);
    EXPECT_EQ(lookup.header("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
    // The bucket's region is not known until this request is answered, so it has to be signed for
    // a default.
    expectSigned(lookup, "us-east-1");

    const auto& put = requests[1];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/media/photo%201.jpg");
    // The whole list is compared, so a header the HTTP library adds by itself, such as Accept,
    // fails the test as surely as a missing one.
    EXPECT_EQ(headerNames(put), (std::vector<std::string>{"Authorization", "Content-Length", "Content-Type", "Host",
                                                          "User-Agent", "X-Amz-Acl", "X-Amz-Content-Sha256",
                                                          "X-Amz-Date"}));
    EXPECT_EQ(put.header("Host"), server.hostPort());
    EXPECT_EQ(put.header("Content-Length"), "5000");
    // The type of the name's extension, as the system's media-types database lists it.
    EXPECT_EQ(put.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(put.header("X-Amz-Acl"), "public-read");
    EXPECT_EQ(put.header("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
    // The comma closes the list: a further signed header after x-amz-date would fail here.
    // Content-Type, Content-Length and User-Agent are sent but stay outside the signature.
    EXPECT_NE(put.header("Authorization")->find("SignedHeaders=host;x-amz-acl;x-amz-content-sha256;x-amz-date,"),
              std::string::npos);
    EXPECT_EQ(put.bodySha256, bench::sha256OfFile(path));
    expectSigned(put, "nyc3");
    // One connection serves the lookup and the upload.
    EXPECT_EQ(put.connection, lookup.connection);
}

// /dev/null is a character device but is published as an empty object, unlike an empty pipe on
// standard input, which the stream tests expect to be refused.
TEST_F(UploadTest, UploadsEmptyFilesAsObjectsWithoutABody) {
    for (std::string path : {bench::writeFile(temp.file("empty"), ""), std::string("/dev/null")}) {
        bench::TestServer fresh{ca.issue()};
        // Only the lookup has a scripted answer. The PUT finds the queue empty, and the server's
        // default reply counts as success.
        fresh.enqueue(locationReply(""));
        auto run = publishTo(fresh, path, "empty");
        EXPECT_EQ(run.out, "Successfully uploaded bytes: 0\nObject available at: https://media." + fresh.hostPort() +
                               "/empty\n")
            << path;
        EXPECT_EQ(run.exitStatus, 0);
        auto requests = fresh.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].method, "PUT");
        // The length must be stated as 0; a PUT that merely left the header out would fail here.
        EXPECT_EQ(requests[1].header("Content-Length"), "0");
        EXPECT_EQ(requests[1].bodyLength, 0u);
    }
}

// /dev/stdin names a regular file here rather than a pipe, so its size can be known before
// sending. The lookup and a single PUT must carry all 70000 bytes.
TEST_F(UploadTest, UploadsARegularFileRedirectedToStandardInputWhole) {
    std::string path = bench::makePatternFile(temp.file("input"), 70000);
    server.enqueue(locationReply(""));
    auto run = bench::runTarnbeck({server.hostPort(), "media", "from-stdin", "/dev/stdin"}, environment(),
                                  {.stdinFile = path});
    EXPECT_EQ(run.out, "Successfully uploaded bytes: 70000\nObject available at: https://media." + server.hostPort() +
                           "/from-stdin\n");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].bodySha256, bench::sha256OfFile(path));
}

TEST_F(UploadTest, ReportsAFileThatCannotBeOpened) {
    auto run = publish(temp.file("missing"));
    // The error goes to standard output, like the tool's other messages in these tests, and the
    // empty request list below shows that the file is opened before the region lookup.
    EXPECT_EQ(run.out, "open " + temp.file("missing") + ": no such file or directory\n");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(server.requests().empty());
}

// The replies have no body, so the text must come from the status alone: 403 and 404 have
// sentences of their own, while the others print the status line. 204 is a refusal too, although
// it is in the 2xx range.
TEST_F(UploadTest, ReportsRefusedUploadsWithTheServicesFallbackTexts) {
    struct Case {
        int status;
        const char* out;
    };
    const Case cases[] = {
        {403, "Access Denied.\n"},
        {404, "The specified key does not exist.\n"},
        {204, "204 No Content\n"},
        {418, "418 I'm a teapot\n"},
    };
    std::string path = bench::writeFile(temp.file("small"), "hello");
    for (const auto& c : cases) {
        bench::TestServer fresh{ca.issue()};
        fresh.enqueue(locationReply(""));
        fresh.enqueue(ScriptedResponse{.status = c.status});
        auto run = publishTo(fresh, path);
        EXPECT_EQ(run.out, c.out) << c.status;
        EXPECT_EQ(run.exitStatus, 1);
        auto requests = fresh.requests();
        // Exactly two requests also means that none of these statuses makes the tool send the PUT
        // again.
        ASSERT_EQ(requests.size(), 2u) << c.status;
        // An empty location in the lookup's answer stands for us-east-1.
        EXPECT_EQ(scopeRegion(requests[1]), "us-east-1");
    }
}

TEST_F(UploadTest, PrintsTheServicesMessageOnOneLineFollowedByOneLineFeed) {
    server.enqueue(locationReply(""));
    server.enqueue(wire::errorReply(400, "InvalidRequest", " Two lines,\nthe second ending in its own.\n"));
    auto run = publish(bench::writeFile(temp.file("small"), "hello"));
    // Line feeds inside the message come out as a backslash and an n, including its last one, and
    // the leading space is kept. The only real line feed is the one the tool adds at the end.
    EXPECT_EQ(run.out, " Two lines,\\nthe second ending in its own.\\n\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 1);
}

TEST_F(UploadTest, DropsPort443FromObjectRequestsButKeepsPort80) {
    // The certificate has to carry the made-up host name, because the tool checks it against the
    // name typed, not against the loopback address.
    bench::TestServer named{ca.issue({.names = {"storage.example.test"}})};
    // The proxy leads every CONNECT to this one server whatever host and port it names, so ports
    // 443 and 80 can be tested without name resolution or privileged ports.
    bench::ConnectProxy proxy{named.port()};
    std::string path = bench::writeFile(temp.file("small"), "hello");
    auto env = environment();
    env["HTTPS_PROXY"] = proxy.url();
    // A handler rather than a queue, as two runs with two requests each share this server.
    named.setHandler(wire::answerEveryRequest);

    auto run443 = bench::runTarnbeck({"storage.example.test:443", "media", "a", path}, env);
    EXPECT_EQ(run443.out, "Successfully uploaded bytes: 5\nObject available at: https://media.storage.example.test:443/a\n");
    auto run80 = bench::runTarnbeck({"storage.example.test:80", "media", "a", path}, env);
    EXPECT_EQ(run80.out, "Successfully uploaded bytes: 5\nObject available at: https://media.storage.example.test:80/a\n");

    auto requests = named.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The region lookup keeps the port as typed; the object requests drop only 443.
    EXPECT_EQ(requests[0].header("Host"), "storage.example.test:443");
    EXPECT_EQ(requests[1].header("Host"), "storage.example.test");
    EXPECT_EQ(requests[2].header("Host"), "storage.example.test:80");
    EXPECT_EQ(requests[3].header("Host"), "storage.example.test:80");
    for (const auto& request : requests) expectSigned(request, "us-east-1");
    // Two tunnels for four requests: each run's lookup and PUT share one. The CONNECT target keeps
    // :443 even where the Host header drops it.
    EXPECT_EQ(proxy.connectTargets(), (std::vector<std::string>{"storage.example.test:443", "storage.example.test:80"}));
}

// The lookup is answered at once and only the PUT's answer is held back, for longer than the
// tool's deadline. The message therefore has to name the Put and its URL.
TEST_F(UploadTest, EndsWithTheDeadlineTextWhenTheAnswerTakesTooLong) {
    std::string path = bench::writeFile(temp.file("small"), "hello");
    server.enqueue(locationReply(""));
    server.enqueue(ScriptedResponse{.delay = std::chrono::seconds(15)});
    auto run = publish(path, "slow");
    EXPECT_EQ(run.out, "Put https://" + server.hostPort() + "/media/slow: context deadline exceeded\n");
    EXPECT_EQ(run.exitStatus, 1);
}

// URL libraries commonly collapse dot segments, which would turn this target into /media/b/c~d:
// another object, and a path other than the one signed. The tilde must stay unescaped as well.
TEST_F(UploadTest, SendsDotSegmentsOfTheObjectNameUnchanged) {
    server.enqueue(locationReply(""));
    auto run = publish(bench::writeFile(temp.file("small"), "hello"), "a/../b/./c~d");
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/media/a/../b/./c~d");
    expectSigned(requests[1], "us-east-1");
}

TEST_F(UploadTest, SendsNothingForAnEndpointWithoutAHost) {
    // User information alone passes endpoint acceptance, but leaves no host to send to.
    auto run = bench::runTarnbeck({"u:t.c@", "media", "a", bench::writeFile(temp.file("small"), "hello")},
                                  environment());
    // The empty host leaves nothing between the scheme's two slashes and the path's own, hence
    // three in a row.
    EXPECT_EQ(run.out, "Get https:///media/?location=: no host in request URL\n");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(server.requests().empty());
}

// Covers what the command line settles before any request, so where these tests look at the server
// they expect it untouched.
class FrontEndTest : public UploadTest {};

TEST_F(FrontEndTest, ChecksTheKeysBeforeTheOperands) {
    // Each run breaks two rules at once, an empty key and a single operand, so the text printed
    // shows which check comes first. An empty variable counts as an unset one.
    for (const auto& [access, secret] : std::vector<std::pair<std::string, std::string>>{{"", "s"}, {"a", ""}}) {
        bench::Environment env{{"DO_ACCESS_KEY", access}, {"DO_SECRET_KEY", secret}};
        auto run = bench::runTarnbeck({"only-one-operand"}, env);
        EXPECT_EQ(run.out, "Environment variables DO_ACCESS_KEY and DO_SECRET_KEY must be set");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitStatus, 1);
    }
    // The operands are complete this time and both variables are absent, so only the keys can be
    // the cause.
    auto unset = bench::runTarnbeck({server.hostPort(), "media", "a", "/dev/null"}, {});
    EXPECT_EQ(unset.out, "Environment variables DO_ACCESS_KEY and DO_SECRET_KEY must be set");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(FrontEndTest, PrintsItsHelpAndVersionAloneWithoutKeys) {
    const std::string usageLine = "tarnbeck <endpoint> <space> <object> <file>";
    auto help = bench::runTarnbeck({"--help"}, {});
    EXPECT_TRUE(help.out.starts_with(usageLine + "\n\n")) << help.out;
    // Only the presence of these names is required, which leaves the wording of the help free to
    // change.
    for (const char* named : {"<endpoint>", "<space>", "<object>", "<file>", "DO_ACCESS_KEY", "DO_SECRET_KEY",
                              "TARNBECK_CONTENT_TYPE", "HTTPS_PROXY", "NO_PROXY", "SSL_CERT_FILE"}) {
        EXPECT_NE(help.out.find(named), std::string::npos) << named;
    }
    EXPECT_TRUE(help.out.ends_with(".\n")) << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.exitStatus, 0);

    auto shortHelp = bench::runTarnbeck({"-h"}, {});
    EXPECT_EQ(shortHelp.out, help.out);
    EXPECT_EQ(shortHelp.exitStatus, 0);

    auto version = bench::runTarnbeck({"--version"}, environment());
    // The adjacent literals are joined at compile time, so TARNBECK_VERSION must expand to a
    // string literal.
    EXPECT_EQ(version.out, "tarnbeck " TARNBECK_VERSION "\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.exitStatus, 0);
    // The same answer without keys shows that the version is printed before the keys are checked.
    EXPECT_EQ(bench::runTarnbeck({"--version"}, {}).out, version.out);
}

// The options count only when they stand alone: "--help extra" is two operands and "-help" is one,
// so both get the usage line. Keys are set here because their check would otherwise answer first.
TEST_F(FrontEndTest, PrintsTheUsageLineForAnyOtherNumberOfOperands) {
    for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                  {server.hostPort(), "media", "a"},
                                                                  {server.hostPort(), "media", "a", "/dev/null", "extra"},
                                                                  {"--help", "extra"},
                                                                  {"--version", "-h"},
                                                                  {"-help"}}) {
        auto run = bench::runTarnbeck(args, environment());
        // Unlike in the help, no line feed follows the usage line.
        EXPECT_EQ(run.out, "tarnbeck <endpoint> <space> <object> <file>");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitStatus, 1);
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
