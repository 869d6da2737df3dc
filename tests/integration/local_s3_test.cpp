// The built tool against a real S3-compatible service on loopback (scripts/local-s3: Swift's S3
// layer behind TLS nginx), with every object read back through scripts/s3-request.py, a signer of
// its own, so that what the service stored is judged without the tool's help.
//
// The service's coordinates come from the variables that `scripts/local-s3 env` prints, taken from
// this process's environment or else from the instance local-s3 runs in its default place. Without
// a running service these tests skip; in CI (CI=true) they fail instead.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/internal.h"

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

const std::filesystem::path kScriptsDir =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts";

// What a client needs to reach one running instance of the service.
struct Service {
    std::string endpoint;  // "127.0.0.1:8443"
    std::string space;
    std::string accessKey;
    std::string secretKey;
    std::string caFile;
    std::string region;

    int port() const { return std::stoi(endpoint.substr(endpoint.rfind(':') + 1)); }
};

// "name=value" lines into a map; other lines are ignored.
std::map<std::string, std::string> parseAssignments(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

const char* const kServiceVariables[] = {"TARNBECK_ENDPOINT", "TARNBECK_SPACE", "DO_ACCESS_KEY",
                                         "DO_SECRET_KEY",     "SSL_CERT_FILE",  "TARNBECK_REGION"};

std::optional<std::map<std::string, std::string>> variablesFromEnvironment() {
    std::map<std::string, std::string> values;
    for (const char* name : kServiceVariables) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') return std::nullopt;
        values[name] = value;
    }
    return values;
}

// Lets local-s3 itself say where its running instance is, with its own quoting undone by the shell.
bench::RunResult variablesFromLocalS3() {
    std::vector<std::string> args = {
        "-c", R"sh(found=$("$0" env) && eval "$found" && for name; do printf '%s=%s\n' "$name" "${!name}"; done)sh",
        (kScriptsDir / "local-s3").string()};
    args.insert(args.end(), std::begin(kServiceVariables), std::end(kServiceVariables));
    return bench::runProgram("/bin/bash", args, {}, {.inheritEnvironment = true});
}

// The service these tests run against, or the reason there is none.
struct ServiceLookup {
    std::optional<Service> service;
    std::string whyNot;
};

ServiceLookup findService() {
    auto variables = variablesFromEnvironment();
    if (!variables) {
        auto asked = variablesFromLocalS3();
        if (asked.exitStatus != 0) {
            if (asked.err.ends_with('\n')) asked.err.pop_back();
            return {std::nullopt,
                    "no local S3 service: the variables of `scripts/local-s3 env` are not set; " + asked.err};
        }
        variables = parseAssignments(asked.out);
    }
    auto& v = *variables;
    return {Service{v["TARNBECK_ENDPOINT"], v["TARNBECK_SPACE"], v["DO_ACCESS_KEY"], v["DO_SECRET_KEY"],
                    v["SSL_CERT_FILE"], v["TARNBECK_REGION"]},
            ""};
}

const ServiceLookup& localService() {
    static const ServiceLookup lookup = findService();
    return lookup;
}

bool runningInCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// The tool with the service's key pair, trusting the given roots.
bench::RunResult publish(const Service& service, const std::string& endpoint, const std::string& space,
                         const std::string& object, const std::string& path, const std::string& caFile) {
    return bench::runTarnbeck(
        {endpoint, space, object, path},
        {{"DO_ACCESS_KEY", service.accessKey}, {"DO_SECRET_KEY", service.secretKey}, {"SSL_CERT_FILE", caFile}});
}

std::string successLines(std::uint64_t size, const std::string& space, const std::string& endpoint,
                         const std::string& object) {
    return "Successfully uploaded bytes: " + std::to_string(size) + "\nObject available at: https://" + space + "." +
           endpoint + "/" + object + "\n";
}

// One signed request of scripts/s3-request.py against the service, for its own region.
bench::RunResult s3Request(const Service& service, std::vector<std::string> args) {
    args.insert(args.begin(), (kScriptsDir / "s3-request.py").string());
    return bench::runProgram("/usr/bin/python3", args,
                             {{"TARNBECK_ENDPOINT", service.endpoint},
                              {"TARNBECK_REGION", service.region},
                              {"DO_ACCESS_KEY", service.accessKey},
                              {"DO_SECRET_KEY", service.secretKey},
                              {"SSL_CERT_FILE", service.caFile},
                              // Object names are UTF-8 on the command line.
                              {"LC_ALL", "C.UTF-8"}});
}

std::string withoutWhiteSpace(std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
    return text;
}

// The grant that the canned ACL "public-read" adds, as the ACL document of the service lists it.
constexpr const char* kAllUsersRead =
    "<URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee><Permission>READ</Permission>";

