// Streams published as a user pipes them: what a command writes into a pipe, a named pipe, a
// process substitution or a socket, against a scripted service on loopback. A stream that fits
// in its first part is one PUT of its exact length; a longer one a multipart upload whose parts
// are sent from memory. An empty stream and a terminal publish nothing.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/multipart_service.h"
#include "tests/e2e/wire_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace multipart_service;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The first part's size, which decides between one PUT and parts.
constexpr std::uint64_t kFirst = 8 * kMiB;
constexpr const char* kObject = "site.tgz";
constexpr const char* kContentType = "application/x-gtar-compressed";

// How the stream reaches the tool.
enum class Feed {
    pipe,                 // a pipe on standard input, written by the test
    pausingPipe,          // a pipe whose producer is silent for 15 s within its second part
    namedPipe,            // a FIFO named as the file
    processSubstitution,  // <(...), a /dev/fd path of the shell's
    socket,               // one end of a socket pair on standard input
    characterDevice,      // /dev/zero, which never ends
};

// What the service does to a part.
enum class Fault {
    none,
    resetSecondPart,      // resets its connection mid-body, once
    interruptSecondPart,  // the tool gets SIGINT as that part arrives, and the part no answer
    refuseFirstPart,      // refuses it, while the producer is silent
};

struct Case {
    const char* shows;
    std::uint64_t length;
    Feed feed = Feed::pipe;
    Fault fault = Fault::none;
};

const Case kCases[] = {
    {"one byte is one PUT of one byte", 1},
    {"one byte short of the first part is one PUT", kFirst - 1},
    {"exactly the first part is one PUT: the byte looked for beyond it shows the end", kFirst},
    {"one byte over the first part is two parts, the second of that byte", kFirst + 1},
    {"several parts and a remainder", 3 * kFirst + 12345},
    {"a producer silent for 15 s between parts is no stall", kFirst + 4096, Feed::pausingPipe},
    {"a part whose connection is reset is sent again from memory, the same bytes", 2 * kFirst + 5, Feed::pipe,
     Fault::resetSecondPart},
    {"SIGINT while a part is in flight aborts the upload", 3 * kFirst, Feed::pipe, Fault::interruptSecondPart},
    {"a refused part ends the upload at once, though the producer is silent", kFirst + 4096, Feed::pausingPipe,
     Fault::refuseFirstPart},
    {"a named pipe", kFirst + 1, Feed::namedPipe},
    {"a process substitution", 1000, Feed::processSubstitution},
    {"a socket on standard input", kFirst + 1, Feed::socket},
    {"a character device is a stream, read until SIGINT ends the upload", 3 * kFirst, Feed::characterDevice,
     Fault::interruptSecondPart},
};

// The lengths of the parts a stream of `length` bytes goes up in; none for a single PUT.
std::vector<std::uint64_t> partLengths(std::uint64_t length) {
    std::vector<std::uint64_t> parts;
    if (length <= kFirst) return parts;
    for (std::uint64_t at = 0; at < length; at += kFirst) parts.push_back(std::min(kFirst, length - at));
    return parts;
}

// Forks a writer of the file into one end of a socket pair and runs the tool on the other.
constexpr const char* kSocketFeed = R"(
import os, socket, sys
tool, source, host, obj = sys.argv[1:5]
ours, theirs = socket.socketpair()
if os.fork() == 0:
    ours.close()
    with open(source, "rb") as f:
        theirs.sendall(f.read())
    theirs.shutdown(socket.SHUT_WR)
    os._exit(0)
theirs.close()
os.dup2(ours.fileno(), 0)
os.execv(tool, [tool, host, "media", obj, "/dev/stdin"])
)";

class StreamTest : public wire::WireTest {
protected:
    // Runs the tool on a stream of the bytes of `input`, fed as the case says, against `target`.
    bench::RunResult feed(const Case& c, const std::string& input, const bench::TestServer& target,
                          const std::function<void(int)>& started) {
        const std::string host = target.hostPort();
        const std::string tool = TARNBECK_BINARY;
        auto shell = [&](const char* program, const std::string& script) {
            return bench::runProgram(program, {"-c", script, tool, input, host, kObject, temp.file("fifo")},
                                     environment());
        };
        switch (c.feed) {
            case Feed::pipe:
                return bench::runTarnbeck({host, "media", kObject, "/dev/stdin"}, environment(),
                                          {.stdinBytes = bench::patternBytes(0, c.length), .started = started});
            case Feed::pausingPipe:
                return shell("/bin/sh", "{ head -c " + std::to_string(kFirst + 1000) + " \"$1\"; sleep 15; tail -c +" +
                                            std::to_string(kFirst + 1001) +
                                            " \"$1\"; } | \"$0\" \"$2\" media \"$3\" /dev/stdin");
            case Feed::namedPipe:
                return shell("/bin/sh", "mkfifo \"$4\" && { cat \"$1\" > \"$4\" & } && exec \"$0\" \"$2\" media \"$3\" \"$4\"");
            case Feed::processSubstitution:
                return shell("/bin/bash", "exec \"$0\" \"$2\" media \"$3\" <(cat \"$1\")");
            case Feed::socket:
                return bench::runProgram("/usr/bin/python3", {"-c", kSocketFeed, tool, input, host, kObject},
                                         environment());
            case Feed::characterDevice:
                return bench::runTarnbeck({host, "media", kObject, "/dev/zero"}, environment(), {.started = started});
        }
        return {};
    }
};

