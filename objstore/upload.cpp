#include "objstore/upload.h"

#include <unistd.h>

#include <cerrno>
#include <functional>

#include "objstore/errors.h"
#include "objstore/execution.h"
#include "objstore/file_state.h"
#include "objstore/multipart.h"
#include "objstore/region.h"
#include "objstore/settlement.h"
#include "objstore/signature_v2.h"
#include "objstore/signature_v4.h"
#include "objstore/stream.h"
#include "objstore/validation.h"

namespace objstore {

namespace {

// Metadata keys that travel under their own names: S3 request headers in their own right, or
// headers the options test refuses before this point.
bool isOwnHeaderKey(std::string_view key) {
    return startsWithIgnoreCase(key, "x-amz-meta-") || startsWithIgnoreCase(key, "x-amz-grant-") ||
           equalsIgnoreCase(key, "x-amz-acl") || isReservedMetadataName(key);
}

bool isGoogleCloudStorage(const StorageClient& client) {
    return endpointKindOf(client.endpoint().host) == EndpointKind::googleCloudStorage;
}

// The single PUT of `size` bytes of `body`; a lost answer is settled by asking. The body is then
// read again for its digest, which tells what was sent only while `stillAsSent` holds: a file
// that changed cannot be settled, and the failure stands.
Status putObject(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                 std::string_view objectName, BodySource& body, std::int64_t size, const UploadOptions& options,
                 const std::function<bool()>& stillAsSent) {
    if (auto names = checkNames(spaceName, objectName); !names) return names.failure();
    RequestDescription description;
    description.spaceName = spaceName;
    description.objectName = objectName;
    description.extraHeaders = optionHeaders(options);
    description.body = &body;
    description.contentLength = size;
    description.carriesFileBytes = true;

    auto response = executeRequest(client, deadline, "PUT", description);
    if (!response) {
        auto sentObject = [&]() -> std::optional<StoredObject> {
            if (!stillAsSent()) return std::nullopt;
            return objectSentBy(body);
        };
        if (!body.sentWhole() ||
            !settlesAsStored(client, deadline, spaceName, objectName, response.failure(), sentObject)) {
            return response.failure();
        }
    } else if (response->status != 200) {
        return Failure::service(serviceErrorFromResponse(*response, spaceName, objectName));
    }
    return {};
}

// Closes the spool file however the upload ends.
class SpoolFile {
public:
    explicit SpoolFile(int fd) : fd_(fd) {}
    ~SpoolFile() { ::close(fd_); }
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The second signature scheme's endpoint takes single requests only, of a known length: the
// stream goes to an unlinked temporary file first, which is then sent as a file.
Result<std::int64_t> uploadSpooledStream(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                         std::string_view objectName, const OpenedFile& file, EmptyStream empty,
                                         const UploadOptions& options) {
    auto spoolFd = openSpoolFile();
    if (!spoolFd) return spoolFd.failure();
    SpoolFile spool(*spoolFd);
    StreamReader reader(file);
    auto size = copyStream(reader, spool.fd(), "spool of " + file.path, kMaxObjectSize, deadline);
    if (!size) return size.failure();
    if (*size == 0 && empty == EmptyStream::refused) return Failure::plain(emptyStreamText(file.path));
    return uploadSingle(client, deadline, spaceName, objectName, OpenedFile{spool.fd(), file.path}, *size, options);
}

}  // namespace

ServiceError entityTooLargeError(std::int64_t size, std::int64_t limit, std::string_view spaceName,
                                 std::string_view objectName) {
    ServiceError error;
    error.code = "EntityTooLarge";
    error.madeByClient = true;
    error.message = "Your proposed upload size \u2018" + std::to_string(size) +
                    "\u2019 exceeds the maximum allowed object size \u2018" + std::to_string(limit) +
                    "\u2019 for single PUT operation.";
    error.bucketName = spaceName;
    error.key = objectName;
    error.statusCode = 400;
    return error;
}

ServiceError entityTooSmallError(std::int64_t size, std::string_view spaceName, std::string_view objectName) {
    ServiceError error;
    error.code = "EntityTooSmall";
    error.madeByClient = true;
    error.message = "Your proposed upload size \u2018" + std::to_string(size) +
                    "\u2019 is below the minimum allowed object size \u20180B\u2019 for single PUT operation.";
    error.bucketName = spaceName;
    error.key = objectName;
    error.statusCode = 400;
    return error;
}

std::string trimETagQuotes(std::string_view etag) {
    if (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
    if (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
    return std::string(etag);
}

std::map<std::string, std::vector<std::string>> optionHeaders(const UploadOptions& options) {
    std::map<std::string, std::vector<std::string>> headers;
    auto setIfPresent = [&](const char* name, const std::string& value) {
        if (!value.empty()) headers[name] = {value};
    };
    headers["Content-Type"] = {options.contentType.empty() ? std::string(kDefaultContentType) : options.contentType};
    setIfPresent("Content-Encoding", options.contentEncoding);
    setIfPresent("Content-Disposition", options.contentDisposition);
    setIfPresent("Content-Language", options.contentLanguage);
    setIfPresent("Cache-Control", options.cacheControl);
    setIfPresent("X-Amz-Storage-Class", options.storageClass);
    setIfPresent("X-Amz-Website-Redirect-Location", options.websiteRedirectLocation);
    for (const auto& [key, value] : options.metadata) {
        headers[isOwnHeaderKey(key) ? key : "X-Amz-Meta-" + key] = {value};
    }
    return headers;
}

Result<PreparedRequest> prepareRequest(StorageClient& client, const Deadline& deadline, std::string_view method,
                                       const RequestDescription& description) {
    auto region = regionForRequest(client, deadline, description);
    if (!region) return region.failure();

    Endpoint endpoint = client.endpoint();
    bool virtualHost = usesVirtualHostStyle(endpoint, description.spaceName);
    auto url = buildTargetUrl(endpoint, description.spaceName, description.objectName, *region, virtualHost,
                              description.query);
    if (!url) return url.failure();

    PreparedRequest prepared;
    prepared.virtualHost = virtualHost;
    HttpRequest& request = prepared.http;
    request.method = method.empty() ? "POST" : std::string(method);
    request.url = *url;
    request.headers.add("User-Agent", client.userAgent());
    for (const auto& [name, values] : description.extraHeaders) {
        if (!values.empty()) request.headers.set(canonicalHeaderName(name), values.front());
    }
    // Attached even when no byte of it is sent, so that the HTTP layer can tell it what became
    // of the request.
    request.body = description.body;
    if (description.contentLength != 0) {
        request.contentLength = description.contentLength;
        request.carriesFileBytes = description.carriesFileBytes;
    }
    if (!description.contentMd5.empty()) request.headers.set("Content-Md5", description.contentMd5);
    request.freshConnection = description.freshConnection;
    request.answerKeptAliveWithBlanks = description.answerKeptAliveWithBlanks;

    const Credentials& credentials = client.credentials();
    if (client.signatureKind() == SignatureKind::v2) {
        signRequestV2(request, credentials, virtualHost);
    } else {
        request.headers.set("X-Amz-Content-Sha256", description.contentSha256.empty()
                                                        ? std::string(kUnsignedPayload)
                                                        : description.contentSha256);
        signRequestV4(request, credentials, *region);
    }
    return prepared;
}

Result<std::int64_t> uploadSingle(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                  std::string_view objectName, const OpenedFile& file, std::int64_t size,
                                  const UploadOptions& options) {
    if (auto names = checkNames(spaceName, objectName); !names) return names.failure();
    if (size < 0 && !isGoogleCloudStorage(client)) {
        return Failure::service(entityTooSmallError(size, spaceName, objectName));
    }

    const auto before = currentFileState(file);
    // The whole file, read at offsets, so that every attempt can read it again from its start.
    auto body = fileRangeBody(file, 0, size);

    auto unchanged = [&] { return checkFileUnchanged(file, before).ok(); };
    if (auto put = putObject(client, deadline, spaceName, objectName, *body, size, options, unchanged); !put) {
        return put.failure();
    }
    // The object may be stored by now; the failure tells the truth about what it holds.
    if (auto unchanged = checkFileUnchanged(file, before); !unchanged) return unchanged.failure();
    // The declared length is what was uploaded: a body that yielded anything else failed the
    // request in the HTTP layer.
    return size;
}

Result<std::int64_t> uploadObject(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                  std::string_view objectName, const OpenedFile& file, std::int64_t size,
                                  const UploadOptions& options) {
    if (auto valid = checkUploadOptions(options); !valid) return valid.failure();
    if (size > kMaxObjectSize) {
        return Failure::service(entityTooLargeError(size, kMaxObjectSize, spaceName, objectName));
    }
    // The second signature scheme's endpoint takes one request at every size.
    if (isGoogleCloudStorage(client) || size < kMultipartThreshold) {
        return uploadSingle(client, deadline, spaceName, objectName, file, size, options);
    }
    return uploadMultipart(client, deadline, spaceName, objectName, file, size, options);
}

Result<std::int64_t> uploadStream(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                  std::string_view objectName, const OpenedFile& file, EmptyStream empty,
                                  const UploadOptions& options) {
    if (auto valid = checkUploadOptions(options); !valid) return valid.failure();
    if (auto names = checkNames(spaceName, objectName); !names) return names.failure();
    if (isGoogleCloudStorage(client)) {
        return uploadSpooledStream(client, deadline, spaceName, objectName, file, empty, options);
    }
    StreamBufferParts parts(file);
    auto goesOn = parts.readFirstPart(deadline);
    if (!goesOn) return goesOn.failure();
    if (*goesOn) return uploadStreamMultipart(client, deadline, spaceName, objectName, parts, file, options);
    const std::int64_t size = parts.firstPartLength();
    if (size == 0 && empty == EmptyStream::refused) return Failure::plain(emptyStreamText(file.path));
    auto body = parts.firstPartBody();
    // The stream's bytes are held in memory until the PUT is over, so they are still as sent.
    auto held = [] { return true; };
    if (auto put = putObject(client, deadline, spaceName, objectName, *body, size, options, held); !put) {
        return put.failure();
    }
    return size;
}

}  // namespace objstore
