/*
 * Fills a pipe and closes its write end before copyStream runs, so each copy meets a finite
 * stream, then checks the exact failure text.
 */
#include "objstore/stream.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace objstore {
namespace {

using namespace std::chrono_literals;

TEST(CopyStream, AFullDiskIsAFailureThatNamesTheSpool) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "some bytes", 10), 10);
    ::close(ends[1]);
    // Linux opens /dev/full normally but fails writes to it with ENOSPC, so the error arises
    // during the copy; 10 bytes stay far below the limit of 1000.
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

    // Eleven bytes exceed the limit of 10 by one, and /dev/null accepts every write, leaving the
    // limit as the cause.
    auto copied = copyStream(reader, null, "spool", 10, Deadline::after(60s));

    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.failure().text(), "read /dev/stdin: the stream is longer than the largest object, 10 bytes");
    ::close(null);
    ::close(ends[0]);
}

}  // namespace
}  // namespace objstore
