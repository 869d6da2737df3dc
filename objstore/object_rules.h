// What every write of an object shares, whichever path carries it (the single PUT, the multipart
// upload, a stream): the size limits, the object's headers from the options, the entity errors
// and the ETag as the service answers it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "objstore/client.h"
#include "objstore/failure.h"
#include "objstore/request.h"

namespace objstore {

inline constexpr std::int64_t kMultipartThreshold = 67108864;      // 64 MiB
inline constexpr std::int64_t kMaxObjectSize = 5497558138880;      // 5 TiB
inline constexpr std::int64_t kMaxSinglePutSize = 5368709120;      // 5 GiB
inline constexpr std::string_view kDefaultContentType = "application/octet-stream";

// The object's headers from the options (names as written; canonical form comes later). They
// travel on the request that creates the object: the single PUT, or the multipart initiate.
std::map<std::string, std::vector<std::string>> optionHeaders(const UploadOptions& options);

// The two size failures the single and the multipart paths share.
ServiceError entityTooLargeError(std::int64_t size, std::int64_t limit, std::string_view spaceName,
                                 std::string_view objectName);
ServiceError entityTooSmallError(std::int64_t size, std::string_view spaceName, std::string_view objectName);

// "<ETag>" without one leading and one trailing double quote.
std::string trimETagQuotes(std::string_view etag);

// The endpoint of the second signature scheme, which takes one request at every size.
bool isGoogleCloudStorage(const StorageClient& client);

}  // namespace objstore
