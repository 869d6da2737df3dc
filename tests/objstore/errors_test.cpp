/*
 * Checks how a failed HTTP reply or a bare XML error body turns into a ServiceError, and which
 * sentence is then shown for it. The large case table sends hand-built replies through
 * serviceErrorFromResponse, compares the resulting record field by field, and hands that same
 * record to serviceErrorText, so one case covers both steps. The later tests call the smaller
 * functions directly: the document reader, the table of messages by code, the choice of text, and
 * the conversion of a Failure back to a record. The tests share only constants, so they can run in
 * any order.
 */
#include "objstore/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace objstore {
namespace {

// statusText carries the number too, as in "404 Not Found", because the fallback for statuses such
// as 500 or 503 copies the whole string into both code and message. The status therefore has to be
// given twice and kept in step.
HttpResponse response(int status, std::string statusText, std::string body,
                      std::vector<HeaderField> headerFields = {}) {
    HttpResponse reply;
    reply.status = status;
    reply.statusText = std::move(statusText);
    reply.body = std::move(body);
    // The fields can be moved from because headerFields is the function's own copy;
    // kIdentifierHeaders passed by a case stays intact for the next one.
    for (auto& field : headerFields) reply.headers.add(std::move(field.name), std::move(field.value));
    return reply;
}

// The names differ in letter case on purpose: other cases write x-amz-bucket-region in lower case
// and still get a region, so the lookup has to ignore case. The "header-" prefix shows in a result
// that the value came from here and not from a document, whose values look like R1 or H1.
const std::vector<HeaderField> kIdentifierHeaders = {
    {"X-Amz-Request-Id", "header-request"}, {"x-amz-id-2", "header-host"}, {"X-AMZ-BUCKET-REGION", "header-region"}};

// The text fields of the record; statusCode and headers always come from the reply. The defaults
// let a case name only the leading fields it expects to be set.
struct ExpectedFields {
    // Cases fill these by position, and they are all strings, so inserting or reordering a member
    // would shift expected values without a compile error. A case that expects just a region has
    // to write empty strings for the six members before it.
    std::string code = {};
    std::string message = {};
    std::string bucketName = {};
    std::string key = {};
    std::string requestId = {};
    std::string hostId = {};
    std::string region = {};
};

struct ResponseCase {
    const char* name;
    HttpResponse reply;
    // Empty for a request on the bucket itself; this is what turns a 404 without a body from
    // NoSuchKey into NoSuchBucket.
    std::string objectName;
    ExpectedFields expected;
    // What serviceErrorText gives for the record. It can differ from expected.message: a document
    // holding just the code NoSuchBucket leaves message empty, yet the text is the table's
    // sentence.
    std::string text;
};

TEST(ServiceErrorFromResponse, ReadsTheDocumentOrFallsBackByStatusAndCompletesFromHeaders) {
    // A body that is present but has a root other than Error, so the 403 must be answered by the
    // status fallback.
    const std::string html = "<!DOCTYPE html><html><body><h1>403 Forbidden</h1></body></html>";
    // Cases that use the fallback expect the bucket "space"; those with a readable document do
    // not, since names are not filled in from the request there. The curly quotes around a region
    // are UTF-8 bytes, and the literal is split before "eu-west-2" because a hex escape would
    // otherwise swallow the "e" as another digit; "r1" needs no split.
    std::vector<ResponseCase> cases = {
        {"404 without a body names the object",
         response(404, "404 Not Found", ""), "obj",
         {"NoSuchKey", "The specified key does not exist.", "space", "obj"}, "The specified key does not exist."},
        {"404 without a body on the space itself ends with a period",
         response(404, "404 Not Found", ""), "",
         {"NoSuchBucket", "The specified bucket does not exist.", "space", ""},
         "The specified bucket does not exist."},
        {"403 with an HTML page",
         response(403, "403 Forbidden", html), "obj",
         {"AccessDenied", "Access Denied.", "space", "obj"}, "Access Denied."},
        {"409 never names the object",
         response(409, "409 Conflict", ""), "obj",
         {"Conflict", "Bucket not empty.", "space", ""}, "Bucket not empty."},
        {"412 takes the table's text",
         response(412, "412 Precondition Failed", ""), "obj",
         {"PreconditionFailed", "At least one of the pre-conditions you specified did not hold", "space", "obj"},
         "At least one of the pre-conditions you specified did not hold"},
        {"500 without a body uses the status text for code and message",
         response(500, "500 Internal Server Error", ""), "obj",
         {"500 Internal Server Error", "500 Internal Server Error", "space", ""}, "500 Internal Server Error"},
        {"fallback takes identifiers from headers",
         response(503, "503 Slow Down", "", kIdentifierHeaders), "obj",
         {"503 Slow Down", "503 Slow Down", "space", "", "header-request", "header-host", "header-region"},
         "503 Slow Down"},
        {"another root than Error is unreadable",
         response(404, "404 Not Found", "<CompleteMultipartUploadResult><Code>X</Code></CompleteMultipartUploadResult>"),
         "obj", {"NoSuchKey", "The specified key does not exist.", "space", "obj"},
         "The specified key does not exist."},
        {"a declared ISO-8859-1 encoding is unreadable",
         response(400, "400 Bad Request",
                  "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Error><Code>SlowDown</Code></Error>"),
         "obj", {"400 Bad Request", "400 Bad Request", "space", ""}, "400 Bad Request"},
        {"a declared version 1.1 is unreadable",
         response(400, "400 Bad Request", "<?xml version=\"1.1\"?><Error><Code>SlowDown</Code></Error>"), "obj",
         {"400 Bad Request", "400 Bad Request", "space", ""}, "400 Bad Request"},
        {"a body the HTTP layer cut short is unreadable",
         [] {
             // The body is well formed and says SlowDown, so the expected AccessDenied can come
             // only from the truncation flag being honoured.
             auto reply = response(403, "403 Forbidden", "<Error><Code>SlowDown</Code></Error>");
             reply.bodyTruncated = true;
             return reply;
         }(),
         "obj", {"AccessDenied", "Access Denied.", "space", "obj"}, "Access Denied."},
        {"a document's fields come only from the document",
         response(404, "404 Not Found",
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Error xmlns=\"urn:x\"><Code>NoSuchBucket</Code>"
                  "</Error>"),
         "obj", {"NoSuchBucket", "", "", ""}, "The specified bucket does not exist"},
        {"a code outside the table",
         response(503, "503 Service Unavailable", "<Error><Code>SlowDown</Code></Error>"), "obj",
         {"SlowDown"}, "Error response code SlowDown."},
        {"an empty Error element",
         response(400, "400 Bad Request", "<Error/>"), "obj", {}, "Error response code ."},
        {"every field, with entities, CDATA, namespaces and trailing garbage",
         response(403, "403 Forbidden",
                  "<s:Error xmlns:s=\"urn:s\"><s:Code>AccessDenied</s:Code><Message> a &amp; <![CDATA[<b>]]> "
                  "</Message><BucketName>doc-space</BucketName><Key>doc key</Key><RequestId>R1</RequestId>"
                  "<HostId>H1</HostId><Region>r1</Region><Other>x</Other></s:Error>\n<junk",
                  kIdentifierHeaders),
         "obj", {"AccessDenied", " a & <b> ", "doc-space", "doc key", "R1", "H1", "r1"}, " a & <b> "},
        {"RequestId and Region elements win over the headers; a missing HostId comes from its header",
         response(400, "400 Bad Request",
                  "<Error><Code>X</Code><RequestId>R1</RequestId><Region>r1</Region></Error>", kIdentifierHeaders),
         "obj", {"X", "", "", "", "R1", "header-host", "r1"}, "Error response code X."},
        {"InvalidRegion takes the header's region in place of the document's message",
         response(400, "400 Bad Request", "<Error><Code>InvalidRegion</Code><Message>wrong</Message></Error>",
                  {{"x-amz-bucket-region", "eu-west-2"}}),
         "obj", {"InvalidRegion", "Region does not match, expecting region \xe2\x80\x98" "eu-west-2\xe2\x80\x99.",
                 "", "", "", "", "eu-west-2"},
         "Region does not match, expecting region \xe2\x80\x98" "eu-west-2\xe2\x80\x99."},
        {"InvalidRegion prefers the document's Region element",
         response(400, "400 Bad Request",
                  "<Error><Code>InvalidRegion</Code><Message>wrong</Message><Region>r1</Region></Error>",
                  {{"x-amz-bucket-region", "eu-west-2"}}),
         "obj", {"InvalidRegion", "Region does not match, expecting region \xe2\x80\x98r1\xe2\x80\x99.",
                 "", "", "", "", "r1"},
         "Region does not match, expecting region \xe2\x80\x98r1\xe2\x80\x99."},
        {"InvalidRegion without any region keeps its message",
         response(400, "400 Bad Request", "<Error><Code>InvalidRegion</Code><Message>wrong</Message></Error>"),
         "obj", {"InvalidRegion", "wrong"}, "wrong"},
        {"a code is compared case-sensitively",
         response(400, "400 Bad Request", "<Error><Code>invalidregion</Code></Error>",
                  {{"x-amz-bucket-region", "eu-west-2"}}),
         "obj", {"invalidregion", "", "", "", "", "", "eu-west-2"}, "Error response code invalidregion."},
    };
    for (const auto& testCase : cases) {
        // Adds the case name to a failure reported in this pass, since the line number alone would
        // not tell which case failed.
        SCOPED_TRACE(testCase.name);
        ServiceError error = serviceErrorFromResponse(testCase.reply, "space", testCase.objectName);
        EXPECT_EQ(error.code, testCase.expected.code);
        EXPECT_EQ(error.message, testCase.expected.message);
        EXPECT_EQ(error.bucketName, testCase.expected.bucketName);
        EXPECT_EQ(error.key, testCase.expected.key);
        EXPECT_EQ(error.requestId, testCase.expected.requestId);
        EXPECT_EQ(error.hostId, testCase.expected.hostId);
        EXPECT_EQ(error.region, testCase.expected.region);
        EXPECT_EQ(error.statusCode, testCase.reply.status);
        // The count catches headers that were added or lost, which the lookups below would not
        // notice if extra ones appeared.
        EXPECT_EQ(error.headers.fields().size(), testCase.reply.headers.fields().size());
        for (const auto& field : testCase.reply.headers.fields()) {
            EXPECT_EQ(error.headers.get(field.name), field.value) << field.name;
        }
        // Runs on the record just checked, so a wrong message or code above usually shows up here
        // as well.
        EXPECT_EQ(serviceErrorText(error), testCase.text);
    }
}

TEST(ReadErrorDocument, ReadsTheFieldsOnlyFromAnErrorRoot) {
    auto error = readErrorDocument(
        "<Error><Code>InternalError</Code><Key>k</Key><BucketName>b</BucketName><HostId>h</HostId></Error>");
    // An assertion that stops the test, because the lines below dereference the result, which
    // holds a record only on success.
    ASSERT_TRUE(error.ok()) << error.failure().text();
    EXPECT_EQ(error->code, "InternalError");
    EXPECT_EQ(error->key, "k");
    EXPECT_EQ(error->bucketName, "b");
    EXPECT_EQ(error->hostId, "h");
    // The document carries no HTTP status or headers, so both stay at their defaults;
    // serviceErrorFromResponse is what adds them from the reply.
    EXPECT_EQ(error->statusCode, 0);
    EXPECT_TRUE(error->headers.empty());
    // The reader does not fill in a missing message, even for a code the table knows. The sentence
    // expected on the next line is looked up when the text is asked for.
    EXPECT_EQ(error.value().message, "");
    EXPECT_EQ(serviceErrorText(*error), "We encountered an internal error, please try again.");

    auto otherRoot = readErrorDocument(
        "<CompleteMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Location>l</Location>"
        "</CompleteMultipartUploadResult>");
    ASSERT_FALSE(otherRoot.ok());
    EXPECT_EQ(otherRoot.failure().text(), "expected element type <Error> but have <CompleteMultipartUploadResult>");

    // Empty input is a failure, unlike an empty Error element, which the case table accepts as a
    // record with blank fields.
    auto empty = readErrorDocument("");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.failure().text(), "EOF");
}