// Each part's last complete body is the stream's bytes at its place; the completion lists them all.
void expectStoredInParts(const std::vector<ReceivedRequest>& requests, const std::string& input,
                         const std::vector<std::uint64_t>& lengths) {
    std::map<int, ReceivedRequest> lastOfPart;
    for (const auto& part : partsOf(requests)) {
        if (part.bodyComplete) lastOfPart[partNumberOf(part)] = part;
    }
    ASSERT_EQ(lastOfPart.size(), lengths.size());
    std::vector<std::pair<int, std::string>> completed;
    std::uint64_t offset = 0;
    for (int number = 1; number <= static_cast<int>(lengths.size()); ++number) {
        const auto& part = lastOfPart[number];
        const std::uint64_t length = lengths[static_cast<std::size_t>(number - 1)];
        EXPECT_EQ(part.header("Content-Length"), std::to_string(length)) << number;
        EXPECT_EQ(part.bodySha256, bench::sha256OfFile(input, offset, length)) << number;
        offset += length;
        completed.emplace_back(number, "etag-" + std::to_string(number));
    }
    EXPECT_EQ(requests.back().body, completionBody(completed));
}

TEST_F(StreamTest, PublishesEveryKindOfStreamByteForByteInOnePutOrInParts) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.shows);
        bench::TestServer fresh{ca.issue()};
        std::atomic<int> tool = 0;
        std::atomic<bool> faulted = false;
        answerWith(fresh, [&](const ReceivedRequest& request) -> std::optional<ScriptedResponse> {
            if (request.method == "PUT" && request.query().empty()) return ScriptedResponse{};
            if (c.fault == Fault::refuseFirstPart && partNumberOf(request) == 1) {
                return wire::errorReply(403, "AccessDenied", "Access Denied.");
            }
            if (partNumberOf(request) != 2 || c.fault == Fault::none || faulted.exchange(true)) return std::nullopt;
            if (c.fault == Fault::resetSecondPart) return ScriptedResponse{.action = bench::Action::ResetDuringBody};
            ::kill(tool.load(), SIGINT);
            return ScriptedResponse{.action = bench::Action::NeverAnswer};
        });
        const std::string input = bench::makePatternFile(temp.file("input"), c.length);
        ::unlink(temp.file("fifo").c_str());

        auto run = feed(c, input, fresh, [&](int pid) { tool = pid; });
        fresh.stop();
        auto requests = fresh.requests();
        ASSERT_FALSE(requests.empty()) << run.out << run.err;
        EXPECT_EQ(requests.front().target, "/media/?location=");
        const auto parts = partLengths(c.length);

        if (c.fault == Fault::refuseFirstPart) {
            expectFailed(run, "Access Denied.");
            ASSERT_EQ(requests.size(), 4u);
            EXPECT_EQ(requests.back().method, "DELETE");
            // Well within the 15 s for which the producer is silent.
            EXPECT_LT(requests.back().arrival - requests[2].arrival, 5s);
            continue;
        }
        if (c.fault == Fault::interruptSecondPart) {
            EXPECT_EQ(run.exitStatus, 130);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(requests.back().target, "/media/site.tgz?uploadId=" + std::string(kUploadIdOnWire));
            EXPECT_EQ(requests.back().method, "DELETE");
            continue;
        }
        expectSucceeded(run, c.length, "https://media." + fresh.hostPort() + "/" + kObject);
        const ReceivedRequest& first = requests[1];
        EXPECT_EQ(first.header("Content-Type"), kContentType);
        if (parts.empty()) {
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(first.method + " " + first.target, "PUT /media/site.tgz");
            EXPECT_EQ(first.header("Content-Length"), std::to_string(c.length));
            EXPECT_EQ(first.bodySha256, bench::sha256OfFile(input));
            continue;
        }
        EXPECT_EQ(stepsBesideParts(requests),
                  (std::vector<std::string>{"GET /media/?location=", "POST /media/site.tgz?uploads=",
                                            "POST /media/site.tgz?uploadId=" + std::string(kUploadIdOnWire)}));
        EXPECT_EQ(partsOf(requests).size(), parts.size() + (c.fault == Fault::resetSecondPart ? 1 : 0));
        expectStoredInParts(requests, input, parts);
    }
}

TEST_F(StreamTest, RefusesAnEmptyStreamAndOneThatWouldNeverEndSendingNothing) {
    int controller = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    const std::string never = "read /dev/stdin: this process holds the pipe open for writing, so it would never end";
    // Run by /bin/sh with $0 the tool, $1 the endpoint and $2 a free path for a FIFO.
    auto shell = [&](const std::string& script) {
        return bench::runProgram("/bin/sh", {"-c", script, TARNBECK_BINARY, server.hostPort(), temp.file("fifo")},
                                 environment());
    };
    auto onStandardInput = [&](bench::RunOptions input) {
        return bench::runTarnbeck({server.hostPort(), "media", kObject, "/dev/stdin"}, environment(), input);
    };
    struct Refusal {
        const char* shows;
        std::function<bench::RunResult()> run;
        std::string out;
    };
    const Refusal refusals[] = {
        {"a producer that wrote nothing leaves the object as it was", [&] { return onStandardInput({.stdinBytes = ""}); },
         "read /dev/stdin: the stream ended before its first byte; nothing was published"},
        {"a terminal is never read to its end", [&] { return onStandardInput({.stdinFile = ::ttyname(terminal)}); },
         "seek /dev/stdin: illegal seek"},
        {"a FIFO opened for reading and writing, as <> does, has the tool for a writer",
         [&] { return shell("mkfifo \"$2\" && exec \"$0\" \"$1\" media site.tgz /dev/stdin <> \"$2\""); }, never},
        {"the write end of a pipe (standard output's, here) is no stream to read",
         [&] { return shell("exec \"$0\" \"$1\" media site.tgz /dev/stdin <&1"); }, never},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.shows);
        ::unlink(temp.file("fifo").c_str());
        auto run = r.run();
        expectFailed(run, r.out);
    }
    ::close(terminal);
    ::close(controller);
    server.stop();
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
