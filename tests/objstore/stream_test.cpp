#include "objstore/stream.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace objstore {
namespace {

using namespace std::chrono_literals;

FileKind kindOf(int fd) {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    return kindOfOpenedFile({fd, "f"}, status);
}

TEST(KindOfOpenedFile, TellsStreamsByWhatTheFileIsNeverByItsName) {
    int pipeEnds[2], socketEnds[2], controller = -1, terminal = -1;
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socketEnds), 0);
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    char path[] = "/tmp/stream-kind-XXXXXX";
    int regular = ::mkstemp(path);
    ::unlink(path);
    int null = ::open("/dev/null", O_RDONLY);
    struct Case {
        const char* shows;
        int fd;
        FileKind kind;
    };
    const Case cases[] = {
        {"a pipe", pipeEnds[0], FileKind::stream},
        {"a socket", socketEnds[0], FileKind::stream},
        {"a terminal", terminal, FileKind::terminal},
        {"a regular file", regular, FileKind::readable},
        {"/dev/null, a device that can seek", null, FileKind::readable},
    };
    for (const auto& c : cases) EXPECT_EQ(kindOf(c.fd), c.kind) << c.shows;
    for (int fd : {pipeEnds[0], pipeEnds[1], socketEnds[0], socketEnds[1], controller, terminal, regular, null}) {
        ::close(fd);
    }
}

TEST(CopyStream, AFullDiskIsAFailureThatNamesTheSpool) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "some bytes", 10), 10);
    ::close(ends[1]);
    int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    StreamReader reader({ends[0], "/dev/stdin"});

    auto copied = copyStream(reader, full, "spool of /dev/stdin", 1000, Deadline::after(60s));

    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.failure().text(), "write spool of /dev/stdin: no space left on device");
    ::close(full);
    ::close(ends[0]);
}

TEST(CopyStream, AStreamLongerThanTheLimitFails) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "eleven byte", 11), 11);
    ::close(ends[1]);
    int null = ::open("/dev/null", O_WRONLY);
    StreamReader reader({ends[0], "/dev/stdin"});

    auto copied = copyStream(reader, null, "spool", 10, Deadline::after(60s));

    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.failure().text(), "read /dev/stdin: the stream is longer than the largest object, 10 bytes");
    ::close(null);
    ::close(ends[0]);
}

}  // namespace
}  // namespace objstore
