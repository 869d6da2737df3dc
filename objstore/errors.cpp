/*
 * Builds a ServiceError from a refused response and turns failures into the text that is shown.
 * serviceErrorFromResponse first tries the body as an XML error document, falls back to a record
 * made from the status and the requested names, and then lets the response headers fill what is
 * still empty. For display, serviceErrorText prefers the error's own message, then the fixed
 * table, then the bare code. Failure::text and Failure::pieces go through it for service errors,
 * so both give the same wording. Apart from the constant table, the functions share no state.
 */
#include "objstore/errors.h"

#include <array>
#include <optional>
#include <utility>

#include "objstore/region.h"
#include "objstore/xml.h"

namespace objstore {

namespace {

// Both views point at string literals, so a row's text may be handed out by messageForCode without
// any lifetime concern.
struct CodeText {
    std::string_view code;
    std::string_view text;
};

// What the service means by each code, for error documents that carry a code but no message.
constexpr std::array<CodeText, 37> kMessageTable = {{
    {"AccessDenied", "Access Denied."},
    {"BadDigest", "The Content-Md5 you specified did not match what we received."},
    {"EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size."},
    {"EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size."},
    {"IncompleteBody", "You did not provide the number of bytes specified by the Content-Length HTTP header."},
    {"InternalError", "We encountered an internal error, please try again."},
    {"InvalidAccessKeyId", "The access key ID you provided does not exist in our records."},
    {"InvalidBucketName", "The specified bucket is not valid."},
    {"InvalidDigest", "The Content-Md5 you specified is not valid."},
    {"InvalidRange", "The requested range is not satisfiable"},
    {"MalformedXML", "The XML you provided was not well-formed or did not validate against our published schema."},
    {"MissingContentLength", "You must provide the Content-Length HTTP header."},
    {"MissingContentMD5", "Missing required header for this request: Content-Md5."},
    {"MissingRequestBodyError", "Request body is empty."},
    {"NoSuchBucket", "The specified bucket does not exist"},
    {"NoSuchBucketPolicy", "The bucket policy does not exist"},
    {"NoSuchKey", "The specified key does not exist."},
    {"NoSuchUpload",
     "The specified multipart upload does not exist. The upload ID may be invalid, or the upload may have been "
     "aborted or completed."},
    {"NotImplemented", "A header you provided implies functionality that is not implemented"},
    {"PreconditionFailed", "At least one of the pre-conditions you specified did not hold"},
    {"RequestTimeTooSkewed", "The difference between the request time and the server's time is too large."},
    {"SignatureDoesNotMatch",
     "The request signature we calculated does not match the signature you provided. Check your key and signing "
     "method."},
    {"MethodNotAllowed", "The specified method is not allowed against this resource."},
    {"InvalidPart", "One or more of the specified parts could not be found."},
    {"InvalidPartOrder",
     "The list of parts was not in ascending order. The parts list must be specified in order by part number."},
    {"InvalidObjectState", "The operation is not valid for the current state of the object."},
    {"AuthorizationHeaderMalformed", "The authorization header is malformed; the region is wrong."},
    {"MalformedPOSTRequest", "The body of your POST request is not well-formed multipart/form-data."},
    {"BucketNotEmpty", "The bucket you tried to delete is not empty"},
    {"AllAccessDisabled", "All access to this bucket has been disabled."},
    {"MalformedPolicy", "Policy has invalid resource."},
    {"MissingFields", "Missing fields in request."},
    {"AuthorizationQueryParametersError",
     "Error parsing the X-Amz-Credential parameter; the Credential is mal-formed; expecting "
     "\"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\"."},
    {"MalformedDate", "Invalid date format header, expected to be in ISO8601, RFC1123 or RFC1123Z time format."},
    {"BucketAlreadyOwnedByYou", "Your previous request to create the named bucket succeeded and you already own it."},
    {"InvalidDuration", "Duration provided in the request is invalid."},
    {"XAmzContentSHA256Mismatch", "The provided 'x-amz-content-sha256' header does not match what was computed."},
}};

// The record used when a refused response carries no readable error document.
ServiceError fallbackForStatus(const HttpResponse& response, std::string_view spaceName,
                               std::string_view objectName) {
    // The bucket name is set for every status, the key only where the case concerns an object.
    // Status code, headers and request ids are left empty here, because serviceErrorFromResponse
    // adds them to either kind of record.
    ServiceError error;
    error.bucketName = spaceName;
    switch (response.status) {
        case 404:
            // Only the request tells what was missing: a 404 with an empty object name is taken as
            // a missing bucket, while one for "a.txt" becomes NoSuchKey with "a.txt" as the key.
            if (objectName.empty()) {
                // Unlike the table's text for the same code, this one ends with a period.
                error.code = "NoSuchBucket";
                error.message = "The specified bucket does not exist.";
            } else {
                error.code = "NoSuchKey";
                error.message = "The specified key does not exist.";
                error.key = objectName;
            }
            break;
        case 403:
            error.code = "AccessDenied";
            error.message = "Access Denied.";
            error.key = objectName;
            break;
        case 409:
            error.code = "Conflict";
            error.message = "Bucket not empty.";
            break;
        case 412:
            error.code = "PreconditionFailed";
            error.message = messageForCode("PreconditionFailed");
            error.key = objectName;
            break;
        default:
            // The status text stands in for the code, number included: "500 Internal Server Error"
            // becomes both code and message. Such a code matches no row of the table, and in
            // execution.cpp a retry then depends on the numeric status instead.
            error.code = response.statusText;
            error.message = response.statusText;
    }
    return error;
}

std::optional<ServiceError> readableErrorDocument(const HttpResponse& response) {
    // A body cut short by the HTTP layer could only be misread.
    if (response.bodyTruncated) return std::nullopt;
    // The reader's reason is dropped on purpose of the return type: an unreadable body yields
    // nullopt just as a truncated one does, and the caller then uses the fallback record.
    auto document = readErrorDocument(response.body);
    if (!document) return std::nullopt;
    return std::move(*document);
}

}  // namespace

// Values already in the error win over the headers, so this has to run after the document or the
// fallback has been filled in. A header that is absent leaves its field empty.
void completeFromHeaders(ServiceError& error, const Headers& headers) {
    auto fillIfEmpty = [&headers](std::string& field, std::string_view name) {
        if (field.empty()) field = headers.get(name).value_or("");
    };
    fillIfEmpty(error.requestId, "x-amz-request-id");
    fillIfEmpty(error.hostId, "x-amz-id-2");
    fillIfEmpty(error.region, "x-amz-bucket-region");
    // A region header that holds no region is not taken: a later request would carry it.
    if (!error.region.empty() && !checkRegionName(error.region)) error.region.clear();
}

// The match is exact and case-sensitive. An empty result means that the code is unknown, which
// serviceErrorText relies on to move on to its last resort.
std::string_view messageForCode(std::string_view code) {
    for (const auto& row : kMessageTable) {
        if (row.code == code) return row.text;
    }
    return {};
}

// Text that came from the service passes through fromOutside, while text of an error marked
// madeByClient is used as it stands. With no message, "NoSuchKey" gives the table's sentence, and
// "SlowDown", which has no row, gives "Error response code SlowDown."
std::string serviceErrorText(const ServiceError& error) {
    auto said = [&error](const std::string& text) {
        return error.madeByClient ? FailureText(text) : fromOutside(text);
    };
    if (!error.message.empty()) return said(error.message).printed();
    std::string_view tableText = messageForCode(error.code);
    if (!tableText.empty()) return std::string(tableText);
    return ("Error response code " + said(error.code) + ".").printed();
}

std::string Failure::text() const { return pieces().printed(); }

FailureText Failure::pieces() const {
    // A service error's text is made printable as a whole; the printed text is safe as it is.
    if (isServiceError()) return serviceErrorText(serviceError());
    return std::get<FailureText>(content_);
}

// A failure that is no service error gives an empty record, so a caller can compare the code
// without asking for the kind first: attemptOnce does so, and the empty code matches none of its
// retryable ones.
ServiceError toServiceError(const Failure& failure) {
    return failure.isServiceError() ? failure.serviceError() : ServiceError{};
}

Result<ServiceError> readErrorDocument(std::string_view body) {
    auto document = readXmlDocument(body);
    if (!document) return document.failure();
    // The root name is chosen by the sender, so it is marked as outside text before it enters the
    // failure.
    if (document->rootName != "Error") {
        return Failure::plain("expected element type <Error> but have <" + fromOutside(document->rootName) + ">");
    }
    ServiceError error;
    error.code = document->child("Code");
    error.message = document->child("Message");
    error.bucketName = document->child("BucketName");
    error.key = document->child("Key");
    error.requestId = document->child("RequestId");
    error.hostId = document->child("HostId");
    error.region = document->child("Region");
    // A later request would carry the region, so a document that names no region is no document.
    if (!error.region.empty()) {
        // One bad region discards the whole document, code and message included. A 403 whose
        // document has such a region is therefore reported through the fallback as "AccessDenied".
        // An empty region passes, since completeFromHeaders may still supply one.
        if (auto region = checkRegionName(error.region); !region) return region.failure();
    }
    return error;
}

ServiceError serviceErrorFromResponse(const HttpResponse& response, std::string_view spaceName,
                                      std::string_view objectName) {
    std::optional<ServiceError> document = readableErrorDocument(response);
    // The choice is all or nothing: fields of a readable document are not topped up from the
    // fallback, so a document without a message keeps it empty and serviceErrorText looks the code
    // up later.
    ServiceError error = document ? std::move(*document) : fallbackForStatus(response, spaceName, objectName);
    error.statusCode = response.status;
    completeFromHeaders(error, response.headers);
    // This test has to follow completeFromHeaders, because the region may have come from the
    // header alone. The service's own message is replaced: with region "eu-west-1" the user reads
    // that ‘eu-west-1’ is expected.
    if (error.code == "InvalidRegion" && !error.region.empty()) {
        error.message = "Region does not match, expecting region ‘" + error.region + "’.";
    }
    error.headers = response.headers;
    return error;
}

}  // namespace objstore
