// The parts a multipart upload holds on the service (ListParts), read page by page: what a
// continued upload may keep.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "objstore/client.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"

namespace objstore {

// Parts asked for in one page: a page of entries with the ETags services issue (an MD5 in
// quotes, about 160 bytes an entry) stays well within the answer's body bound (kMaxResponseBody).
inline constexpr int kListedPartsPerPage = 100;

struct ListedPart {
    std::string etag;  // without quotes
    std::int64_t size = 0;
};

// Every part the upload `uploadId` holds, by number, gathered from as many pages as the service
// answers; only numbers from 1 to `partCount` are kept. A page that does not move past the last
// one, a malformed entry and a failed request fail the listing: a NoSuchUpload among them says
// the service no longer holds the upload.
Result<std::map<int, ListedPart>> listParts(StorageClient& client, const Deadline& deadline,
                                            std::string_view spaceName, std::string_view objectName,
                                            const std::string& uploadId, int partCount);

}  // namespace objstore
