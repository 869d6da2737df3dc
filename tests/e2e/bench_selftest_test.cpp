// The test bench checked on its own, with libcurl and small system programs as the clients, so that
// the end-to-end tests can trust what it scripts and records.
#include "tests/bench/bench.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>

namespace bench {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// What one libcurl exchange gave back.
struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    long httpVersion = 0;
    std::string headers;
    std::string body;
};

struct FetchOptions {
    std::string method;  // empty: GET, or PUT when there is an upload
    std::vector<std::string> headers;
    std::string body;           // sent from memory when not empty
    std::string uploadFile;     // sent from this file when not empty
    bool chunked = false;       // send the body without announcing its length
    std::string proxy;
    std::string caFile;
    long timeoutMs = 20'000;
};

struct UploadSource {
    std::string_view data;
    std::FILE* file = nullptr;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

std::size_t supply(char* buffer, std::size_t size, std::size_t count, void* source) {
    auto* upload = static_cast<UploadSource*>(source);
    if (upload->file != nullptr) return std::fread(buffer, 1, size * count, upload->file);
    std::size_t n = std::min(size * count, upload->data.size());
    std::copy_n(upload->data.data(), n, buffer);
    upload->data.remove_prefix(n);
    return n;
}

Fetched fetch(const std::string& url, const FetchOptions& options) {
    Fetched result;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    UploadSource source{options.body, nullptr};
    if (!options.uploadFile.empty()) source.file = std::fopen(options.uploadFile.c_str(), "rb");
    if (!options.body.empty() || source.file != nullptr) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, supply);
        curl_easy_setopt(curl, CURLOPT_READDATA, &source);
        curl_off_t size = source.file != nullptr ? static_cast<curl_off_t>(std::filesystem::file_size(options.uploadFile))
                                                 : static_cast<curl_off_t>(options.body.size());
        if (!options.chunked) curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, size);
    }
    if (!options.method.empty()) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    for (const std::string& header : options.headers) headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &result.httpVersion);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (source.file != nullptr) std::fclose(source.file);
    return result;
}

class BenchTest : public TempDirTest {
protected:
    FetchOptions trusted() const {
        FetchOptions options;
        options.caFile = ca.caFile();
        return options;
    }

    TestCa ca;
    TestServer server{ca.issue()};
};

