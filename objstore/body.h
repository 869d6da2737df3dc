// Request bodies. Every body is a view of the opened file (a byte range read at offsets) or bytes
// in memory (a buffer owned by the request, or a stream's part read into a buffer); no file is
// ever loaded into memory whole. Every body can be read again from its start, so that every
// request can be retried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "objstore/failure.h"

namespace objstore {

// The file the user named: its descriptor and the path exactly as typed.
struct OpenedFile {
    int fd = -1;
    std::string path;
};

// "<operation> <path>: <description of errnoValue>", the form of every file-layer failure.
std::string fileFailureText(std::string_view operation, std::string_view path, int errnoValue);
// The operating system's description of an error number, in lower case ("errno N" when the
// system has no text for it).
std::string describeErrno(int errnoValue);

class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads up to `capacity` bytes from the current position; 0 means the source has ended.
    virtual Result<std::size_t> read(char* buffer, std::size_t capacity) = 0;
    // Positions the source at its start, before an attempt.
    virtual Status rewind() = 0;
    // Told by the HTTP layer when an attempt's request went out whole, its last body byte
    // included, but no answer came whole: the service may hold what this attempt sent. Only
    // recorded: what was sent is digested only if a settlement asks (objstore/settlement.h).
    void noteSentWhole() { sentWhole_ = true; }
    // Whether any attempt went out whole without an answer; every attempt sends the same bytes.
    bool sentWhole() const { return sentWhole_; }

private:
    bool sentWhole_ = false;
};

// `length` bytes of the file from `offset`, read with positional reads: the file's read position
// never moves, so several of these can read one file at the same time. A file that ends before
// the range does fails the read with "read PATH: the file ended after N bytes, short of the size
// its status reported".
std::unique_ptr<BodySource> fileRangeBody(const OpenedFile& file, std::int64_t offset, std::int64_t length);
// A buffer owned by the body.
std::unique_ptr<BodySource> memoryBody(std::string content);
// `length` bytes at `data`, which the caller keeps for as long as the body lives.
std::unique_ptr<BodySource> memoryViewBody(const char* data, std::size_t length);

}  // namespace objstore
