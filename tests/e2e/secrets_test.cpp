// The secret key is only ever an HMAC key: whichever way an invocation goes, it appears neither on
// the tool's output streams nor anywhere in what reaches the service, in plain or in any of the
// encodings a request could carry it in; nor in a core dump.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/bench/bench.h"

namespace {

using bench::ReceivedRequest;
using bench::ScriptedResponse;

constexpr const char* kAccessKey = "AKIDSECRETSTEST";
// With the characters that percent-encoding and base64 would change.
const std::string kSecretKey = "Tb7/q+Zr9Xw=Lm2pK4vS8dYh1NcF6gJe3uRoWiAz";
constexpr std::uint64_t kPart = 64 * 1024 * 1024;
constexpr const char* kGoogleHost = "storage.googleapis.com";
const std::string kLocationReply = "<LocationConstraint/>";
const std::string kInitiateReply =
    "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>";

// The forms the secret could take in a leak: as it is, percent-encoded as in a query, in base64,
// and either half of it (a key cut short, or split over two fields).
const std::vector<std::string> kSecretForms = {
    kSecretKey,
    "Tb7%2Fq%2BZr9Xw%3DLm2pK4vS8dYh1NcF6gJe3uRoWiAz",
    "VGI3L3ErWnI5WHc9TG0ycEs0dlM4ZFloMU5jRjZnSmUzdVJvV2lBeg==",
    kSecretKey.substr(0, 20),
    kSecretKey.substr(20),
};

// Which form of the secret the text holds, if any.
std::optional<std::string> leakedForm(const std::string& text) {
    for (const auto& form : kSecretForms) {
        if (text.find(form) != std::string::npos) return form;
    }
    return std::nullopt;
}

// A service that takes every step of an upload, multipart included.
ScriptedResponse acceptingService(const ReceivedRequest& request) {
    if (request.method == "GET") return {.body = kLocationReply};
    if (request.query() == "uploads=") return {.body = kInitiateReply};
    if (request.method == "POST") {
        return {.body = "<CompleteMultipartUploadResult><Bucket>media</Bucket></CompleteMultipartUploadResult>"};
    }
    if (request.method == "DELETE") return {.status = 204};
    return {.headers = {{"ETag", "\"e\""}}};
}

const ScriptedResponse kLocation = {.body = kLocationReply};
const ScriptedResponse kDenied = {
    .status = 403, .body = "<Error><Code>AccessDenied</Code><Message>Access Denied.</Message></Error>"};
// Not access denied, which would send the file again in one request.
const ScriptedResponse kPartRefused = {
    .status = 400, .body = "<Error><Code>InvalidArgument</Code><Message>Part refused.</Message></Error>"};

// Where the invocation is pointed.
enum class Target {
    server,           // the server on loopback, as a generic endpoint
    googleHost,       // the host that takes the older signature scheme, reached through the proxy
    untrustedServer,  // the server, with roots that do not include its authority
    refusedEndpoint,  // an endpoint text that set-up refuses
};

struct Path {
    std::string name;
    // The service's first answers, in order; the accepting service answers the rest.
    std::vector<ScriptedResponse> answers;
    Target target;
    std::uint64_t fileSize;
    std::string accessKey;
    int exitStatus;
};

const std::vector<Path> kPaths = {
    {"SmallFileInOneRequest", {}, Target::server, 100, kAccessKey, 0},
    {"LargeFileInParts", {}, Target::server, kPart + 1, kAccessKey, 0},
    {"LookupRedirectedAndSignedAnew", {{.status = 307, .headers = {{"Location", "/moved/?location="}}}},
     Target::server, 100, kAccessKey, 0},
    {"UploadRetriedAfterThrottling", {kLocation, {.status = 503, .body = "<Error><Code>SlowDown</Code></Error>"}},
     Target::server, 100, kAccessKey, 0},
    {"OlderSignatureScheme", {}, Target::googleHost, 100, kAccessKey, 0},
    {"RefusedUpload", {kLocation, kDenied}, Target::server, 100, kAccessKey, 1},
    {"FailedPartsAndTheAbort", {kLocation, {.body = kInitiateReply}, kPartRefused, kPartRefused}, Target::server,
     kPart + 1, kAccessKey, 1},
    {"DeadlinePassed", {kLocation, {.action = bench::Action::NeverAnswer}}, Target::server, 100, kAccessKey, 1},
    {"UntrustedPeer", {}, Target::untrustedServer, 100, kAccessKey, 1},
    {"RefusedEndpoint", {}, Target::refusedEndpoint, 100, kAccessKey, 1},
    {"MissingAccessKey", {}, Target::server, 100, "", 1},
};

void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }

