#include "objstore/single_put.h"

#include "objstore/errors.h"
#include "objstore/file_state.h"
#include "objstore/object_rules.h"
#include "objstore/settlement.h"
#include "objstore/validation.h"

namespace objstore {

namespace {

// The version a 200 answer names, or the failure of any other outcome.
Result<StoredVersion> answeredVersion(const Result<HttpResponse>& response, std::string_view spaceName,
                                      std::string_view objectName) {
    if (!response) return response.failure();
    if (response->status != 200) return Failure::service(serviceErrorFromResponse(*response, spaceName, objectName));
    return StoredVersion{trimETagQuotes(response->headers.get("ETag").value_or("")), versionIdOf(response->headers)};
}

}  // namespace

Result<StoredVersion> putObject(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                std::string_view objectName, BodySource& body, std::int64_t size,
                                const UploadOptions& options, const std::function<bool()>& stillAsSent) {
    if (auto names = checkNames(spaceName, objectName); !names) return names.failure();
    RequestDescription description;
    description.spaceName = spaceName;
    description.objectName = objectName;
    description.extraHeaders = optionHeaders(options);
    description.body = &body;
    description.contentLength = size;
    description.carriesFileBytes = true;

    auto response = executeWrite(client, deadline, "PUT", description, options.createOnly);
    Result<StoredVersion> answered = answeredVersion(response, spaceName, objectName);
    if (answered || !body.sentWhole()) return answered;
    std::optional<StoredObject> sent;
    auto sentObject = [&]() -> std::optional<StoredObject> {
        if (stillAsSent()) sent = objectSentBy(body);
        return sent;
    };
    if (!settlesAsStored(client, deadline, spaceName, objectName, answered.failure(), sentObject)) return answered;
    return StoredVersion{sent->etag, ""};
}

Result<Publication> uploadSingle(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                  std::string_view objectName, const OpenedFile& file, std::int64_t size,
                                  const UploadOptions& options) {
    if (auto names = checkNames(spaceName, objectName); !names) return names.failure();
    if (size < 0 && !isGoogleCloudStorage(client)) {
        return Failure::service(entityTooSmallError(size, spaceName, objectName));
    }

    const auto before = currentFileState(file);
    // The whole file, read at offsets, so that every attempt can read it again from its start.
    auto body = fileRangeBody(file, 0, size);

    auto unchanged = [&] { return checkFileUnchanged(file, before).ok(); };
    auto put = putObject(client, deadline, spaceName, objectName, *body, size, options, unchanged);
    if (!put) return put.failure();
    // The object may be stored by now; the failure tells the truth about what it holds.
    if (auto unchanged = checkFileUnchanged(file, before); !unchanged) return unchanged.failure();
    // The declared length is what was uploaded: a body that yielded anything else failed the
    // request in the HTTP layer.
    return Publication{size, std::move(*put)};
}

}  // namespace objstore
