/*
 * Builds the headers, conditions, size errors and value checks that writes of an object share, and
 * sends a write that may carry a create-only condition. The functions keep no state between calls.
 * executeWrite is the one that reaches the service: it takes its condition from
 * createOnlyCondition, which picks the header by endpoint, and failedTheCondition later tells from
 * a failure whether that condition was what refused the write.
 */
#include "objstore/object_rules.h"

#include <algorithm>

#include "objstore/execution.h"
#include "objstore/headers.h"
#include "objstore/validation.h"

namespace objstore {

namespace {

// Metadata keys that travel under their own names: S3 request headers in their own right, or
// headers the options test refuses before this point.
bool isOwnHeaderKey(std::string_view key) {
    // The prefixes and x-amz-acl match in any case, so a key already written X-Amz-Meta-color does
    // not get the prefix a second time.
    return startsWithIgnoreCase(key, "x-amz-meta-") || startsWithIgnoreCase(key, "x-amz-grant-") ||
           equalsIgnoreCase(key, "x-amz-acl") || isReservedMetadataName(key);
}

}  // namespace

std::string versionIdOf(const Headers& headers) { return headers.get("x-amz-version-id").value_or(""); }

std::pair<std::string, std::string> createOnlyCondition(const StorageClient& client) {
    // Generation 0 stands for no live object, so this precondition holds only while the name is
    // free, as the asterisk does below.
    if (isGoogleCloudStorage(client)) return {"x-goog-if-generation-match", "0"};
    return {"If-None-Match", "*"};
}

Result<HttpResponse> executeWrite(StorageClient& client, const Deadline& deadline, std::string_view method,
                                  RequestDescription& description, bool createOnly) {
    if (!createOnly) return executeRequest(client, deadline, method, description);
    auto [name, value] = createOnlyCondition(client);
    description.extraHeaders[name] = {value};
    auto response = executeRequest(client, deadline, method, description);
    // Only a 501 leads to the second send. A 412 goes back as it is, so a condition that was
    // refused never turns into an unconditional overwrite. The header is erased from the caller's
    // own description, which keeps it after any other outcome.
    if (!response || response->status != 501) return response;
    description.extraHeaders.erase(name);
    return executeRequest(client, deadline, method, description);
}

bool failedTheCondition(const Failure& failure) {
    // A transport failure carries no status to read, so it is ruled out first.
    if (!failure.isServiceError()) return false;
    const int status = failure.serviceError().statusCode;
    return status == 412 || status == 409;
}

bool isGoogleCloudStorage(const StorageClient& client) {
    return endpointKindOf(client.endpoint().host) == EndpointKind::googleCloudStorage;
}

ServiceError entityTooLargeError(std::int64_t size, std::int64_t limit, std::string_view spaceName,
                                 std::string_view objectName) {
    ServiceError error;
    error.code = "EntityTooLarge";
    // Tells this error from one the service answered, since code and status are filled in the same
    // way.
    error.madeByClient = true;
    error.message = "Your proposed upload size \u2018" + std::to_string(size) +
                    "\u2019 exceeds the maximum allowed object size \u2018" + std::to_string(limit) +
                    "\u2019 for single PUT operation.";
    error.bucketName = spaceName;
    error.key = objectName;
    error.statusCode = 400;
    return error;
}

// The stated minimum is 0B, so the text fits a negative size such as -1, not an empty object.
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
    // Emptiness is tested again because a lone quote is already used up by the line above.
    if (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
    return std::string(etag);
}

bool isOpaqueValue(std::string_view value) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would count as control characters.
    auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    return value.size() <= kMaxOpaqueValueBytes && std::none_of(value.begin(), value.end(), isControl);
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
    setIfPresent("Expires", options.expires);
    setIfPresent("X-Amz-Storage-Class", options.storageClass);
    setIfPresent("X-Amz-Website-Redirect-Location", options.websiteRedirectLocation);
    for (const auto& [key, value] : options.metadata) {
        // A key color becomes X-Amz-Meta-color, while x-amz-acl stays as written.
        headers[isOwnHeaderKey(key) ? key : "X-Amz-Meta-" + key] = {value};
    }
    return headers;
}

}  // namespace objstore
