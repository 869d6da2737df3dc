#include "objstore/continuation.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "objstore/digest.h"
#include "objstore/file_state.h"
#include "objstore/journal.h"
#include "objstore/multipart.h"
#include "objstore/object_rules.h"
#include "objstore/part_listing.h"
#include "objstore/part_source.h"
#include "objstore/settlement.h"
#include "objstore/validation.h"

namespace objstore {

namespace {

// The journal of the upload under way: written after the initiate, as each part is answered and
// before the completion goes out; removed once the upload is completed or aborted. A write that
// fails leaves the journal a step behind, which costs a later run no more than parts sent again.
class UploadJournal final : public UploadRecorder {
public:
    UploadJournal(Journal journal, JournalRecord record, const JournalSettings& settings)
        : journal_(std::move(journal)), record_(std::move(record)), settings_(settings) {}

    void initiated(const std::string& uploadId) override {
        record_.uploadId = uploadId;
        save();
    }
    void partAnswered(const UploadedPart& part) override {
        record_.parts[part.partNumber] = JournaledPart{part.size, part.etag};
        save();
    }
    void completionSent() override {
        record_.completionSent = true;
        save();
    }
    // Only when the user asked for it (--resumable).
    bool keptForLaterRun() override {
        if (!settings_.keepOnFailure) return false;
        keep();
        return true;
    }
    void ended() override { journal_.remove(); }

    // Leaves the upload and its journal for a later run, and tells the user what is stored.
    void keep() const {
        notify(JournalNotice::Kind::kept, static_cast<int>(record_.parts.size()));
    }
    void notify(JournalNotice::Kind kind, int storedParts, std::string reason = "") const {
        if (!settings_.notify) return;
        settings_.notify(JournalNotice{kind, storedParts, record_.layout.partCount, std::move(reason)});
    }

private:
    void save() { static_cast<void>(journal_.write(record_)); }

