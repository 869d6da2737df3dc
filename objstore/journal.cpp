/*
 * Keeps the state of a multipart upload in a small text file, so that a later run can find the
 * upload id and the parts already answered. Taking the lock comes first: it opens the state
 * directory, derives the file names from a digest of endpoint, space and object, and yields the
 * Journal through which the record is then read, replaced or removed. The text has a fixed order
 * of lines closed by a digest of all before it, and the writing and reading halves must agree on
 * that order field by field. Reading trusts nothing: each value is checked for form and range
 * before it enters the record.
 */
#include "objstore/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

#include "objstore/body.h"
#include "objstore/digest.h"
#include "objstore/object_rules.h"

namespace objstore {

namespace {

// Compared whole when a journal is read, number included. A change to the lines or their fields
// needs another number here, so that texts of the old form are refused as "another format" and not
// misread.
constexpr std::string_view kFormatLine = "tarnbeck upload journal 1";
constexpr std::string_view kStateSubdirectory = "tarnbeck";
// 10000 parts with ETags and an upload id as long as the upload accepts stay well within this;
// anything longer is no journal this tool wrote.
constexpr std::size_t kMaxJournalBytes = std::size_t{16} << 20;

// ---------------------------------------------------------------------------------------------
// The text

std::string fileLine(const JournaledFile& file) {
    // readFileLine takes these five numbers by position, separated by single blanks; a field added
    // or moved here must be added or moved there too.
    return "file " + std::to_string(file.device) + " " + std::to_string(file.inode) + " " + std::to_string(file.size) +
           " " + std::to_string(file.modifiedSeconds) + " " + std::to_string(file.modifiedNanoseconds) + "\n";
}

std::string layoutLine(const PartLayout& layout) {
    return "layout " + std::to_string(layout.partCount) + " " + std::to_string(layout.partSize) + " " +
           std::to_string(layout.lastPartSize) + "\n";
}

// Reads the journal's lines one by one; every reading fails with the reason the text is refused.
class LineReader {
public:
    explicit LineReader(std::string_view text) : rest_(text) {}

    bool atEnd() const { return rest_.empty(); }

    // The next line's fields after `keyword`: `count` words, the last of which takes the rest of
    // the line when `restIsValue`.
    Result<std::vector<std::string_view>> fields(std::string_view keyword, std::size_t count,
                                                 bool restIsValue = false) {
        auto end = rest_.find('\n');
        if (end == std::string_view::npos) return refused("a line without its end");
        std::string_view line = rest_.substr(0, end);
        // The line is consumed before its keyword is checked, so a refused line cannot be tried
        // again under another keyword; peekKeyword is there for the one place that has a choice.
        rest_.remove_prefix(end + 1);
        // The blank must follow at once: "parts 1" is no "part" line. For a line that is the
        // keyword alone, substr starts exactly at its end and gives "", which is refused as well.
        if (!line.starts_with(keyword) || line.substr(keyword.size(), 1) != " ") {
            return refused("no " + std::string(keyword) + " line where one belongs");
        }
        line.remove_prefix(keyword.size() + 1);
        std::vector<std::string_view> words;
        // Splits off all words but the last. For count 3 and the rest `2 500 "a b"`, the loop
        // takes "2" and "500" and leaves `"a b"` whole, blank included, for a caller that set
        // restIsValue.
        while (words.size() + 1 < count) {
            auto blank = line.find(' ');
            if (blank == std::string_view::npos) return refused("a short " + std::string(keyword) + " line");
            words.push_back(line.substr(0, blank));
            line.remove_prefix(blank + 1);
        }
        if (!restIsValue && line.find(' ') != std::string_view::npos) {
            return refused("a long " + std::string(keyword) + " line");
        }
        // The last word can be empty, when the line ends right after a blank. number() refuses an
        // empty text, and readRecord tests the upload id for it.
        words.push_back(line);
        return words;
    }

    // A line without a blank makes this run on into the next line, and the end of the text gives
    // ""; neither equals a keyword, so the loop over the parts simply ends.
    std::string_view peekKeyword() const { return rest_.substr(0, rest_.find(' ')); }

