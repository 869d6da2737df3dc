// The tool against the Google Cloud Storage host, reached through the bench's CONNECT proxy with no
// real network: the older signature scheme, its addressing, and the single PUT at every size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/wire_fixture.h"

namespace {

using bench::ReceivedRequest;
using bench::ScriptedResponse;
using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::system_clock;
using wire::headerNames;
using wire::kAccessKey;
using wire::kSecretKey;
using wire::locationReply;

// Runs the built tool as a separate process against a local TLS server that holds a certificate
// for the service's name, with a CONNECT proxy leading there, so the tool believes it talks to the
// real host. A test queues replies in the order the tool will ask for them, publishes a file, then
// compares the printed text, the exit status and the requests the server recorded. The signature
// checks recompute the string to sign from the recorded request, so they cover what went over the
// wire. Replies are consumed in order, which is why the region lookup's answer is queued first.
constexpr const char* kServiceHost = "storage.googleapis.com";

// A server that answers for the service host and every virtual host below it, and the proxy that
// takes the tool there.
struct GoogleHost {
    // The certificate needs both names: a wildcard stands for exactly one label, so it covers
    // media.storage.googleapis.com but neither the bare host nor my.media.storage.googleapis.com.
    explicit GoogleHost(bench::TestCa& ca) : server(ca.issue({.names = {kServiceHost, "*.storage.googleapis.com"}})) {}

    bench::TestServer server;
    // Declared after server because its initialiser reads the server's port, and members are
    // initialised in declaration order.
    bench::ConnectProxy proxy{server.port()};
};

class GoogleTest : public bench::TempDirTest {
protected:
    bench::TestCa ca;
    // Built from ca, so it has to stay below it; the server reference that follows is bound to
    // this object and has to stay below both.
    GoogleHost google{ca};
    bench::TestServer& server = google.server;

    // The keys, the throwaway CA, and the proxy that reaches the host.
    bench::Environment environmentFor(const GoogleHost& host) const {
        // The proxy address comes from the host passed in, not from the fixture's own, so a test
        // that builds a fresh host for each case reaches that one and its separate request record.
        return {{"DO_ACCESS_KEY", kAccessKey},
                {"DO_SECRET_KEY", kSecretKey},
                {"SSL_CERT_FILE", ca.caFile()},
                {"HTTPS_PROXY", host.proxy.url()}};
    }

    bench::RunResult publish(const GoogleHost& host, const std::string& space, const std::string& object,
                             const std::string& path, const bench::Environment& extra = {},
                             const bench::RunOptions& options = {}) {
        bench::Environment environment = environmentFor(host);
        // Callers pass only variables that environmentFor does not set, TARNBECK_CONTENT_TYPE and
        // TMPDIR, so the insertion never has to settle a clash.
        environment.insert(extra.begin(), extra.end());
        return bench::runTarnbeck({kServiceHost, space, object, path}, environment, options);
    }
    bench::RunResult publish(const std::string& space, const std::string& object, const std::string& path) {
        return publish(google, space, object, path);
    }

