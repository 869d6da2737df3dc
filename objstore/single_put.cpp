#include "objstore/single_put.h"

#include "objstore/errors.h"
#include "objstore/execution.h"
#include "objstore/file_state.h"
#include "objstore/object_rules.h"
#include "objstore/settlement.h"
#include "objstore/validation.h"

namespace objstore {

Status putObject(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                 std::string_view objectName, BodySource& body, std::int64_t size, const UploadOptions& options,
                 const std::function<bool()>& stillAsSent) {
    if (auto names = checkNames(spaceName, objectName); !names) return names.failure();
    RequestDescription description;
    description.spaceName = spaceName;
    description.objectName = objectName;
    description.extraHeaders = optionHeaders(options);
    description.body = &body;
    description.contentLength = size;
    description.carriesFileBytes = true;

    auto response = executeRequest(client, deadline, "PUT", description);
    if (!response) {
        auto sentObject = [&]() -> std::optional<StoredObject> {
            if (!stillAsSent()) return std::nullopt;
            return objectSentBy(body);
        };
        if (!body.sentWhole() ||
            !settlesAsStored(client, deadline, spaceName, objectName, response.failure(), sentObject)) {
            return response.failure();
        }
    } else if (response->status != 200) {
        return Failure::service(serviceErrorFromResponse(*response, spaceName, objectName));
    }
    return {};
}

Result<std::int64_t> uploadSingle(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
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
    if (auto put = putObject(client, deadline, spaceName, objectName, *body, size, options, unchanged); !put) {
        return put.failure();
    }
    // The object may be stored by now; the failure tells the truth about what it holds.
    if (auto unchanged = checkFileUnchanged(file, before); !unchanged) return unchanged.failure();
    // The declared length is what was uploaded: a body that yielded anything else failed the
    // request in the HTTP layer.
    return size;
}

}  // namespace objstore
