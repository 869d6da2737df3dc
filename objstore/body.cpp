/*
 * Supplies request bodies from a range of an open file, from a string the body owns, or from
 * memory that belongs to the caller. Each source keeps its own position: read() advances it and
 * returns 0 at the end, and rewind() sets it back so the same bytes can be sent again. The errno
 * texts for file failures are also built here.
 */
#include "objstore/body.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "objstore/headers.h"

namespace objstore {

namespace {

Failure readFailure(const OpenedFile& file, int errnoValue) {
    return Failure::plain(fileFailureText("read", file.path, errnoValue));
}

Failure endedShortFailure(const OpenedFile& file, std::int64_t bytes) {
    return Failure::plain("read " + file.path + ": the file ended after " + std::to_string(bytes) +
                          " bytes, short of the size its status reported");
}

// Reads with pread at absolute offsets, so the descriptor's own file position is neither used nor
// moved, and several ranges can share one descriptor.
class FileRangeBody final : public BodySource {
public:
    FileRangeBody(OpenedFile file, std::int64_t offset, std::int64_t length)
        : file_(std::move(file)), offset_(offset), length_(length) {}

    Result<std::size_t> read(char* buffer, std::size_t capacity) override {
        std::int64_t left = length_ - position_;
        if (left <= 0) return std::size_t{0};
        // With 2 bytes left and a capacity of 4096, only 2 are asked for. Capacity must be above
        // zero here, since a pread of nothing returns 0, which the loop takes for the file's end.
        std::size_t wanted = std::min<std::size_t>(capacity, static_cast<std::size_t>(left));
        for (;;) {
            ssize_t got = ::pread(file_.fd, buffer, wanted, offset_ + position_);
            // A file that ends short of its size (a sysfs file, whose status always says 4096
            // bytes, or one cut short while it is read) would end every attempt alike.
            if (got == 0) return endedShortFailure(file_, offset_ + position_);
            if (got > 0) {
                position_ += got;
                return static_cast<std::size_t>(got);
            }
            // An interrupted call has read nothing, so it is repeated at the same offset; any
            // other error ends the read.
            if (errno != EINTR) return readFailure(file_, errno);
        }
    }
    Status rewind() override {
        position_ = 0;
        return {};
    }

private:
    OpenedFile file_;
    std::int64_t offset_;
    std::int64_t length_;
    std::int64_t position_ = 0;
};

// Does not own the bytes: they must stay in place and unchanged for as long as the body is read.
class MemoryViewBody final : public BodySource {
public:
    MemoryViewBody(const char* data, std::size_t length) : data_(data), length_(length) {}

    Result<std::size_t> read(char* buffer, std::size_t capacity) override {
        std::size_t n = std::min(capacity, length_ - position_);
        std::memcpy(buffer, data_ + position_, n);
        position_ += n;
        return n;
    }
    Status rewind() override {
        position_ = 0;
        return {};
    }

private:
    const char* data_;
    std::size_t length_;
    std::size_t position_ = 0;
};

class MemoryBody final : public BodySource {
public:
    explicit MemoryBody(std::string content) : content_(std::move(content)), view_(content_.data(), content_.size()) {}

    Result<std::size_t> read(char* buffer, std::size_t capacity) override { return view_.read(buffer, capacity); }
    Status rewind() override { return view_.rewind(); }

private:
    // Declared before view_ because members are built in this order and the view points into this
    // string's buffer.
    std::string content_;
    MemoryViewBody view_;
};

}  // namespace

std::string describeErrno(int errnoValue) {
    // Returns null for a number it does not know, which then reads as "errno 9999", for instance.
    // Known ones are lowercased to fit mid-sentence: ENOENT gives "no such file or directory".
    const char* description = ::strerrordesc_np(errnoValue);
    if (description == nullptr) return "errno " + std::to_string(errnoValue);
    return toLowerAscii(description);
}

std::string fileFailureText(std::string_view operation, std::string_view path, int errnoValue) {
    return std::string(operation) + " " + std::string(path) + ": " + describeErrno(errnoValue);
}

std::unique_ptr<BodySource> fileRangeBody(const OpenedFile& file, std::int64_t offset, std::int64_t length) {
    return std::make_unique<FileRangeBody>(file, offset, length);
}

std::unique_ptr<BodySource> memoryBody(std::string content) { return std::make_unique<MemoryBody>(std::move(content)); }

std::unique_ptr<BodySource> memoryViewBody(const char* data, std::size_t length) {
    return std::make_unique<MemoryViewBody>(data, length);
}

}  // namespace objstore