// The object holds exactly the file's bytes and everyone may read it.
void expectPublished(const Service& service, const std::string& object, const std::string& localPath,
                     const bench::TempDir& scratch) {
    std::string fetched = scratch.file("fetched");
    auto get = s3Request(service, {"-o", fetched, "GET", "/" + service.space + "/" + object});
    ASSERT_EQ(get.out, "HTTP 200 OK\n") << object << "\n" << get.err;
    EXPECT_EQ(std::filesystem::file_size(fetched), std::filesystem::file_size(localPath)) << object;
    EXPECT_EQ(bench::sha256OfFile(fetched), bench::sha256OfFile(localPath)) << object;
    std::filesystem::remove(fetched);

    auto acl = s3Request(service, {"GET", "/" + service.space + "/" + object + "?acl"});
    EXPECT_EQ(acl.exitStatus, 0) << acl.out << acl.err;
    EXPECT_NE(withoutWhiteSpace(acl.out).find(kAllUsersRead), std::string::npos) << object << "\n" << acl.out;
}

void expectAbsent(const Service& service, const std::string& object) {
    auto head = s3Request(service, {"-o", "/dev/null", "HEAD", "/" + service.space + "/" + object});
    EXPECT_EQ(head.out, "HTTP 404 Not Found\n") << object;
}

// The ETag response header, quotes included.
std::string etagOf(const Service& service, const std::string& object) {
    auto head = s3Request(service, {"-i", "-o", "/dev/null", "HEAD", "/" + service.space + "/" + object});
    std::istringstream lines(head.out);
    for (std::string line; std::getline(lines, line);) {
        if (bench::internal::lower(line).starts_with("etag: ")) return line.substr(6);
    }
    return "";
}

// Each test gets the service (or is skipped, or failed in CI) and a scratch directory; the objects
// it publishes are deleted again afterwards.
class LocalS3Test : public bench::TempDirTest {
protected:
    void SetUp() override {
        const auto& lookup = localService();
        if (!lookup.service) {
            if (runningInCi()) FAIL() << lookup.whyNot;
            GTEST_SKIP() << lookup.whyNot;
        }
        service = *lookup.service;
    }

    void TearDown() override {
        for (const auto& object : published) s3Request(service, {"DELETE", "/" + service.space + "/" + object});
    }

    bench::RunResult publish(const std::string& object, const std::string& path) {
        published.push_back(object);
        return ::publish(service, service.endpoint, service.space, object, path, service.caFile);
    }

    Service service;
    std::vector<std::string> published;
};

struct SizeCase {
    const char* name;
    std::uint64_t size;
    // Parts the service assembled the object from, as the "-N" ending of its ETag tells; 0: one PUT.
    int parts;
};

void PrintTo(const SizeCase& param, std::ostream* out) { *out << param.name << " (" << param.size << " bytes)"; }

class PublishedSizeTest : public LocalS3Test, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PublishedSizeTest, StoresTheFileByteForByteAsAPublicReadObject) {
    const auto& param = GetParam();
    std::string object = std::string("integration/") + param.name + ".bin";
    std::string path = bench::makePatternFile(temp.file("upload"), param.size);

    auto run = publish(object, path);

    EXPECT_EQ(run.out, successLines(param.size, service.space, service.endpoint, object));
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.exitStatus, 0);
    expectPublished(service, object, path, temp);
    std::string etag = etagOf(service, object);
    if (param.parts == 0) {
        EXPECT_EQ(etag.find('-'), std::string::npos) << etag;
    } else {
        EXPECT_TRUE(etag.ends_with("-" + std::to_string(param.parts) + "\"")) << etag;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PublishedSizeTest,
                         ::testing::Values(SizeCase{"small", 1000, 0}, SizeCase{"empty", 0, 0},
                                           // The multipart threshold itself: one part.
                                           SizeCase{"exactly-64MiB", 64 * kMiB, 1},
                                           // Three full parts and a short one, sent four at a time.
                                           SizeCase{"about-200MiB", 200 * kMiB + 12345, 4}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::erase(name, '-');
                             return name;
                         });

struct NameCase {
    const char* label;
    const char* object;
};

void PrintTo(const NameCase& param, std::ostream* out) { *out << param.object; }

class ObjectNameTest : public LocalS3Test, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ObjectNameTest, StoresTheObjectUnderExactlyThatName) {
    std::string object = GetParam().object;
    std::string path = bench::writeFile(temp.file("named"), std::string("stored as ") + object + "\n");

    auto run = publish(object, path);

    // The address is printed as typed, without escapes.
    EXPECT_EQ(run.out, successLines(std::filesystem::file_size(path), service.space, service.endpoint, object));
    ASSERT_EQ(run.exitStatus, 0);
    expectPublished(service, object, path, temp);
}

