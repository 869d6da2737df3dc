#include "objstore/multipart.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "objstore/digest.h"
#include "objstore/errors.h"
#include "objstore/execution.h"
#include "objstore/file_state.h"
#include "objstore/object_rules.h"
#include "objstore/single_put.h"
#include "objstore/validation.h"
#include "objstore/xml.h"

namespace objstore {

namespace {

constexpr unsigned kDefaultWorkerCount = 4;

// Every part size is a whole number of minimum parts, so this many bytes can go up in parts of
// one minimum part each before a larger part size is needed.
constexpr std::int64_t kBytesPerPartSizeStep = kMinPartSize * kMaxPartCount;

std::int64_t divideRoundingUp(std::int64_t dividend, std::int64_t divisor) {
    return (dividend + divisor - 1) / divisor;
}

RequestDescription objectRequest(std::string_view spaceName, std::string_view objectName) {
    RequestDescription description;
    description.spaceName = spaceName;
    description.objectName = objectName;
    return description;
}

// The parts that went up, in the order in which they finished, and their bytes.
struct SentParts {
    std::vector<std::pair<int, std::string>> completionList;
    std::int64_t uploadedBytes = 0;
};

void recordPart(SentParts& parts, const UploadedPart& part) {
    parts.uploadedBytes += part.size;
    parts.completionList.emplace_back(part.partNumber, part.etag);
}

// The object the completion of these parts leaves, from the completion list in part-number
// order; none when the parts' ETags do not foretell the object's.
std::optional<StoredObject> assembledObject(const SentParts& parts) {
    std::vector<std::string> etags;
    for (const auto& [partNumber, etag] : parts.completionList) etags.push_back(etag);
    auto etag = multipartETag(etags);
    if (!etag) return std::nullopt;
    return StoredObject{parts.uploadedBytes, std::move(*etag)};
}

// What one worker reports to the gatherer: a finished part (its number, ETag and length), none
// when the source had no part left for it, or the failure that ended the worker.
using PartOutcome = Result<std::optional<UploadedPart>>;

// Outcomes in the order in which they arrive. Posting never waits, so a worker can still report
// after the gatherer has stopped reading.
class OutcomeQueue {
public:
    void post(PartOutcome outcome) {
        {
            std::lock_guard lock(lock_);
            outcomes_.push_back(std::move(outcome));
        }
        arrived_.notify_one();
    }

    PartOutcome take() {
        std::unique_lock lock(lock_);
        arrived_.wait(lock, [this] { return !outcomes_.empty(); });
        PartOutcome outcome = std::move(outcomes_.front());
        outcomes_.pop_front();
        return outcome;
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<PartOutcome> outcomes_;
};

// Everything the workers touch besides the client and the part source. The workers run under a
// cancellation of their own, so that the first failure calls off the parts still in flight
// without calling off what follows it (the abort, or the single request that may replace the
// upload).
struct ParallelUpload {
    ParallelUpload(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                   std::string_view objectName, std::string uploadId, PartSource& parts)
        : client(client),
          deadline(deadline.withOwnCancellation()),
          spaceName(spaceName),
          objectName(objectName),
          uploadId(std::move(uploadId)),
          parts(parts) {}

