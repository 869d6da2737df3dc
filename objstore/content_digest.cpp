#include "objstore/content_digest.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>
#include <vector>

#include "objstore/multipart.h"
#include "objstore/settlement.h"

namespace objstore {

namespace {

// Enough threads that MD5, about 800 MB/s on one core, keeps up with a fast disk; few enough to
// leave the machine to its other work.
constexpr unsigned kMaxHashingThreads = 8;

bool isHexDigest(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::optional<std::string> md5HexOfRange(const OpenedFile& file, std::int64_t offset, std::int64_t length) {
    auto range = fileRangeBody(file, offset, length);
    auto object = objectSentBy(*range);
    if (!object || object->size != length) return std::nullopt;
    return std::move(object->etag);
}

// The part count an ETag of the form <32 hex digits>-N names, or none.
std::optional<int> partCountOf(std::string_view etag) {
    const std::size_t dash = etag.find('-');
    if (dash == std::string_view::npos || !isHexDigest(etag.substr(0, dash))) return std::nullopt;
    std::string_view digits = etag.substr(dash + 1);
    int count = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.starts_with('0')) return std::nullopt;
    return count;
}

// The parts' MD5s, each part hashed by the next free thread.
std::optional<std::vector<std::string>> partDigests(const OpenedFile& file, const PartLayout& layout) {
    std::vector<std::optional<std::string>> digests(static_cast<std::size_t>(layout.partCount));
    std::atomic<int> nextPart{0};
    auto hashParts = [&] {
        for (int part = nextPart++; part < layout.partCount; part = nextPart++) {
            const std::int64_t length = part + 1 == layout.partCount ? layout.lastPartSize : layout.partSize;
            digests[static_cast<std::size_t>(part)] = md5HexOfRange(file, part * layout.partSize, length);
        }
    };
    const unsigned threadCount =
        std::min({kMaxHashingThreads, std::max(1u, std::thread::hardware_concurrency()),
                  static_cast<unsigned>(layout.partCount)});
    std::vector<std::jthread> threads;
    try {
        for (unsigned i = 1; i < threadCount; ++i) threads.emplace_back(hashParts);
    } catch (const std::system_error&) {
        // The threads that did start, and this one, take every part between them.
    }
    hashParts();
    threads.clear();
    std::vector<std::string> hexDigests;
    for (auto& digest : digests) {
        if (!digest) return std::nullopt;
        hexDigests.push_back(std::move(*digest));
    }
    return hexDigests;
}

}  // namespace

std::optional<std::string> etagOfFileAs(const OpenedFile& file, std::int64_t size, std::string_view storedETag) {
    if (isHexDigest(storedETag)) return md5HexOfRange(file, 0, size);
    auto count = partCountOf(storedETag);
    auto layout = computePartLayout(size);
    if (!count || !layout || layout->partCount != *count) return std::nullopt;
    auto digests = partDigests(file, *layout);
    if (!digests) return std::nullopt;
    return multipartETag(*digests);
}

}  // namespace objstore