INSTANTIATE_TEST_SUITE_P(Names, ObjectNameTest,
                         ::testing::Values(NameCase{"Blank", "integration with blank.txt"},
                                           NameCase{"PlusSign", "integration+plus.txt"},
                                           NameCase{"Slashes", "integration/nested/dir/slash.txt"},
                                           NameCase{"NonAsciiLetter", "integration-gr\u00fc\u00dfe.txt"},
                                           NameCase{"AllTogether", "integration/\u00e4 b+c/d \u00e9.txt"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(LocalS3Test, WrongSecretEndsWithTheServicesSignatureMismatchMessage) {
    std::string path = bench::writeFile(temp.file("small"), "hello\n");
    Service wrongSecret = service;
    wrongSecret.secretKey = "wrong" + service.secretKey;

    auto run =
        ::publish(wrongSecret, service.endpoint, service.space, "integration/wrong-secret.txt", path, service.caFile);

    EXPECT_EQ(run.out,
              "The request signature we calculated does not match the signature you provided. Check your key and "
              "signing method.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 1);
    expectAbsent(service, "integration/wrong-secret.txt");
}

TEST_F(LocalS3Test, MissingSpaceEndsWithTheBucketDoesNotExistMessage) {
    std::string path = bench::writeFile(temp.file("small"), "hello\n");

    auto run =
        ::publish(service, service.endpoint, "tarnbeck-no-such-space", "integration/nowhere.txt", path, service.caFile);

    EXPECT_EQ(run.out, "The specified bucket does not exist.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 1);
}

// --- the region the service answers ------------------------------------------------------------

// A further instance of the service with a region of its own, in a state directory of its own,
// stopped again when the test ends.
class LocalS3Instance {
public:
    LocalS3Instance(const std::string& region, int port) {
        auto started = localS3({"start", "--region", region, "--port", std::to_string(port)});
        EXPECT_EQ(started.exitStatus, 0) << started.err;
        auto info = parseAssignments(started.out);
        service = Service{info["endpoint"],   info["space"],   info["access_key"],
                          info["secret_key"], info["ca_file"], info["region"]};
    }
    ~LocalS3Instance() {
        auto stopped = localS3({"stop"});
        EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
    }
    LocalS3Instance(const LocalS3Instance&) = delete;
    LocalS3Instance& operator=(const LocalS3Instance&) = delete;

    Service service;

private:
    bench::RunResult localS3(std::vector<std::string> args) {
        args.insert(args.begin(), (kScriptsDir / "local-s3").string());
        return bench::runProgram("/bin/bash", args, {{"TARNBECK_LOCAL_S3_DIR", state_.path()}},
                                 {.inheritEnvironment = true});
    }

    bench::TempDir state_;
};

// Ends the tool's TLS with a certificate of the test's CA and passes the bytes on in plain HTTP to
// an instance's Swift proxy (the port after nginx's), keeping what the tool sent, so that a test
// sees the signatures the tool made. No ALPN is offered, so the tool speaks HTTP/1.1.
class RecordingRelay {
public:
    RecordingRelay(const bench::ServerCertificate& certificate, int upstreamPort)
        : context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), upstreamPort_(upstreamPort) {
        EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context_.get(), certificate.certFile.c_str()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context_.get(), certificate.keyFile.c_str(), SSL_FILETYPE_PEM), 1);
        loop_.start(false, [this](int fd, std::uint64_t) { serve(fd); });
    }

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(loop_.port()); }

    std::string sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    void serve(int client) {
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_.get()), SSL_free);
        if (!ssl || SSL_set_fd(ssl.get(), client) != 1 || SSL_accept(ssl.get()) != 1) return;
        bench::internal::Fd upstream = bench::internal::connectToLoopback(static_cast<std::uint16_t>(upstreamPort_));
        if (!upstream) return;
        loop_.track(upstream.get());
        pump(ssl.get(), client, upstream.get());
        loop_.untrack(upstream.get());
    }

    // Until either side ends: what the tool sends goes on to the service, and back.
    void pump(SSL* ssl, int client, int upstream) {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            pollfd watched[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            // Bytes already decrypted wait in the TLS layer, where poll does not see them.
            if (SSL_pending(ssl) == 0 && ::poll(watched, 2, -1) < 0) return;
            if (SSL_pending(ssl) > 0 || watched[0].revents != 0) {
                std::size_t got = 0;
                if (SSL_read_ex(ssl, buffer.data(), buffer.size(), &got) != 1) return;
                {
                    std::lock_guard lock(mutex_);
                    sent_.append(buffer.data(), got);
                }
                if (::send(upstream, buffer.data(), got, MSG_NOSIGNAL) != static_cast<ssize_t>(got)) return;
            }
            if (watched[1].revents != 0) {
                ssize_t got = ::recv(upstream, buffer.data(), buffer.size(), 0);
                std::size_t written = 0;
                if (got <= 0 || SSL_write_ex(ssl, buffer.data(), static_cast<std::size_t>(got), &written) != 1) return;
            }
        }
    }

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
    int upstreamPort_;
    mutable std::mutex mutex_;
    std::string sent_;
    // Last, so that its threads end before what they use goes.
    bench::internal::AcceptLoop loop_;
};

