// Where the parts of a multipart upload come from. The parallel sender takes parts from a
// source until it has none left, and does not know which kind it holds:
//   - byte ranges of a file that can be read at offsets, several at a time (fileRangeParts);
//   - buffers filled from a stream of unknown length, kept until their part is answered, so
//     that a part is retried from memory (StreamBufferParts);
//   - the parts an upload that goes on still lacks, and those an earlier run stored whose bytes
//     are no longer what was stored (continuedParts).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "objstore/body.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"
#include "objstore/stream.h"

namespace objstore {

inline constexpr std::int64_t kMinPartSize = 67108864;  // 64 MiB, the parts of a file
inline constexpr int kMaxPartCount = 10000;

// How a file of known size is cut: parts of one size, the last one shorter.
struct PartLayout {
    int partCount = 0;
    std::int64_t partSize = 0;
    std::int64_t lastPartSize = 0;

    bool operator==(const PartLayout&) const = default;
};

// A stream's parts are of one size for as long as they can be: some services take a multipart
// upload only when every part but the last has the same length, and say so only at the
// completion, after every byte was sent. kFirstStreamPartSize for the first kUniformStreamParts
// parts (60 GiB, more than any peer's stream reaches in parts of one size, at the memory of
// 8 MiB parts), then twice as much every kStreamPartsPerSize parts up to kMaxStreamPartSize, so
// that 10,000 parts still hold the 5 TiB an object may reach; every part but the last is above
// the service's 5 MiB.
inline constexpr std::int64_t kFirstStreamPartSize = 8L << 20;
inline constexpr int kUniformStreamParts = 7680;
inline constexpr int kStreamPartsPerSize = 128;
inline constexpr std::int64_t kMaxStreamPartSize = 4L << 30;
std::int64_t streamPartSize(int partNumber);

// The most that a stream's buffers hold together, the part being read included, but never less
// than two parts, so that one fills while another is sent: 8 parts of 8 or 16 MiB, 4 of 32 MiB,
// 2 of 64 MiB and more.
inline constexpr std::int64_t kStreamBufferBudget = 128L << 20;

// One part to send: its number, its length and its body.
struct SourcedPart {
    int number = 0;
    std::int64_t length = 0;
    std::unique_ptr<BodySource> body;
};

// A part an earlier run of the upload stored: its ETag as the service listed it.
struct StoredPart {
    int number = 0;
    std::int64_t length = 0;
    std::string etag;
};

class PartSource {
public:
    virtual ~PartSource() = default;
    // The next part, or none once the source has no more. Safe to call from several threads. A
    // part still to be read is read under `deadline`, whose cancellation ends the wait.
    virtual Result<std::optional<SourcedPart>> next(const Deadline& deadline) = 0;
    // The parts the service holds already, which are not handed out; read once next() has
    // given none.
    virtual std::vector<StoredPart> partsAlreadyStored() const { return {}; }
};

// The parts of `layout`, each its own byte range of the file, read at offsets.
std::unique_ptr<PartSource> fileRangeParts(const OpenedFile& file, const PartLayout& layout);

// The parts of `layout` for an upload that goes on after an earlier run stored `stored`. The
// parts not stored come first, as byte ranges of the file. Then each stored part is read at
// offsets and digested by the caller of next(), in parallel with the parts in flight, and kept
// when its MD5 is its ETag; otherwise it is handed out to be sent again. A digest is local work,
// not the network's: it stands the deadline's clock still as the wait for a producer does.
std::unique_ptr<PartSource> continuedParts(const OpenedFile& file, const PartLayout& layout,
                                           std::vector<StoredPart> stored);

// A stream's parts, each read into a buffer as a whole before it is handed out (a request in
// flight always has its whole body at hand) and kept until the part's body is destroyed, when
// the buffer goes back to be filled again: the buffers held are one per part being read or in
// flight, within kStreamBufferBudget. Reads are taken in turn. The stream ends where a read gives nothing; one longer than
// the largest object fails.
class StreamBufferParts final : public PartSource {
public:
    explicit StreamBufferParts(OpenedFile file);
    ~StreamBufferParts() override;

    // Reads the first part's buffer, and one byte beyond it when it is full. Returns whether
    // the stream goes on after the first part; call once, before next().
    Result<bool> readFirstPart(const Deadline& deadline);
    // The first part's length (0: the stream was empty) and a body of it, for a stream that
    // fits in one request. The body must not outlive the source.
    std::int64_t firstPartLength() const;
    std::unique_ptr<BodySource> firstPartBody();

    Result<std::optional<SourcedPart>> next(const Deadline& deadline) override;

    class Pool;

private:
    Result<std::optional<SourcedPart>> readPart(const Deadline& deadline);

    std::mutex readLock_;
    StreamReader reader_;
    std::shared_ptr<Pool> pool_;
    std::optional<SourcedPart> first_;
    std::optional<char> carried_;  // the byte read beyond the first part
    int nextNumber_ = 1;
    bool ended_ = false;
};

}  // namespace objstore
