// What each kind of file publishes, by what the opened file is rather than by its name or the
// size its status gives: a block device is a file of the device's size, a procfs file a stream
// of what it holds; a FIFO whose writer has gone, one whose writer comes late and a pipe of
// another user are read through the descriptor the tool was given, or waited for without a stall.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/wire_fixture.h"

namespace {

using namespace std::chrono_literals;
using bench::ReceivedRequest;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string contentsOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class FileKindsTest : public wire::WireTest {
protected:
    struct Case {
        const char* shows;
        // Run by /bin/sh with $0 the tool, $1 the endpoint, $2 the input file and $3 a free path
        // for a FIFO; the object is "a".
        std::string script;
        // The bytes the object must hold.
        std::string published;
        std::chrono::seconds atLeast{0};
    };

    // Runs each case against a server of its own: one lookup, then one PUT of exactly the bytes.
    void expectPublished(const std::vector<Case>& cases, const std::string& input) {
        const bench::ServerCertificate certificate = ca.issue();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.shows);
            bench::TestServer fresh{certificate};
            fresh.setHandler(wire::answerEveryRequest);
            std::filesystem::remove(temp.file("fifo"));
            auto start = std::chrono::steady_clock::now();

            auto run = bench::runProgram("/bin/sh", {"-c", c.script, TARNBECK_BINARY, fresh.hostPort(), input,
                                                     temp.file("fifo")},
                                         environment());

            expectSucceeded(run, c.published.size(), "https://media." + fresh.hostPort() + "/a");
            EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
            auto requests = fresh.requests();
            EXPECT_EQ(wire::methods(requests), (std::vector<std::string>{"GET /media/?location=", "PUT /media/a"}));
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[1].header("Content-Length"), std::to_string(c.published.size()));
            EXPECT_EQ(requests[1].bodySha256, bench::sha256Hex(c.published));
        }
    }
};

TEST_F(FileKindsTest, PublishesWhatAProcfsFileOrANamedPipeHolds) {
    const std::string input = bench::makePatternFile(temp.file("input"), 1000);
    const std::string bytes = contentsOf(input);
    // Its status says 0 bytes, yet it holds a line that does not change while the system runs.
    const std::string procfs = "/proc/version";
    expectPublished(
        {
            {"a procfs file, whose status says 0 bytes, is read to its end", "exec \"$0\" \"$1\" media a /proc/version",
             contentsOf(procfs)},
            {"a FIFO on standard input whose writer has written and gone: its bytes wait in the pipe",
             "mkfifo \"$3\" && { cat \"$2\" > \"$3\" & } && exec < \"$3\" && wait && exec \"$0\" \"$1\" media a "
             "/dev/stdin",
             bytes},
            {"a FIFO whose writer opens it only after the stall bound: waiting for a producer is no stall",
             "mkfifo \"$3\" && { { sleep 12; cat \"$2\" > \"$3\"; } & } && exec \"$0\" \"$1\" media a \"$3\"", bytes, 12s},
        },
        input);
}

// Root's own: a loop device and a process of another user.
TEST_F(FileKindsTest, PublishesABlockDeviceWholeAndAPipeOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "a loop device and a run as another user need root";
    const std::string input = bench::makePatternFile(temp.file("input"), 4 * kMiB);
    // The tool runs as nobody, who must reach the CA and the input: the pipe on its standard
    // input is root's, of mode 0600, which nobody could not open by name.
    for (const std::string& path : {temp.path(), std::filesystem::path(ca.caFile()).parent_path().string()}) {
        std::filesystem::permissions(path, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
    }
    std::filesystem::permissions(input, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    expectPublished(
        {
            {"a loop device of 4 MiB, whose status says 0 bytes, is a file of the device's size",
             "device=$(losetup --find --show --read-only \"$2\") || exit 99; \"$0\" \"$1\" media a \"$device\"; "
             "status=$?; losetup --detach \"$device\"; exit $status",
             contentsOf(input)},
            {"a pipe of root's on the standard input of nobody",
             "cat \"$2\" | setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" \"$1\" media a /dev/stdin",
             contentsOf(input)},
        },
        input);
}

}  // namespace
