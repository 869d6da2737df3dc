// The progress line as a person sees it: on a terminal only, advancing while the upload runs,
// and gone before the report.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/wire_fixture.h"

namespace {

using bench::ScriptedResponse;

constexpr std::uint64_t kMiB = 1024 * 1024;

class ProgressTest : public wire::WireTest {};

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
    const std::regex drawing("\r([0-9.]+ (B|KiB|MiB)) of 6\\.0 MiB \\(([0-9]+)%\\), [^\r\x1b]*\x1b\\[K");
    std::vector<int> percents;
    for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), drawing); it != std::sregex_iterator(); ++it) {
        percents.push_back(std::stoi((*it)[3]));
    }
    ASSERT_GE(percents.size(), 2u) << run.err;
    EXPECT_LT(percents.front(), percents.back()) << run.err;
    ASSERT_GE(run.err.size(), 4u);
    EXPECT_EQ(run.err.substr(run.err.size() - 4), "\r\x1b[K");
    EXPECT_EQ(std::regex_replace(run.err, drawing, ""), "\r\x1b[K") << "nothing but drawings and the erasure";
}

}  // namespace
