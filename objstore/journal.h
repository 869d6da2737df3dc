// The journal of a multipart upload of a file, kept on this machine so that the same command, run
// again after a kill, a crash or a power loss, continues the upload rather than send every part
// again and leave the first upload's parts billed on the service. One small file per endpoint,
// space and object, in the tool's state directory: the upload id, what the file was (its
// identity and its part layout), a digest of the headers the upload was initiated with, each
// answered part, and whether the completion was sent. It never holds a key.
//
// The file is always written whole to a temporary name and renamed over the old one, so a reader
// finds the old state or the new, never half of either; a write survives a kill without a sync,
// and a power loss that loses the last writes only sends those parts again. It is read back only
// within a bound, and checked line by line and by a digest of the whole: a journal that fails any
// check is refused whole. A run holds the journal's lock (flock) for as long as it uploads; a
// second run on the same object finds it held and keeps no journal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "objstore/failure.h"
#include "objstore/file_state.h"
#include "objstore/part_source.h"
#include "objstore/request.h"

namespace objstore {

// The tool's state directory for `environment`: $XDG_STATE_HOME/tarnbeck, else
// $HOME/.local/state/tarnbeck; empty when neither names an absolute directory.
std::string journalDirectory(const std::function<std::string(const char*)>& environment);

// What tells one version of the file from another across runs: a rewrite in place changes the
// modification time; a file put back with the same time keeps it, and the parts' MD5s tell then.
struct JournaledFile {
    unsigned long device = 0;
    unsigned long inode = 0;
    long long size = 0;
    long long modifiedSeconds = 0, modifiedNanoseconds = 0;

    bool operator==(const JournaledFile&) const = default;
};
JournaledFile journaledFile(const FileState& state);

struct JournaledPart {
    std::int64_t length = 0;
    std::string etag;  // without quotes
};

struct JournalRecord {
    std::string uploadId;
    JournaledFile file;
    PartLayout layout;
    std::string headersDigest;  // lower-case hex SHA-256 of the initiate request's option headers
    bool completionSent = false;
    std::map<int, JournaledPart> parts;  // the answered parts by number
};

// The journal's text, and the record read back from it; a text that fails any check gives the
// reason.
std::string journalText(const JournalRecord& record);
Result<JournalRecord> readJournalText(std::string_view text);

// The journal of one endpoint, space and object, locked by this run.
class Journal {
public:
    // Opens the state directory (making it when missing) and takes the journal's lock. None when
    // no journal can be kept there (no directory, one that is not this user's alone, a system
    // failure) or another run holds the lock; the upload then goes on without a journal.
    // `heldElsewhere`, when given, tells the two apart.
    static std::optional<Journal> lock(const JournalSettings& settings, std::string_view spaceName,
                                       std::string_view objectName, bool* heldElsewhere = nullptr);
    // The same for a journal an earlier run left, making nothing: none as well when there is no
    // such journal, for a run that only looks for one.
    static std::optional<Journal> lockExisting(const JournalSettings& settings, std::string_view spaceName,
                                               std::string_view objectName, bool* heldElsewhere = nullptr);

    Journal(Journal&&) noexcept;
    Journal& operator=(Journal&&) noexcept;
    ~Journal();  // releases the lock, and removes the lock file when no journal is left

    // The journal's path, for the user's lines.
    const std::string& path() const;
    // The record an earlier run left: none when there is none; a failure whose text says why
    // when the journal cannot be read or fails its checks.
    Result<std::optional<JournalRecord>> previous() const;
    // Replaces the journal with `record`, written whole under a temporary name first.
    Status write(const JournalRecord& record);
    // Removes the journal, once its upload is completed or aborted; the lock stays held.
    void remove();

private:
    struct Held;
    explicit Journal(std::unique_ptr<Held> held);
    static std::optional<Journal> lockIn(const JournalSettings& settings, std::string_view spaceName,
                                         std::string_view objectName, bool* heldElsewhere, bool onlyExisting);
    std::unique_ptr<Held> held_;
};

}  // namespace objstore
