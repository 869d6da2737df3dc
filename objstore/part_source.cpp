#include "objstore/part_source.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <condition_variable>

#include "objstore/digest.h"
#include "objstore/object_rules.h"

namespace objstore {

namespace {

std::int64_t partOffset(const PartLayout& layout, int partNumber) {
    return static_cast<std::int64_t>(partNumber - 1) * layout.partSize;
}

std::int64_t partLength(const PartLayout& layout, int partNumber) {
    return partNumber == layout.partCount ? layout.lastPartSize : layout.partSize;
}

// The parts of a layout in number order, each body made by `bodyOf` from the part's number and length.
template <typename BodyOf>
class LayoutParts final : public PartSource {
public:
    LayoutParts(const PartLayout& layout, BodyOf bodyOf) : layout_(layout), bodyOf_(std::move(bodyOf)) {}

    Result<std::optional<SourcedPart>> next(const Deadline&) override {
        std::lock_guard lock(lock_);
        if (nextNumber_ > layout_.partCount) return std::optional<SourcedPart>();
        int number = nextNumber_++;
        std::int64_t length = partLength(layout_, number);
        return std::optional<SourcedPart>(SourcedPart{number, length, bodyOf_(number, length)});
    }

private:
    std::mutex lock_;
    const PartLayout layout_;
    BodyOf bodyOf_;
    int nextNumber_ = 1;
};

template <typename BodyOf>
std::unique_ptr<PartSource> layoutParts(const PartLayout& layout, BodyOf bodyOf) {
    return std::make_unique<LayoutParts<BodyOf>>(layout, std::move(bodyOf));
}

}  // namespace

std::int64_t streamPartSize(int partNumber) {
    if (partNumber <= kUniformStreamParts) return kFirstStreamPartSize;
    const int doublings = 1 + (partNumber - kUniformStreamParts - 1) / kStreamPartsPerSize;
    // Shifted no further than the largest part: 8 MiB doubled 9 times.
    return std::min(kMaxStreamPartSize, kFirstStreamPartSize << std::min(doublings, 9));
}

std::unique_ptr<PartSource> fileRangeParts(const OpenedFile& file, const PartLayout& layout) {
    return layoutParts(layout, [file, layout](int number, std::int64_t length) {
        return fileRangeBody(file, partOffset(layout, number), length);
    });
}

namespace {

// What one read of a stored part hands to its digest.
constexpr std::size_t kDigestPieceBytes = std::size_t{256} * 1024;

class ContinuedParts final : public PartSource {
public:
    ContinuedParts(const OpenedFile& file, const PartLayout& layout, std::vector<StoredPart> stored)
        : file_(file), layout_(layout), toCheck_(std::move(stored)) {
        std::vector<bool> isStored(static_cast<std::size_t>(layout.partCount) + 1, false);
        for (const StoredPart& part : toCheck_) isStored[static_cast<std::size_t>(part.number)] = true;
        for (int number = layout.partCount; number >= 1; --number) {
            if (!isStored[static_cast<std::size_t>(number)]) missing_.push_back(number);
        }
    }

    Result<std::optional<SourcedPart>> next(const Deadline& deadline) override {
        for (;;) {
            std::unique_lock lock(lock_);
            if (!missing_.empty()) {
                int number = missing_.back();
                missing_.pop_back();
                return rangePart(number);
            }
            if (toCheck_.empty()) return std::optional<SourcedPart>();
            StoredPart stored = std::move(toCheck_.back());
            toCheck_.pop_back();
            lock.unlock();

            auto same = holdsStoredBytes(stored, deadline);
            if (!same) return same.failure();
            if (!*same) return rangePart(stored.number);
            lock.lock();
            kept_.push_back(std::move(stored));
        }
    }

    std::vector<StoredPart> partsAlreadyStored() const override {
        std::lock_guard lock(lock_);
        return kept_;
    }

private:
    std::optional<SourcedPart> rangePart(int number) const {
        std::int64_t length = partLength(layout_, number);
        return SourcedPart{number, length, fileRangeBody(file_, partOffset(layout_, number), length)};
    }

    // Whether the file's bytes of the part are still the ones stored: S3 gives a part stored
    // without encryption the MD5 of its bytes as its ETag. A read that fails counts as no: the
    // part is then sent again, and its own read reports the failure.
    Result<bool> holdsStoredBytes(const StoredPart& part, const Deadline& deadline) const {
        ProducerWait local(deadline);
        auto body = fileRangeBody(file_, partOffset(layout_, part.number), part.length);
        std::vector<char> piece(kDigestPieceBytes);
        Md5 digest;
        for (;;) {
            if (deadline.cancelled()) return Failure::transport(kDeadlineExceeded, TransportFault::final);
            auto got = body->read(piece.data(), piece.size());
            if (!got) return false;
            if (*got == 0) break;
            digest.update(piece.data(), *got);
        }
        std::string etag = part.etag;
        std::transform(etag.begin(), etag.end(), etag.begin(), [](unsigned char c) { return std::tolower(c); });
        return hexLower(digest.digestSoFar()) == etag;
    }

    const OpenedFile file_;
    const PartLayout layout_;
    mutable std::mutex lock_;
    std::vector<int> missing_;  // in descending order, so the lowest is taken first from the back
    std::vector<StoredPart> toCheck_;
    std::vector<StoredPart> kept_;
};

}  // namespace

std::unique_ptr<PartSource> continuedParts(const OpenedFile& file, const PartLayout& layout,
                                           std::vector<StoredPart> stored) {
    return std::make_unique<ContinuedParts>(file, layout, std::move(stored));
}

// The buffers of a stream's parts. Those that have been sent and answered are kept to be filled
// again: a fresh buffer of megabytes costs a page fault for every 4 KiB of it the first time it
// is written. The buffers handed out together hold at most kStreamBufferBudget, or two parts
// when parts have grown larger than half of it: one in flight while the next one fills.
class StreamBufferParts::Pool {
public:
    struct Buffer {
        std::unique_ptr<char[]> bytes;
        std::size_t capacity = 0;
    };

