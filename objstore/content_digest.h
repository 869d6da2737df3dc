// The ETag an upload of a file by this tool would leave, taken only when --if-changed asks, at
// the cost of one read of the file: what S3 gives an object stored without encryption.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "objstore/body.h"

namespace objstore {

// The ETag of `size` bytes of the file from its start, in the form of `storedETag`: for a plain
// ETag the hex MD5 of the whole file; for one ending in "-N" the hex MD5 of the parts' raw MD5s
// and "-N", the parts cut as this tool's multipart upload cuts the file, when that layout has N
// parts, and hashed in parallel. None for an ETag of another form (another tool's layout, an
// encrypted object), or when the file cannot be read.
std::optional<std::string> etagOfFileAs(const OpenedFile& file, std::int64_t size, std::string_view storedETag);

}  // namespace objstore
