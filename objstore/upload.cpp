#include "objstore/upload.h"

#include <unistd.h>

#include <functional>

#include "objstore/continuation.h"
#include "objstore/multipart.h"
#include "objstore/object_rules.h"
#include "objstore/single_put.h"
#include "objstore/stream.h"
#include "objstore/validation.h"

namespace objstore {

namespace {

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
Result<Publication> uploadSpooledStream(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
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

Result<Publication> uploadObject(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                 std::string_view objectName, const OpenedFile& file, std::int64_t size,
                                 const UploadOptions& options) {
    if (auto valid = checkUploadOptions(options); !valid) return valid.failure();
    if (size > kMaxObjectSize) {
        return Failure::service(entityTooLargeError(size, kMaxObjectSize, spaceName, objectName));
    }
    // The second signature scheme's endpoint takes one request at every size.
    if (isGoogleCloudStorage(client) || size < kMultipartThreshold) {
        discardStaleUpload(client, spaceName, objectName, options);
        return uploadSingle(client, deadline, spaceName, objectName, file, size, options);
    }
    // Under a journal, a later run can continue the upload where this one stops.
    if (options.journal) return uploadJournaled(client, deadline, spaceName, objectName, file, size, options);
    return uploadMultipart(client, deadline, spaceName, objectName, file, size, options);
}

Result<Publication> uploadStream(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                 std::string_view objectName, const OpenedFile& file, EmptyStream empty,
                                 const UploadOptions& options) {
    if (auto valid = checkUploadOptions(options); !valid) return valid.failure();
    if (auto names = checkNames(spaceName, objectName); !names) return names.failure();
    discardStaleUpload(client, spaceName, objectName, options);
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
    auto put = putObject(client, deadline, spaceName, objectName, *body, size, options, held);
    if (!put) return put.failure();
    return Publication{size, std::move(*put)};
}

}  // namespace objstore
