// The upload the front end asks for: a file or a stream, sent by the path that fits it.
#pragma once

#include <cstdint>
#include <string_view>

#include "objstore/client.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"
#include "objstore/object_rules.h"
#include "objstore/request.h"
#include "objstore/stream.h"

namespace objstore {

// Uploads `size` bytes of the opened file as one object.
Result<Publication> uploadObject(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                 std::string_view objectName, const OpenedFile& file, std::int64_t size,
                                 const UploadOptions& options);

// Uploads what the stream holds, read until it ends, as one object: a stream that fits in its
// first part as a single PUT from memory, a longer one as a multipart upload of buffered parts.
// A stream that ends before its first byte publishes what `empty` says.
Result<Publication> uploadStream(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                 std::string_view objectName, const OpenedFile& file, EmptyStream empty,
                                 const UploadOptions& options);

}  // namespace objstore
