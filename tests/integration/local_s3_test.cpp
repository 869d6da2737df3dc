// The built tool against real S3-compatible services on loopback (scripts/local-s3: Swift's S3
// layer or Ceph's RADOS Gateway, each behind TLS nginx), with every object read back through
// scripts/s3-request.py, a signer of its own, so that what the service stored is judged without
// the tool's help.
//
// Every test runs once per engine, its name ending in the engine's ("Swift", "Rgw"). The
// engine's coordinates come from `scripts/local-s3 env --engine E`, which finds the instance in
// the engine's state directory (TARNBECK_LOCAL_S3_DIR, TARNBECK_LOCAL_RGW_DIR or their defaults).
// The tests of an engine that is not running skip; in CI (CI=true) they fail instead.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/internal.h"

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

const std::filesystem::path kScriptsDir =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts";

// One engine local-s3 runs, and where it answers otherwise than the other.
struct Engine {
    const char* label;          // ends each test's name
    const char* option;         // local-s3's --engine
    const char* stateVariable;  // names the state directory of an instance
    // RGW lets anyone read a public-read object; Swift's S3 layer takes an unsigned request for
    // one of Swift's own API and refuses it, so there the ACL document is the only proof.
    bool servesAnonymousReads;
    // Swift says it with a final period; RGW sends no message, so the tool prints its own text for
    // the code, which has none.
    const char* missingSpaceMessage;
    // Swift's temporary auth cannot tell an unknown key from a wrong signature; RGW can.
    const char* unknownAccessKeyMessage;
};

constexpr const char* kSignatureMismatch =
    "The request signature we calculated does not match the signature you provided. Check your key and signing "
    "method.\n";

const Engine kSwift{.label = "Swift",
                    .option = "swift",
                    .stateVariable = "TARNBECK_LOCAL_S3_DIR",
                    .servesAnonymousReads = false,
                    .missingSpaceMessage = "The specified bucket does not exist.\n",
                    .unknownAccessKeyMessage = kSignatureMismatch};
const Engine kRgw{.label = "Rgw",
                  .option = "rgw",
                  .stateVariable = "TARNBECK_LOCAL_RGW_DIR",
                  .servesAnonymousReads = true,
                  .missingSpaceMessage = "The specified bucket does not exist\n",
                  .unknownAccessKeyMessage = "The access key ID you provided does not exist in our records.\n"};

void PrintTo(const Engine& engine, std::ostream* out) { *out << engine.label; }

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

// Lets local-s3 itself say where the engine's running instance is, with its own quoting undone by
// the shell.
bench::RunResult variablesFromLocalS3(const Engine& engine) {
    std::vector<std::string> args = {
        "-c",
        R"sh(found=$("$0" env --engine "$1") && eval "$found" && shift && for name; do printf '%s=%s\n' "$name" "${!name}"; done)sh",
        (kScriptsDir / "local-s3").string(), engine.option};
    args.insert(args.end(), std::begin(kServiceVariables), std::end(kServiceVariables));
    return bench::runProgram("/bin/bash", args, {}, {.inheritEnvironment = true});
}

// The service these tests run against, or the reason there is none.
struct ServiceLookup {
    std::optional<Service> service;
    std::string whyNot;
};

ServiceLookup findService(const Engine& engine) {
    auto asked = variablesFromLocalS3(engine);
    if (asked.exitStatus != 0) {
        if (asked.err.ends_with('\n')) asked.err.pop_back();
        return {std::nullopt, std::string("no local ") + engine.label + " service: " + asked.err};
    }
    auto v = parseAssignments(asked.out);
    return {Service{v["TARNBECK_ENDPOINT"], v["TARNBECK_SPACE"], v["DO_ACCESS_KEY"], v["DO_SECRET_KEY"],
                    v["SSL_CERT_FILE"], v["TARNBECK_REGION"]},
            ""};
}

const ServiceLookup& localService(const Engine& engine) {
    static std::map<std::string, ServiceLookup> lookups;
    auto found = lookups.find(engine.option);
    if (found == lookups.end()) found = lookups.emplace(engine.option, findService(engine)).first;
    return found->second;
}

