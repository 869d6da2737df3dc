// The multipart upload of large files and long streams: initiate, numbered parts, completion, and abort after a
// failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "objstore/body.h"
#include "objstore/client.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"
#include "objstore/object_rules.h"
#include "objstore/part_source.h"
#include "objstore/request.h"
#include "objstore/settlement.h"

namespace objstore {

inline constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";
// A stream's parts in flight at a time: its parts are smaller than a file's, and each costs a
// round trip before the next can use its connection.
inline constexpr unsigned kStreamPartsInFlight = 8;

struct UploadedPart {
    int partNumber = 0;
    std::string etag;
    std::int64_t size = 0;
};

Result<PartLayout> computePartLayout(std::int64_t size);

Result<Publication> uploadMultipart(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                    std::string_view objectName, const OpenedFile& file, std::int64_t size,
                                    const UploadOptions& options);

// The multipart upload of a stream whose first part has been read and which goes on after it.
// Its bytes are the stream's length.
Result<Publication> uploadStreamMultipart(StorageClient& client, const Deadline& deadline,
                                          std::string_view spaceName, std::string_view objectName,
                                          StreamBufferParts& parts, const OpenedFile& file,
                                          const UploadOptions& options);

Result<std::string> initiateUpload(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                   std::string_view objectName, const UploadOptions& options);
Result<UploadedPart> sendPart(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                              std::string_view objectName, const std::string& uploadId, int partNumber,
                              BodySource& body, std::int64_t length);
// With `expected`, a completion whose answer was lost after it went out whole is settled by
// asking whether the object is stored as expected (see settlement.h). With `createOnly` the
// completion carries the condition (object_rules.h), and goes once more without it to a service
// that does not take it.
Result<StoredVersion> completeUpload(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                     std::string_view objectName, const std::string& uploadId,
                                     const std::vector<std::pair<int, std::string>>& parts,
                                     const std::optional<StoredObject>& expected = std::nullopt,
                                     bool createOnly = false);
Status abortUpload(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                   std::string_view objectName, const std::string& uploadId);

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

// The completion request's body for parts sorted by number.
std::string completionDocument(const std::vector<std::pair<int, std::string>>& parts);

}  // namespace objstore
