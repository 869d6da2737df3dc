// Faults of the network and of the local file, injected on the wire: a connection that breaks at
// each point of an exchange, a service that goes silent, TLS peers that must not be trusted, a part
// of a multipart upload lost to a reset, and files that do not hold what their size promised. Each
// ends with the text and exit status the failure rules give, retried exactly where they say so,
// and within the deadline plus the longest wait that can follow it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/wire_fixture.h"

namespace {

using namespace std::chrono_literals;
using bench::Action;
using bench::ReceivedRequest;
using bench::ScriptedResponse;
using wire::locationReply;
using wire::methods;

constexpr std::uint64_t kPart = 64 * 1024 * 1024;
// The tool's deadline, counted from just before the file is opened.
constexpr auto kDeadline = 10s;
// Room for a loaded machine, and for the sanitizers' slower start.
constexpr auto kSlack = 5s;

const ScriptedResponse kLocation = locationReply("");
const std::string kSlowDown = "<Error><Code>SlowDown</Code><Message>Slow down.</Message></Error>";

ScriptedResponse act(Action action, ScriptedResponse response = {}) {
    response.action = action;
    return response;
}

// The text with every "{base}" replaced by the server's URL.
std::string atBase(std::string text, const std::string& base) {
    for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}", at + base.size())) {
        text.replace(at, 6, base);
    }
    return text;
}

// A test name from a description: its words joined, each capitalised.
std::string caseName(const std::string& description) {
    std::string name;
    bool startOfWord = true;
    for (char c : description) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            startOfWord = true;
            continue;
        }
        name += startOfWord ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        startOfWord = false;
    }
    return name;
}

class FaultTest : public wire::WireTest {
protected:
    static std::string address(const std::string& hostPort, const std::string& object) {
        return "https://media." + hostPort + "/" + object;
    }
};

// Binds the TCP socket to a port on loopback that the kernel picks; 0 when it cannot.
std::uint16_t bindToLoopback(int fd) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (fd < 0 || ::bind(fd, generic, length) != 0 || ::getsockname(fd, generic, &length) != 0) return 0;
    return ntohs(address.sin_port);
}

// A TCP listener on loopback that accepts connections and never says a word on them: a TLS
// handshake with it never gets past the client's first message.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bindToLoopback(fd_)) {
        if (port_ == 0 || ::listen(fd_, 8) != 0) {
            ADD_FAILURE() << "silent listener cannot listen on loopback";
            return;
        }
        acceptor_ = std::thread([this] { holdConnections(); });
    }

    ~SilentListener() {
        // Shutting a listening socket down wakes the accept() it is blocked in.
        ::shutdown(fd_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        for (int held : held_) ::close(held);
        ::close(fd_);
    }

    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    std::size_t accepted() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

private:
    void holdConnections() {
        for (;;) {
            int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            std::lock_guard lock(mutex_);
            held_.push_back(connection);
        }
    }

    int fd_;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<int> held_;
};

// ---------------------------------------------------------------------------------------------
// The connection breaks, or the service goes silent, at one point of an exchange

struct WireFault {
    std::string description;
    std::uint64_t fileSize;
    std::vector<ScriptedResponse> answers;  // in order: the region lookup's first
    std::string out;                        // "{base}" stands for the server's URL; empty: success
    std::vector<std::string> requests;      // as received
    std::chrono::seconds within;
};