// The request line and the signature's region of each request in a recorded HTTP/1.1 stream.
struct SignedRequest {
    std::string line;
    std::string region;
    bool operator==(const SignedRequest&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SignedRequest& request) {
    return out << request.line << " (signed for " << request.region << ")";
}

std::vector<SignedRequest> signedRequestsIn(std::string_view stream) {
    std::vector<SignedRequest> requests;
    while (!stream.empty()) {
        auto end = stream.find("\r\n\r\n");
        if (end == std::string_view::npos) break;
        std::string head(stream.substr(0, end));
        stream.remove_prefix(end + 4);
        SignedRequest request{head.substr(0, head.find("\r\n")), "<unsigned>"};
        std::uint64_t bodyLength = 0;
        for (auto line : bench::internal::split(head, '\n')) {
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name = bench::internal::lower(line.substr(0, colon));
            std::string value(line.substr(colon + 1));
            value.erase(0, value.find_first_not_of(' '));
            if (!value.empty() && value.back() == '\r') value.pop_back();
            if (name == "content-length") bodyLength = std::stoull(value);
            if (auto parsed = bench::parseSigV4Authorization(value); name == "authorization" && parsed) {
                request.region = parsed->region;
            }
        }
        stream.remove_prefix(std::min<std::uint64_t>(bodyLength, stream.size()));
        requests.push_back(request);
    }
    return requests;
}

// Each test starts an instance of its own at a port range of its own beyond the main instance's.
class RegionTest : public LocalS3Test {
protected:
    bench::TestCa ca;
};

TEST_F(RegionTest, UploadIsSignedForTheRegionTheServiceAnswers) {
    // Swift's S3 layer accepts a signature for the lower-case form of its region (a courtesy to
    // clients that lower-case region names), so a service whose region is "US-EAST-1" answers the
    // lookup, signed for "us-east-1", with its own region, which the upload is then signed for.
    LocalS3Instance instance("US-EAST-1", service.port() + 100);
    ASSERT_FALSE(instance.service.endpoint.empty());
    RecordingRelay relay(ca.issue(), instance.service.port() + 1);
    std::string object = "integration/region answered.txt";
    std::string path = bench::writeFile(temp.file("small"), "signed for the answered region\n");

    auto run = ::publish(instance.service, relay.hostPort(), instance.service.space, object, path, ca.caFile());

    EXPECT_EQ(run.out,
              successLines(std::filesystem::file_size(path), instance.service.space, relay.hostPort(), object));
    EXPECT_EQ(run.exitStatus, 0);
    const std::string space = "/" + instance.service.space;
    EXPECT_EQ(
        signedRequestsIn(relay.sent()),
        (std::vector<SignedRequest>{{"GET " + space + "/?location= HTTP/1.1", "us-east-1"},
                                    {"PUT " + space + "/integration/region%20answered.txt HTTP/1.1", "US-EAST-1"}}));
    expectPublished(instance.service, object, path, temp);
}

TEST_F(RegionTest, AnotherRegionRefusesTheLookupAndTheUploadEndsWithTheServicesMessage) {
    // Any other region makes the service refuse a lookup signed for "us-east-1"; the lookup has no
    // region to correct yet, so nothing is uploaded.
    LocalS3Instance instance("eu-west-3", service.port() + 110);
    ASSERT_FALSE(instance.service.endpoint.empty());
    RecordingRelay relay(ca.issue(), instance.service.port() + 1);
    std::string path = bench::writeFile(temp.file("small"), "never stored\n");

    auto run = ::publish(instance.service, relay.hostPort(), instance.service.space, "integration/elsewhere.txt", path,
                         ca.caFile());

    EXPECT_EQ(run.out,
              "The authorization header is malformed; the region 'us-east-1' is wrong; expecting 'eu-west-3'\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(signedRequestsIn(relay.sent()),
              (std::vector<SignedRequest>{{"GET /" + instance.service.space + "/?location= HTTP/1.1", "us-east-1"}}));
    expectAbsent(instance.service, "integration/elsewhere.txt");
}

}  // namespace
