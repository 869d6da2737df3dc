// The single PUT of a whole object: from a file's byte range or stream, or from a body at hand.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "objstore/body.h"
#include "objstore/client.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"
#include "objstore/object_rules.h"
#include "objstore/request.h"

namespace objstore {

// The single PUT of `size` bytes of the opened file.
Result<Publication> uploadSingle(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                 std::string_view objectName, const OpenedFile& file, std::int64_t size,
                                 const UploadOptions& options);

// The single PUT of `size` bytes of `body`; a lost answer is settled by asking. The body is then
// read again for its digest, which tells what was sent only while `stillAsSent` holds: a file
// that changed cannot be settled, and the failure stands. With `createOnly` the PUT carries the
// condition (object_rules.h), and goes once more without it to a service that does not take it.
Result<StoredVersion> putObject(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                std::string_view objectName, BodySource& body, std::int64_t size,
                                const UploadOptions& options, const std::function<bool()>& stillAsSent);

}  // namespace objstore