class SecretTest : public bench::TempDirTest, public ::testing::WithParamInterface<Path> {
protected:
    bench::TestCa ca;
    bench::TestCa otherCa;
};

TEST_P(SecretTest, NeverShowsOrSendsTheSecretKey) {
    const Path& path = GetParam();
    bench::TestServer server{ca.issue({.names = {"127.0.0.1", kGoogleHost, "*.storage.googleapis.com"}})};
    bench::ConnectProxy proxy{server.port()};
    for (const auto& answer : path.answers) server.enqueue(answer);
    server.setHandler(acceptingService);
    std::string file = bench::makeSparseFile(temp.file("file"), path.fileSize);
    bench::Environment environment = {{"DO_ACCESS_KEY", path.accessKey},
                                      {"DO_SECRET_KEY", kSecretKey},
                                      {"SSL_CERT_FILE", ca.caFile()}};
    std::string endpoint = server.hostPort();
    switch (path.target) {
        case Target::server: break;
        case Target::googleHost:
            endpoint = kGoogleHost;
            environment["HTTPS_PROXY"] = proxy.url();
            break;
        case Target::untrustedServer: environment["SSL_CERT_FILE"] = otherCa.caFile(); break;
        case Target::refusedEndpoint: endpoint = "example.com/x"; break;
    }

    auto run = bench::runTarnbeck({endpoint, "media", "a", file}, environment);

    EXPECT_EQ(run.exitStatus, path.exitStatus) << run.out << run.err;
    EXPECT_EQ(leakedForm(run.out), std::nullopt) << run.out;
    EXPECT_EQ(leakedForm(run.err), std::nullopt) << run.err;
    auto requests = server.requests();
    bool reachesTheService = path.target == Target::server || path.target == Target::googleHost;
    EXPECT_EQ(requests.empty(), !reachesTheService || path.accessKey.empty());
    for (const auto& request : requests) {
        // Each request names its key pair by the access key alone, in its signature.
        EXPECT_NE(request.head.find(kAccessKey), std::string::npos) << request.head;
        EXPECT_EQ(leakedForm(request.head), std::nullopt) << request.head;
        // A body too large to be kept is a part of the file itself, all zero bytes here.
        EXPECT_EQ(leakedForm(request.body), std::nullopt) << request.body;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SecretTest, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return info.param.name; });

// The limits of a running process as /proc shows them: "Max core file size  0  0  bytes" gives
// {"0", "0"}, the soft limit and the hard one.
std::vector<std::string> coreSizeLimits(int pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        const std::string name = "Max core file size";
        if (!line.starts_with(name)) continue;
        std::istringstream fields(line.substr(name.size()));
        std::string soft;
        std::string hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

// A core dump of the tool would hold the secret key, on disk beyond the invocation: the tool
// writes none, even where the shell allows them and another program killed the same way leaves
// one behind.
TEST(CoreDumpTest, NoCoreDumpHoldsTheSecretKey) {
    const std::string allowingCoreDumps = "ulimit -c unlimited && exec \"$0\" \"$@\"";
    bench::TempDir controlDirectory;
    auto control = bench::runProgram("/bin/sh", {"-c", allowingCoreDumps, "/bin/sh", "-c", "kill -QUIT $$"}, {},
                                     {.workingDirectory = controlDirectory.path()});
    if (!control.coreDumped) GTEST_SKIP() << "this system writes no core dumps, so none can be kept from it";

    bench::TempDir workingDirectory;
    bench::TestCa ca;
    bench::TestServer server{ca.issue()};
    std::atomic<int> tool = 0;
    std::vector<std::string> limits;
    server.setHandler([&](const ReceivedRequest&) {
        // The tool is running and holds the key: see its limit, then ask it for a dump.
        limits = coreSizeLimits(tool.load());
        ::kill(tool.load(), SIGQUIT);
        return ScriptedResponse{.action = bench::Action::NeverAnswer};
    });
    std::string file = bench::writeFile(workingDirectory.file("file"), "hello");

    auto run = bench::runProgram(
        "/bin/sh", {"-c", allowingCoreDumps, TARNBECK_BINARY, server.hostPort(), "media", "a", file},
        {{"DO_ACCESS_KEY", kAccessKey}, {"DO_SECRET_KEY", kSecretKey}, {"SSL_CERT_FILE", ca.caFile()}},
        {.workingDirectory = workingDirectory.path(), .started = [&](int pid) { tool = pid; }});

    server.stop();  // the handler's thread has ended: its reading of the limits is in
    EXPECT_EQ(run.signal, SIGQUIT);
    EXPECT_FALSE(run.coreDumped);
    EXPECT_EQ(limits, (std::vector<std::string>{"0", "0"}));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(workingDirectory.path())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"file"});
}

}  // namespace