const std::vector<WireFault> kWireFaults = {
    // Retried: the network let the request down, and the next attempt comes after at most 1 s. An
    // empty file's upload has no body, so the reset comes as soon as its head is in.
    {"reset before the upload is answered", 0, {kLocation, act(Action::ResetDuringBody), {}},
     "", {"GET /media/?location=", "PUT /media/a", "PUT /media/a"}, 1s},
    {"reset in the middle of the upload body", 4 << 20, {kLocation, act(Action::ResetDuringBody), {}},
     "", {"GET /media/?location=", "PUT /media/a", "PUT /media/a"}, 1s},
    {"closed before the upload is answered", 1000, {kLocation, act(Action::CloseBeforeAnswer), {}},
     "", {"GET /media/?location=", "PUT /media/a", "PUT /media/a"}, 1s},
    // A refusal whose body the connection broke cannot be read, but the next attempt can.
    {"closed after the headers of a refusal", 1000,
     {kLocation, act(Action::CloseAfterHeaders, {.status = 503, .body = kSlowDown}), {}},
     "", {"GET /media/?location=", "PUT /media/a", "PUT /media/a"}, 1s},
    // The region lookup broken by the connection: the attempt is retried, and looks again.
    {"reset before the lookup is answered", 1000, {act(Action::ResetDuringBody), kLocation, {}},
     "", {"GET /media/?location=", "GET /media/?location=", "PUT /media/a"}, 1s},
    {"closed before the lookup is answered", 1000, {act(Action::CloseBeforeAnswer), kLocation, {}},
     "", {"GET /media/?location=", "GET /media/?location=", "PUT /media/a"}, 1s},
    {"a lookup answer shorter than its Content-Length", 1000, {act(Action::ShortBody, kLocation), kLocation, {}},
     "", {"GET /media/?location=", "GET /media/?location=", "PUT /media/a"}, 1s},
    // Once an answer's headers are in, the answer is known: a 200 stands without its body.
    {"closed after the headers of the upload's answer", 1000,
     {kLocation, act(Action::CloseAfterHeaders, {.body = "<Done/>"})},
     "", {"GET /media/?location=", "PUT /media/a"}, 1s},
    {"an upload answer shorter than its Content-Length", 1000,
     {kLocation, act(Action::ShortBody, {.body = "<Done>the rest never comes</Done>"})},
     "", {"GET /media/?location=", "PUT /media/a"}, 1s},
    // Silence runs into the deadline, which is never retried. The PUT went out whole, so one HEAD
    // asks whether it was stored; an answer without the file's digest leaves the failure.
    {"the upload never answered", 1000, {kLocation, act(Action::NeverAnswer)},
     "Put {base}/media/a: context deadline exceeded", {"GET /media/?location=", "PUT /media/a", "HEAD /media/a"},
     kDeadline},
    {"the lookup never answered", 1000, {act(Action::NeverAnswer)},
     "Get {base}/media/?location=: context deadline exceeded", {"GET /media/?location="}, kDeadline},
};

// gtest names a failing case by its description.
void PrintTo(const WireFault& fault, std::ostream* os) { *os << fault.description; }

class WireFaultTest : public FaultTest, public ::testing::WithParamInterface<WireFault> {};

TEST_P(WireFaultTest, EndsWithTheTextTheFailureRulesGive) {
    const WireFault& fault = GetParam();
    for (const auto& answer : fault.answers) server.enqueue(answer);
    std::string path = bench::makePatternFile(temp.file("a"), fault.fileSize);

    auto run = publishTimed(server.hostPort(), "a", path);

    if (fault.out.empty()) {
        expectSucceeded(run.result, fault.fileSize, address(server.hostPort(), "a"));
    } else {
        expectFailed(run.result, atBase(fault.out, server.url()));
    }
    auto requests = server.requests();
    EXPECT_EQ(methods(requests), fault.requests);
    if (fault.out.empty()) {
        // The attempt that succeeded carried the whole file.
        ASSERT_FALSE(requests.empty());
        EXPECT_TRUE(requests.back().bodyComplete);
        EXPECT_EQ(requests.back().bodySha256, bench::sha256OfFile(path));
    }
    EXPECT_LT(run.elapsed, fault.within + kSlack);
}

INSTANTIATE_TEST_SUITE_P(Faults, WireFaultTest, ::testing::ValuesIn(kWireFaults),
                         [](const auto& info) { return caseName(info.param.description); });

// ---------------------------------------------------------------------------------------------
// TLS peers that must not be trusted, and one that never completes the handshake

enum class Peer { otherHostName, expired, otherAuthority, silent };

struct TlsFault {
    std::string description;
    Peer peer;
    std::string cause;
    std::chrono::seconds within;
};

const std::vector<TlsFault> kTlsFaults = {
    {"a certificate for another host name", Peer::otherHostName,
     "SSL: no alternative certificate subject name matches target host name '127.0.0.1'", 0s},
    {"an expired certificate", Peer::expired, "SSL certificate problem: certificate has expired", 0s},
    {"a certificate from an authority outside SSL_CERT_FILE", Peer::otherAuthority,
     "SSL certificate problem: unable to get local issuer certificate", 0s},
    {"a handshake that never gets an answer", Peer::silent, "context deadline exceeded", kDeadline},
};

void PrintTo(const TlsFault& fault, std::ostream* os) { *os << fault.description; }

class TlsFaultTest : public FaultTest, public ::testing::WithParamInterface<TlsFault> {};