TEST(MessageForCode, KnowsTheTableExactlyAndCaseSensitively) {
    EXPECT_EQ(messageForCode("AccessDenied"), "Access Denied.");
    // No final period here, whereas the fallback for a 404 without a body ends its sentence with
    // one; the two texts are separate and must not be merged.
    EXPECT_EQ(messageForCode("NoSuchBucket"), "The specified bucket does not exist");
    EXPECT_EQ(messageForCode("AuthorizationQueryParametersError"),
              "Error parsing the X-Amz-Credential parameter; the Credential is mal-formed; expecting "
              "\"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\".");
    EXPECT_EQ(messageForCode("XAmzContentSHA256Mismatch"),
              "The provided 'x-amz-content-sha256' header does not match what was computed.");
    // An empty result means the code is not in the table, and it is what sends serviceErrorText on
    // to its last choice.
    EXPECT_EQ(messageForCode("accessdenied"), "");
    EXPECT_EQ(messageForCode("SlowDown"), "");
    EXPECT_EQ(messageForCode(""), "");
}

TEST(ServiceErrorText, PrefersTheMessageThenTheTableThenTheCode) {
    ServiceError error;
    error.code = "NoSuchKey";
    error.message = "own message";
    EXPECT_EQ(serviceErrorText(error), "own message");
    // With no message left, the same code now leads to the table's sentence; the unknown code set
    // next leaves only the generic sentence built around the code.
    error.message.clear();
    EXPECT_EQ(serviceErrorText(error), "The specified key does not exist.");
    error.code = "Custom";
    EXPECT_EQ(serviceErrorText(error), "Error response code Custom.");
}

