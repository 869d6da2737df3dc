/*
 * Checks that openInputFile sorts what it opens into a file with a size or a stream without one,
 * and refuses a file whose end would never come. Both tests set up real kernel objects (pipes,
 * sockets, a pseudo-terminal, a FIFO, temporary files) and then walk a table of paths, several of
 * which name this process's own descriptors. Those descriptors have to stay open until the loop
 * has ended, because the paths lead to them by number. The first table expects success and
 * compares the size, the second expects failure and compares the whole text.
 */
#include "objstore/input_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace objstore {
namespace {

using namespace std::chrono_literals;

// On Linux /dev/fd leads to /proc/self/fd, so such a name works only inside this process and only
// while `fd` is open.
std::string fdPath(int fd) { return "/dev/fd/" + std::to_string(fd); }

// What each kind of file is taken for, reached through a name of the process's own descriptor
// or its own path.
TEST(OpenInputFile, TellsWhatTheOpenedFileIsNeverByItsNameOrItsStatusAlone) {
    int pipeEnds[2], socketEnds[2], controller = -1, terminal = -1;
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // Its writer gone, as a producer that has finished.
    ::close(pipeEnds[1]);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socketEnds), 0);
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    char path[] = "/tmp/input-kind-XXXXXX";
    // The file outlives the unlink below because this descriptor still holds it; from then on its
    // case can reach it through fdPath alone.
    int regular = ::mkstemp(path);
    ASSERT_EQ(::write(regular, "twelve bytes", 12), 12);
    ::unlink(path);
    // This file keeps its name until the loop has ended, since its case opens it by path and not
    // by descriptor.
    char emptyPath[] = "/tmp/input-empty-XXXXXX";
    int empty = ::mkstemp(emptyPath);
    // The size of the root directory differs from one file system to the next, so the expected
    // value is measured here.
    struct stat root {};
    ASSERT_EQ(::stat("/", &root), 0);

    struct Case {
        const char* shows;
        std::string path;
        std::optional<std::int64_t> size;  // none: a stream
        EmptyStream emptyStream;
    };
    const Case cases[] = {
        {"a pipe is a stream, and an empty one publishes nothing", fdPath(pipeEnds[0]), std::nullopt,
         EmptyStream::refused},
        {"a socket is a stream", fdPath(socketEnds[0]), std::nullopt, EmptyStream::refused},
        {"a regular file is a file of its size", fdPath(regular), 12, EmptyStream::refused},
        {"an empty regular file is a file of 0 bytes", emptyPath, 0, EmptyStream::refused},
        {"a procfs file, which says 0 bytes, is a stream", "/proc/self/status", std::nullopt,
         EmptyStream::emptyObject},
        {"/dev/null is a character device, a stream that publishes an empty object", "/dev/null", std::nullopt,
         EmptyStream::emptyObject},
        {"a directory is what the file system measures", "/", root.st_size, EmptyStream::refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shows);
        auto input = openInputFile(c.path, Deadline::after(60s));
        ASSERT_TRUE(input.ok()) << input.failure().text();
        EXPECT_EQ(input->file.path, c.path);
        EXPECT_EQ(input->size, c.size);
        // Rows with a size still have to fill in emptyStream, but the value is compared for
        // streams alone.
        if (!c.size) {
            EXPECT_EQ(input->emptyStream, c.emptyStream);
        }
        ::close(input->file.fd);
    }
    ::unlink(emptyPath);
    for (int fd : {pipeEnds[0], socketEnds[0], socketEnds[1], controller, terminal, regular, empty}) {
        ::close(fd);
    }
}

TEST(OpenInputFile, RefusesAFileThatWouldNeverEndAndKeepsTheSystemsTextForANameNotOpen) {
    int pipeEnds[2], controller = -1, terminal = -1;
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    char directory[] = "/tmp/input-fifo-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string fifo = std::string(directory) + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading and writing, as a shell's <> does: this process is a writer of its own.
    int readWrite = ::open(fifo.c_str(), O_RDWR);
    // Linux returns from a read-write open of a FIFO at once, where a read-only open would wait
    // for a writer to appear.
    ASSERT_GE(readWrite, 0);
    // Duplicating and closing at once yields a number that was free a moment ago. The case for it
    // holds only while nothing else takes that number.
    int unused = ::dup(pipeEnds[0]);
    ::close(unused);

    struct Case {
        const char* shows;
        std::string path;
        std::string text;
    };
    const Case cases[] = {
        {"a terminal", fdPath(terminal), "seek " + fdPath(terminal) + ": illegal seek"},
        {"the write end of a pipe", fdPath(pipeEnds[1]), pipeHeldForWritingText(fdPath(pipeEnds[1]))},
        {"the read end of a pipe whose write end this process holds", fdPath(pipeEnds[0]),
         pipeHeldForWritingText(fdPath(pipeEnds[0]))},
        {"a FIFO opened read-write, by its descriptor", "/proc/self/fd/" + std::to_string(readWrite),
         pipeHeldForWritingText("/proc/self/fd/" + std::to_string(readWrite))},
        {"a FIFO by its own name while this process holds it open for writing", fifo,
         pipeHeldForWritingText(fifo)},
        {"a descriptor that is not open", fdPath(unused), "open " + fdPath(unused) + ": no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shows);
        auto input = openInputFile(c.path, Deadline::after(60s));
        ASSERT_FALSE(input.ok());
        EXPECT_EQ(input.failure().text(), c.text);
    }
    for (int fd : {pipeEnds[0], pipeEnds[1], controller, terminal, readWrite}) ::close(fd);
    ::unlink(fifo.c_str());
    ::rmdir(directory);
}

}  // namespace
}  // namespace objstore
