// Termination signals on the wire: a single request has nothing to clean up and ends at once
// with the signal's status; a signal ignored by whoever started the tool stays ignored.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/wire_fixture.h"

namespace {

using namespace std::chrono_literals;
using bench::ReceivedRequest;
using bench::ScriptedResponse;

class InterruptionTest : public wire::WireTest {};

TEST_F(InterruptionTest, ASignalDuringASinglePutEndsTheToolAtOnceWithTheSignalsStatus) {
    std::atomic<int> tool = 0;
    server.enqueue(wire::locationReply(""));
    server.setHandler([&](const ReceivedRequest&) {
        ::kill(tool.load(), SIGTERM);
        return ScriptedResponse{.action = bench::Action::NeverAnswer};
    });

    auto start = std::chrono::steady_clock::now();
    auto run = bench::runTarnbeck({server.hostPort(), "media", "a", smallFile}, environment(),
                                  {.started = [&](int pid) { tool = pid; }});
    auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(run.exitStatus, 143);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // Well before the ten seconds that the unanswered request would otherwise take.
    EXPECT_LT(elapsed, 5s);
    server.stop();
    EXPECT_EQ(wire::methods(server.requests()), (std::vector<std::string>{"GET /media/?location=", "PUT /media/a"}));
}

TEST_F(InterruptionTest, ASignalIgnoredWhenTheToolStartedStaysIgnored) {
    std::atomic<int> tool = 0;
    server.enqueue(wire::locationReply(""));
    server.setHandler([&](const ReceivedRequest&) {
        ::kill(tool.load(), SIGINT);
        return ScriptedResponse{.delay = 500ms};
    });

    // As a script's background job starts it: SIGINT ignored, then the tool in the shell's place.
    auto run = bench::runProgram("/bin/sh",
                                 {"-c", "trap '' INT; exec \"$0\" \"$@\"", TARNBECK_BINARY, server.hostPort(),
                                  "media", "a", smallFile},
                                 environment(), {.started = [&](int pid) { tool = pid; }});

    expectSucceeded(run, 12, "https://media." + server.hostPort() + "/a");
}

}  // namespace
