// The progress line as a person sees it: on a terminal only, advancing while the upload runs,
// and gone before the report.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/wire_fixture.h"

namespace {

using bench::ScriptedResponse;

constexpr std::uint64_t kMiB = 1024 * 1024;

class ProgressTest : public wire::WireTest {};

// What each drawing put on the terminal, after the carriage return that begins it.
std::vector<std::string> drawingsOf(const std::string& terminal) {
    std::vector<std::string> drawings;
    for (std::size_t at = 1, next; at <= terminal.size(); at = next + 1) {
        next = std::min(terminal.find('\r', at), terminal.size());
        drawings.push_back(terminal.substr(at, next - at));
    }
    return drawings;
}

TEST_F(ProgressTest, ATerminalSeesTheLineAdvanceAndVanishBeforeTheReport) {
    // About three seconds at 2 MiB/s.
    std::string path = bench::makePatternFile(temp.file("paced"), 6 * kMiB);
    server.enqueue(wire::locationReply(""));
    server.enqueue(ScriptedResponse{.pace = {.bytesPerSecond = 2 * kMiB}});

    auto run = bench::runTarnbeck({server.hostPort(), "media", "paced", path}, environment(), {.stderrTerminal = true});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "Successfully uploaded bytes: 6291456\nObject available at: https://media." +
                           server.hostPort() + "/paced\n");
    // Every drawing starts at the line's start and clears what an earlier one left; the last
    // thing on the terminal is the erasure.
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.front(), '\r') << run.err;
    std::vector<std::string> drawings = drawingsOf(run.err);
    ASSERT_GE(drawings.size(), 3u) << run.err;
    EXPECT_EQ(drawings.back(), "\x1b[K") << "erased at the end";
    drawings.pop_back();
    std::vector<int> percents;
    for (const std::string& drawing : drawings) {
        auto of = drawing.find(" of 6.0 MiB (");
        ASSERT_NE(of, std::string::npos) << drawing;
        EXPECT_EQ(drawing.substr(drawing.size() - 3), "\x1b[K") << drawing;
        percents.push_back(std::stoi(drawing.substr(of + 13)));
    }
    EXPECT_LT(percents.front(), percents.back()) << run.err;
}

TEST_F(ProgressTest, AStreamsLineShowsTheBytesSentAndTheRateWithoutATotal) {
    server.enqueue(wire::locationReply(""));
    server.enqueue(ScriptedResponse{.pace = {.bytesPerSecond = 2 * kMiB}});

    auto run = bench::runTarnbeck({server.hostPort(), "media", "paced", "/dev/stdin"}, environment(),
                                  {.stdinBytes = bench::patternBytes(0, 6 * kMiB), .stderrTerminal = true});

    EXPECT_EQ(run.exitStatus, 0);
    ASSERT_FALSE(run.err.empty());
    std::vector<std::string> drawings = drawingsOf(run.err);
    ASSERT_GE(drawings.size(), 3u) << run.err;
    EXPECT_EQ(drawings.back(), "\x1b[K") << "erased at the end";
    drawings.pop_back();
    for (const std::string& drawing : drawings) {
        EXPECT_NE(drawing.find(" MiB sent, "), std::string::npos) << drawing;
        EXPECT_EQ(drawing.find(" of "), std::string::npos) << drawing;
    }
    EXPECT_NE(drawings.front(), drawings.back()) << run.err;
}

}  // namespace
