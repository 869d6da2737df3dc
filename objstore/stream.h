// Streams: what a command writes into a pipe, a named pipe or a socket, or what a character
// device or a procfs file gives, read as it comes, of a length that is known only once it ends.
// Which opened file is a stream is decided by what the file is (input_file.h), never by its path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "objstore/body.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"

namespace objstore {

// What a stream that ends before its first byte publishes.
enum class EmptyStream {
    // Nothing: a pipe's producer that failed at once must not replace a good object with an
    // empty one.
    refused,
    // An empty object: a device or a file with nothing to give (/dev/null), as a file of 0 bytes.
    emptyObject,
};

// "read PATH: the stream ended before its first byte; nothing was published": a producer that
// failed at once must not replace a good object with an empty one.
std::string emptyStreamText(std::string_view path);
// "read PATH: the stream is longer than the largest object, 5497558138880 bytes".
std::string overlongStreamText(std::string_view path, std::int64_t limit);

// Reads a stream in large pieces. Not shared between threads: its caller serializes the reads.
class StreamReader {
public:
    explicit StreamReader(OpenedFile file);

    // Fills `buffer` with `capacity` bytes, fewer only where the stream ends; 0 at its end.
    // Waiting for the producer is no stall of `deadline` (ProducerWait), and a cancellation of
    // it ends the wait within moments, however long the producer keeps silent.
    Result<std::size_t> fill(char* buffer, std::size_t capacity, const Deadline& deadline);
    // The bytes read so far.
    std::int64_t consumed() const { return consumed_; }
    const OpenedFile& file() const { return file_; }

private:
    // Waits until the stream can be read, or the deadline is cancelled.
    Status awaitProducer(const Deadline& deadline);

    OpenedFile file_;
    std::int64_t consumed_ = 0;
};

// Copies the whole stream to `target` (named `targetName` in a failure's text); returns the
// bytes copied. A stream longer than `limit` fails once it passes it.
Result<std::int64_t> copyStream(StreamReader& reader, int target, std::string_view targetName, std::int64_t limit,
                                const Deadline& deadline);

// A temporary file in TMPDIR, else /tmp, unlinked from the start, so that nothing is left
// behind however the process ends.
Result<int> openSpoolFile();

}  // namespace objstore