    Journal journal_;
    JournalRecord record_;
    const JournalSettings& settings_;
};

// The initiate request's headers in one digest: an upload continues only with the headers it was
// initiated with, since the object takes them from the initiate.
std::string headersDigest(const UploadOptions& options) {
    std::string headers;
    for (const auto& [name, values] : optionHeaders(options)) {
        headers += std::to_string(name.size()) + ":" + name + "=" + std::to_string(values.front().size()) + ":" +
                   values.front() + "\n";
    }
    return sha256Hex(headers);
}

// The parts the journal and the listing agree on: listed with the length and the ETag the
// journal has for them. Their bytes are checked as the upload goes on (continuedParts).
std::vector<StoredPart> agreedParts(const JournalRecord& record, const std::map<int, ListedPart>& listed) {
    std::vector<StoredPart> agreed;
    for (const auto& [number, part] : record.parts) {
        auto found = listed.find(number);
        if (found != listed.end() && found->second.size == part.length && found->second.etag == part.etag) {
            agreed.push_back(StoredPart{number, part.length, part.etag});
        }
    }
    return agreed;
}

// The object the journal's completion leaves, for an upload whose completion was sent.
std::optional<StoredObject> journaledObject(const JournalRecord& record) {
    if (static_cast<int>(record.parts.size()) != record.layout.partCount) return std::nullopt;
    std::vector<std::string> etags;
    std::int64_t size = 0;
    for (const auto& [number, part] : record.parts) {
        etags.push_back(part.etag);
        size += part.length;
    }
    auto etag = multipartETag(etags);
    if (!etag) return std::nullopt;
    return StoredObject{size, std::move(*etag)};
}

// A journaled upload that the service no longer lists, or whose file or headers changed: it is
// aborted, and its journal goes with it once the service no longer holds it. False when the abort
// failed, and the journal stays for a later run.
bool abandon(StorageClient& client, std::string_view spaceName, std::string_view objectName, Journal& journal,
             const JournalRecord& record) {
    Status aborted = abortUpload(client, Deadline::after(kAbortBound), spaceName, objectName, record.uploadId);
    if (!aborted && toServiceError(aborted.failure()).code != "NoSuchUpload") return false;
    journal.remove();
    return true;
}

// What a file's upload is sent as: a fresh upload, or the continuation of the journal's.
struct JournaledStart {
    std::optional<Journal> journal;
    std::optional<JournalRecord> previous;  // the upload to continue
};

// Takes the journal's lock and reads what an earlier run left. A journal that cannot be read is
// refused, and the upload starts afresh; one whose file or headers differ from this run's is
// abandoned first.
JournaledStart startJournal(StorageClient& client, std::string_view spaceName, std::string_view objectName,
                            const JournalSettings& settings, const JournalRecord& current) {
    JournaledStart start{Journal::lock(settings, spaceName, objectName), std::nullopt};
    if (!start.journal) return start;
    auto previous = start.journal->previous();
    if (!previous) {
        if (settings.notify) {
            settings.notify(JournalNotice{JournalNotice::Kind::refused, 0, current.layout.partCount,
                                          start.journal->path() + ": " + previous.failure().text()});
        }
        start.journal->remove();
        return start;
    }
    if (!*previous) return start;
    const JournalRecord& earlier = **previous;
    bool same = earlier.file == current.file && earlier.layout == current.layout &&
                earlier.headersDigest == current.headersDigest;
    if (same) {
        start.previous = std::move(*previous);
    } else if (!abandon(client, spaceName, objectName, *start.journal, earlier)) {
        // The earlier upload stays billed, and named by its journal, for a later run to abort.
        start.journal.reset();
    }
    return start;
}

// Continues the journal's upload: the parts the service still holds as the journal has them are
// kept once their bytes are checked, the others sent. None when there is nothing to continue and
// the upload is to start afresh.
std::optional<Result<Publication>> continueJournaled(StorageClient& client, const Deadline& deadline,
                                                     std::string_view spaceName, std::string_view objectName,
                                                     const OpenedFile& file, std::int64_t size,
                                                     unsigned workerCount, JournaledStart& start,
                                                     const UploadOptions& options) {
    const JournalSettings& settings = *options.journal;
    JournalRecord& record = *start.previous;
    auto listed = listParts(client, deadline, spaceName, objectName, record.uploadId, record.layout.partCount);
    if (!listed) {
        // A completion sent, then a forgotten upload: the object may be the one published.
        auto published = journaledObject(record);
        if (record.completionSent && published &&
            settlesAsStored(client, deadline, spaceName, objectName, listed.failure(), [&] { return published; })) {
            start.journal->remove();
            return Result<Publication>(Publication{size, StoredVersion{published->etag, ""}});
        }
        if (toServiceError(listed.failure()).code == "NoSuchUpload") {
            start.journal->remove();
            return std::nullopt;
        }
        if (settings.keepOnFailure) {
            UploadJournal(std::move(*start.journal), record, settings).keep();
            return Result<Publication>(listed.failure());
        }
        if (abandon(client, spaceName, objectName, *start.journal, record)) return std::nullopt;
        return Result<Publication>(listed.failure());
    }
    std::vector<StoredPart> stored = agreedParts(record, *listed);
    record.parts.clear();
    for (const StoredPart& part : stored) record.parts[part.number] = JournaledPart{part.length, part.etag};
    record.completionSent = false;
    UploadJournal journal(std::move(*start.journal), record, settings);
    journal.notify(JournalNotice::Kind::continuing, static_cast<int>(stored.size()));
    auto source = continuedParts(file, record.layout, std::move(stored));
    return sendAndComplete(client, deadline, spaceName, objectName, file, size, record.uploadId, *source,
                           workerCount, options.createOnly, &journal);
}

// The journal's upload continued where it can be, else a fresh one journaled from its initiate on,
// for a file cut by `layout`.
Result<Publication> continueOrStart(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                    std::string_view objectName, const OpenedFile& file, std::int64_t size,
                                    const PartLayout& layout, unsigned workerCount, const UploadOptions& options) {
    const JournalSettings& settings = *options.journal;
    auto state = currentFileState(file);
    auto source = fileRangeParts(file, layout);
    if (!state) return publishParts(client, deadline, spaceName, objectName, file, size, *source, workerCount, options);
    JournalRecord current{"", journaledFile(*state), layout, headersDigest(options), false, {}};
    // From before the listing: an interruption meanwhile aborts the journal's upload too.
    CleanupHold hold(deadline);
    JournaledStart start = startJournal(client, spaceName, objectName, settings, current);
    if (!start.journal) {
        return publishParts(client, deadline, spaceName, objectName, file, size, *source, workerCount, options);
    }
    if (start.previous) {
        auto continued = continueJournaled(client, deadline, spaceName, objectName, file, size, workerCount, start,
                                           options);
        if (continued) return std::move(*continued);
    }
    UploadJournal journal(std::move(*start.journal), current, settings);
    return publishParts(client, deadline, spaceName, objectName, file, size, *source, workerCount, options, &journal);
}

}  // namespace

Result<Publication> uploadJournaled(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                    std::string_view objectName, const OpenedFile& file, std::int64_t size,
                                    const UploadOptions& options) {
    return uploadMultipart(client, deadline, spaceName, objectName, file, size, options,
                           [&](const PartLayout& layout, unsigned workerCount) {
                               return continueOrStart(client, deadline, spaceName, objectName, file, size, layout,
                                                      workerCount, options);
                           });
}

Result<KeptUpload> discardKeptUpload(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                     std::string_view objectName, const JournalSettings& settings) {
    if (auto names = checkNames(spaceName, objectName); !names) return names.failure();
    bool heldElsewhere = false;
    auto journal = Journal::lockExisting(settings, spaceName, objectName, &heldElsewhere);
    if (!journal) return heldElsewhere ? KeptUpload::busy : KeptUpload::none;
    auto previous = journal->previous();
    if (!previous) {
        // It names no upload that could be aborted.
        journal->remove();
        return Failure::plain("unreadable upload journal " + journal->path() + ": " + previous.failure().text());
    }
    if (!*previous) return KeptUpload::none;
    Status aborted = abortUpload(client, deadline, spaceName, objectName, (*previous)->uploadId);
    if (!aborted && toServiceError(aborted.failure()).code != "NoSuchUpload") return aborted.failure();
    journal->remove();
    return KeptUpload::discarded;
}

void discardStaleUpload(StorageClient& client, std::string_view spaceName, std::string_view objectName,
                        const UploadOptions& options) {
    if (!options.journal) return;
    static_cast<void>(discardKeptUpload(client, Deadline::after(kAbortBound), spaceName, objectName, *options.journal));
}

}  // namespace objstore