TEST_F(BenchTest, AnswersAsScriptedInOrderThenWithDefault) {
    ScriptedResponse created;
    created.status = 201;
    created.headers = {{"ETag", "\"abc\""}, {"x-lower", "Kept"}};
    created.body = "made";
    server.enqueue(created);
    ScriptedResponse missing;
    missing.status = 404;
    missing.reason = "Nowhere To Be Found";
    server.enqueue(missing);

    Fetched first = fetch(server.url() + "/space/a%20b?z=1&a=2", trusted());
    Fetched second = fetch(server.url() + "/x", trusted());
    Fetched third = fetch(server.url() + "/y", trusted());

    EXPECT_EQ(first.code, CURLE_OK);
    EXPECT_EQ(first.status, 201);
    EXPECT_EQ(first.httpVersion, CURL_HTTP_VERSION_1_1);  // http/1.1 chosen by ALPN
    EXPECT_EQ(first.headers, "HTTP/1.1 201 Created\r\nETag: \"abc\"\r\nx-lower: Kept\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(first.body, "made");
    EXPECT_EQ(second.headers, "HTTP/1.1 404 Nowhere To Be Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(third.body, "");
    EXPECT_EQ(server.unusedResponses(), 0u);

    std::vector<ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/space/a%20b?z=1&a=2");
    EXPECT_EQ(requests[0].path(), "/space/a%20b");
    EXPECT_EQ(requests[0].query(), "z=1&a=2");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    EXPECT_EQ(requests[0].header("host"), server.hostPort());
    EXPECT_EQ(requests[0].serverName, "");  // an IP address is never sent as a server name
    EXPECT_LE(requests[0].arrival, requests[1].arrival);
    EXPECT_LE(requests[1].arrival, requests[2].arrival);
    EXPECT_NE(requests[0].connection, requests[1].connection);  // each fetch has its own handle
}

TEST_F(BenchTest, RecordsHeadersWithTheirCaseAndOrderAndTheBody) {
    FetchOptions options = trusted();
    options.method = "POST";
    options.headers = {"X-Amz-Meta-Color: blue", "lower-case:  spaced value ", "UPPER: 1", "x-amz-meta-color: red"};
    options.body = "<Complete/>";
    fetch(server.url() + "/space/object?uploads", options);

    std::vector<ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const ReceivedRequest& request = requests[0];
    std::vector<std::string> names;
    for (const Header& header : request.headers) names.push_back(header.name);
    EXPECT_THAT(names, ElementsAre("Host", "Accept", "X-Amz-Meta-Color", "lower-case", "UPPER", "x-amz-meta-color",
                                   "Content-Length"));
    EXPECT_EQ(request.header("LOWER-CASE"), "spaced value");
    EXPECT_EQ(request.header("x-amz-meta-color"), "blue");
    EXPECT_EQ(request.headerCount("X-AMZ-META-COLOR"), 2u);
    EXPECT_EQ(request.header("Missing"), std::nullopt);
    EXPECT_TRUE(request.head.starts_with("POST /space/object?uploads HTTP/1.1\r\nHost: "));
    EXPECT_NE(request.head.find("\r\nlower-case:  spaced value \r\n"), std::string::npos);
    EXPECT_TRUE(request.head.ends_with("\r\n\r\n"));
    EXPECT_EQ(request.body, "<Complete/>");
    EXPECT_EQ(request.bodyLength, 11u);
    EXPECT_EQ(request.bodySha256, sha256Hex("<Complete/>"));
    EXPECT_TRUE(request.bodyComplete);
    EXPECT_FALSE(request.chunked);
}

TEST_F(BenchTest, ReadsChunkedBodies) {
    FetchOptions options = trusted();
    options.body = patternBytes(0, 100'000);
    options.chunked = true;
    Fetched fetched = fetch(server.url() + "/c", options);

    EXPECT_EQ(fetched.status, 200);
    std::vector<ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].chunked);
    EXPECT_TRUE(requests[0].bodyComplete);
    EXPECT_EQ(requests[0].bodyLength, 100'000u);
    EXPECT_EQ(requests[0].body, options.body);
}

TEST_F(BenchTest, Reads200MiBBodyWithItsLengthAndDigest) {
    constexpr std::uint64_t kSize = 200ull << 20;
    std::string file = makePatternFile(temp.file("big"), kSize);
    FetchOptions options = trusted();
    options.uploadFile = file;
    Fetched fetched = fetch(server.url() + "/space/big", options);

    EXPECT_EQ(fetched.code, CURLE_OK);
    std::vector<ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(kSize));
    EXPECT_EQ(requests[0].bodyLength, kSize);
    EXPECT_EQ(requests[0].bodySha256, sha256OfFile(file));
    EXPECT_TRUE(requests[0].bodyComplete);
    EXPECT_EQ(requests[0].body, "");  // too big to keep
}

TEST_F(BenchTest, KeepsTheConnectionAliveBetweenRequests) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.caFile().c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    std::string ignored;
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ignored);
    for (const char* path : {"/one", "/two"}) {
        curl_easy_setopt(curl, CURLOPT_URL, (server.url() + path).c_str());
        EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    }
    curl_easy_cleanup(curl);

    std::vector<ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(BenchTest, HandlerAnswersWhenTheQueueIsEmpty) {
    ScriptedResponse queued;
    queued.body = "queued";
    server.enqueue(queued);
    server.setHandler([](const ReceivedRequest& request) {
        ScriptedResponse response = xmlResponse(503, "<Error><Code>SlowDown</Code></Error>");
        response.headers.push_back({"X-Target", request.target});
        return response;
    });

    Fetched first = fetch(server.url() + "/a", trusted());
    Fetched second = fetch(server.url() + "/b?c", trusted());

    EXPECT_EQ(first.body, "queued");
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(second.headers,
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/xml\r\nX-Target: /b?c\r\n"
              "Content-Length: 36\r\n\r\n");
    EXPECT_EQ(second.body, "<Error><Code>SlowDown</Code></Error>");
}

