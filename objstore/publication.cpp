#include "objstore/publication.h"

#include <array>

#include "objstore/content_digest.h"
#include "objstore/errors.h"
#include "objstore/headers.h"
#include "objstore/inspection.h"
#include "objstore/upload.h"
#include "objstore/validation.h"

namespace objstore {

namespace {

// The standard headers an option sets, which the stored object must show as the options set
// them, each absent where its option is not given.
struct StandardHeader {
    std::string_view name;
    std::string UploadOptions::*option;
};
constexpr std::array<StandardHeader, 5> kComparedHeaders = {{
    {"Cache-Control", &UploadOptions::cacheControl},
    {"Content-Disposition", &UploadOptions::contentDisposition},
    {"Content-Encoding", &UploadOptions::contentEncoding},
    {"Content-Language", &UploadOptions::contentLanguage},
    {"Expires", &UploadOptions::expires},
}};

constexpr std::string_view kUserMetadataPrefix = "x-amz-meta-";

bool showsHeader(const Headers& headers, std::string_view name, const std::string& wanted) {
    if (wanted.empty()) return headers.getAll(name).empty();
    return soleValue(headers, name) == wanted;
}

// The user metadata the answer shows is exactly the options' (names in any letter case).
bool showsUserMetadata(const Headers& headers, const UploadOptions& options) {
    std::map<std::string, std::string> shown;
    for (const auto& field : headers.fields()) {
        if (startsWithIgnoreCase(field.name, kUserMetadataPrefix)) {
            if (!shown.emplace(toLowerAscii(field.name), field.value).second) return false;
        }
    }
    std::map<std::string, std::string> wanted;
    for (const auto& [key, value] : options.metadata) {
        if (startsWithIgnoreCase(key, kUserMetadataPrefix)) wanted.emplace(toLowerAscii(key), value);
    }
    return shown == wanted;
}

bool asksPublicRead(const UploadOptions& options) {
    auto acl = options.metadata.find("x-amz-acl");
    return acl != options.metadata.end() && acl->second == "public-read";
}

// Whether the object the HEAD describes already is what this command would publish: the same
// length, an ETag these bytes give, the same headers, and with a public-read ACL asked for, a
// grant of READ to everyone. The file is read, and the ACL asked for, only once the cheaper
// tests have passed.
bool isPublishedAs(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                   std::string_view objectName, const OpenedFile& file, std::int64_t size,
                   const UploadOptions& options, const Headers& shown) {
    if (soleValue(shown, "Content-Length") != std::to_string(size)) return false;
    const std::string contentType = options.contentType.empty() ? std::string(kDefaultContentType) : options.contentType;
    if (soleValue(shown, "Content-Type") != contentType) return false;
    for (const StandardHeader& header : kComparedHeaders) {
        if (!showsHeader(shown, header.name, options.*header.option)) return false;
    }
    if (!showsUserMetadata(shown, options)) return false;
    auto etag = soleValue(shown, "ETag");
    if (!etag) return false;
    const std::string stored = trimETagQuotes(*etag);
    auto expected = etagOfFileAs(file, size, stored);
    if (!expected || !equalsIgnoreCase(*expected, stored)) return false;
    if (!asksPublicRead(options)) return true;
    auto granted = grantsPublicRead(client, deadline, spaceName, objectName);
    return granted && *granted;
}

// The anonymous HEAD after the publication: anyone is answered 200 with the object's length.
Status checkReadableByEveryone(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                               std::string_view objectName, std::int64_t bytes) {
    const std::string lead = "The object was stored but cannot be read by everyone: ";
    auto head = anonymousHead(client, deadline, spaceName, objectName);
    if (!head) return Failure::plain(lead + head.failure().pieces());
    if (head->status != 200) {
        return Failure::plain(lead + "an anonymous HEAD was answered " + fromOutside(head->statusText));
    }
    auto length = soleValue(head->headers, "Content-Length");
    if (length != std::to_string(bytes)) {
        return Failure::plain(lead + "an anonymous HEAD was answered with a length of " +
                              quotedFromOutside(length.value_or("")) + ", not " + std::to_string(bytes));
    }
    return {};
}

// Writes the object, with `options.createOnly` when the object was found absent.
Result<Publication> write(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                          std::string_view objectName, const InputFile& input, const UploadOptions& options) {
    auto written =
        input.size ? uploadObject(client, deadline, spaceName, objectName, input.file, *input.size, options)
                   : uploadStream(client, deadline, spaceName, objectName, input.file, input.emptyStream, options);
    if (!written && options.createOnly && failedTheCondition(written.failure())) {
        return Failure::plain(std::string(kObjectExistsText));
    }
    return written;
}

using FoundInPlace = std::optional<Publication>;

// What the conditions decide before the write: a publication found in place, a failure, or
// nothing, and then the options to write with.
Result<FoundInPlace> decideBeforeWrite(StorageClient& client, const Deadline& deadline,
                                                     std::string_view spaceName, std::string_view objectName,
                                                     const OpenedFile& file, std::optional<std::int64_t> size,
                                                     UploadOptions& options, const WriteConditions& conditions) {
    if (!conditions.noOverwrite && !conditions.ifChanged) return FoundInPlace();
    if (auto names = checkNames(spaceName, objectName); !names) return names.failure();
    auto head = headObject(client, deadline, spaceName, objectName);
    if (!head) return head.failure();
    if (head->status == 404) {
        options.createOnly = conditions.noOverwrite;
        return FoundInPlace();
    }
    if (head->status != 200) return Failure::service(serviceErrorFromResponse(*head, spaceName, objectName));
    if (conditions.ifChanged && size &&
        isPublishedAs(client, deadline, spaceName, objectName, file, *size, options, head->headers)) {
        StoredVersion stored{trimETagQuotes(soleValue(head->headers, "ETag").value_or("")),
                             versionIdOf(head->headers)};
        return FoundInPlace(Publication{*size, std::move(stored), true});
    }
    if (conditions.noOverwrite) return Failure::plain(std::string(kObjectExistsText));
    return FoundInPlace();
}

}  // namespace

Result<Publication> publishObject(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                  std::string_view objectName, const InputFile& input, const UploadOptions& options,
                                  const WriteConditions& conditions) {
    const std::optional<std::int64_t>& size = input.size;
    if (auto valid = checkUploadOptions(options); !valid) return valid.failure();
    // Refused before anything is asked, as the upload itself refuses it.
    if (size && *size > kMaxObjectSize) {
        return Failure::service(entityTooLargeError(*size, kMaxObjectSize, spaceName, objectName));
    }
    UploadOptions writeOptions = options;
    auto found =
        decideBeforeWrite(client, deadline, spaceName, objectName, input.file, size, writeOptions, conditions);
    if (!found) return found.failure();
    Result<Publication> published = *found ? Result<Publication>(std::move(**found))
                                           : write(client, deadline, spaceName, objectName, input, writeOptions);
    if (!published || !conditions.verify) return published;
    if (auto readable = checkReadableByEveryone(client, deadline, spaceName, objectName, published->bytes);
        !readable) {
        return readable.failure();
    }
    return published;
}

}  // namespace objstore