bool runningInCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// The tool with the service's key pair, trusting the given roots.
bench::RunResult publish(const Service& service, const std::string& endpoint, const std::string& space,
                         const std::string& object, const std::string& path, const std::string& caFile,
                         const bench::RunOptions& options = {}) {
    return bench::runTarnbeck(
        {endpoint, space, object, path},
        {{"DO_ACCESS_KEY", service.accessKey}, {"DO_SECRET_KEY", service.secretKey}, {"SSL_CERT_FILE", caFile}},
        options);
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
void expectPublished(const Engine& engine, const Service& service, const std::string& object,
                     const std::string& localPath, const bench::TempDir& scratch) {
    const std::string target = "/" + service.space + "/" + object;
    std::string fetched = scratch.file("fetched");
    auto get = s3Request(service, {"-o", fetched, "GET", target});
    ASSERT_EQ(get.out, "HTTP 200 OK\n") << object << "\n" << get.err;
    EXPECT_EQ(std::filesystem::file_size(fetched), std::filesystem::file_size(localPath)) << object;
    EXPECT_EQ(bench::sha256OfFile(fetched), bench::sha256OfFile(localPath)) << object;
    std::filesystem::remove(fetched);

    auto acl = s3Request(service, {"GET", target + "?acl"});
    EXPECT_EQ(acl.exitStatus, 0) << acl.out << acl.err;
    EXPECT_NE(withoutWhiteSpace(acl.out).find(kAllUsersRead), std::string::npos) << object << "\n" << acl.out;

    if (engine.servesAnonymousReads) {
        auto anonymous = s3Request(service, {"--anonymous", "-o", fetched, "GET", target});
        ASSERT_EQ(anonymous.out, "HTTP 200 OK\n") << object << "\n" << anonymous.err;
        EXPECT_EQ(bench::sha256OfFile(fetched), bench::sha256OfFile(localPath)) << object;
        std::filesystem::remove(fetched);
    }
}

void expectAbsent(const Service& service, const std::string& object) {
    auto head = s3Request(service, {"-o", "/dev/null", "HEAD", "/" + service.space + "/" + object});
    EXPECT_EQ(head.out, "HTTP 404 Not Found\n") << object;
}

// The value of a response header to a HEAD of the object (`name` in lower case), as sent.
std::string headerOf(const Service& service, const std::string& object, const std::string& name) {
    auto head = s3Request(service, {"-i", "-o", "/dev/null", "HEAD", "/" + service.space + "/" + object});
    std::istringstream lines(head.out);
    const std::string prefix = name + ": ";
    for (std::string line; std::getline(lines, line);) {
        if (bench::internal::lower(line).starts_with(prefix)) return line.substr(prefix.size());
    }
    return "";
}

// The ETag response header, quotes included.
std::string etagOf(const Service& service, const std::string& object) { return headerOf(service, object, "etag"); }

const Engine& engineOf(const Engine& param) { return param; }
template <typename Case>
const Engine& engineOf(const std::tuple<Engine, Case>& param) {
    return std::get<0>(param);
}

// Each test gets its engine's service (or is skipped, or failed in CI) and a scratch directory;
// the objects it publishes are deleted again afterwards. Param is the engine, or the engine and
// the test's own case.
template <typename Param>
class LocalS3Test : public bench::TempDirTest, public ::testing::WithParamInterface<Param> {
protected:
    void SetUp() override {
        const auto& lookup = localService(engine());
        if (!lookup.service) {
            if (runningInCi()) FAIL() << lookup.whyNot;
            GTEST_SKIP() << lookup.whyNot;
        }
        service = *lookup.service;
    }

    void TearDown() override {
        for (const auto& object : published) s3Request(service, {"DELETE", "/" + service.space + "/" + object});
    }

    const Engine& engine() const { return engineOf(this->GetParam()); }

    bench::RunResult publish(const std::string& object, const std::string& path, const bench::RunOptions& options = {}) {
        published.push_back(object);
        return ::publish(service, service.endpoint, service.space, object, path, service.caFile, options);
    }

    void expectPublished(const std::string& object, const std::string& localPath) {
        ::expectPublished(engine(), service, object, localPath, temp);
    }

    Service service;
    std::vector<std::string> published;
};

// "Rgw_small" from the engine and the case's own name.
template <typename Case>
std::string engineAndCase(const ::testing::TestParamInfo<std::tuple<Engine, Case>>& info) {
    std::string name = std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
    std::erase(name, '-');
    return name;
}

std::string engineName(const ::testing::TestParamInfo<Engine>& info) { return info.param.label; }

const auto kEngines = ::testing::Values(kSwift, kRgw);

struct SizeCase {
    const char* label;
    std::uint64_t size;
    // Parts the service assembled the object from, as the "-N" ending of its ETag tells; 0: one PUT.
    int parts;
    // Piped to the tool's standard input, rather than named.
    bool stream = false;
};

void PrintTo(const SizeCase& param, std::ostream* out) { *out << param.label << " (" << param.size << " bytes)"; }

class PublishedSizeTest : public LocalS3Test<std::tuple<Engine, SizeCase>> {};

TEST_P(PublishedSizeTest, StoresTheFileByteForByteAsAPublicReadObject) {
    const auto& param = std::get<1>(GetParam());
    std::string object = std::string("integration/") + param.label + ".bin";
    std::string path = bench::makePatternFile(temp.file("upload"), param.size);

    bench::RunOptions piped{.stdinBytes = param.stream ? std::optional(bench::patternBytes(0, param.size)) : std::nullopt};
    auto run = param.stream ? publish(object, "/dev/stdin", piped) : publish(object, path);

    EXPECT_EQ(run.out, successLines(param.size, service.space, service.endpoint, object));
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.exitStatus, 0);
    expectPublished(object, path);
    std::string etag = etagOf(service, object);
    if (param.parts == 0) {
        EXPECT_EQ(etag.find('-'), std::string::npos) << etag;
    } else {
        EXPECT_TRUE(etag.ends_with("-" + std::to_string(param.parts) + "\"")) << etag;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PublishedSizeTest,
                         ::testing::Combine(kEngines,
                                            ::testing::Values(SizeCase{"small", 1000, 0}, SizeCase{"empty", 0, 0},
                                                              // The multipart threshold itself: one part.
                                                              SizeCase{"exactly-64MiB", 64 * kMiB, 1},
                                                              // Three full parts and a short one, sent four at a
                                                              // time.
                                                              SizeCase{"about-200MiB", 200 * kMiB + 12345, 4},
                                                              // A stream's parts are of 8 MiB: three and one byte.
                                                              SizeCase{"stream-of-24MiB-and-1", 24 * kMiB + 1, 4, true})),
                         engineAndCase<SizeCase>);

struct NameCase {
    const char* label;
    const char* object;
};

void PrintTo(const NameCase& param, std::ostream* out) { *out << param.object; }

class ObjectNameTest : public LocalS3Test<std::tuple<Engine, NameCase>> {};

TEST_P(ObjectNameTest, StoresTheObjectUnderExactlyThatName) {
    std::string object = std::get<1>(GetParam()).object;
    std::string path = bench::writeFile(temp.file("named"), std::string("stored as ") + object + "\n");

    auto run = publish(object, path);

    // The address is printed as typed, without escapes.
    EXPECT_EQ(run.out, successLines(std::filesystem::file_size(path), service.space, service.endpoint, object));
    ASSERT_EQ(run.exitStatus, 0);
    expectPublished(object, path);
}

INSTANTIATE_TEST_SUITE_P(Names, ObjectNameTest,
                         ::testing::Combine(kEngines,
                                            ::testing::Values(NameCase{"Blank", "integration with blank.txt"},
                                                              NameCase{"PlusSign", "integration+plus.txt"},
                                                              NameCase{"Slashes", "integration/nested/dir/slash.txt"},
                                                              NameCase{"NonAsciiLetter", "integration-gr\u00fc\u00dfe.txt"},
                                                              NameCase{"AllTogether",
                                                                       "integration/\u00e4 b+c/d \u00e9.txt"})),
                         engineAndCase<NameCase>);

class RefusalTest : public LocalS3Test<Engine> {};

TEST_P(RefusalTest, WrongSecretEndsWithTheSignatureMismatchMessage) {
    std::string path = bench::writeFile(temp.file("small"), "hello\n");
    Service wrongSecret = service;
    wrongSecret.secretKey = "wrong" + service.secretKey;

    auto run =
        ::publish(wrongSecret, service.endpoint, service.space, "integration/wrong-secret.txt", path, service.caFile);

    // Swift's own message; RGW sends the code alone, for which the tool has the same text.
    EXPECT_EQ(run.out, kSignatureMismatch);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 1);
    expectAbsent(service, "integration/wrong-secret.txt");
}