struct FaultCase {
    std::string name;
    Action action;
    std::string responseBody;
    CURLcode clientSees;
};

class BenchFaultTest : public BenchTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(BenchFaultTest, BreaksTheExchangeAsScripted) {
    ScriptedResponse response;
    response.action = GetParam().action;
    response.body = GetParam().responseBody;
    server.enqueue(response);
    FetchOptions options = trusted();
    options.body = "payload";
    Fetched fetched = fetch(server.url() + "/f", options);

    EXPECT_EQ(fetched.code, GetParam().clientSees) << curl_easy_strerror(fetched.code);
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    EXPECT_EQ(server.requests()[0].body, "payload");  // read in full before the fault
}

INSTANTIATE_TEST_SUITE_P(
    Actions, BenchFaultTest,
    ::testing::Values(FaultCase{"CloseBeforeAnswer", Action::CloseBeforeAnswer, "", CURLE_GOT_NOTHING},
                      FaultCase{"CloseAfterHeaders", Action::CloseAfterHeaders, "0123456789", CURLE_PARTIAL_FILE},
                      FaultCase{"ShortBody", Action::ShortBody, "0123456789", CURLE_PARTIAL_FILE}),
    [](const auto& info) { return info.param.name; });

TEST_F(BenchTest, ShortBodySendsTheFirstHalfOfWhatItAnnounces) {
    ScriptedResponse response;
    response.action = Action::ShortBody;
    response.body = "0123456789";
    server.enqueue(response);
    Fetched fetched = fetch(server.url() + "/s", trusted());

    EXPECT_EQ(fetched.headers, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    EXPECT_EQ(fetched.body, "01234");
}

TEST_F(BenchTest, ResetsInTheMiddleOfTheRequestBody) {
    ScriptedResponse response;
    response.action = Action::ResetDuringBody;
    server.enqueue(response);
    constexpr std::uint64_t kSize = 64ull << 20;
    FetchOptions options = trusted();
    options.uploadFile = makeSparseFile(temp.file("reset"), kSize);
    Fetched fetched = fetch(server.url() + "/r", options);

    EXPECT_TRUE(fetched.code == CURLE_SEND_ERROR || fetched.code == CURLE_RECV_ERROR)
        << curl_easy_strerror(fetched.code);
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    ReceivedRequest request = server.requests()[0];
    EXPECT_FALSE(request.bodyComplete);
    EXPECT_EQ(request.bodyLength, kSize / 2);
}

TEST_F(BenchTest, AnswersBeforeReadingTheBodyWhenAsked) {
    ScriptedResponse response;
    response.status = 403;
    response.answerBeforeBody = true;
    response.body = "denied";
    server.enqueue(response);
    FetchOptions options = trusted();
    options.uploadFile = makeSparseFile(temp.file("early"), 64ull << 20);
    Fetched fetched = fetch(server.url() + "/e", options);

    EXPECT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
    EXPECT_EQ(fetched.status, 403);
    EXPECT_EQ(fetched.body, "denied");
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    ReceivedRequest request = server.requests()[0];
    // The client saw the refusal long before its 64 MiB were through, and gave up sending them.
    EXPECT_FALSE(request.bodyComplete);
    EXPECT_LT(request.bodyLength, 64ull << 20);
}

TEST_F(BenchTest, DelaysTheAnswer) {
    ScriptedResponse response;
    response.delay = 300ms;
    server.enqueue(response);
    auto start = std::chrono::steady_clock::now();
    Fetched fetched = fetch(server.url() + "/d", trusted());

    EXPECT_EQ(fetched.status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(BenchTest, CountsRequestsInFlightAndHoldsUnansweredOnesUntilStopped) {
    ScriptedResponse silent;
    silent.action = Action::NeverAnswer;
    for (int i = 0; i < 3; ++i) server.enqueue(silent);
    std::vector<Fetched> fetched(3);
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&, i] { fetched[i] = fetch(server.url() + "/held", trusted()); });
    }
    ASSERT_TRUE(server.waitForRequests(3, 10s));
    EXPECT_EQ(server.maxInFlight(), 3u);
    server.stop();
    for (std::thread& client : clients) client.join();

    for (const Fetched& one : fetched) EXPECT_EQ(one.code, CURLE_GOT_NOTHING) << curl_easy_strerror(one.code);
    EXPECT_EQ(server.connections(), 3u);
}

