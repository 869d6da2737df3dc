#include "objstore/signature_v2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace objstore {
namespace {

using namespace std::chrono;

const Credentials kExampleKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

HttpRequest request(std::string method, std::string host, std::string path, std::string query,
                    std::vector<HeaderField> headers) {
    HttpRequest built;
    built.method = std::move(method);
    built.url = Url{"https", std::move(host), std::move(path), std::move(query)};
    for (auto& field : headers) built.headers.add(std::move(field.name), std::move(field.value));
    return built;
}

struct Example {
    std::string name;
    HttpRequest request;
    bool virtualHost;
    std::string stringToSign;
    std::string signature;  // empty where only the string to sign is checked
};

// AWS's worked examples, each rebuilt as the request that produced it.
std::vector<Example> publishedExamples() {
    return {
        {"GetObject",
         request("GET", "johnsmith.s3.amazonaws.com", "/photos/puppy.jpg", "",
                 {{"Date", "Tue, 27 Mar 2007 19:36:42 +0000"}}),
         true, "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg", "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
        {"PutObjectWithContentType",
         request("PUT", "johnsmith.s3.amazonaws.com", "/photos/puppy.jpg", "",
                 {{"Content-Type", "image/jpeg"}, {"Date", "Tue, 27 Mar 2007 21:15:45 +0000"}}),
         true, "PUT\n\nimage/jpeg\nTue, 27 Mar 2007 21:15:45 +0000\n/johnsmith/photos/puppy.jpg",
         "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
        {"ListingQueryIsNotSigned",
         request("GET", "johnsmith.s3.amazonaws.com", "/", "prefix=photos&max-keys=50&marker=puppy",
                 {{"User-Agent", "Mozilla/5.0"}, {"Date", "Tue, 27 Mar 2007 19:42:41 +0000"}}),
         true, "GET\n\n\nTue, 27 Mar 2007 19:42:41 +0000\n/johnsmith/", "htDYFYduRNen8P9ZfE/s9SuKy0U="},
        {"AclSubResource",
         request("GET", "johnsmith.s3.amazonaws.com", "/", "acl", {{"Date", "Tue, 27 Mar 2007 19:44:46 +0000"}}),
         true, "GET\n\n\nTue, 27 Mar 2007 19:44:46 +0000\n/johnsmith/?acl", "c2WLPFtWHVgbEmeEG93a4cG37dM="},
        {"ListSpaces",
         request("GET", "s3.amazonaws.com", "/", "", {{"Date", "Wed, 28 Mar 2007 01:29:59 +0000"}}), false,
         "GET\n\n\nWed, 28 Mar 2007 01:29:59 +0000\n/", "qGdzdERIC03wnaRNKh6OqZehG9s="},
    };
}

// The requests this system signs with the older scheme, and the corners of the resource rules.
std::vector<Example> systemCases() {
    const std::string date = "Tue, 02 Jan 2024 03:04:05 GMT";
    return {
        {"RegionLookup", request("GET", "storage.googleapis.com", "/S/", "location=", {{"Date", date}}), false,
         "GET\n\n\n" + date + "\n/S/?location", ""},
        {"ObjectUpload",
         request("PUT", "S.storage.googleapis.com", "/my%20object%2Bv1", "",
                 {{"User-Agent", "tarnbeck (linux; amd64) tarnbeck/0.1.0"},
                  {"Content-Type", "application/octet-stream"},
                  {"X-Amz-Acl", "public-read"},
                  {"Date", date}}),
         true, "PUT\n\napplication/octet-stream\n" + date + "\nx-amz-acl:public-read\n/S/my%20object%2Bv1", ""},
        {"SpaceWithDotInPathStyle",
         request("PUT", "storage.googleapis.com", "/my.space/a%7Eb", "", {{"Date", date}}), false,
         "PUT\n\n\n" + date + "\n/my.space/a~b", ""},
        {"VirtualHostWithoutDot", request("GET", "localhost:8443", "/o", "", {{"Date", date}}), true,
         "GET\n\n\n" + date + "\n/o", ""},
        {"OnlyListedSubResourcesInListOrderWithDecodedFirstValue",
         request("GET", "storage.googleapis.com", "/S/o", "uploadId=u%20v&uploadId=w&Acl=&ACL=x&partNumber=2&other=1",
                 {{"Date", date}}),
         false, "GET\n\n\n" + date + "\n/S/o?partNumber=2&uploadId=u v", ""},
        {"AmzHeadersLowerCasedSortedAndJoinedInOrderAdded",
         request("PUT", "storage.googleapis.com", "/S/o", "",
                 {{"X-Amzfoo", "z"},
                  {"X-Amz-Meta-A", " 1"},
                  {"Content-Md5", "1B2M2Y8AsgTpgAmY7PhCfg=="},
                  {"x-amz-meta-a", "2"},
                  {"X-Amz-Acl", "public-read"},
                  {"Date", date}}),
         false,
         "PUT\n1B2M2Y8AsgTpgAmY7PhCfg==\n\n" + date + "\nx-amz-acl:public-read\nx-amz-meta-a: 1,2\nx-amzfoo:z\n/S/o",
         ""},
    };
}

TEST(StringToSignV2, MatchesEachPublishedAndSystemRequest) {
    std::vector<Example> examples = publishedExamples();
    for (auto& c : systemCases()) examples.push_back(std::move(c));
    for (const auto& example : examples) {
        EXPECT_EQ(stringToSignV2(example.request, example.virtualHost), example.stringToSign) << example.name;
    }
}

TEST(SignRequestV2, ReproducesThePublishedSignaturesAndKeepsTheGivenDate) {
    for (auto example : publishedExamples()) {
        std::string date = example.request.headers.get("Date").value_or("");
        signRequestV2(example.request, kExampleKeys, example.virtualHost, sys_days{year{2024} / 1 / 2});
        EXPECT_EQ(example.request.headers.getAll("Date"), std::vector<std::string>{date}) << example.name;
        EXPECT_EQ(example.request.headers.get("Authorization"), "AWS AKIAIOSFODNN7EXAMPLE:" + example.signature)
            << example.name;
    }
}

TEST(SignRequestV2, AddsAnEnglishHttpDateAndNoSignatureV4Headers) {
    HttpRequest lookup = request("GET", "storage.googleapis.com", "/S/", "location=", {});
    signRequestV2(lookup, kExampleKeys, false, sys_days{year{2024} / 1 / 2} + hours{3} + minutes{4} + seconds{5});

    EXPECT_EQ(lookup.headers.get("Date"), "Tue, 02 Jan 2024 03:04:05 GMT");
    // HMAC-SHA1 of "GET\n\n\nTue, 02 Jan 2024 03:04:05 GMT\n/S/?location", computed independently.
    EXPECT_EQ(lookup.headers.get("Authorization"), "AWS AKIAIOSFODNN7EXAMPLE:MZ4fPFiU4ZucQ8BQo7HfWm2Y9HQ=");
    EXPECT_FALSE(lookup.headers.has("X-Amz-Date"));
    EXPECT_FALSE(lookup.headers.has("X-Amz-Content-Sha256"));
    EXPECT_EQ(lookup.url.query, "location=");
}

TEST(SignRequestV2, DateNamesEveryDayAndMonthAndDropsFractionsOfASecond) {
    struct Case {
        system_clock::time_point now;
        std::string date;
    };
    const std::vector<Case> cases = {
        {sys_days{year{2024} / 2 / 29}, "Thu, 29 Feb 2024 00:00:00 GMT"},
        {sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{999},
         "Fri, 31 Dec 1999 23:59:59 GMT"},
        {sys_days{year{2023} / 7 / 9} + hours{12}, "Sun, 09 Jul 2023 12:00:00 GMT"},
        {sys_days{year{2023} / 10 / 14}, "Sat, 14 Oct 2023 00:00:00 GMT"},
    };
    for (const auto& c : cases) {
        HttpRequest signedRequest = request("GET", "storage.googleapis.com", "/S/", "", {});
        signRequestV2(signedRequest, kExampleKeys, false, c.now);
        EXPECT_EQ(signedRequest.headers.get("Date"), c.date);
    }
}

TEST(SignRequestV2, LeavesTheRequestUnsignedWithoutBothKeys) {
    for (const Credentials& keys : {Credentials{"", "secret"}, Credentials{"AKID", ""}}) {
        HttpRequest unsignedRequest = request("GET", "storage.googleapis.com", "/S/", "location=", {});
        signRequestV2(unsignedRequest, keys, false, sys_days{year{2024} / 1 / 2});
        EXPECT_TRUE(unsignedRequest.headers.empty());
    }
}

}  // namespace
}  // namespace objstore