    StorageClient& client;
    const Deadline deadline;
    const std::string spaceName;
    const std::string objectName;
    const std::string uploadId;
    PartSource& parts;
    OutcomeQueue outcomes;
};

// One worker: sends the source's parts until it has none left or a part fails. Once the parts
// are called off, the next part fails before a byte of it is sent (or, for a stream, while it is
// read), and its failure reaches the gatherer like any other.
void sendSourcedParts(ParallelUpload& upload) {
    for (;;) {
        auto part = upload.parts.next(upload.deadline);
        if (!part || !*part) {
            upload.outcomes.post(part ? PartOutcome(std::nullopt) : PartOutcome(part.failure()));
            return;
        }
        auto& [number, length, body] = **part;
        Result<UploadedPart> sent =
            sendPart(upload.client, upload.deadline, upload.spaceName, upload.objectName, upload.uploadId, number,
                     *body, length);
        // The part is answered: its body, and a stream's buffer with it, can go.
        body.reset();
        if (!sent) {
            upload.outcomes.post(sent.failure());
            return;
        }
        upload.outcomes.post(std::optional<UploadedPart>(std::move(*sent)));
    }
}

Result<std::vector<std::thread>> startWorkers(ParallelUpload& upload, unsigned count) {
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < count; ++i) {
        try {
            workers.emplace_back([&upload] { sendSourcedParts(upload); });
        } catch (const std::system_error& error) {
            // The workers that did start take every part between them.
            if (workers.empty()) return Failure::plain(std::string("start part upload: ") + error.what());
            break;
        }
    }
    return workers;
}

// Takes outcomes until every worker has run out of parts; the first failure ends the wait at once.
// Each answered part is told to the recorder as it arrives, on this one thread.
Result<SentParts> gatherOutcomes(ParallelUpload& upload, std::size_t workerCount, UploadRecorder* recorder) {
    SentParts parts;
    for (std::size_t finished = 0; finished < workerCount;) {
        PartOutcome outcome = upload.outcomes.take();
        if (!outcome) return outcome.failure();
        if (*outcome) {
            recordPart(parts, **outcome);
            if (recorder) recorder->partAnswered(**outcome);
        } else {
            ++finished;
        }
    }
    return parts;
}

// Sends the source's parts, `workerCount` at a time.
Result<SentParts> sendParts(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                            std::string_view objectName, const std::string& uploadId, PartSource& source,
                            unsigned workerCount, UploadRecorder* recorder) {
    // The workers are joined before this returns, so they borrow the shared state from here.
    ParallelUpload upload(client, deadline, spaceName, objectName, uploadId, source);
    auto workers = startWorkers(upload, workerCount);
    if (!workers) return workers.failure();

    Result<SentParts> parts = gatherOutcomes(upload, workers->size(), recorder);
    // A part still in flight after a failure could be stored after the abort; calling the parts
    // off ends them within moments, so the abort waits for them.
    if (!parts) upload.deadline.cancel();
    for (std::thread& worker : *workers) worker.join();
    // What the service holds already goes into the completion beside what was sent.
    if (parts) {
        for (const StoredPart& stored : source.partsAlreadyStored()) {
            recordPart(*parts, UploadedPart{stored.number, stored.etag, stored.length});
        }
    }
    return parts;
}

// A file's parts must add up to its size; a stream's length is what its parts hold.
Result<StoredVersion> completeSentParts(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                        std::string_view objectName, const std::string& uploadId,
                                        std::optional<std::int64_t> size, SentParts& parts, bool createOnly) {
    if (size && parts.uploadedBytes != *size) {
        return Failure::service(sizeMismatchError(parts.uploadedBytes, *size, spaceName, objectName));
    }
    std::sort(parts.completionList.begin(), parts.completionList.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return completeUpload(client, deadline, spaceName, objectName, uploadId, parts.completionList,
                          assembledObject(parts), createOnly);
}

// A service that denies multipart uploads may still take the object in one request.
bool isAccessDenied(const Failure& failure) {
    ServiceError error = toServiceError(failure);
    return error.code == "AccessDenied" && error.message.find("Access Denied") != std::string::npos;
}

}  // namespace

// The abort's own outcome changes nothing: the failure that led to it is the one the user needs
// to see.
Result<Publication> sendAndComplete(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                    std::string_view objectName, const OpenedFile& file,
                                    std::optional<std::int64_t> size, const std::string& uploadId,
                                    PartSource& source, unsigned workerCount, bool createOnly,
                                    UploadRecorder* recorder) {
    const auto before = currentFileState(file);
    auto parts = sendParts(client, deadline, spaceName, objectName, uploadId, source, workerCount, recorder);
    // Parts read from different versions of the file are never assembled into one object.
    Status unchanged = parts ? checkFileUnchanged(file, before) : Status(parts.failure());
    if (unchanged && recorder) recorder->completionSent();
    Result<StoredVersion> completed =
        unchanged ? completeSentParts(client, deadline, spaceName, objectName, uploadId, size, *parts, createOnly)
                  : Result<StoredVersion>(unchanged.failure());
    if (!completed) {
        // Kept only for a failure that a later run can get past: the single request that may
        // replace a denied upload must not leave one behind, and an object that exists under
        // --no-overwrite will exist then too.
        const Failure& failure = completed.failure();
        if (recorder && !isAccessDenied(failure) && !failedTheCondition(failure) && recorder->keptForLaterRun()) {
            return completed.failure();
        }
        static_cast<void>(abortUpload(client, Deadline::after(kAbortBound), spaceName, objectName, uploadId));
        if (recorder) recorder->ended();
        return completed.failure();
    }
    if (recorder) recorder->ended();
    return Publication{parts->uploadedBytes, std::move(*completed)};
}

Result<Publication> publishParts(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                 std::string_view objectName, const OpenedFile& file,
                                 std::optional<std::int64_t> size, PartSource& source, unsigned workerCount,
                                 const UploadOptions& options, UploadRecorder* recorder) {
    // From before the initiate request, whose answer may name an upload that was created.
    CleanupHold hold(deadline);
    auto uploadId = initiateUpload(client, deadline, spaceName, objectName, options);
    if (!uploadId) return uploadId.failure();
    if (recorder) recorder->initiated(*uploadId);
    return sendAndComplete(client, deadline, spaceName, objectName, file, size, *uploadId, source, workerCount,
                           options.createOnly, recorder);
}

Result<PartLayout> computePartLayout(std::int64_t size) {
    if (size > kMaxObjectSize) return Failure::service(entityTooLargeError(size, kMaxObjectSize, "", ""));
    if (size < 0) return Failure::service(entityTooSmallError(size, "", ""));
    PartLayout layout;
    layout.partSize = std::max<std::int64_t>(1, divideRoundingUp(size, kBytesPerPartSizeStep)) * kMinPartSize;
    layout.partCount = static_cast<int>(divideRoundingUp(size, layout.partSize));
    layout.lastPartSize = size - std::max(0, layout.partCount - 1) * layout.partSize;
    return layout;
}

std::string completionDocument(const std::vector<std::pair<int, std::string>>& parts) {
    const std::string xmlns = " xmlns=\"" + std::string(kS3Namespace) + "\"";
    std::string document = "<CompleteMultipartUpload" + xmlns + ">";
    for (const auto& [partNumber, etag] : parts) {
        document += "<Part" + xmlns + "><PartNumber>" + std::to_string(partNumber) + "</PartNumber><ETag>" +
                    escapeXmlText(etag) + "</ETag></Part>";
    }
    document += "</CompleteMultipartUpload>";
    return document;
}

Result<std::string> initiateUpload(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                   std::string_view objectName, const UploadOptions& options) {
    if (auto names = checkNames(spaceName, objectName); !names) return names.failure();
    RequestDescription description = objectRequest(spaceName, objectName);
    description.query["uploads"] = {""};
    description.extraHeaders = optionHeaders(options);

    auto response = executeRequest(client, deadline, "POST", description);
    if (!response) return response.failure();
    if (response->status != 200) return Failure::service(serviceErrorFromResponse(*response, spaceName, objectName));
    auto reply = readXmlDocument(response->body);
    if (!reply) return reply.failure();
    std::string uploadId = reply->child("UploadId");
    // An empty id names no upload, and an abort that carried it would be a DELETE of the object
    // itself to a service that reads an empty "uploadId" as none: nothing is sent with it.
    if (uploadId.empty()) return invalidArgumentFailure("UploadID cannot be empty.");
    if (!isOpaqueValue(uploadId)) return Failure::plain("malformed upload id " + quotedFromOutside(uploadId));
    return uploadId;
}

Result<UploadedPart> sendPart(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                              std::string_view objectName, const std::string& uploadId, int partNumber,
                              BodySource& body, std::int64_t length) {
    if (auto names = checkNames(spaceName, objectName); !names) return names.failure();
    if (length > kMaxSinglePutSize) {
        return Failure::service(entityTooLargeError(length, kMaxSinglePutSize, spaceName, objectName));
    }
    if (length < 0) return Failure::service(entityTooSmallError(length, spaceName, objectName));
    if (partNumber < 1) return invalidArgumentFailure("Part number cannot be negative or equal to zero.");
    if (uploadId.empty()) return invalidArgumentFailure("UploadID cannot be empty.");

    RequestDescription description = objectRequest(spaceName, objectName);
    description.query["partNumber"] = {std::to_string(partNumber)};
    description.query["uploadId"] = {uploadId};
    description.body = &body;
    description.contentLength = length;
    description.carriesFileBytes = true;

    auto response = executeRequest(client, deadline, "PUT", description);
    if (!response) return response.failure();
    if (response->status != 200) return Failure::service(serviceErrorFromResponse(*response, spaceName, objectName));
    std::string etag = trimETagQuotes(response->headers.get("ETag").value_or(""));
    if (!isOpaqueValue(etag)) return Failure::plain("malformed ETag " + quotedFromOutside(etag));
    return UploadedPart{partNumber, std::move(etag), length};
}

namespace {

Result<StoredVersion> completionOutcome(const Result<HttpResponse>& response, std::string_view spaceName,
                                        std::string_view objectName) {
    if (!response) return response.failure();
    if (response->status != 200) return Failure::service(serviceErrorFromResponse(*response, spaceName, objectName));
    // Even a 200 reply may report a failed assembly, so one that did not arrive whole fails the step.
    if (!response->bodyFailure.empty()) return brokenBodyFailure(*response);
    // The blanks that kept the answer alive while the service assembled the object may come
    // before the document's XML declaration, which XML allows only at the very start.
    std::string_view document = response->body;
    document.remove_prefix(std::min(document.size(), document.find_first_not_of(" \t\r\n")));
    auto reply = readXmlDocument(document);
    if (!reply) return reply.failure();
    // The service may report a failed assembly in a 200 reply, as an error document in place of
    // the completion reply. An error document is one whatever else it holds: a "Bucket" beside
    // its code does not make a failed assembly a stored object.
    if (reply->rootName == "Error" || reply->child("Bucket").empty()) {
        auto error = readErrorDocument(document);
        if (!error) return error.failure();
        return Failure::service(*error);
    }
    return StoredVersion{trimETagQuotes(reply->child("ETag")), versionIdOf(response->headers)};
}

}  // namespace

Result<StoredVersion> completeUpload(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                     std::string_view objectName, const std::string& uploadId,
                                     const std::vector<std::pair<int, std::string>>& parts,
                                     const std::optional<StoredObject>& expected, bool createOnly) {
    if (auto names = checkNames(spaceName, objectName); !names) return names.failure();
    std::string document = completionDocument(parts);
    RequestDescription description = objectRequest(spaceName, objectName);
    description.query["uploadId"] = {uploadId};
    description.contentLength = static_cast<std::int64_t>(document.size());
    description.contentSha256 = sha256Hex(document);
    // Assembling the parts may take minutes, while the service keeps its 200 answer alive with
    // blanks.
    description.answerKeptAliveWithBlanks = true;
    // Held in memory, so every attempt can send it again.
    auto body = memoryBody(std::move(document));
    description.body = body.get();

    auto response = executeWrite(client, deadline, "POST", description, createOnly);
    auto completed = completionOutcome(response, spaceName, objectName);
    if (!completed && body->sentWhole() &&
        settlesAsStored(client, deadline, spaceName, objectName, completed.failure(), [&] { return expected; })) {
        return StoredVersion{expected->etag, ""};
    }
    return completed;
}

Status abortUpload(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                   std::string_view objectName, const std::string& uploadId) {
    if (auto names = checkNames(spaceName, objectName); !names) return names.failure();
    RequestDescription description = objectRequest(spaceName, objectName);
    description.query["uploadId"] = {uploadId};
    description.contentSha256 = kEmptySha256;

    auto response = executeRequest(client, deadline, "DELETE", description);
    if (!response) return response.failure();
    if (response->status == 204) return {};
    if (response->status != 404) {
        return Failure::service(serviceErrorFromResponse(*response, spaceName, objectName));
    }
    // The answer to an abort has no body to read the error from.
    ServiceError error;
    error.code = "NoSuchUpload";
    error.madeByClient = true;
    error.message = "The specified multipart upload does not exist.";
    error.statusCode = 404;
    completeFromHeaders(error, response->headers);
    return Failure::service(std::move(error));
}

Result<Publication> uploadMultipart(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                    std::string_view objectName, const OpenedFile& file, std::int64_t size,
                                    const UploadOptions& options, const FilePartsUpload& upload) {
    Result<Publication> uploaded = [&]() -> Result<Publication> {
        if (auto names = checkNames(spaceName, objectName); !names) return names.failure();
        auto layout = computePartLayout(size);
        if (!layout) return layout.failure();
        unsigned workerCount = options.threadCount == 0 ? kDefaultWorkerCount : options.threadCount;
        if (upload) return upload(*layout, workerCount);
        // Each part is its own byte range, read at offsets, so that the workers never move the
        // file's read position.
        auto source = fileRangeParts(file, *layout);
        return publishParts(client, deadline, spaceName, objectName, file, size, *source, workerCount, options);
    }();
    if (uploaded || !isAccessDenied(uploaded.failure())) return uploaded;
    if (size > kMaxSinglePutSize) {
        return Failure::service(entityTooLargeError(size, kMaxSinglePutSize, spaceName, objectName));
    }
    return uploadSingle(client, deadline, spaceName, objectName, file, size, options);
}

Result<Publication> uploadStreamMultipart(StorageClient& client, const Deadline& deadline,
                                          std::string_view spaceName, std::string_view objectName,
                                          StreamBufferParts& parts, const OpenedFile& file,
                                          const UploadOptions& options) {
    if (auto names = checkNames(spaceName, objectName); !names) return names.failure();
    return publishParts(client, deadline, spaceName, objectName, file, std::nullopt, parts, kStreamPartsInFlight,
                        options);
}

}  // namespace objstore