TEST_F(BenchTest, ServesOverIpv6) {
    ServerOptions options;
    options.ipv6 = true;
    TestServer v6(ca.issue(), options);
    Fetched fetched = fetch(v6.url() + "/six", trusted());

    EXPECT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
    ASSERT_EQ(v6.requests().size(), 1u);
    EXPECT_EQ(v6.requests()[0].header("Host"), v6.hostPort());
}

TEST_F(BenchTest, ProxyTunnelsOutsideHostNamesToLoopbackServers) {
    CertificateOptions names;
    names.names = {"s3.amazonaws.com", "*.s3.amazonaws.com"};
    TestServer s3(ca.issue(names));
    names.names = {"storage.googleapis.com"};
    TestServer gcs(ca.issue(names));
    ConnectProxy proxy(s3.port());
    proxy.route("storage.googleapis.com:443", gcs.port());
    FetchOptions options = trusted();
    options.proxy = proxy.url();
    options.body = "through the tunnel";

    Fetched toS3 = fetch("https://space.s3.amazonaws.com/object", options);
    Fetched toGcs = fetch("https://storage.googleapis.com/space/object", options);

    EXPECT_EQ(toS3.code, CURLE_OK) << curl_easy_strerror(toS3.code);
    EXPECT_EQ(toGcs.code, CURLE_OK) << curl_easy_strerror(toGcs.code);
    EXPECT_THAT(proxy.connectTargets(), ElementsAre("space.s3.amazonaws.com:443", "storage.googleapis.com:443"));
    ASSERT_EQ(s3.requests().size(), 1u);
    EXPECT_EQ(s3.requests()[0].header("Host"), "space.s3.amazonaws.com");
    EXPECT_EQ(s3.requests()[0].serverName, "space.s3.amazonaws.com");
    EXPECT_EQ(s3.requests()[0].body, "through the tunnel");
    ASSERT_EQ(gcs.requests().size(), 1u);
    EXPECT_EQ(gcs.requests()[0].target, "/space/object");
}

TEST_F(BenchTest, ProxyRefusesPlainRequests) {
    ConnectProxy proxy(server.port());
    FetchOptions options;
    options.proxy = proxy.url();
    Fetched fetched = fetch("http://example.invalid/", options);

    EXPECT_EQ(fetched.status, 405);
    EXPECT_TRUE(proxy.connectTargets().empty());
}

struct CertificateCase {
    std::string name;
    bool expired;
    std::vector<std::string> names;
    bool otherCa;
};

class BenchCertificateTest : public BenchTest, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(BenchCertificateTest, ClientRefusesTheBadCertificate) {
    TestCa otherCa;
    CertificateOptions options;
    options.expired = GetParam().expired;
    options.names = GetParam().names;
    TestServer bad(GetParam().otherCa ? otherCa.issue(options) : ca.issue(options));
    Fetched fetched = fetch(bad.url() + "/", trusted());

