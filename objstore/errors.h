// Turning a refused response into the ServiceError the user is shown.
#pragma once

#include <string_view>

#include "objstore/failure.h"
#include "objstore/http.h"

namespace objstore {

// The error document when it can be read, else the fixed record for the status, completed from
// the response headers.
ServiceError serviceErrorFromResponse(const HttpResponse& response, std::string_view spaceName,
                                      std::string_view objectName);

// The fields of an error document whose root is "Error"; fails with the reader's text, with
// "expected element type <Error> but have <X>" for another root, or with checkRegionName's text
// for a "Region" that holds no region.
Result<ServiceError> readErrorDocument(std::string_view body);

// The fixed text for a code, or "" when the table has none.
std::string_view messageForCode(std::string_view code);

// Fills the request id, host id and region the error does not carry yet from the headers the
// service sends with every answer ("x-amz-request-id", "x-amz-id-2", "x-amz-bucket-region"); a
// region header that holds no region is left out.
void completeFromHeaders(ServiceError& error, const Headers& headers);

}  // namespace objstore
