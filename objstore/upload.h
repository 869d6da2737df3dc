// The upload the front end asks for, the single-request path, and the preparation of every
// request (region, URL, headers, body, signature).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "objstore/client.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"
#include "objstore/http.h"
#include "objstore/request.h"
#include "objstore/stream.h"

namespace objstore {

inline constexpr std::int64_t kMultipartThreshold = 67108864;      // 64 MiB
inline constexpr std::int64_t kMaxObjectSize = 5497558138880;      // 5 TiB
inline constexpr std::int64_t kMaxSinglePutSize = 5368709120;      // 5 GiB
inline constexpr std::string_view kDefaultContentType = "application/octet-stream";

// Uploads `size` bytes of the opened file as one object; returns the number of bytes uploaded.
Result<std::int64_t> uploadObject(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                  std::string_view objectName, const OpenedFile& file, std::int64_t size,
                                  const UploadOptions& options);

// Uploads what the stream holds, read until it ends, as one object: a stream that fits in its
// first part as a single PUT from memory, a longer one as a multipart upload of buffered parts.
// A stream that ends before its first byte publishes what `empty` says. Returns the bytes uploaded.
Result<std::int64_t> uploadStream(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                  std::string_view objectName, const OpenedFile& file, EmptyStream empty,
                                  const UploadOptions& options);

// The single PUT of the whole file.
Result<std::int64_t> uploadSingle(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                  std::string_view objectName, const OpenedFile& file, std::int64_t size,
                                  const UploadOptions& options);

// The object's headers from the options (names as written; canonical form comes later).
std::map<std::string, std::vector<std::string>> optionHeaders(const UploadOptions& options);

// A request ready to send. `virtualHost` is the addressing style chosen, which the second
// signature scheme needs.
struct PreparedRequest {
    HttpRequest http;
    bool virtualHost = false;
};
// The region lookup it may need runs under `deadline`.
Result<PreparedRequest> prepareRequest(StorageClient& client, const Deadline& deadline, std::string_view method,
                                       const RequestDescription& description);

// The two size failures the single and the multipart paths share.
ServiceError entityTooLargeError(std::int64_t size, std::int64_t limit, std::string_view spaceName,
                                 std::string_view objectName);
ServiceError entityTooSmallError(std::int64_t size, std::string_view spaceName, std::string_view objectName);

// "<ETag>" without one leading and one trailing double quote.
std::string trimETagQuotes(std::string_view etag);

}  // namespace objstore