    EXPECT_EQ(fetched.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(fetched.code);
    EXPECT_TRUE(bad.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, BenchCertificateTest,
                         ::testing::Values(CertificateCase{"Expired", true, {"127.0.0.1"}, false},
                                           CertificateCase{"WrongHost", false, {"elsewhere.example"}, false},
                                           CertificateCase{"OtherCa", false, {"127.0.0.1"}, true}),
                         [](const auto& info) { return info.param.name; });

// AWS's published Signature Version 4 examples (service s3, region us-east-1, 20130524T000000Z,
// the documentation's example key pair), as requests a server would receive them.
constexpr std::string_view kExampleAccessKey = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct PublishedExample {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;  // without Authorization
    std::string body;
    std::string signedHeaders;
    std::string signature;
};

ReceivedRequest receivedExample(const PublishedExample& example) {
    ReceivedRequest request;
    request.method = example.method;
    request.target = example.target;
    request.version = "HTTP/1.1";
    request.headers = example.headers;
    request.headers.push_back({"Authorization", "AWS4-HMAC-SHA256 Credential=" + std::string(kExampleAccessKey) +
                                                    "/20130524/us-east-1/s3/aws4_request,SignedHeaders=" +
                                                    example.signedHeaders + ",Signature=" + example.signature});
    request.body = example.body;
    request.bodyLength = example.body.size();
    request.bodySha256 = sha256Hex(example.body);
    request.bodyComplete = true;
    return request;
}

const std::vector<PublishedExample> kPublishedExamples = {
    {"GetObjectWithRange",
     "GET",
     "/test.txt",
     {{"Host", "examplebucket.s3.amazonaws.com"},
      {"Range", "bytes=0-9"},
      {"x-amz-content-sha256", std::string(kEmptyDigest)},
      {"x-amz-date", "20130524T000000Z"}},
     "",
     "host;range;x-amz-content-sha256;x-amz-date",
     "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    {"PutObjectWithDollarInKey",
     "PUT",
     "/test%24file.text",
     {{"Host", "examplebucket.s3.amazonaws.com"},
      {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
      {"x-amz-date", "20130524T000000Z"},
      {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
      {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
     "Welcome to Amazon S3.",
     "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
     "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
    {"GetLifecycleSubResource",
     "GET",
     "/?lifecycle",
     {{"Host", "examplebucket.s3.amazonaws.com"},
      {"x-amz-content-sha256", std::string(kEmptyDigest)},
      {"x-amz-date", "20130524T000000Z"}},
     "",
     "host;x-amz-content-sha256;x-amz-date",
     "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
    {"ListWithParametersOutOfOrder",
     "GET",
     "/?prefix=J&max-keys=2",
     {{"Host", "examplebucket.s3.amazonaws.com"},
      {"x-amz-content-sha256", std::string(kEmptyDigest)},
      {"x-amz-date", "20130524T000000Z"}},
     "",
     "host;x-amz-content-sha256;x-amz-date",
     "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
};

TEST(SigV4Check, AcceptsThePublishedExamples) {
    for (const PublishedExample& example : kPublishedExamples) {
        std::string why;
        EXPECT_TRUE(verifySigV4(receivedExample(example), kExampleSecret, &why)) << example.name << ": " << why;
    }
}

TEST(SigV4Check, ParsesTheAuthorizationParts) {
    ReceivedRequest request = receivedExample(kPublishedExamples[1]);
    std::optional<SigV4Authorization> parsed = parseSigV4Authorization(*request.header("Authorization"));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->accessKey, kExampleAccessKey);
    EXPECT_EQ(parsed->date, "20130524");
    EXPECT_EQ(parsed->region, "us-east-1");
    EXPECT_EQ(parsed->service, "s3");
    EXPECT_THAT(parsed->signedHeaders,
                ElementsAre("date", "host", "x-amz-content-sha256", "x-amz-date", "x-amz-storage-class"));
    EXPECT_EQ(canonicalQueryV4("prefix=J&max-keys=2&a%2fb=c d&empty"), "a%2Fb=c%20d&empty=&max-keys=2&prefix=J");
}

struct Tampering {
    std::string name;
    std::function<void(ReceivedRequest&)> change;
    std::string why;  // part of the reason given
};

TEST(SigV4Check, RefusesTamperedRequestsAndSaysWhy) {
    auto setHeader = [](ReceivedRequest& request, const std::string& name, const std::string& value) {
        for (Header& header : request.headers) {
            if (header.name == name) header.value = value;
        }
    };
    const std::vector<Tampering> cases = {
        {"SignedValueChanged", [&](ReceivedRequest& r) { setHeader(r, "Range", "bytes=0-10"); }, "should be"},
        {"PathChanged", [](ReceivedRequest& r) { r.target = "/test.txt2"; }, "should be"},
        {"MethodChanged", [](ReceivedRequest& r) { r.method = "HEAD"; }, "should be"},
        {"UnsignedAmzHeader", [](ReceivedRequest& r) { r.headers.push_back({"X-Amz-Acl", "public-read"}); },
         "X-Amz-Acl is sent but not signed"},
        {"SignedHeaderMissing", [](ReceivedRequest& r) { r.headers.erase(r.headers.begin() + 1); },
         "signed header range is not in the request"},
        {"BodyNotTheHashedOne", [](ReceivedRequest& r) { r.bodySha256 = sha256Hex("other"); },
         "is not the digest of the body received"},
        {"ScopeDateDiffers", [&](ReceivedRequest& r) { setHeader(r, "x-amz-date", "20130525T000000Z"); },
         "scope date 20130524 is not the date of X-Amz-Date 20130525T000000Z"},
        {"NoAuthorization", [](ReceivedRequest& r) { r.headers.pop_back(); }, "no Authorization header"},
    };
    for (const Tampering& tampering : cases) {
        ReceivedRequest request = receivedExample(kPublishedExamples[0]);
        tampering.change(request);
        std::string why;
        EXPECT_FALSE(verifySigV4(request, kExampleSecret, &why)) << tampering.name;
        EXPECT_NE(why.find(tampering.why), std::string::npos) << tampering.name << ": " << why;
    }
    std::string why;
    EXPECT_FALSE(verifySigV4(receivedExample(kPublishedExamples[0]), "wrong secret", &why));
}

TEST(SigV2Check, ReproducesPublishedSignaturesAndRefusesAlteredRequests) {
    const std::string google = "storage.googleapis.com";
    // A region lookup signed with the published example key; its signature was worked out apart.
    const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    const ReceivedRequest lookup{
        .method = "GET",
        .target = "/S/?location=",
        .headers = {{"Host", "storage.googleapis.com"},
                    {"Date", "Tue, 02 Jan 2024 03:04:05 GMT"},
                    {"Authorization", "AWS AKIAIOSFODNN7EXAMPLE:MZ4fPFiU4ZucQ8BQo7HfWm2Y9HQ="}}};
    std::string why;
    EXPECT_TRUE(verifySigV2(lookup, secret, google, &why)) << why;

    struct Altered {
        const char* name;
        std::size_t header;
        std::string value;
    };
    const Altered altered[] = {
        {"another space named by the host", 0, "T.storage.googleapis.com"},
        {"the day name of another date", 1, "Wed, 02 Jan 2024 03:04:05 GMT"},
        {"a date in another form", 1, "Tue, 02 Jan 2024 03:04:05 +0000"},
        {"another signature", 2, "AWS AKIAIOSFODNN7EXAMPLE:MZ4fPFiU4ZucQ8BQo7HfWm2Y9HR="},
        {"a signature without padding", 2, "AWS AKIAIOSFODNN7EXAMPLE:MZ4fPFiU4ZucQ8BQo7HfWm2Y9HQ"},
    };
    for (const auto& change : altered) {
        ReceivedRequest request = lookup;
        request.headers[change.header].value = change.value;
        EXPECT_FALSE(verifySigV2(request, secret, google)) << change.name;
    }
    ReceivedRequest withAmzHeader = lookup;
    withAmzHeader.headers.push_back({"X-Amz-Meta-Color", "red"});
    EXPECT_FALSE(verifySigV2(withAmzHeader, secret, google));

    // The resource rules, on AWS's published examples.
    const ReceivedRequest listing{.method = "GET",
                                  .target = "/?prefix=photos&max-keys=50&marker=puppy",
                                  .headers = {{"Host", "johnsmith.s3.amazonaws.com"},
                                              {"Date", "Tue, 27 Mar 2007 19:42:41 +0000"}}};
    EXPECT_EQ(stringToSignV2(listing, "s3.amazonaws.com"), "GET\n\n\nTue, 27 Mar 2007 19:42:41 +0000\n/johnsmith/");
    const ReceivedRequest parts{.method = "PUT",
                                .target = "/S/o?uploadId=u%20v&uploadId=w&Acl=&partNumber=2&other=1",
                                .headers = {{"Host", "storage.googleapis.com"},
                                            {"X-Amz-Meta-B", "2"},
                                            {"x-amz-acl", "private"},
                                            {"X-AMZ-META-B", "1"},
                                            {"Date", "Tue, 02 Jan 2024 03:04:05 GMT"}}};
    EXPECT_EQ(stringToSignV2(parts, google), "PUT\n\n\nTue, 02 Jan 2024 03:04:05 GMT\n"
                                             "x-amz-acl:private\nx-amz-meta-b:2,1\n"
                                             "/S/o?partNumber=2&uploadId=u v");
}

TEST(ProgramRunner, PassesExactlyTheGivenEnvironment) {
    RunResult result = runProgram("/usr/bin/env", {}, {{"DO_ACCESS_KEY", "a b"}, {"EMPTY", ""}});

    EXPECT_EQ(result.out, "DO_ACCESS_KEY=a b\nEMPTY=\n");
    EXPECT_EQ(result.exitStatus, 0);
}

TEST(ProgramRunner, FeedsAPipeAndCapturesBothStreamsAndTheStatus) {
    RunOptions options;
    options.stdinBytes = std::string("in\0put", 6);
    RunResult result =
        runProgram("/bin/sh", {"-c", "test -p /dev/stdin && cat && printf 'no newline' >&2; exit 3"}, {}, options);

    EXPECT_EQ(result.out, std::string("in\0put", 6));
    EXPECT_EQ(result.err, "no newline");
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_FALSE(result.timedOut);
}

TEST(ProgramRunner, ReadsStandardInputFromAFileOrNull) {
    TempDir temp;
    RunOptions fromFile;
    fromFile.stdinFile = writeFile(temp.file("input"), "file contents");
    EXPECT_EQ(runProgram("/bin/sh", {"-c", "test -f /dev/stdin && cat"}, {}, fromFile).out, "file contents");
    EXPECT_EQ(runProgram("/bin/sh", {"-c", "cat; echo end"}, {}).out, "end\n");
}

TEST(ProgramRunner, KillsAProgramThatOutlivesItsTimeout) {
    RunOptions options;
    options.timeout = 200ms;
    RunResult result = runProgram("/bin/sleep", {"30"}, {}, options);

    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(result.exitStatus, -1);
}

TEST(ScratchFiles, MakeSparseAndPatternFilesAndCleanUp) {
    std::string directory;
    {
        TempDir temp;
        directory = temp.path();
        std::string sparse = makeSparseFile(temp.file("sparse"), 5ull << 40);  // 5 TiB
        struct stat status {};
        ASSERT_EQ(::stat(sparse.c_str(), &status), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), 5ull << 40);
        EXPECT_LT(status.st_blocks, 64);

        std::string pattern = makePatternFile(temp.file("pattern"), 3'000'000);
        EXPECT_EQ(std::filesystem::file_size(pattern), 3'000'000u);
        EXPECT_EQ(sha256OfFile(pattern, 1'234'567, 1000), sha256Hex(patternBytes(1'234'567, 1000)));
        EXPECT_NE(patternBytes(0, 1000), patternBytes(1000, 1000));
    }
    EXPECT_FALSE(std::filesystem::exists(directory));
}

}  // namespace
}  // namespace bench
