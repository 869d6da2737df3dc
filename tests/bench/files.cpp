/*
 * Creates scratch directories and files for tests and computes digests of bytes and file ranges.
 * Pattern bytes depend on their offset alone, so any range can be recomputed without reading the
 * file. A failure to create, write or read is reported through ADD_FAILURE, which does not stop
 * the test: the function still returns, with the path it was given or an empty digest.
 */
#include "tests/bench/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "tests/bench/internal.h"

namespace bench {
namespace {

using internal::errnoText;
using internal::Fd;

constexpr std::size_t kBlockSize = 1 << 20;

// Mixes a word index into 64 well-spread bits; any two words of a pattern file differ.
std::uint64_t mix(std::uint64_t x) {
    // Adding a constant, xoring with a right shift and multiplying by an odd constant can each be
    // undone modulo 2^64, so different inputs cannot give the same result.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

Fd openForWriting(const std::string& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) ADD_FAILURE() << "cannot create " << path << ": " << errnoText();
    return fd;
}

bool writeAll(const Fd& fd, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t n = ::write(fd.get(), data, size);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure too; retrying it could loop forever.
        if (n <= 0) {
            ADD_FAILURE() << "cannot write " << path << ": " << errnoText();
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarnbeck-bench-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminator.
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a directory like " << pattern << ": " << errnoText();
        return;
    }
    path_ = name.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // With an error_code, remove_all reports a filesystem error there instead of throwing it out
    // of the destructor, which would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string makeSparseFile(const std::string& path, std::uint64_t size) {
    Fd fd = openForWriting(path);
    // Growing an empty file with ftruncate leaves a hole that reads back as zeros.
    if (fd && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        ADD_FAILURE() << "cannot size " << path << " to " << size << ": " << errnoText();
    }
    return path;
}

std::string patternBytes(std::uint64_t offset, std::size_t length) {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        std::uint64_t at = offset + i;
        // Each word supplies 8 bytes, lowest first, whatever the host's byte order. Offset 13
        // takes word 13 / 8 = 1 and byte 13 % 8 = 5, so mix(1) is shifted right by 40 bits.
        out[i] = static_cast<char>(mix(at / 8) >> (8 * (at % 8)));
    }
    return out;
}

std::string makePatternFile(const std::string& path, std::uint64_t size) {
    Fd fd = openForWriting(path);
    if (!fd) return path;
    for (std::uint64_t offset = 0; offset < size; offset += kBlockSize) {
        // The last block may be shorter: 2621440 bytes are written as 1048576, 1048576 and 524288.
        // A size of 0 leaves the file empty.
        std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, size - offset));
        std::string block = patternBytes(offset, length);
        if (!writeAll(fd, block.data(), block.size(), path)) break;
    }
    return path;
}

std::string writeFile(const std::string& path, std::string_view contents) {
    Fd fd = openForWriting(path);
    if (fd) writeAll(fd, contents.data(), contents.size(), path);
    return path;
}

std::string sha256Hex(std::string_view data) {
    internal::Sha256 digest;
    digest.update(data.data(), data.size());
    return digest.finishHex();
}

namespace {

std::string digestOfFile(const EVP_MD* kind, const std::string& path, std::uint64_t offset, std::uint64_t length) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        ADD_FAILURE() << "cannot open " << path << ": " << errnoText();
        return {};
    }
    internal::StreamDigest digest(kind);
    std::vector<char> block(kBlockSize);
    while (length > 0) {
        // The minimum is taken in 64 bits before narrowing, so a length of UINT64_MAX simply asks
        // for a full block.
        std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length));
        ssize_t n = ::pread(fd.get(), block.data(), wanted, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ADD_FAILURE() << "cannot read " << path << ": " << errnoText();
            return {};
        }
        // The end of the file ends the range without a failure, which the default length depends
        // on. In a 10-byte file, offset 4 with length 100 digests 6 bytes.
        if (n == 0) break;
        digest.update(block.data(), static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    return digest.finishHex();
}

}  // namespace

std::string sha256OfFile(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    return digestOfFile(EVP_sha256(), path, offset, length);
}

std::string md5Hex(std::string_view data) {
    internal::StreamDigest digest(EVP_md5());
    digest.update(data.data(), data.size());
    return digest.finishHex();
}

std::string md5OfFile(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    return digestOfFile(EVP_md5(), path, offset, length);
}

}  // namespace bench
