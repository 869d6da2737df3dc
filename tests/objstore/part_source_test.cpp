/*
 * Checks how a file or a stream is cut into numbered parts: the size schedule for streams, parts
 * read from ranges of a file, and parts buffered from a pipe. The test data is patterned, so a
 * part's bytes can be compared with the matching slice of the source. Where data flows through a
 * pipe, a thread writes it while the test calls readFirstPart and then next. The last two tests
 * cover waiting: for buffer room taken up by parts still held, and for a producer that writes
 * nothing.
 */
#include "objstore/part_source.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "objstore/object_rules.h"

namespace objstore {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kGiB = 1024 * kMiB;
constexpr std::int64_t kServiceMinPart = 5 * kMiB;
// An hour is as good as no limit for the one test that uses it, which reads 25 bytes from a local
// file.
const Deadline kNoDeadline = Deadline::after(std::chrono::hours(1));

// Bytes that differ with their offset, so that a part read from the wrong place shows.
std::string patterned(std::size_t length) {
    std::string bytes(length, '\0');
    // The first term alone repeats every 256 bytes, so parts starting at multiples of 256 would
    // all look alike. Adding i / 251 shifts the pattern: offset 0 holds 0, while offset 8 MiB
    // holds 33420 & 0xFF = 140.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
    return bytes;
}

// The read end of a pipe that a thread of its own fills with `bytes`, then closes.
class FedPipe {
public:
    // The thread reads bytes_ through `this`, so the object has to stay where it is until the
    // destructor has joined the thread.
    explicit FedPipe(std::string bytes, std::chrono::milliseconds pauseFirst = 0ms) : bytes_(std::move(bytes)) {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        read_ = ends[0];
        writer_ = std::thread([this, out = ends[1], pauseFirst] {
            std::this_thread::sleep_for(pauseFirst);
            // A pipe takes only what it has room for, so one write may cover part of the bytes and
            // the loop goes on from there.
            for (std::size_t at = 0; at < bytes_.size();) {
                ssize_t n = ::write(out, bytes_.data() + at, bytes_.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::close(out);
        });
    }
    ~FedPipe() {
        // Joining comes first because a write to a pipe whose read end is closed raises SIGPIPE.
        // The join returns only once everything is written, so a test must read all but what the
        // pipe itself can hold.
        writer_.join();
        ::close(read_);
    }
    OpenedFile file() const { return {read_, "/dev/stdin"}; }

private:
    std::string bytes_;
    int read_ = -1;
    std::thread writer_;
};

// A failed read ends the loop just as the end of the body does; callers notice it because the
// bytes returned are then too few.
std::string readWhole(BodySource& body) {
    std::string out;
    char buffer[65536];
    for (;;) {
        auto got = body.read(buffer, sizeof buffer);
        if (!got || *got == 0) return out;
        out.append(buffer, *got);
    }
}

TEST(StreamPartSchedule, KeepsOnePartSizeUpTo60GiBStaysWithinTheServicesPartLimitsAndReachesTheLargestObject) {
    std::int64_t reach = 0;
    // `reach` is the number of bytes before part `number`. 60 GiB is 7680 parts of 8 MiB, so part
    // 7681 starts at exactly 60 GiB and is the first that may be larger.
    for (int number = 1; number <= kMaxPartCount; ++number) {
        ASSERT_GE(streamPartSize(number), kServiceMinPart) << number;
        ASSERT_LE(streamPartSize(number), kMaxSinglePutSize) << number;
        // One size for every part of a stream up to 60 GiB, the one that follows being its last.
        if (reach < 60 * kGiB) {
            ASSERT_EQ(streamPartSize(number), 8 * kMiB) << number;
        }
        // Never smaller than the part before.
        if (number > 1) {
            ASSERT_GE(streamPartSize(number), streamPartSize(number - 1)) << number;
        }
        reach += streamPartSize(number);
    }
    EXPECT_GE(reach, kMaxObjectSize);
    EXPECT_EQ(streamPartSize(kUniformStreamParts + 1), 16 * kMiB);
    EXPECT_EQ(streamPartSize(kMaxPartCount), 4 * kGiB);
}

TEST(LayoutParts, FileRangesHandOutTheLayoutsPartsInOrderThenNone) {
    const std::string bytes = patterned(25);
    const PartLayout layout{3, 10, 5};
    char path[] = "/tmp/part-source-XXXXXX";
    int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    // The write leaves the descriptor's position at 25, the end of the file, so parts have to be
    // read by their offsets and not from the current position.
    ASSERT_EQ(::write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

    auto parts = fileRangeParts({file, "f"}, layout);
    for (int number = 1; number <= 3; ++number) {
        auto part = parts->next(kNoDeadline);
        ASSERT_TRUE(part.ok() && part->has_value());
        EXPECT_EQ((*part)->number, number);
        EXPECT_EQ((*part)->length, number == 3 ? 5 : 10);
        // substr stops at the end of the string: for part 3, substr(20, 10) gives the 5 bytes that
        // are left.
        EXPECT_EQ(readWhole(*(*part)->body), bytes.substr(static_cast<std::size_t>(number - 1) * 10, 10));
    }
    auto after = parts->next(kNoDeadline);
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(after->has_value());
    ::close(file);
}

TEST(StreamBufferParts, TellsAStreamThatFitsTheFirstPartFromOneThatGoesOnAndKeepsEachPartToReadAgain) {
    const std::int64_t first = streamPartSize(1);
    struct Case {
        const char* shows;
        std::int64_t length;
        bool goesOn;
        std::vector<std::int64_t> parts;  // when it goes on
    };
    const Case cases[] = {
        {"an empty stream has an empty first part", 0, false, {}},
        {"one byte", 1, false, {}},
        {"exactly the first part: the byte looked for beyond it is not there", first, false, {}},
        {"one byte over: the byte read beyond the first part begins the second", first + 1, true, {first, 1}},
        {"two parts and a remainder", 2 * first + 3, true, {first, first, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shows);
        const std::string bytes = patterned(static_cast<std::size_t>(c.length));
        FedPipe pipe(bytes);
        StreamBufferParts parts(pipe.file());
        const auto deadline = Deadline::after(60s);
        // This has to read one byte past the first part to answer, and that byte must not get
        // lost: with first + 1 bytes it comes back as the whole of part 2.
        auto goesOn = parts.readFirstPart(deadline);
        ASSERT_TRUE(goesOn.ok()) << goesOn.failure().text();
        EXPECT_EQ(*goesOn, c.goesOn);
        if (!c.goesOn) {
            EXPECT_EQ(parts.firstPartLength(), c.length);
            EXPECT_EQ(readWhole(*parts.firstPartBody()), bytes);
            continue;
        }
        std::size_t offset = 0;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            auto part = parts.next(deadline);
            ASSERT_TRUE(part.ok() && part->has_value());
            EXPECT_EQ((*part)->number, static_cast<int>(i) + 1);
            ASSERT_EQ((*part)->length, c.parts[i]);
            auto& body = *(*part)->body;
            const std::string expected = bytes.substr(offset, static_cast<std::size_t>(c.parts[i]));
            EXPECT_EQ(readWhole(body), expected);
            // A pipe can't be read twice, so the second reading has to come from bytes the part
            // has kept.
            ASSERT_TRUE(body.rewind().ok());
            EXPECT_EQ(readWhole(body), expected) << "a retry sends the same bytes";
            offset += static_cast<std::size_t>(c.parts[i]);
        }
        auto after = parts.next(deadline);
        ASSERT_TRUE(after.ok());
        EXPECT_FALSE(after->has_value());
    }
}

TEST(StreamBufferParts, HoldsNoMoreThanItsBudgetInPartsNotYetAnswered) {
    const std::int64_t first = streamPartSize(1);
    const int withinBudget = static_cast<int>(kStreamBufferBudget / first);
    // Enough for every part within the budget and one more; the extra byte keeps the stream from
    // ending with the last part asked for.
    FedPipe pipe(patterned(static_cast<std::size_t>(first * (withinBudget + 1) + 1)));
    StreamBufferParts parts(pipe.file());
    const auto deadline = Deadline::after(60s);
    ASSERT_TRUE(parts.readFirstPart(deadline).ok());
    std::vector<SourcedPart> held;
    for (int i = 0; i < withinBudget; ++i) {
        auto part = parts.next(deadline);
        ASSERT_TRUE(part.ok() && part->has_value());
        held.push_back(std::move(**part));
    }
    // The call must block, not fail, hence a thread of its own. The future is declared after
    // `parts` and `deadline`, and its destructor waits for the call, so both references outlive
    // it.
    auto beyond = std::async(std::launch::async, [&parts, &deadline] { return parts.next(deadline); });
    EXPECT_EQ(beyond.wait_for(300ms), std::future_status::timeout);
    held.front().body.reset();  // the part is answered
    ASSERT_EQ(beyond.wait_for(5s), std::future_status::ready);
    auto part = beyond.get();
    ASSERT_TRUE(part.ok() && part->has_value());
    EXPECT_EQ((*part)->number, withinBudget + 1);
}

TEST(StreamBufferParts, ACancellationEndsTheWaitForASilentProducer) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    auto deadline = Deadline::afterStall(10s, 1);
    // The test keeps the write end open and writes nothing, so the read end sees neither data nor
    // an end of stream.
    StreamBufferParts parts({ends[0], "/dev/stdin"});
    // The thread cancels its own copy of the deadline, so the wait ends early only if copies share
    // the cancellation.
    std::thread canceller([deadline] {
        std::this_thread::sleep_for(300ms);
        deadline.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto first = parts.readFirstPart(deadline);
    canceller.join();
    EXPECT_FALSE(first.ok());
    // Well below the 10 s given to the deadline, so running out of time can't pass for the
    // cancellation.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
}  // namespace objstore
