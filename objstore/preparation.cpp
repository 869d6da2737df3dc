/*
 * Turns a request description into an HTTP request, signing last because a signature covers what
 * was set before it. The region is settled first, since both the URL and the version 4 signature
 * use it. A failure of the region or the URL is returned before any request is built.
 */
#include "objstore/preparation.h"

#include "objstore/headers.h"
#include "objstore/region.h"
#include "objstore/signature_v2.h"
#include "objstore/signature_v4.h"

namespace objstore {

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
    // An empty method is sent as POST.
    request.method = method.empty() ? "POST" : std::string(method);
    request.url = *url;
    request.headers.add("User-Agent", client.userAgent());
    // A name without values is skipped, and of several values only the first is taken.
    for (const auto& [name, values] : description.extraHeaders) {
        if (!values.empty()) request.headers.set(canonicalHeaderName(name), values.front());
    }
    // Attached even when no byte of it is sent, so that the HTTP layer can tell it what became
    // of the request.
    request.body = description.body;
    // With a length of 0, both fields keep their defaults, even if the description says that file
    // bytes are carried.
    if (description.contentLength != 0) {
        request.contentLength = description.contentLength;
        request.carriesFileBytes = description.carriesFileBytes;
    }
    if (!description.contentMd5.empty()) request.headers.set("Content-Md5", description.contentMd5);
    request.freshConnection = description.freshConnection;
    request.answerKeptAliveWithBlanks = description.answerKeptAliveWithBlanks;

    // An anonymous request leaves here without credentials being read, and without the
    // X-Amz-Content-Sha256 header.
    if (description.anonymous) return prepared;
    const Credentials& credentials = client.credentials();
    if (client.signatureKind() == SignatureKind::v2) {
        signRequestV2(request, credentials, virtualHost);
    } else {
        // Must precede signing, as version 4 signs this header; without a digest it declares the
        // payload unsigned.
        request.headers.set("X-Amz-Content-Sha256", description.contentSha256.empty()
                                                        ? std::string(kUnsignedPayload)
                                                        : description.contentSha256);
        signRequestV4(request, credentials, *region);
    }
    return prepared;
}

}  // namespace objstore
