// The multipart upload of a file under this machine's journal (journal.h), so that the same
// command, run again after a kill, a crash or a power loss, continues where the first run stopped.
// An upload goes on only when the journal names it and the file and the headers are what they
// were: the parts the service still lists as the journal has them are kept once their bytes give
// their ETags again, the others sent. A journal of another version of the file is abandoned (its
// upload aborted) first; an upload the service no longer holds starts afresh, unless its
// completion was sent and the object is what it left. Only an upload this machine's journal
// names is ever continued or aborted. Sits above the multipart protocol (multipart.h), whose
// steps it journals.
#pragma once

#include <cstdint>
#include <string_view>

#include "objstore/body.h"
#include "objstore/client.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"
#include "objstore/object_rules.h"
#include "objstore/request.h"

namespace objstore {

// The multipart upload of a file whose options carry a journal: the journal's upload continued
// where it can be, else a fresh one journaled from its initiate on. Without a journal (none can be
// kept, or another run holds it) the upload goes as it would without one.
Result<Publication> uploadJournaled(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                    std::string_view objectName, const OpenedFile& file, std::int64_t size,
                                    const UploadOptions& options);

// What became of the upload that this machine's journal names for an object.
enum class KeptUpload { none, discarded, busy };
// Aborts the upload that this machine's journal names for the object, and removes the journal;
// publishes nothing. `busy`: another run holds the journal, and nothing is sent. The journal
// stays when the abort fails, with that failure.
Result<KeptUpload> discardKeptUpload(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                     std::string_view objectName, const JournalSettings& settings);

// For an upload that keeps no journal (a file sent in one request, a stream): the upload an
// earlier run's journal names for the object is of another version of it, and is discarded first,
// so that it is not left billed on the service.
void discardStaleUpload(StorageClient& client, std::string_view spaceName, std::string_view objectName,
                        const UploadOptions& options);

}  // namespace objstore