TEST_P(RefusalTest, UnknownAccessKeyEndsWithTheServicesMessage) {
    std::string path = bench::writeFile(temp.file("small"), "hello\n");
    Service unknownKey = service;
    unknownKey.accessKey = "tarnbeck-nobody";

    auto run =
        ::publish(unknownKey, service.endpoint, service.space, "integration/unknown-key.txt", path, service.caFile);

    EXPECT_EQ(run.out, engine().unknownAccessKeyMessage);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 1);
    expectAbsent(service, "integration/unknown-key.txt");
}

TEST_P(RefusalTest, MissingSpaceEndsWithTheBucketDoesNotExistMessage) {
    std::string path = bench::writeFile(temp.file("small"), "hello\n");

    auto run =
        ::publish(service, service.endpoint, "tarnbeck-no-such-space", "integration/nowhere.txt", path, service.caFile);

    EXPECT_EQ(run.out, engine().missingSpaceMessage);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, RefusalTest, kEngines, engineName);

struct TypeCase {
    const char* label;
    const char* object;
    const char* type;  // what the service gives back
    std::uint64_t size = 0;  // of a multipart upload; else a small page
};

void PrintTo(const TypeCase& param, std::ostream* out) { *out << param.object; }

class ContentTypeTest : public LocalS3Test<std::tuple<Engine, TypeCase>> {};

