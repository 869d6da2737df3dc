#include "objstore/signature_v4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "objstore/digest.h"

namespace objstore {
namespace {

using namespace std::chrono;

const Credentials kExampleKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
const system_clock::time_point kExampleTime = sys_days{year{2013} / 5 / 24};
constexpr std::string_view kExampleHost = "examplebucket.s3.amazonaws.com";

// AWS's worked examples of header-form signing (service s3, region us-east-1, 20130524T000000Z).
struct PublishedExample {
    std::string name;
    std::string method;
    std::string path;   // as on the request line
    std::string query;  // as a caller might write it, before canonicalization
    std::vector<HeaderField> headers;
    std::string canonicalQuery;
    std::string signedHeaders;
    std::string signature;
};

const std::vector<PublishedExample> kPublishedExamples = {
    {"GetObjectWithRange",
     "GET",
     "/test.txt",
     "",
     {{"Range", "bytes=0-9"}, {"X-Amz-Content-Sha256", std::string(kEmptySha256)}},
     "",
     "host;range;x-amz-content-sha256;x-amz-date",
     "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    {"PutObjectWithDollarInKey",
     "PUT",
     "/test%24file.text",
     "",
     {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
      {"X-Amz-Storage-Class", "REDUCED_REDUNDANCY"},
      {"X-Amz-Content-Sha256", sha256Hex("Welcome to Amazon S3.")}},
     "",
     "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
     "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
    {"GetLifecycleSubResource",
     "GET",
     "/",
     "lifecycle",
     {{"X-Amz-Content-Sha256", std::string(kEmptySha256)}},
     "lifecycle=",
     "host;x-amz-content-sha256;x-amz-date",
     "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
    {"ListWithTwoParameters",
     "GET",
     "/",
     "prefix=J&max-keys=2",
     {{"X-Amz-Content-Sha256", std::string(kEmptySha256)}},
     "max-keys=2&prefix=J",
     "host;x-amz-content-sha256;x-amz-date",
     "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
};

void PrintTo(const PublishedExample& example, std::ostream* out) { *out << example.name; }

class PublishedExampleTest : public testing::TestWithParam<PublishedExample> {};

TEST_P(PublishedExampleTest, ReproducesThePublishedAuthorizationAndLeavesTransportHeadersUnsigned) {
    const PublishedExample& example = GetParam();
    HttpRequest request;
    request.method = example.method;
    request.url = Url{"https", std::string(kExampleHost), example.path, example.query};
    // Headers that the signature must leave out; the published signatures were made without them.
    request.headers.add("User-Agent", "tarnbeck (linux; amd64) tarnbeck/0.1.0");
    request.headers.add("Content-Type", "application/octet-stream");
    request.headers.add("Content-Length", "21");
    for (const auto& field : example.headers) request.headers.add(field.name, field.value);

    signRequestV4(request, kExampleKeys, "us-east-1", kExampleTime);

    EXPECT_EQ(request.headers.get("X-Amz-Date"), "20130524T000000Z");
    EXPECT_EQ(request.url.query, example.canonicalQuery);
    EXPECT_EQ(request.headers.get("Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
                  example.signedHeaders + ", Signature=" + example.signature);
}

INSTANTIATE_TEST_SUITE_P(AwsExamples, PublishedExampleTest, testing::ValuesIn(kPublishedExamples),
                         [](const auto& info) { return info.param.name; });

TEST(CanonicalQueryV4, SortsNamesKeepsValueOrderAndEncodesAllButUnreservedBytes) {
    struct Case {
        std::string query;
        std::string canonical;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"lifecycle", "lifecycle="},
        {"uploads=", "uploads="},
        {"prefix=J&max-keys=2", "max-keys=2&prefix=J"},
        {"uploadId=abc&partNumber=3", "partNumber=3&uploadId=abc"},
        {"b=2&a=1&b=1", "a=1&b=2&b=1"},
        {"q=a+b&r=a%20b", "q=a%20b&r=a%20b"},
        {"k=a/b:c@d", "k=a%2Fb%3Ac%40d"},
        {"k=%7e%2d%2E_", "k=~-._"},
        {"k=%c3%a9", "k=%C3%A9"},
        {"a=2&Z=1", "Z=1&a=2"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonicalQueryV4(c.query), c.canonical) << c.query;
}

// The object PUT as the upload sends it to a generic endpoint.
HttpRequest objectPut(std::string host, std::string path) {
    HttpRequest request;
    request.method = "PUT";
    request.url = Url{"https", std::move(host), std::move(path), ""};
    request.headers.add("User-Agent", "tarnbeck (linux; amd64) tarnbeck/0.1.0");
    request.headers.add("Content-Type", "application/octet-stream");
    request.headers.add("X-Amz-Acl", "public-read");
    request.headers.add("X-Amz-Content-Sha256", std::string(kUnsignedPayload));
    request.headers.add("X-Amz-Date", "20240102T030405Z");
    return request;
}

TEST(CanonicalRequestV4, ObjectPutSignsHostAclPayloadAndDateWithTheEncodedPath) {
    HttpRequest request = objectPut("nyc3.storage.test:8443", "/space/my%20file%2Bv1.txt");
    std::string signedHeaders;
    EXPECT_EQ(canonicalRequestV4(request, &signedHeaders),
              "PUT\n"
              "/space/my%20file%2Bv1.txt\n"
              "\n"
              "host:nyc3.storage.test:8443\n"
              "x-amz-acl:public-read\n"
              "x-amz-content-sha256:UNSIGNED-PAYLOAD\n"
              "x-amz-date:20240102T030405Z\n"
              "\n"
              "host;x-amz-acl;x-amz-content-sha256;x-amz-date\n"
              "UNSIGNED-PAYLOAD");
    EXPECT_EQ(signedHeaders, "host;x-amz-acl;x-amz-content-sha256;x-amz-date");
}

// A value is signed as the service reads it: trimmed, and a run of blanks and tabs inside as one
// blank, so that metadata a user wrote with two blanks or a tab is not refused for its signature.
TEST(CanonicalRequestV4, JoinsRepeatedHeadersTrimmedAndDefaultsToAnUnsignedPayload) {
    HttpRequest request;
    request.method = "GET";
    request.url = Url{"https", "host.test", "/s/%7Ea", "b=1&a"};
    request.headers.add("X-Amz-Meta-Tag", " first \t  of  two ");
    request.headers.add("Authorization", "stale");
    request.headers.add("x-amz-meta-tag", "second");
    std::string signedHeaders;
    EXPECT_EQ(canonicalRequestV4(request, &signedHeaders),
              "GET\n/s/~a\na=&b=1\nhost:host.test\nx-amz-meta-tag:first of two,second\n\nhost;x-amz-meta-tag\n"
              "UNSIGNED-PAYLOAD");
    EXPECT_EQ(signedHeaders, "host;x-amz-meta-tag");
}

TEST(SignRequestV4, LastSecondOfADayNamesThatDayInTheDateAndTheScope) {
    HttpRequest request = objectPut("nyc3.storage.test", "/space/object");
    request.headers.remove("X-Amz-Date");
    auto lastMoment = sys_days{year{2023} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{999};

    signRequestV4(request, kExampleKeys, "nyc3", lastMoment);

    EXPECT_EQ(request.headers.getAll("X-Amz-Date"), std::vector<std::string>{"20231231T235959Z"});
    std::string authorization = request.headers.get("Authorization").value_or("");
    EXPECT_TRUE(authorization.starts_with(
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20231231/nyc3/s3/aws4_request, "
        "SignedHeaders=host;x-amz-acl;x-amz-content-sha256;x-amz-date, Signature="))
        << authorization;
}

TEST(SignRequestV4, SigningAgainReplacesTheDateAndTheAuthorization) {
    HttpRequest request = objectPut("nyc3.storage.test", "/space/object");
    signRequestV4(request, kExampleKeys, "nyc3", kExampleTime);
    std::string first = request.headers.get("Authorization").value_or("");

    signRequestV4(request, kExampleKeys, "nyc3", kExampleTime + seconds{1});

    EXPECT_EQ(request.headers.getAll("X-Amz-Date"), std::vector<std::string>{"20130524T000001Z"});
    ASSERT_EQ(request.headers.getAll("Authorization").size(), 1u);
    EXPECT_NE(request.headers.get("Authorization"), first);
}

TEST(SignRequestV4, LeavesTheRequestUntouchedWithoutBothKeys) {
    for (const Credentials& keys : {Credentials{"", "secret"}, Credentials{"AKID", ""}}) {
        HttpRequest request = objectPut("nyc3.storage.test", "/space/object");
        request.headers.remove("X-Amz-Date");
        request.url.query = "b=1&a";

        signRequestV4(request, keys, "nyc3", kExampleTime);

        EXPECT_FALSE(request.headers.has("Authorization"));
        EXPECT_FALSE(request.headers.has("X-Amz-Date"));
        EXPECT_EQ(request.url.query, "b=1&a");
    }
}

}  // namespace
}  // namespace objstore