TEST_P(TlsFaultTest, RefusesThePeerWithoutRetryingOrSendingARequest) {
    const TlsFault& fault = GetParam();
    std::string path = bench::writeFile(temp.file("a"), "hello");
    bench::TestCa otherCa;
    wire::TimedRun run;
    std::vector<ReceivedRequest> received;
    std::string hostPort;
    if (fault.peer == Peer::silent) {
        SilentListener listener;
        hostPort = listener.hostPort();
        run = publishTimed(hostPort, "a", path);
        EXPECT_EQ(listener.accepted(), 1u);
    } else {
        bench::ServerCertificate certificate = fault.peer == Peer::otherHostName
                                                   ? ca.issue({.names = {"elsewhere.test"}})
                                               : fault.peer == Peer::expired ? ca.issue({.expired = true})
                                                                             : otherCa.issue();
        bench::TestServer peer{certificate};
        hostPort = peer.hostPort();
        run = publishTimed(hostPort, "a", path);
        received = peer.requests();
        EXPECT_EQ(peer.connections(), 1u) << "retried";
    }

    expectFailed(run.result, "Get https://" + hostPort + "/media/?location=: " + fault.cause);
    EXPECT_TRUE(received.empty());
    EXPECT_LT(run.elapsed, fault.within + kSlack);
}

INSTANTIATE_TEST_SUITE_P(Faults, TlsFaultTest, ::testing::ValuesIn(kTlsFaults),
                         [](const auto& info) { return caseName(info.param.description); });

// ---------------------------------------------------------------------------------------------
// Faults that need a setting of their own

TEST_F(FaultTest, RetriesAPartLostToAResetWhileTheOtherPartsSucceed) {
    std::string path = bench::makeSparseFile(temp.file("big"), kPart + 1);
    std::atomic<int> partOneAttempts{0};
    server.setHandler([&](const ReceivedRequest& request) -> ScriptedResponse {
        std::string query = request.query();
        if (request.method == "GET") return kLocation;
        if (query == "uploads=") {
            return {.body = "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>"};
        }
        if (query == "partNumber=1&uploadId=u1" && partOneAttempts++ == 0) return act(Action::ResetDuringBody);
        if (request.method == "PUT") {
            std::string partNumber = query.substr(std::string("partNumber=").size(), 1);
            return {.headers = {{"ETag", "\"e" + partNumber + "\""}}};
        }
        return {.body = "<CompleteMultipartUploadResult><Bucket>media</Bucket></CompleteMultipartUploadResult>"};
    });

    auto run = publishTimed(server.hostPort(), "big", path);

    expectSucceeded(run.result, kPart + 1, address(server.hostPort(), "big"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    std::vector<std::string> partOne;
    for (const auto& request : requests) {
        if (request.target == "/media/big?partNumber=1&uploadId=u1") {
            partOne.push_back(request.bodyComplete ? "whole" : "broken");
        }
    }
    EXPECT_EQ(partOne, (std::vector<std::string>{"broken", "whole"}));
    EXPECT_EQ(requests.back().target, "/media/big?uploadId=u1");
    EXPECT_EQ(requests.back().body,
              "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
              "<Part xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><PartNumber>1</PartNumber><ETag>e1</ETag></Part>"
              "<Part xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><PartNumber>2</PartNumber><ETag>e2</ETag></Part>"
              "</CompleteMultipartUpload>");
    EXPECT_LT(run.elapsed, 1s + kSlack);
}

TEST_F(FaultTest, RetriesAHandshakeThatThePeerReset) {
    bench::TestServer dropping{ca.issue(), {.handshakesReset = 1}};
    dropping.setHandler(wire::answerEveryRequest);

    auto run = publishTimed(dropping.hostPort(), "a", smallFile);

    expectSucceeded(run.result, 12, address(dropping.hostPort(), "a"));
    EXPECT_EQ(methods(dropping.requests()), (std::vector<std::string>{"GET /media/?location=", "PUT /media/a"}));
    EXPECT_GE(dropping.connections(), 2u);
    EXPECT_LT(run.elapsed, 1s + kSlack);
}

// A port on loopback that refuses connections: bound, so that no one else takes it, but not listening.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bindToLoopback(fd_)) {
        if (port_ == 0) ADD_FAILURE() << "cannot bind a port on loopback";
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST_F(FaultTest, EndsAtOnceWhereNothingListensOrTheNameDoesNotResolve) {
    // The user typed a wrong host or port: another attempt would meet the same.
    RefusingPort refusing;
    const std::string port = std::to_string(refusing.port());
    struct Case {
        std::string endpoint;
        std::string text;  // "N" for the milliseconds that libcurl says the refusal took
    };
    const Case cases[] = {
        {"127.0.0.1:" + port, "Get https://127.0.0.1:" + port + "/media/?location=: Failed to connect to 127.0.0.1 port " +
                                  port + " after N ms: Couldn't connect to server"},
        {"nonexistent.invalid",
         "Get https://nonexistent.invalid/media/?location=: Could not resolve host: nonexistent.invalid"},
    };
    // The number after "after " in libcurl's text, as N.
    auto withElapsedAsN = [](std::string text) {
        auto at = text.find(" after ");
        if (at == std::string::npos) return text;
        auto digits = at + 7;
        auto end = text.find_first_not_of("0123456789", digits);
        return end == digits ? text : text.replace(digits, end - digits, "N");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        auto run = publishTimed(c.endpoint, "a", smallFile);
        run.result.out = withElapsedAsN(run.result.out);
        expectFailed(run.result, c.text);
        EXPECT_LT(run.elapsed, kSlack);
    }
}

TEST_F(FaultTest, FailsAFileThatChangedWhileItWasReadThoughTheServiceTookIt) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
    };
    const Case cases[] = {
        // Overwritten without being truncated first: a truncation would let a read run short
        // in between, which fails as a file that ends short of its size, before the change is
        // found.
        {"overwritten in place at the same size",
         [](const std::string& path) {
             std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << std::string(4 << 20, 'x');
         }},
        {"appended to, as a log grows",
         [](const std::string& path) { std::ofstream(path, std::ios::app) << "one more line\n"; }},
    };
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = bench::makePatternFile(temp.file("changing"), 4 << 20);
        bench::TestServer fresh{certificate};
        fresh.enqueue(kLocation);
        // The change comes between two reads of the body: the server stops reading for a moment.
        fresh.enqueue(ScriptedResponse{.pace = {.pauseAfter = 1 << 20, .pause = 300ms, .onPause = [&] {
                                                    c.change(path);
                                                }}});

        auto run = publishTimed(fresh.hostPort(), "a", path);

        expectFailed(run.result, "read " + path + ": file changed during upload");
        auto requests = fresh.requests();
        EXPECT_EQ(methods(requests), (std::vector<std::string>{"GET /media/?location=", "PUT /media/a"}));
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_TRUE(requests[1].bodyComplete);
    }
}

