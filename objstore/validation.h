// The tests of names and options made before any request is built.
#pragma once

#include <cstdint>
#include <string_view>

#include "objstore/failure.h"
#include "objstore/request.h"

namespace objstore {

Status checkSpaceName(std::string_view name);
Status checkObjectName(std::string_view name);
Status checkUploadOptions(const UploadOptions& options);
// Both the space and the object name, in that order.
Status checkNames(std::string_view spaceName, std::string_view objectName);

// The failure of the size-consistency test after the last request of an upload.
ServiceError sizeMismatchError(std::int64_t recorded, std::int64_t expected, std::string_view spaceName,
                               std::string_view objectName);

}  // namespace objstore