TEST_P(ContentTypeTest, TheServiceGivesTheObjectBackWithTheTypeOfItsName) {
    const auto& param = std::get<1>(GetParam());
    std::string path = param.size > 0 ? bench::makeSparseFile(temp.file("upload"), param.size)
                                      : bench::writeFile(temp.file("upload"), "<!doctype html><p>a page</p>\n");

    auto run = publish(param.object, path);

    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(headerOf(service, param.object, "content-type"), param.type);
}

INSTANTIATE_TEST_SUITE_P(Types, ContentTypeTest,
                         ::testing::Combine(kEngines,
                                            ::testing::Values(TypeCase{"Jpeg", "integration/photo.jpg", "image/jpeg"},
                                                              TypeCase{"Html", "integration/site/index.html",
                                                                       "text/html"},
                                                              TypeCase{"NoExtension", "integration/noext",
                                                                       "application/octet-stream"},
                                                              // The type travels in the initiate request.
                                                              TypeCase{"Multipart", "integration/film.mp4", "video/mp4",
                                                                       64 * kMiB})),
                         engineAndCase<TypeCase>);

// --- an interrupted upload -----------------------------------------------------------------------

// Whether the service lists a multipart upload in progress for the object.
bool uploadInProgress(const Service& service, const std::string& object) {
    auto listed = s3Request(service, {"GET", "/" + service.space + "?uploads"});
    return listed.out.find("<Key>" + object + "</Key>") != std::string::npos;
}

class InterruptionTest : public LocalS3Test<Engine> {};

TEST_P(InterruptionTest, ATerminationSignalDuringThePartsLeavesNoUploadInProgress) {
    // Large enough that the parts take seconds on loopback, so that the signal finds them running.
    std::string path = bench::makePatternFile(temp.file("big"), 1024 * kMiB);
    const std::string object = "integration/interrupted.bin";
    std::thread signaller;
    bool sawUpload = false;
    auto run = publish(object, path, {.started = [&](int pid) {
        signaller = std::thread([&, pid] {
            for (int i = 0; i < 200 && !sawUpload; ++i) sawUpload = uploadInProgress(service, object);
            ::kill(pid, SIGTERM);
        });
    }});
    signaller.join();

    ASSERT_TRUE(sawUpload) << "the upload was never in progress";
    EXPECT_EQ(run.exitStatus, 143) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(uploadInProgress(service, object));
    expectAbsent(service, object);
}

INSTANTIATE_TEST_SUITE_P(Engines, InterruptionTest, kEngines, engineName);

// --- the region the service answers ------------------------------------------------------------

// A further instance of the engine with a region of its own, in a state directory of its own,
// stopped again when the test ends.
class LocalS3Instance {
public:
    LocalS3Instance(const Engine& engine, const std::string& region, int port) : engine_(engine) {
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
        args.insert(args.end(), {"--engine", engine_.option});
        return bench::runProgram("/bin/bash", args, {{engine_.stateVariable, state_.path()}},
                                 {.inheritEnvironment = true});
    }

    const Engine& engine_;
    bench::TempDir state_;
};