// A file that ends short of the size it had when the upload began would end every attempt alike:
// one cut short while it is read, and a sysfs file, whose status always says 4096 bytes.
TEST_F(FaultTest, FailsAFileThatEndsShortOfItsSizeAtOnceWithoutRetry) {
    // Larger than what the socket buffers can take in before the server has read the head.
    constexpr std::uint64_t kSize = 48 << 20;
    const std::string shrinking = bench::makePatternFile(temp.file("shrinking"), kSize);
    const std::string sysfs = "/sys/devices/system/cpu/online";
    struct Case {
        const char* what;
        std::string path;
        std::uint64_t endsAfter;
        std::function<void()> whenAsked;
    };
    std::vector<Case> cases = {
        {"cut to a third once the upload's head has arrived", shrinking, kSize / 3,
         [&] { std::filesystem::resize_file(shrinking, kSize / 3); }},
    };
    struct stat status {};
    if (::stat(sysfs.c_str(), &status) == 0 && status.st_size == 4096) {
        std::ifstream file(sysfs, std::ios::binary);
        const auto holds = static_cast<std::uint64_t>(
            std::distance(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
        cases.push_back({"a sysfs file", sysfs, holds, [] {}});
    } else {
        ADD_FAILURE() << sysfs << " is not a sysfs file of the status size 4096 here";
    }
    const bench::ServerCertificate certificate = ca.issue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::TestServer fresh{certificate};
        fresh.setHandler([&](const ReceivedRequest& request) -> ScriptedResponse {
            if (request.method == "GET") return kLocation;
            c.whenAsked();
            return {};
        });

        auto run = publishTimed(fresh.hostPort(), "a", c.path);

        expectFailed(run.result, "Put " + fresh.url() + "/media/a: read " + c.path + ": the file ended after " +
                                     std::to_string(c.endsAfter) + " bytes, short of the size its status reported");
        auto requests = fresh.requests();
        EXPECT_EQ(methods(requests), (std::vector<std::string>{"GET /media/?location=", "PUT /media/a"}));
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_FALSE(requests[1].bodyComplete);
        EXPECT_LT(run.elapsed, kSlack);
    }
}

TEST_F(FaultTest, FailsADirectoryWithASizeAboveZeroOnItsFirstReadWithoutRetry) {
    std::string directory = temp.file("folder");
    std::filesystem::create_directory(directory);
    struct stat status {};
    ASSERT_EQ(::stat(directory.c_str(), &status), 0);
    if (status.st_size == 0) GTEST_SKIP() << "this file system gives directories the size 0";
    server.enqueue(kLocation);

    auto run = publishTimed(server.hostPort(), "a", directory);

    expectFailed(run.result, "Put " + objectUrl("a") + ": read " + directory + ": is a directory");
    // The upload's head may have gone out before the first read failed, but never its body.
    auto requests = server.requests();
    ASSERT_GE(requests.size(), 1u);
    ASSERT_LE(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/media/?location=");
    if (requests.size() == 2) {
        EXPECT_FALSE(requests[1].bodyComplete);
    }
    EXPECT_LT(run.elapsed, kSlack);
}

}  // namespace