    static Failure refused(const std::string& reason) { return Failure::plain(reason); }

private:
    // A view, like the words that fields() returns: the text must outlive both, and what a record
    // keeps is copied into strings.
    std::string_view rest_;
};

constexpr const char* kBadNumber = "a number out of place";

// A decimal number written as this tool writes one: digits only, no sign, no blanks.
template <typename Number>
Result<Number> number(std::string_view text, Number low, Number high) {
    Number value{};
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // from_chars alone would take a minus sign for the signed types, so "-0" would pass as 0.
    bool digitsOnly = !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // On overflow from_chars leaves `value` at 0, which may well be within the range; the error
    // code has to be looked at, not just the bounds.
    if (!digitsOnly || error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return Failure::plain(kBadNumber);
    }
    return value;
}

constexpr auto kMaxInt64 = std::numeric_limits<std::int64_t>::max();

Result<JournaledFile> readFileLine(LineReader& lines) {
    auto words = lines.fields("file", 5);
    if (!words) return words.failure();
    auto& w = *words;
    auto device = number<unsigned long>(w[0], 0, std::numeric_limits<unsigned long>::max());
    auto inode = number<unsigned long>(w[1], 0, std::numeric_limits<unsigned long>::max());
    auto size = number<long long>(w[2], 0, kMaxInt64);
    auto seconds = number<long long>(w[3], 0, kMaxInt64);
    auto nanoseconds = number<long long>(w[4], 0, 999'999'999);
    if (!device || !inode || !size || !seconds || !nanoseconds) return LineReader::refused(kBadNumber);
    return JournaledFile{*device, *inode, *size, *seconds, *nanoseconds};
}

Result<PartLayout> readLayoutLine(LineReader& lines) {
    auto words = lines.fields("layout", 3);
    if (!words) return words.failure();
    auto count = number<int>((*words)[0], 1, kMaxPartCount);
    auto size = number<std::int64_t>((*words)[1], 1, kMaxInt64);
    auto last = number<std::int64_t>((*words)[2], 1, kMaxInt64);
    if (!count || !size || !last) return LineReader::refused(kBadNumber);
    // The last part may equal the others, as when the size divides evenly, or be shorter, but
    // never longer.
    if (*last > *size) return LineReader::refused("a last part longer than the others");
    return PartLayout{*count, *size, *last};
}

// One answered part: its number within the layout, its length as the layout has it, its ETag.
Status readPartLine(LineReader& lines, JournalRecord& record) {
    auto words = lines.fields("part", 3, true);
    if (!words) return words.failure();
    auto partNumber = number<int>((*words)[0], 1, record.layout.partCount);
    if (!partNumber) return partNumber.failure();
    const PartLayout& layout = record.layout;
    // With "layout 3 100 40", parts 1 and 2 must be 100 bytes long and part 3 must be 40. The
    // expected length is passed as both bounds below, which makes the range check a test for
    // equality.
    std::int64_t expected = *partNumber == layout.partCount ? layout.lastPartSize : layout.partSize;
    auto length = number<std::int64_t>((*words)[1], expected, expected);
    if (!length) return LineReader::refused("a part of another length than its layout's");
    if (!isOpaqueValue((*words)[2])) return LineReader::refused("a malformed ETag");
    // emplace keeps the entry already there and reports false, so a second line for a part number
    // is noticed instead of silently replacing the first ETag.
    if (!record.parts.emplace(*partNumber, JournaledPart{*length, std::string((*words)[2])}).second) {
        return LineReader::refused("a part written twice");
    }
    return {};
}

// Reads the lines in the order journalText writes them and stops at the first one refused. The
// layout has to be in the record before any part is read, since readPartLine takes the highest
// part number and the expected lengths from it.
Result<JournalRecord> readRecord(LineReader& lines) {
    JournalRecord record;
    auto upload = lines.fields("upload", 1, true);
    if (!upload) return upload.failure();
    if ((*upload)[0].empty() || !isOpaqueValue((*upload)[0])) return LineReader::refused("a malformed upload id");
    record.uploadId = std::string((*upload)[0]);
    auto file = readFileLine(lines);
    if (!file) return file.failure();
    record.file = *file;
    auto layout = readLayoutLine(lines);
    if (!layout) return layout.failure();
    record.layout = *layout;
    auto headers = lines.fields("headers", 1);
    if (!headers) return headers.failure();
    bool hex = std::all_of((*headers)[0].begin(), (*headers)[0].end(), [](char c) { return hexDigitValue(c) >= 0; });
    // all_of is true for an empty word, so it is the length that refuses one.
    if ((*headers)[0].size() != 64 || !hex) return LineReader::refused("a malformed headers digest");
    record.headersDigest = std::string((*headers)[0]);
    auto completion = lines.fields("completion", 1);
    if (!completion) return completion.failure();
    auto sent = number<int>((*completion)[0], 0, 1);
    if (!sent) return sent.failure();
    record.completionSent = *sent == 1;
    // There may be no part lines at all, and gaps between the part numbers are accepted. The loop
    // stops at the first line that is no part, and readJournalText then refuses whatever is left
    // over.
    while (lines.peekKeyword() == "part") {
        if (auto part = readPartLine(lines, record); !part) return part.failure();
    }
    return record;
}

// ---------------------------------------------------------------------------------------------
// The files

// The directory, made with its parents when missing and `make` says so (0700, as the state
// directory's owner alone may read it), opened only when it is a directory of this user's that no one else can read or
// write: the journal names the user's uploads and objects.
int openStateDirectory(const std::string& path, bool make) {
    if (path.empty() || path.front() != '/') return -1;
    // Makes one level after another: for "/home/u/state" it tries "/home", "/home/u" and then the
    // whole path, where find gives npos and the loop breaks before adding 1 to it. The search
    // starts at 1 to pass over the root's slash. Without `make` the body never runs.
    for (std::size_t slash = path.find('/', 1); make; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        // EEXIST is accepted for whatever has the name; if that is no directory, the next mkdir or
        // the open below fails. Directories that exist keep their mode.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return -1;
        if (slash == std::string::npos) break;
    }
    // O_NOFOLLOW concerns the last component alone: a link there is refused, while links among the
    // parents are followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    // The checks are made on the open descriptor, so they hold for the very directory used
    // afterwards, whatever the path comes to name. Any bit for group or others refuses it: 0700
    // passes, 0750 does not.
    if (fd >= 0 && (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The journal's name: a digest of the three texts, so that no text from the command line or a
// service ever becomes part of a path.
std::string journalName(std::string_view endpoint, std::string_view spaceName, std::string_view objectName) {
    std::string named;
    for (std::string_view text : {endpoint, spaceName, objectName}) {
        // The lengths keep different triples apart wherever the texts are divided: "ab" and "c"
        // give "2:ab", "1:c", while "a" and "bc" give "1:a", "2:bc".
        named += std::to_string(text.size()) + ":" + std::string(text) + "\n";
    }
    return sha256Hex(named).substr(0, 32);
}

// Inode numbers are unique only within one file system, hence the device too.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Status writeWhole(int fd, std::string_view text) {
    // write() may take fewer bytes than it is given; the rest is offered again until nothing
    // remains.
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return Failure::plain(describeErrno(errno));
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string journalDirectory(const std::function<std::string(const char*)>& environment) {
    // A relative value is no state directory, and is ignored as if unset.
    std::string state = environment("XDG_STATE_HOME");
    if (!state.empty() && state.front() == '/') return state + "/" + std::string(kStateSubdirectory);
    std::string home = environment("HOME");
    if (!home.empty() && home.front() == '/') return home + "/.local/state/" + std::string(kStateSubdirectory);
    // Neither variable gave an absolute path. As a settings directory, the empty text is refused
    // by openStateDirectory, and locking then yields no journal.
    return "";
}

JournaledFile journaledFile(const FileState& state) {
    return {state.device, state.inode, state.size, state.modifiedSeconds, state.modifiedNanoseconds};
}

std::string journalText(const JournalRecord& record) {
    std::string text = std::string(kFormatLine) + "\n";
    text += "upload " + record.uploadId + "\n";
    text += fileLine(record.file);
    text += layoutLine(record.layout);
    text += "headers " + record.headersDigest + "\n";
    text += std::string("completion ") + (record.completionSent ? "1" : "0") + "\n";
    for (const auto& [partNumber, part] : record.parts) {
        text += "part " + std::to_string(partNumber) + " " + std::to_string(part.length) + " " + part.etag + "\n";
    }
    // The digest covers everything up to and including the newline before "check", which is the
    // same range readJournalText hashes.
    return text + "check " + sha256Hex(text) + "\n";
}

Result<JournalRecord> readJournalText(std::string_view text) {
    // The last line checks everything before it, so a journal cut short or altered anywhere is
    // refused before any of its values is read.
    constexpr std::string_view kCheck = "check ";
    // Searched from the end, since an upload id or ETag may itself contain "check "; the hex
    // digest that follows the real one cannot.
    auto checkAt = text.rfind(kCheck);
    // The match must start a line, and what follows it must be exactly the digest and one newline,
    // so bytes appended after the check are refused too.
    bool checked = checkAt != std::string_view::npos && (checkAt == 0 || text[checkAt - 1] == '\n') &&
                   text.substr(checkAt + kCheck.size()) == sha256Hex(text.substr(0, checkAt)) + "\n";
    if (!checked) return Failure::plain("its check does not match");
    if (!text.starts_with(std::string(kFormatLine) + "\n")) return Failure::plain("another format");
    // What lies between the first line and the check. The subtraction cannot wrap: the text starts
    // with the format line and its newline, and the check starts a later line, so checkAt is at
    // least kFormatLine.size() + 1.
    LineReader lines(text.substr(kFormatLine.size() + 1, checkAt - kFormatLine.size() - 1));
    auto record = readRecord(lines);
    if (record && !lines.atEnd()) return Failure::plain("a line out of place");
    return record;
}

struct Journal::Held {
    int directory = -1;
    int lock = -1;
    std::string name;  // the journal's file name; the lock's and the temporary's derive from it
    std::string path;

    // The lock file goes once no journal is left for it to guard, while the lock is still held,
    // so that no other run locks a file about to go (and one that does finds it gone).
    ~Held() {
        struct stat status {};
        if (lock >= 0 && ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            ::unlinkat(directory, lockName().c_str(), 0);
        }
        if (lock >= 0) ::close(lock);
        if (directory >= 0) ::close(directory);
    }
    std::string lockName() const { return name + ".lock"; }
    std::string temporaryName() const { return name + ".new"; }
};

Journal::Journal(std::unique_ptr<Held> held) : held_(std::move(held)) {}
// The special members are defined here because unique_ptr needs the complete Held to delete it. A
// moved-from Journal holds null, and its other methods must not be called, as they dereference it.
Journal::Journal(Journal&&) noexcept = default;
Journal& Journal::operator=(Journal&&) noexcept = default;
Journal::~Journal() = default;

std::optional<Journal> Journal::lock(const JournalSettings& settings, std::string_view spaceName,
                                     std::string_view objectName, bool* heldElsewhere) {
    return lockIn(settings, spaceName, objectName, heldElsewhere, false);
}

std::optional<Journal> Journal::lockExisting(const JournalSettings& settings, std::string_view spaceName,
                                             std::string_view objectName, bool* heldElsewhere) {
    return lockIn(settings, spaceName, objectName, heldElsewhere, true);
}

// Every failure comes back as nullopt, with no text of its own; the one cause told apart is a lock
// held elsewhere, through `heldElsewhere`, which may be null.
std::optional<Journal> Journal::lockIn(const JournalSettings& settings, std::string_view spaceName,
                                       std::string_view objectName, bool* heldElsewhere, bool onlyExisting) {
    if (heldElsewhere) *heldElsewhere = false;
    auto held = std::make_unique<Held>();
    held->directory = openStateDirectory(settings.directory, !onlyExisting);
    if (held->directory < 0) return std::nullopt;
    held->name = journalName(settings.endpoint, spaceName, objectName) + ".journal";
    held->path = settings.directory + "/" + held->name;
    struct stat existing {};
    // Comes before the lock file is opened, since that open creates it: asking after an object
    // without a journal leaves no file behind, and no directory either, as none is made in this
    // mode.
    if (onlyExisting && ::fstatat(held->directory, held->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    // The lock is on a file of its own because write() renames a new file over the journal; a lock
    // on the journal itself would stay with the replaced inode and guard nothing.
    held->lock = ::openat(held->directory, held->lockName().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (held->lock < 0) return std::nullopt;
    if (::flock(held->lock, LOCK_EX | LOCK_NB) != 0) {
        // Only EWOULDBLOCK means that another holder has the lock; when flock fails for a
        // different reason the flag stays false.
        if (heldElsewhere) *heldElsewhere = errno == EWOULDBLOCK;
        return std::nullopt;
    }
    // The lock file goes with the journal; one removed between our open and our lock is no lock
    // at all, and another run may hold the one that replaced it.
    struct stat locked {}, named {};
    if (::fstat(held->lock, &locked) != 0 ||
        ::fstatat(held->directory, held->lockName().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(locked, named)) {
        return std::nullopt;
    }
    return Journal(std::move(held));
}

const std::string& Journal::path() const { return held_->path; }

// An absent journal is a success holding nothing, while one that is there but cannot be read or is
// refused is a failure, so the caller can tell a first run from a damaged record.
Result<std::optional<JournalRecord>> Journal::previous() const {
    int fd = ::openat(held_->directory, held_->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return std::optional<JournalRecord>();
    if (fd < 0) return Failure::plain(describeErrno(errno));
    std::string text;
    std::vector<char> piece(std::size_t{64} * 1024);
    for (;;) {
        ssize_t got = ::read(fd, piece.data(), piece.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first, as close() may set errno itself.
            int error = errno;
            ::close(fd);
            return Failure::plain(describeErrno(error));
        }
        if (got == 0) break;
        text.append(piece.data(), static_cast<std::size_t>(got));
        // Checked after each piece, so a huge file is given up at most 64 KiB past the bound
        // instead of being read to its end.
        if (text.size() > kMaxJournalBytes) {
            ::close(fd);
            return Failure::plain("longer than any journal");
        }
    }
    ::close(fd);
    auto record = readJournalText(text);
    if (!record) return record.failure();
    return std::optional<JournalRecord>(std::move(*record));
}

// Replaces the journal as a whole: the text goes to a temporary beside it, and the rename puts
// that in place in one step. A reader finds the old record or the new one, and a process that dies
// midway leaves the old one under its name.
Status Journal::write(const JournalRecord& record) {
    const std::string temporary = held_->temporaryName();
    // O_TRUNC takes over a temporary that an interrupted run left behind.
    int fd = ::openat(held_->directory, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Failure::plain(describeErrno(errno));
    Status written = writeWhole(fd, journalText(record));
    // Some file systems report a failed write only at close, so its result counts before the
    // rename. The descriptor is closed in either case, and an earlier failure keeps its own text.
    if (::close(fd) != 0 && written) written = Failure::plain(describeErrno(errno));
    if (written && ::renameat(held_->directory, temporary.c_str(), held_->directory, held_->name.c_str()) != 0) {
        written = Failure::plain(describeErrno(errno));
    }
    // The temporary goes, while the journal written before stays as it was.
    if (!written) ::unlinkat(held_->directory, temporary.c_str(), 0);
    return written;
}

// The result is ignored, so removing a journal that was never written does nothing. The lock is
// kept until this object is destroyed.
void Journal::remove() { ::unlinkat(held_->directory, held_->name.c_str(), 0); }

}  // namespace objstore
