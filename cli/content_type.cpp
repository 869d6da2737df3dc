#include "cli/content_type.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "objstore/headers.h"
#include "objstore/validation.h"

namespace cli {

namespace {

constexpr const char* kInvalidExplicitType =
    "TARNBECK_CONTENT_TYPE must be a media type such as image/png or text/html; charset=utf-8";

// Debian's longest line is under 100 bytes; a longer line than this is taken as listing nothing,
// so that a damaged file costs no more memory than this.
constexpr std::size_t kMaxLineBytes = 1024;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using OpenedDatabase = std::unique_ptr<std::FILE, FileCloser>;

// The next line into `line`, without its line feed; false at the end of the file. A line longer
// than kMaxLineBytes comes back empty.
bool readBoundedLine(std::FILE* file, std::string& line) {
    line.clear();
    bool overlong = false;
    int c = 0;
    while ((c = getc_unlocked(file)) != EOF && c != '\n') {
        if (line.size() < kMaxLineBytes) {
            line.push_back(static_cast<char>(c));
        } else {
            overlong = true;
        }
    }
    if (overlong) line.clear();
    return c != EOF || !line.empty() || overlong;
}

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
    if (type.empty() || type.front() == '#' || !objstore::isValidMediaType(type)) return std::nullopt;
    for (std::string_view word = nextWord(line); !word.empty() && word.front() != '#'; word = nextWord(line)) {
        if (objstore::equalsIgnoreCase(word, extension)) return type;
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
    OpenedDatabase file(std::fopen(database, "re"));
    if (!file) return "";
    std::string found;
    std::string line;
    while (readBoundedLine(file.get(), line)) {
        if (auto type = typeListing(line, extension)) found = *type;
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
