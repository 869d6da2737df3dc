// What every write of an object shares, whichever path carries it (the single PUT, the multipart
// upload, a stream): the size limits, the object's headers from the options, the entity errors
// and the ETag as the service answers it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "objstore/client.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"
#include "objstore/headers.h"
#include "objstore/http.h"
#include "objstore/request.h"

namespace objstore {

inline constexpr std::int64_t kMultipartThreshold = 67108864;      // 64 MiB
inline constexpr std::int64_t kMaxObjectSize = 5497558138880;      // 5 TiB
inline constexpr std::int64_t kMaxSinglePutSize = 5368709120;      // 5 GiB
inline constexpr std::string_view kDefaultContentType = "application/octet-stream";

// What the service said of the object it stored, as it answered: the ETag without its quotes,
// and the version id where the space keeps versions. Either may be empty.
struct StoredVersion {
    std::string etag;
    std::string versionId;
};

// What a publication left: the bytes uploaded, the version stored, and whether the object was
// found published already, so that nothing was written.
struct Publication {
    std::int64_t bytes = 0;
    StoredVersion stored;
    bool unchanged = false;
};

// The version id the service names in the answer to a write, or to a HEAD.
std::string versionIdOf(const Headers& headers);

// The object's headers from the options (names as written; canonical form comes later). They
// travel on the request that creates the object: the single PUT, or the multipart initiate.
std::map<std::string, std::vector<std::string>> optionHeaders(const UploadOptions& options);

// The two size failures the single and the multipart paths share.
ServiceError entityTooLargeError(std::int64_t size, std::int64_t limit, std::string_view spaceName,
                                 std::string_view objectName);
ServiceError entityTooSmallError(std::int64_t size, std::string_view spaceName, std::string_view objectName);

// "<ETag>" without one leading and one trailing double quote.
std::string trimETagQuotes(std::string_view etag);

// Upload ids and ETags are opaque values that the service issues and the upload sends back: the
// id in the query of every later request, each ETag in the completion document, both in the
// journal's lines. Percent-encoding and XML escaping would carry any byte, but a control
// character, or a text longer than any service issues, makes no such value; and an ETag of a
// whole header line for each of 10000 parts would build a completion document of a gigabyte.
inline constexpr std::size_t kMaxOpaqueValueBytes = 1024;
bool isOpaqueValue(std::string_view value);

// The condition a write with `createOnly` carries: If-None-Match: * on S3, the Google endpoint's own
// generation precondition there. Its header by name and value.
std::pair<std::string, std::string> createOnlyCondition(const StorageClient& client);

// Sends the write (the single PUT, or a completion), with the condition when `createOnly`. A
// service that does not take a conditional write answers it 501 (the condition "is not
// implemented"): the write is then sent once more without it, guarded by the HEAD before it alone.
Result<HttpResponse> executeWrite(StorageClient& client, const Deadline& deadline, std::string_view method,
                                  RequestDescription& description, bool createOnly);

// The answer to a conditional write whose object exists by then: 412, or 409 where a service
// saw a concurrent write of the same name.
bool failedTheCondition(const Failure& failure);

// The endpoint of the second signature scheme, which takes one request at every size.
bool isGoogleCloudStorage(const StorageClient& client);

}  // namespace objstore
