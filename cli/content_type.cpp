#include "cli/content_type.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "objstore/headers.h"
#include "objstore/validation.h"

namespace cli {

namespace {

constexpr const char* kInvalidExplicitType =
    "TARNBECK_CONTENT_TYPE must be a media type such as image/png or text/html; charset=utf-8";

// Debian's longest line is under 100 bytes; a longer line than this is taken as listing nothing,
// so that a damaged file costs no more memory than this.
constexpr std::size_t kMaxLineBytes = 1024;

// Debian's file is 74 KB: a few reads of this size take it whole.
constexpr std::size_t kBufferBytes = 32768;
static_assert(kBufferBytes > kMaxLineBytes);

// The lines of a file through a buffer of its own, so that a long file never costs more memory
// than the buffer.
class LineReader {
public:
    explicit LineReader(const char* path) : file_(std::fopen(path, "re")), buffer_(kBufferBytes) {}

    bool opened() const { return file_ != nullptr; }

    // The next line without its line feed, valid until the next call; nothing at the end of the
    // file or at a read failure. A line longer than kMaxLineBytes comes back empty.
    std::optional<std::string_view> next() {
        for (;;) {
            const char* begin = buffer_.data() + begin_;
            const void* lineFeed = std::memchr(begin, '\n', end_ - begin_);
            if (lineFeed != nullptr) {
                std::size_t length = static_cast<const char*>(lineFeed) - begin;
                begin_ += length + 1;
                return bounded(std::string_view(begin, length));
            }
            if (atEnd_) {
                if (begin_ == end_ && !skipping_) return std::nullopt;
                std::string_view last(begin, end_ - begin_);
                begin_ = end_;
                return bounded(last);
            }
            if (end_ - begin_ > kMaxLineBytes) {
                skipping_ = true;
                begin_ = end_;
            }
            refill();
        }
    }

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    std::string_view bounded(std::string_view line) {
        bool tooLong = skipping_ || line.size() > kMaxLineBytes;
        skipping_ = false;
        return tooLong ? std::string_view() : line;
    }

    // Keeps the start of a line that the buffer's end cut, and reads on after it.
    void refill() {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_.get());
        end_ += got;
        if (got == 0) atEnd_ = true;
    }

    std::unique_ptr<std::FILE, Closer> file_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
    bool skipping_ = false;  // within a line longer than kMaxLineBytes
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next blank-separated word of `rest`, taken off its front; empty when none is left.
std::string_view nextWord(std::string_view& rest) {
    std::size_t start = 0;
    while (start < rest.size() && isBlank(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !isBlank(rest[end])) ++end;
    std::string_view word = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return word;
}

// A line of the database is a media type followed by the extensions it owns, separated by blanks;
// a word that starts with "#" begins a comment to the end of the line. The type when the line
// lists the extension, and nothing for comments, blank lines and types that could not travel as
// a header value.
std::optional<std::string_view> typeListing(std::string_view line, std::string_view extension) {
    std::string_view type = nextWord(line);
    if (type.empty() || type.front() == '#') return std::nullopt;
    for (std::string_view word = nextWord(line); !word.empty() && word.front() != '#'; word = nextWord(line)) {
        if (objstore::equalsIgnoreCase(word, extension)) {
            if (!objstore::isValidMediaType(type)) return std::nullopt;
            return type;
        }
    }
    return std::nullopt;
}

}  // namespace

objstore::Status checkExplicitContentType(std::string_view value) {
    if (value.empty() || objstore::isValidMediaType(value)) return {};
    return objstore::Failure::plain(kInvalidExplicitType);
}

std::string nameExtension(std::string_view name) {
    std::string_view segment = name.substr(name.rfind('/') + 1);
    segment.remove_prefix(std::min(segment.find_first_not_of('.'), segment.size()));
    std::size_t dot = segment.rfind('.');
    if (dot == std::string_view::npos) return "";
    return objstore::toLowerAscii(segment.substr(dot + 1));
}

std::string mediaTypeOfExtension(std::string_view extension, const char* database) {
    LineReader lines(database);
    if (!lines.opened()) return "";
    std::string found;
    while (auto line = lines.next()) {
        if (auto type = typeListing(*line, extension)) found = *type;
    }
    return found;
}

std::string uploadContentType(std::string_view explicitType, std::string_view objectName, std::string_view filePath,
                              const char* database) {
    if (!explicitType.empty()) return std::string(explicitType);
    std::string extension = nameExtension(objectName);
    if (extension.empty()) extension = nameExtension(filePath);
    if (extension.empty()) return kUnknownContentType;
    std::string type = mediaTypeOfExtension(extension, database);
    return type.empty() ? kUnknownContentType : type;
}

}  // namespace cli
