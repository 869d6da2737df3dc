// Scratch files for tests: a directory that removes itself, sparse and patterned files, digests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of an entry of the directory; nothing is created.
    std::string file(std::string_view name) const;

private:
    std::string path_;
};

// A test fixture that gives each test its own scratch directory.
class TempDirTest : public ::testing::Test {
protected:
    TempDir temp;
};

// Creates (or truncates) a file of the given size that takes no disk space: all zero bytes.
// Returns the path.
std::string makeSparseFile(const std::string& path, std::uint64_t size);

// Creates a file of the given size whose bytes depend on their offset, so that a range sent from
// the wrong place or in the wrong order has a different digest. Returns the path.
std::string makePatternFile(const std::string& path, std::uint64_t size);

// Creates (or truncates) a file with exactly these bytes. Returns the path.
std::string writeFile(const std::string& path, std::string_view contents);

// The bytes makePatternFile writes at [offset, offset + length).
std::string patternBytes(std::uint64_t offset, std::size_t length);

// Lower-case hex SHA-256.
std::string sha256Hex(std::string_view data);
// Lower-case hex SHA-256 of [offset, offset + length) of a file; length UINT64_MAX means to its end.
std::string sha256OfFile(const std::string& path, std::uint64_t offset = 0, std::uint64_t length = UINT64_MAX);
// Lower-case hex MD5, the ETag S3 gives what it stores in one piece, of bytes and of a file's range.
std::string md5Hex(std::string_view data);
std::string md5OfFile(const std::string& path, std::uint64_t offset = 0, std::uint64_t length = UINT64_MAX);

}  // namespace bench
