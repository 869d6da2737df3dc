// The multipart upload of large files and long streams: initiate, numbered parts, completion, and abort after a
// failure. Knows no journal: what keeps one (continuation.h) is told each step of an upload through an
// UploadRecorder, and may keep a failed upload for a later run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// The abort after a failure has a bound of its own: the failure may have been the deadline, and
// the parts already sent stay stored, and billed, until the abort reaches the service.
inline constexpr auto kAbortBound = std::chrono::seconds(5);

struct UploadedPart {
    int partNumber = 0;
    std::string etag;
    std::int64_t size = 0;
};

// What keeps the record of one upload's steps that a later run needs to continue it. Every step
// is told from the one thread that runs the upload and gathers its parts' outcomes, so a recorder
// needs no lock of its own.
class UploadRecorder {
public:
    virtual ~UploadRecorder() = default;
    // The service named the upload it created.
    virtual void initiated(const std::string& uploadId) = 0;
    // The service answered for a part: it is stored.
    virtual void partAnswered(const UploadedPart& part) = 0;
    // Every part is answered, and the completion is about to go out.
    virtual void completionSent() = 0;
    // The upload failed in a way that a later run can get past: true when it is kept for that
    // run, and is then not aborted.
    virtual bool keptForLaterRun() = 0;
    // The service no longer holds the upload: it is completed or aborted.
    virtual void ended() = 0;
};

Result<PartLayout> computePartLayout(std::int64_t size);

// The course of a file's upload once its parts are cut by `layout` and `workerCount` of them may
// be in flight at a time: from its initiate, or an earlier run's upload, to its completion.
using FilePartsUpload = std::function<Result<Publication>(const PartLayout& layout, unsigned workerCount)>;

// The multipart upload of a file, its parts byte ranges of it read at offsets: run by `upload`
// when given, else a fresh upload of every part (publishParts). A service that denies multipart
// uploads is sent the object in one request instead, where its size allows.
Result<Publication> uploadMultipart(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                    std::string_view objectName, const OpenedFile& file, std::int64_t size,
                                    const UploadOptions& options, const FilePartsUpload& upload = {});

// The multipart upload of a stream whose first part has been read and which goes on after it.
// Its bytes are the stream's length.
Result<Publication> uploadStreamMultipart(StorageClient& client, const Deadline& deadline,
                                          std::string_view spaceName, std::string_view objectName,
                                          StreamBufferParts& parts, const OpenedFile& file,
                                          const UploadOptions& options);

// Announces an upload, then sends the source's parts, `workerCount` at a time, and completes it
// (sendAndComplete). A file's parts must add up to its `size`; a stream's length is what its
// parts hold. Each step is told to `recorder` when one is given.
Result<Publication> publishParts(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                 std::string_view objectName, const OpenedFile& file,
                                 std::optional<std::int64_t> size, PartSource& source, unsigned workerCount,
                                 const UploadOptions& options, UploadRecorder* recorder = nullptr);

// Sends the source's parts of the upload `uploadId` and completes it, with the parts the source
// says the service holds already. After any failure the service is asked to discard the parts
// already sent, unless `recorder` keeps them for a later run. Parts read from different versions
// of the file are never assembled into one object.
Result<Publication> sendAndComplete(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                    std::string_view objectName, const OpenedFile& file,
                                    std::optional<std::int64_t> size, const std::string& uploadId,
                                    PartSource& source, unsigned workerCount, bool createOnly,
                                    UploadRecorder* recorder);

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

// The completion request's body for parts sorted by number.
std::string completionDocument(const std::vector<std::pair<int, std::string>>& parts);

}  // namespace objstore