// Ends the tool's TLS with a certificate of the test's CA and passes the bytes on in plain HTTP to
// an instance's backend (Swift's proxy or radosgw, on the port after nginx's), keeping what the
// tool sent, so that a test sees the signatures the tool made. No ALPN is offered, so the tool
// speaks HTTP/1.1.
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

    // Waits until every connection has ended, so that what a killed client had already written,
    // still on its way through the socket buffers, is recorded before anyone counts the record.
    void waitUntilIdle() const {
        for (int i = 0; i < 2000 && connections_.load() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(connections_.load(), 0) << "a connection of the relay is still open";
    }

private:
    void serve(int client) {
        ++connections_;
        struct Ended {
            std::atomic<int>& count;
            ~Ended() { --count; }
        } ended{connections_};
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
    std::atomic<int> connections_{0};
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

// Each test starts an instance of its own at ports of its own beyond the main instance's (an
// instance takes at most ten).
class RegionTest : public LocalS3Test<Engine> {
protected:
    // Publishes through a relay to an instance of the engine with the given region and returns
    // the requests the tool sent, after checking that the object was published.
    std::vector<SignedRequest> publishedRequests(const std::string& region, int portOffset) {
        LocalS3Instance instance(engine(), region, service.port() + portOffset);
        if (instance.service.endpoint.empty()) return {};
        RecordingRelay relay(ca.issue(), instance.service.port() + 1);
        std::string path = bench::writeFile(temp.file("small"), "signed for " + region + "\n");

        auto run = ::publish(instance.service, relay.hostPort(), instance.service.space, kObject, path, ca.caFile());

        EXPECT_EQ(run.out,
                  successLines(std::filesystem::file_size(path), instance.service.space, relay.hostPort(), kObject));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitStatus, 0);
        ::expectPublished(engine(), instance.service, kObject, path, temp);
        return signedRequestsIn(relay.sent());
    }

    static std::vector<SignedRequest> lookupThenPut(const std::string& putRegion) {
        return {{"GET /tarnbeck-demo/?location= HTTP/1.1", "us-east-1"},
                {"PUT /tarnbeck-demo/integration/region%20answered.txt HTTP/1.1", putRegion}};
    }

    static constexpr const char* kObject = "integration/region answered.txt";
    bench::TestCa ca;
};

TEST_P(RegionTest, UploadIsSignedForTheRegionTheLookupAnswers) {
    // Swift's S3 layer accepts a signature for the lower-case form of its region (a courtesy to
    // clients that lower-case region names) and RGW checks no region at all, so a service whose
    // region is "US-EAST-1" answers the lookup, signed for "us-east-1", with its own region, which
    // the upload is then signed for.
    EXPECT_EQ(publishedRequests("US-EAST-1", 20), lookupThenPut("US-EAST-1"));
}

TEST_P(RegionTest, UploadIsSignedForTheRegionOfAServiceElsewhere) {
    // Swift refuses the lookup, signed for "us-east-1", with AuthorizationHeaderMalformed naming
    // its region; RGW answers it with its zonegroup's api_name. Either way the upload is signed
    // for that region, without another lookup.
    EXPECT_EQ(publishedRequests("eu-west-3", 30), lookupThenPut("eu-west-3"));
}

INSTANTIATE_TEST_SUITE_P(Engines, RegionTest, kEngines, engineName);

// --- an upload killed, then continued ------------------------------------------------------------

// The numbers of the parts of `object` sent in what the relay recorded. The parts travel on
// connections of their own at the same time, so the record interleaves them: their request lines
// are found where they occur (the pattern file's bytes hold no such text). A part sent twice, a
// retry after a busy answer, counts once.
std::set<int> partsSentIn(std::string_view recorded, const std::string& space, const std::string& object) {
    const std::string line = "PUT /" + space + "/" + object + "?partNumber=";
    std::set<int> parts;
    for (auto at = recorded.find(line); at != std::string_view::npos; at = recorded.find(line, at + 1)) {
        parts.insert(std::atoi(std::string(recorded.substr(at + line.size(), 8)).c_str()));
    }
    return parts;
}

class ContinuationTest : public LocalS3Test<Engine> {
protected:
    bench::TestCa ca;
};

TEST_P(ContinuationTest, AnUploadKilledInTheMiddleIsContinuedByTheSameCommandWithTheMissingPartsOnly) {
    constexpr int kParts = 8;
    std::string path = bench::makePatternFile(temp.file("big"), kParts * 64 * kMiB);
    // Unique to the run: other runs of these tests may share the engine.
    const std::string object = "integration/continued-" + std::to_string(::getpid()) + "-" +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".bin";
    published.push_back(object);
    // Both runs go through the relay, which counts the parts sent; the journal is named for the
    // endpoint, so both name the same one.
    RecordingRelay relay(ca.issue(), service.port() + 1);
    const bench::Environment environment = {{"DO_ACCESS_KEY", service.accessKey},
                                            {"DO_SECRET_KEY", service.secretKey},
                                            {"SSL_CERT_FILE", ca.caFile()},
                                            {"XDG_STATE_HOME", temp.file("state")}};
    const std::vector<std::string> command = {relay.hostPort(), service.space, object, path};
    const std::string journals = temp.file("state") + "/tarnbeck";
    auto journaledParts = [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(journals, error)) {
            if (entry.path().extension() != ".journal") continue;
            std::ifstream in(entry.path());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            std::size_t parts = 0;
            for (auto at = text.find("\npart "); at != std::string::npos; at = text.find("\npart ", at + 1)) ++parts;
            return parts;
        }
        return std::size_t{0};
    };

    // Killed once two parts are stored and journaled.
    std::thread killer;
    auto first = bench::runTarnbeck(command, environment, {.started = [&](int pid) {
        killer = std::thread([&, pid] {
            for (int i = 0; i < 6000 && journaledParts() < 2; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ::kill(pid, SIGKILL);
        });
    }});
    killer.join();
    ASSERT_EQ(first.signal, SIGKILL) << first.out;
    const std::size_t stored = journaledParts();
    ASSERT_GE(stored, 2U);
    ASSERT_LT(stored, static_cast<std::size_t>(kParts));
    EXPECT_TRUE(uploadInProgress(service, object));
    relay.waitUntilIdle();
    const std::size_t before = relay.sent().size();

    auto second = bench::runTarnbeck(command, environment);

    EXPECT_EQ(second.out, successLines(kParts * 64 * kMiB, service.space, relay.hostPort(), object));
    EXPECT_EQ(second.err, "continuing the upload: " + std::to_string(stored) + " of " + std::to_string(kParts) +
                              " parts already stored\n");
    ASSERT_EQ(second.exitStatus, 0);
    const auto resent = partsSentIn(std::string_view(relay.sent()).substr(before), service.space, object);
    EXPECT_EQ(resent.size(), kParts - stored);
    expectPublished(object, path);
    EXPECT_TRUE(etagOf(service, object).ends_with("-" + std::to_string(kParts) + "\""));
    EXPECT_FALSE(uploadInProgress(service, object));
}

INSTANTIATE_TEST_SUITE_P(Engines, ContinuationTest, kEngines, engineName);

// The options against the services: the object's headers as the service gives them back, and
// the write conditions run twice, as a CI job that runs again would. The names are the run's own,
// since other runs publish to the same space at the same time.
class OptionsTest : public LocalS3Test<Engine> {
protected:
    std::string uniqueName(const std::string& what) {
        std::string name = "integration/options-" + std::to_string(::getpid()) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" + what;
        published.push_back(name);
        return name;
    }

    bench::RunResult publishWith(std::vector<std::string> options, const std::string& object, const std::string& path) {
        options.insert(options.end(), {service.endpoint, service.space, object, path});
        return bench::runTarnbeck(options, {{"DO_ACCESS_KEY", service.accessKey},
                                            {"DO_SECRET_KEY", service.secretKey},
                                            {"SSL_CERT_FILE", service.caFile}});
    }

    std::string address(const std::string& object) const {
        return "https://" + service.space + "." + service.endpoint + "/" + object;
    }
};

TEST_P(OptionsTest, TheServiceGivesTheObjectBackWithTheHeadersOfTheOptions) {
    std::string object = uniqueName("styles.css.gz");
    std::string path = bench::makePatternFile(temp.file("styles"), 1000);

    auto run = publishWith({"--content-encoding", "gzip", "--cache-control", "public, max-age=31536000",
                            "--content-disposition", "attachment; filename=\"styles.css.gz\"", "--content-language",
                            "en", "--expires", "Wed, 21 Oct 2026 07:28:00 GMT", "--content-type", "text/css",
                            "--metadata", "build=42", "--metadata", "Commit=abc  def"},
                           object, path);

    EXPECT_EQ(run.out, successLines(1000, service.space, service.endpoint, object));
    ASSERT_EQ(run.exitStatus, 0);
    auto get = s3Request(service, {"-i", "-o", "/dev/null", "GET", "/" + service.space + "/" + object});
    std::string headers = bench::internal::lower(get.out);
    for (const char* line : {"content-encoding: gzip", "cache-control: public, max-age=31536000",
                             "content-disposition: attachment; filename=\"styles.css.gz\"", "content-language: en",
                             "expires: wed, 21 oct 2026 07:28:00 gmt", "content-type: text/css",
                             "x-amz-meta-build: 42", "x-amz-meta-commit: abc  def"}) {
        EXPECT_NE(headers.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << get.out;
    }
    expectPublished(object, path);
}

TEST_P(OptionsTest, NoOverwriteRunTwiceWritesOnce) {
    std::string object = uniqueName("no-overwrite.txt");
    std::string first = bench::writeFile(temp.file("first"), "first version\n");
    std::string second = bench::writeFile(temp.file("second"), "second version\n");

    auto written = publishWith({"--no-overwrite"}, object, first);
    auto again = publishWith({"--no-overwrite"}, object, second);

    EXPECT_EQ(written.out, successLines(14, service.space, service.endpoint, object));
    EXPECT_EQ(again.out, "Object exists already, nothing was written\n");
    EXPECT_EQ(again.exitStatus, 1);
    expectPublished(object, first);
}

TEST_P(OptionsTest, IfChangedRunTwiceWritesOnceForOnePutAndForParts) {
    for (std::uint64_t size : {std::uint64_t{1000}, 64 * kMiB + 1}) {
        SCOPED_TRACE(size);
        std::string object = uniqueName("if-changed-" + std::to_string(size) + ".bin");
        std::string path = bench::makePatternFile(temp.file("changed"), size);

        auto written = publishWith({"--if-changed", "--json"}, object, path);
        auto again = publishWith({"--if-changed"}, object, path);

        EXPECT_TRUE(written.out.starts_with("{\"bytes\":" + std::to_string(size) + ",\"url\":\"" + address(object) +
                                            "\",\"etag\":\""))
            << written.out;
        EXPECT_TRUE(written.out.ends_with("\"content_type\":\"application/octet-stream\",\"unchanged\":false}\n"))
            << written.out;
        EXPECT_EQ(again.out, "Already published, bytes: " + std::to_string(size) + "\nObject available at: " +
                                 address(object) + "\n");
        EXPECT_EQ(again.exitStatus, 0);
        // Another header asked for: published again.
        auto other = publishWith({"--if-changed", "--cache-control", "no-cache"}, object, path);
        EXPECT_EQ(other.out, successLines(size, service.space, service.endpoint, object));
        expectPublished(object, path);
    }
}

TEST_P(OptionsTest, VerifyTellsWhetherAnyoneCanReadTheObject) {
    std::string object = uniqueName("verify.txt");
    std::string path = bench::writeFile(temp.file("verify"), "read me\n");

    auto publicRead = publishWith({"--verify"}, object, path);
    auto privateOne = publishWith({"--verify", "--acl", "none"}, object, path);

    // Swift's S3 layer takes an anonymous request for one of Swift's own API and refuses it.
    const std::string refused = engine().servesAnonymousReads ? "403 Forbidden" : "400 Bad Request";
    if (engine().servesAnonymousReads) {
        EXPECT_EQ(publicRead.out, successLines(8, service.space, service.endpoint, object));
        EXPECT_EQ(publicRead.exitStatus, 0);
    } else {
        EXPECT_EQ(publicRead.out, "The object was stored but cannot be read by everyone: an anonymous HEAD was "
                                  "answered " + refused + "\n");
    }
    EXPECT_EQ(privateOne.out, "The object was stored but cannot be read by everyone: an anonymous HEAD was answered " +
                                  refused + "\n");
    EXPECT_EQ(privateOne.exitStatus, 1);
    // With no ACL asked for, the space's policy decides, and this space has none.
    auto acl = s3Request(service, {"GET", "/" + service.space + "/" + object + "?acl"});
    EXPECT_EQ(withoutWhiteSpace(acl.out).find(kAllUsersRead), std::string::npos) << acl.out;
}

INSTANTIATE_TEST_SUITE_P(Engines, OptionsTest, kEngines, engineName);

}  // namespace
