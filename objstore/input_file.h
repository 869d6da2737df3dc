// The file the user named, opened as what it is: a file of a known size, read at offsets, or a
// stream, read until it ends. What the opened file is decides, never its name, nor its st_size
// alone: a block device reports 0 and holds gigabytes, a procfs file reports 0 and holds text.
// The names of the process's own descriptors (/dev/stdin, /dev/fd/N, /proc/self/fd/N) are never
// opened again: a FIFO whose writer is gone, or a pipe of another user, would then wait for a new
// writer or be refused, where the descriptor already held reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "objstore/body.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"
#include "objstore/stream.h"

namespace objstore {

struct InputFile {
    OpenedFile file;
    // The size of a file read at offsets (a regular file, a block device, a directory); none for
    // a stream.
    std::optional<std::int64_t> size;
    // What a stream that ends before its first byte publishes.
    EmptyStream emptyStream = EmptyStream::refused;
};

// Opens `path` for reading and tells what it is. Waiting in the open of a named FIFO for its
// writer is waiting for a producer, which `deadline` does not count as a stall. Fails with
// "open PATH: ...", "stat PATH: ...", "seek PATH: illegal seek" for a terminal (a keyboard read
// until it ends is never what a user meant), and at once for a pipe that this process itself
// holds open for writing, which would never end.
Result<InputFile> openInputFile(const std::string& path, const Deadline& deadline);

// "read PATH: this process holds the pipe open for writing, so it would never end".
std::string pipeHeldForWritingText(const std::string& path);

}  // namespace objstore
