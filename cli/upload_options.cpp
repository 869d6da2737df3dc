/*
 * Turns the parsed command line into the upload's options: ACL, content headers, storage class and
 * user metadata. Repeated metadata keys are refused entry by entry, the total size once all
 * entries are counted; either refusal returns a Failure in place of the options.
 */
#include "cli/upload_options.h"

#include <cstddef>
#include <set>
#include <string>
#include <utility>

#include "objstore/headers.h"

namespace cli {

namespace {

// S3 refuses a request whose user metadata, keys and values together, is larger.
constexpr std::size_t kMaxMetadataBytes = 2048;

}  // namespace

objstore::Result<objstore::UploadOptions> uploadOptionsFrom(const CommandLine& line, std::string contentType) {
    objstore::UploadOptions options;
    // This assigns the whole map, so it has to come before the loop that adds the user's entries.
    if (line.value("acl") != "none") options.metadata = {{"x-amz-acl", "public-read"}};
    options.contentType = std::move(contentType);
    options.cacheControl = line.value("cache-control");
    options.contentDisposition = line.value("content-disposition");
    options.contentEncoding = line.value("content-encoding");
    options.contentLanguage = line.value("content-language");
    options.expires = line.value("expires");
    options.storageClass = line.value("storage-class");
    std::size_t metadataBytes = 0;
    std::set<std::string> keys;
    for (const std::string& entry : line.values("metadata")) {
        const std::size_t equals = entry.find('=');
        const std::string key = entry.substr(0, equals);
        if (!keys.insert(objstore::toLowerAscii(key)).second) {
            return objstore::Failure::plain("--metadata: " + key + " given more than once");
        }
        // The '=' is not counted: "color=blue" adds 9. Only the first '=' splits, so "a=b=c" gives
        // the key a and the value b=c.
        metadataBytes += entry.size() - 1;
        options.metadata["x-amz-meta-" + key] = entry.substr(equals + 1);
    }
    if (metadataBytes > kMaxMetadataBytes) {
        return objstore::Failure::plain("--metadata: " + std::to_string(metadataBytes) +
                                        " bytes of keys and values, above the 2048 that S3 takes");
    }
    return options;
}

}  // namespace cli
