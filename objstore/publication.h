// A publication under the command's write conditions: what is asked of the service before the
// write (whether the object exists, or already is what this command would write), the write
// itself, and the check afterwards that anyone can read what was published.
#pragma once

#include <string_view>

#include "objstore/client.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"
#include "objstore/input_file.h"
#include "objstore/object_rules.h"
#include "objstore/request.h"

namespace objstore {

// "Object exists already, nothing was written": the failure of --no-overwrite.
inline constexpr std::string_view kObjectExistsText = "Object exists already, nothing was written";

// Publishes the opened file, or the stream it is when it has no size, under the conditions. A
// stream is read only when it is to be written, and cannot be asked for `ifChanged` (its bytes
// would have to be read twice).
Result<Publication> publishObject(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                  std::string_view objectName, const InputFile& input, const UploadOptions& options,
                                  const WriteConditions& conditions);

}  // namespace objstore