TEST(Failure, TextAndServiceErrorViewFollowTheKindOfFailure) {
    Failure plain = Failure::plain("open f: no such file or directory");
    Failure transport = Failure::transport("Put https://h/s/o: connection refused", TransportFault::retryable);
    // No message is set and SlowDown is not in the table, so the text expected below is the
    // generic one, showing that a service failure gets its text from the record.
    ServiceError record;
    record.code = "SlowDown";
    record.requestId = "R";
    record.statusCode = 503;
    Failure service = Failure::service(record);

    EXPECT_EQ(plain.text(), "open f: no such file or directory");
    EXPECT_EQ(transport.text(), "Put https://h/s/o: connection refused");
    EXPECT_EQ(service.text(), "Error response code SlowDown.");

    // Neither kind holds a service record, so the view is blank with status 0. The failure's own
    // text is not copied into message, so it has to be read through text().
    for (const Failure& other : {plain, transport}) {
        ServiceError view = toServiceError(other);
        EXPECT_EQ(view.code, "");
        EXPECT_EQ(view.message, "");
        EXPECT_EQ(view.requestId, "");
        EXPECT_EQ(view.statusCode, 0);
    }
    ServiceError view = toServiceError(service);
    EXPECT_EQ(view.code, "SlowDown");
    EXPECT_EQ(view.requestId, "R");
    EXPECT_EQ(view.statusCode, 503);
}

}  // namespace
}  // namespace objstore