    // Signed with the older scheme by this key pair, and by nothing of the newer one.
    static void expectSignedV2(const ReceivedRequest& request) {
        std::string why;
        EXPECT_TRUE(bench::verifySigV2(request, kSecretKey, kServiceHost, &why)) << why << "\n" << request.head;
        // rfind with position 0 can match only at the start, so this is a prefix test. An absent
        // header becomes an empty string, for which rfind returns npos, and the check fails.
        EXPECT_EQ(request.header("Authorization").value_or("").rfind(std::string("AWS ") + kAccessKey + ":", 0), 0u);
        // The date is part of the signed string, so a second Date header would leave it open which
        // of the two was signed.
        EXPECT_EQ(request.headerCount("Date"), 1u);
        EXPECT_FALSE(request.header("X-Amz-Date").has_value());
        EXPECT_FALSE(request.header("X-Amz-Content-Sha256").has_value());
    }
};

TEST_F(GoogleTest, SignsThePathStyleLookupAndTheVirtualHostPutWithSignatureVersion2) {
    std::string path = bench::makePatternFile(temp.file("photo.jpg"), 5000);
    server.enqueue(locationReply("EU"));
    server.enqueue(ScriptedResponse{.headers = {{"ETag", "\"abc\""}}});

    // The Date header carries whole seconds. A run that starts at 12:00:00.7 and signs at once
    // sends 12:00:00, which would lie before an unrounded start; rounding down keeps the lower
    // bound true.
    auto before = floor<seconds>(system_clock::now());
    auto run = publish("media", "photo 1.jpg", path);
    auto after = system_clock::now();

    // The address is printed with the object's name as given, its space included, while the
    // request target below carries it as %20.
    EXPECT_EQ(run.out, "Successfully uploaded bytes: 5000\nObject available at: https://media.storage.googleapis.com/"
                       "photo 1.jpg\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 0);
    // The lookup goes to the bare host and the PUT to the space's virtual host, so there are two
    // tunnels, in this order.
    EXPECT_EQ(google.proxy.connectTargets(),
              (std::vector<std::string>{"storage.googleapis.com:443", "media.storage.googleapis.com:443"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);

    const auto& lookup = requests[0];
    EXPECT_EQ(lookup.method, "GET");
    EXPECT_EQ(lookup.target, "/media/?location=");
    EXPECT_EQ(lookup.header("Host"), kServiceHost);
    EXPECT_EQ(lookup.serverName, kServiceHost);
    EXPECT_EQ(headerNames(lookup), (std::vector<std::string>{"Authorization", "Date", "Host", "User-Agent"}));
    EXPECT_EQ(lookup.header("User-Agent"), wire::kUserAgent);
    std::string lookupDate = lookup.header("Date").value_or("");
    // The two empty lines after the method are the Content-MD5 and Content-Type that the lookup
    // does not send. The subresource is signed as ?location, without the equals sign that the
    // request target has.
    EXPECT_EQ(bench::stringToSignV2(lookup, kServiceHost), "GET\n\n\n" + lookupDate + "\n/media/?location");
    expectSignedV2(lookup);
    auto signedAt = bench::parseImfFixdate(lookupDate);
    ASSERT_TRUE(signedAt.has_value()) << lookupDate;
    EXPECT_LE(before, *signedAt);
    EXPECT_LE(*signedAt, after);

    const auto& put = requests[1];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/photo%201.jpg");
    EXPECT_EQ(put.header("Host"), "media.storage.googleapis.com");
    EXPECT_EQ(put.serverName, "media.storage.googleapis.com");
    EXPECT_EQ(headerNames(put), (std::vector<std::string>{"Authorization", "Content-Length", "Content-Type", "Date",
                                                          "Host", "User-Agent", "X-Amz-Acl"}));
    EXPECT_EQ(put.header("Content-Length"), "5000");
    EXPECT_EQ(put.bodySha256, bench::sha256OfFile(path));
    std::string putDate = put.header("Date").value_or("");
    // The type of the name's extension is signed as it is sent.
    EXPECT_EQ(put.header("Content-Type"), "image/jpeg");
    // The signed resource starts with /media although the target is only /photo%201.jpg: with
    // virtual-host addressing the space is named by the Host header and has to be put back in
    // front. The path is signed in its escaped form.
    EXPECT_EQ(bench::stringToSignV2(put, kServiceHost),
              "PUT\n\nimage/jpeg\n" + putDate + "\nx-amz-acl:public-read\n/media/photo%201.jpg");
    expectSignedV2(put);
}

TEST_F(GoogleTest, SignsAnExplicitTypeWithItsParametersExactlyAsItIsSent) {
    const std::string type = "text/html; charset=\"utf-8\"";
    std::string path = bench::writeFile(temp.file("page"), "<p>hello</p>");
    // Only the lookup is scripted. The PUT gets the server's default answer, which the tool takes
    // as success.
    server.enqueue(locationReply(""));

    auto run = publish(google, "media", "page", path, {{"TARNBECK_CONTENT_TYPE", type}});

    EXPECT_EQ(run.out, "Successfully uploaded bytes: 12\nObject available at: https://media.storage.googleapis.com/"
                       "page\n");
    EXPECT_EQ(run.exitStatus, 0);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& put = requests[1];
    EXPECT_EQ(put.header("Content-Type"), type);
    // The value goes into the signed string with its quotes, space and parameter untouched.
    // Normalising it on one side only, in the header or in the string, would break the signature.
    EXPECT_EQ(bench::stringToSignV2(put, kServiceHost),
              "PUT\n\n" + type + "\n" + put.header("Date").value_or("") + "\nx-amz-acl:public-read\n/media/page");
    expectSignedV2(put);
}

TEST_F(GoogleTest, SettlesAPutWhoseAnswerWasHeldPastTheStallBoundWithAHeadSignedTheSameWay) {
    const std::string content = "an answer held too long";
    std::string path = bench::writeFile(temp.file("held"), content);
    server.enqueue(locationReply(""));
    // Forty seconds is far beyond what the tool waits for a silent answer, so it gives up on this
    // reply and has to find out by other means whether the object was stored.
    server.enqueue(ScriptedResponse{.delay = std::chrono::seconds(40)});
    // The reply to the HEAD describes the very content that was sent, its 23 bytes and its MD5 as
    // the ETag, so the stored object can be recognised as this upload and the run ends in success.
    server.enqueue(ScriptedResponse{
        .headers = {{"Content-Length", std::to_string(content.size())}, {"ETag", "\"" + bench::md5Hex(content) + "\""}}});

    auto run = publish("media", "held", path);

    EXPECT_EQ(run.out, "Successfully uploaded bytes: " + std::to_string(content.size()) +
                           "\nObject available at: https://media.storage.googleapis.com/held\n");
    EXPECT_EQ(run.exitStatus, 0);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto& head = requests[2];
    EXPECT_EQ(head.method + " " + head.target, "HEAD /held");
    EXPECT_EQ(head.header("Host"), "media.storage.googleapis.com");
    // Unlike the PUT's string, this one has no x-amz-acl line, because the HEAD sets no access
    // rule and only headers that are sent are signed.
    EXPECT_EQ(bench::stringToSignV2(head, kServiceHost),
              "HEAD\n\n\n" + head.header("Date").value_or("") + "\n/media/held");
    expectSignedV2(head);
}

// A dot in the space's name adds a label that the wildcard certificate does not match, so the PUT
// stays on the bare host with the space in the path. The address printed for the user keeps the
// virtual-host form all the same.
TEST_F(GoogleTest, AddressesASpaceWithADotByPath) {
    std::string path = bench::writeFile(temp.file("small"), "hello");
    server.enqueue(locationReply(""));

    auto run = publish("my.media", "dir/a+b", path);

    EXPECT_EQ(run.out, "Successfully uploaded bytes: 5\nObject available at: https://my.media.storage.googleapis.com/"
                       "dir/a+b\n");
    EXPECT_EQ(run.exitStatus, 0);
    // Lookup and PUT share one host here, and the single entry shows that they also share one
    // tunnel.
    EXPECT_EQ(google.proxy.connectTargets(), (std::vector<std::string>{"storage.googleapis.com:443"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/my.media/?location=");
    const auto& put = requests[1];
    // The slash in the object's name stays a path separator while the plus is escaped as %2B; the
    // signed resource has to spell it the same way.
    EXPECT_EQ(put.target, "/my.media/dir/a%2Bb");
    EXPECT_EQ(put.header("Host"), kServiceHost);
    EXPECT_TRUE(bench::stringToSignV2(put, kServiceHost).ends_with("\nx-amz-acl:public-read\n/my.media/dir/a%2Bb"));
    for (const auto& request : requests) expectSignedV2(request);
}

// A stream, whose length is known only at its end, goes to an unlinked file in TMPDIR first.
TEST_F(GoogleTest, SendsA100MiBFileOrStreamInOnePut) {
    // This is above the 64 MiB at which the S3-style uploads are split into parts, so a single PUT
    // here shows that the size does not switch this host to a multipart upload.
    constexpr std::uint64_t kSize = 100 * 1024 * 1024;
    std::string path = bench::makePatternFile(temp.file("large"), kSize);
    const std::string spool = temp.file("spool");
    // A directory of its own for the spool, so that finding it empty afterwards says something
    // about the tool alone.
    ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
    struct Case {
        const char* shows;
        std::string path;
        bench::RunOptions input;
    };
    const Case cases[] = {
        {"a file", path, {}},
        {"a stream, spooled first", "/dev/stdin", {.stdinBytes = bench::patternBytes(0, kSize)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shows);
        GoogleHost host{ca};
        host.server.enqueue(locationReply(""));

        auto run = publish(host, "media", "large.bin", c.path, {{"TMPDIR", spool}}, c.input);

        EXPECT_EQ(run.out, "Successfully uploaded bytes: 104857600\nObject available at: "
                           "https://media.storage.googleapis.com/large.bin\n");
        EXPECT_EQ(run.exitStatus, 0);
        host.server.stop();
        auto requests = host.server.requests();
        ASSERT_EQ(requests.size(), 2u);
        const auto& put = requests[1];
        EXPECT_EQ(put.method, "PUT");
        EXPECT_EQ(put.target, "/large.bin");
        EXPECT_EQ(put.header("Content-Length"), "104857600");
        EXPECT_TRUE(put.bodyComplete);
        EXPECT_EQ(put.bodyLength, kSize);
        EXPECT_EQ(put.bodySha256, bench::sha256OfFile(path));
        expectSignedV2(put);
        EXPECT_TRUE(std::filesystem::is_empty(spool)) << "the spool leaves nothing behind";
    }
}

TEST_F(GoogleTest, AFailedLookupFailsTheUploadBeforeThePut) {
    struct Case {
        ScriptedResponse reply;
        const char* out;
    };
    // The 404 has no body, so the tool supplies the text itself; the 400 brings an error document,
    // and its Message is what gets printed.
    const Case cases[] = {
        {ScriptedResponse{.status = 404}, "The specified bucket does not exist.\n"},
        {bench::xmlResponse(400, "<?xml version='1.0' encoding='UTF-8'?><Error><Code>InvalidSecurity</Code>"
                                 "<Message>The provided security credentials are not valid.</Message></Error>"),
         "The provided security credentials are not valid.\n"},
    };
    std::string path = bench::writeFile(temp.file("small"), "hello");
    for (const auto& c : cases) {
        GoogleHost fresh{ca};
        fresh.server.enqueue(c.reply);

        auto run = publish(fresh, "media", "a", path);

        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.exitStatus, 1);
        auto requests = fresh.server.requests();
        // A single recorded request means that the PUT was never sent.
        ASSERT_EQ(requests.size(), 1u) << c.out;
        EXPECT_EQ(requests[0].target, "/media/?location=");
    }
}

TEST_F(GoogleTest, RefusesARedirectThatWouldNeedANewSignature) {
    // This name also falls under the wildcard certificate and the proxy would lead it to the same
    // server, so a redirect that was followed would show up as an extra request.
    const std::string elsewhere = "https://elsewhere.storage.googleapis.com/media/";
    struct Case {
        const char* name;
        std::string file;
        std::vector<ScriptedResponse> replies;
        std::string out;
    };
    const Case cases[] = {
        {"lookup moved for good",
         bench::writeFile(temp.file("small"), "hello"),
         {ScriptedResponse{.status = 301, .headers = {{"Location", elsewhere + "?location="}}}},
         "Get " + elsewhere + "?location=: signature V2 cannot support redirection\n"},
        {"lookup moved for now",
         bench::writeFile(temp.file("small"), "hello"),
         {ScriptedResponse{.status = 307, .headers = {{"Location", elsewhere + "?location="}}}},
         "Get " + elsewhere + "?location=: signature V2 cannot support redirection\n"},
        {"empty object moved for now",
         bench::writeFile(temp.file("empty"), ""),
         {locationReply(""),
          ScriptedResponse{.status = 307, .headers = {{"Location", elsewhere + "a"}}}},
         "Put " + elsewhere + "a: signature V2 cannot support redirection\n"},
    };
    for (const auto& c : cases) {
        GoogleHost fresh{ca};
        for (const auto& reply : c.replies) fresh.server.enqueue(reply);

        auto run = publish(fresh, "media", "a", c.file);

        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.exitStatus, 1) << c.name;
        // Nothing reaches the redirect's target.
        EXPECT_EQ(fresh.server.requests().size(), c.replies.size()) << c.name;
    }
}

// The Google endpoint takes its own write precondition in place of If-None-Match, signed as
// the older scheme signs the service's own headers.
TEST_F(GoogleTest, NoOverwriteSendsTheServicesOwnPreconditionSigned) {
    std::string path = bench::writeFile(temp.file("page"), "<p>hello</p>");
    server.enqueue(locationReply(""));
    // The HEAD finds no object, yet the PUT is then refused with 412. This is the case of another
    // writer creating the object between the two, which the HEAD alone could not catch.
    server.enqueue(ScriptedResponse{.status = 404});
    server.enqueue(wire::errorReply(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold."));

    // Calls the runner directly because publish puts the host first and has no place for an option
    // before it.
    auto run = bench::runTarnbeck({"--no-overwrite", kServiceHost, "media", "page", path}, environmentFor(google));

    EXPECT_EQ(run.out, "Object exists already, nothing was written\n");
    EXPECT_EQ(run.exitStatus, 1);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto& head = requests[1];
    EXPECT_EQ(head.method, "HEAD");
    EXPECT_EQ(head.target, "/page");
    expectSignedV2(head);
    const auto& put = requests[2];
    EXPECT_EQ(put.method, "PUT");
    // Generation 0 asks the service to write only if the object has no live version.
    EXPECT_EQ(put.header("x-goog-if-generation-match"), "0");
    EXPECT_FALSE(put.header("If-None-Match").has_value());
    std::string putDate = put.header("Date").value_or("");
    // The service's own headers are signed in alphabetical order, so x-amz-acl comes before
    // x-goog-if-generation-match. The name has no extension, which makes the type
    // application/octet-stream.
    EXPECT_EQ(bench::stringToSignV2(put, kServiceHost),
              "PUT\n\napplication/octet-stream\n" + putDate +
                  "\nx-amz-acl:public-read\nx-goog-if-generation-match:0\n/media/page");
    expectSignedV2(put);
}

}  // namespace