    // A buffer of at least `size` bytes, once the budget has room for it; ones too small for the
    // parts that have grown are let go. Fails when `deadline` is cancelled meanwhile.
    Result<Buffer> take(std::size_t size, const Deadline& deadline) {
        std::unique_lock lock(lock_);
        const std::size_t budget = std::max(static_cast<std::size_t>(kStreamBufferBudget), 2 * size);
        while (held_ > 0 && held_ + size > budget) {
            if (deadline.cancelled()) return Failure::transport(kDeadlineExceeded, TransportFault::final);
            returned_.wait_for(lock, kCancellationCheck);
        }
        held_ += size;
        while (!free_.empty()) {
            Buffer buffer = std::move(free_.back());
            free_.pop_back();
            if (buffer.capacity >= size) return buffer;
        }
        lock.unlock();
        return Buffer{std::make_unique_for_overwrite<char[]>(size), size};
    }

    // Gives back a buffer that was taken for `size` bytes.
    void give(Buffer buffer, std::size_t size) {
        {
            std::lock_guard lock(lock_);
            held_ -= size;
            free_.push_back(std::move(buffer));
        }
        returned_.notify_all();
    }

private:
    static constexpr auto kCancellationCheck = std::chrono::milliseconds(100);

    std::mutex lock_;
    std::condition_variable returned_;
    std::vector<Buffer> free_;
    std::size_t held_ = 0;
};

namespace {

using Buffer = StreamBufferParts::Pool::Buffer;

// A filled buffer, read again from its start for every attempt; it goes back to the pool with
// the body.
class BufferBody final : public BodySource {
public:
    BufferBody(Buffer buffer, std::size_t taken, std::size_t length, std::shared_ptr<StreamBufferParts::Pool> pool)
        : buffer_(std::move(buffer)),
          taken_(taken),
          view_(memoryViewBody(buffer_.bytes.get(), length)),
          pool_(std::move(pool)) {}
    ~BufferBody() override { pool_->give(std::move(buffer_), taken_); }
    BufferBody(const BufferBody&) = delete;
    BufferBody& operator=(const BufferBody&) = delete;

    Result<std::size_t> read(char* out, std::size_t capacity) override { return view_->read(out, capacity); }
    Status rewind() override { return view_->rewind(); }

private:
    Buffer buffer_;
    std::size_t taken_;
    std::unique_ptr<BodySource> view_;
    std::shared_ptr<StreamBufferParts::Pool> pool_;
};

}  // namespace

StreamBufferParts::StreamBufferParts(OpenedFile file) : reader_(std::move(file)), pool_(std::make_shared<Pool>()) {}

StreamBufferParts::~StreamBufferParts() = default;

Result<bool> StreamBufferParts::readFirstPart(const Deadline& deadline) {
    std::lock_guard lock(readLock_);
    auto part = readPart(deadline);
    if (!part) return part.failure();
    first_ = std::move(*part);
    if (!first_ || first_->length < streamPartSize(1)) return false;
    // Whether a full first part is the whole stream shows only in one more byte.
    char extra = 0;
    auto more = reader_.fill(&extra, 1, deadline);
    if (!more) return more.failure();
    if (*more == 0) return false;
    carried_ = extra;
    return true;
}

std::int64_t StreamBufferParts::firstPartLength() const { return first_ ? first_->length : 0; }

std::unique_ptr<BodySource> StreamBufferParts::firstPartBody() {
    if (!first_) return memoryBody("");
    return std::move(first_->body);
}

Result<std::optional<SourcedPart>> StreamBufferParts::next(const Deadline& deadline) {
    std::lock_guard lock(readLock_);
    if (first_) {
        std::optional<SourcedPart> first = std::move(first_);
        first_.reset();
        return first;
    }
    return readPart(deadline);
}

Result<std::optional<SourcedPart>> StreamBufferParts::readPart(const Deadline& deadline) {
    if (ended_) return std::optional<SourcedPart>();
    const int number = nextNumber_;
    const std::int64_t before = reader_.consumed() - (carried_ ? 1 : 0);
    // One byte beyond the largest object is read to tell a stream that ends there from a longer one.
    const std::int64_t length = std::min(streamPartSize(number), kMaxObjectSize + 1 - before);
    const auto size = static_cast<std::size_t>(length);
    auto taken = pool_->take(size, deadline);
    if (!taken) return taken.failure();
    Buffer buffer = std::move(*taken);
    std::size_t filled = 0;
    if (carried_) {
        buffer.bytes[0] = *carried_;
        carried_.reset();
        filled = 1;
    }
    auto got = reader_.fill(buffer.bytes.get() + filled, size - filled, deadline);
    if (!got || reader_.consumed() > kMaxObjectSize) {
        pool_->give(std::move(buffer), size);
        if (!got) return got.failure();
        return Failure::plain(overlongStreamText(reader_.file().path, kMaxObjectSize));
    }
    filled += *got;
    if (filled < size) ended_ = true;
    if (filled == 0) {
        pool_->give(std::move(buffer), size);
        return std::optional<SourcedPart>();
    }
    ++nextNumber_;
    auto body = std::make_unique<BufferBody>(std::move(buffer), size, filled, pool_);
    return std::optional<SourcedPart>(SourcedPart{number, static_cast<std::int64_t>(filled), std::move(body)});
}

}  // namespace objstore
