// Mistyped endpoints, space names and object names are refused by the tool before anything is
// sent, each with its own text.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/wire_fixture.h"

namespace {

// A POSIX zone ten hours east of UTC without summer time, so that a local time stamp can be told
// from a UTC one.
constexpr const char* kZone = "TEN-10";
constexpr std::time_t kZoneOffsetSeconds = 10 * 3600;

// "2006/01/02 15:04:05" for a moment, in the zone above.
std::string stampInZone(std::time_t moment) {
    std::time_t shifted = moment + kZoneOffsetSeconds;
    std::tm utc{};
    gmtime_r(&shifted, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &utc);
    return text;
}

class RefusalTest : public wire::WireTest {
protected:
    void SetUp() override { server.setHandler(wire::answerEveryRequest); }

    // In a zone of its own, so that the stamp of a refused endpoint shows it is local time.
    bench::Environment environment() const {
        bench::Environment env = WireTest::environment();
        env["TZ"] = kZone;
        return env;
    }

    // Runs the tool and expects the one standard-error line of a refused endpoint: the local
    // date and time, a blank and the text, with nothing on standard output.
    void expectEndpointRefused(const std::vector<std::string>& args, const bench::Environment& env,
                               const std::string& text) {
        const std::time_t before = std::time(nullptr);
        auto run = bench::runTarnbeck(args, env);
        const std::time_t after = std::time(nullptr);
        EXPECT_EQ(run.out, "") << args[0];
        EXPECT_EQ(run.exitStatus, 1) << args[0];
        // "YYYY/MM/DD HH:MM:SS", a blank, the text and one line feed; the stamp's form is checked
        // by comparing it with the local time of the run.
        constexpr std::size_t kStampLength = 19;
        ASSERT_GT(run.err.size(), kStampLength + 1) << '"' << run.err << '"';
        ASSERT_EQ(run.err[kStampLength], ' ') << '"' << run.err << '"';
        ASSERT_EQ(run.err.back(), '\n') << '"' << run.err << '"';
        const std::string stamp = run.err.substr(0, kStampLength);
        EXPECT_EQ(run.err.substr(kStampLength + 1, run.err.size() - kStampLength - 2), text);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        bool stampedInTime = false;
        for (std::time_t moment = before; moment <= after; ++moment) stampedInTime |= stamp == stampInZone(moment);
        EXPECT_TRUE(stampedInTime) << stamp << " is not the local time between " << stampInZone(before) << " and "
                                   << stampInZone(after);
    }
};

TEST_F(RefusalTest, ABadEndpointAimedAtTheServerSendsItNothing) {
    const std::string host = server.hostPort();
    struct Case {
        std::string endpoint;
        std::string text;
    };
    const std::vector<Case> cases = {
        {host + "/x", "Endpoint url cannot have fully qualified paths."},
        {" " + host, "parse https:// " + host + ": invalid character \" \" in host name"},
        {host + "#%zz", "parse https://" + host + "#%zz: invalid URL escape \"%zz\""},
        {host + ":", "address " + host + ":: too many colons in address"},
        {"127.0.0.1/:" + std::to_string(server.port()),
         "Endpoint: 127.0.0.1/:" + std::to_string(server.port()) +
             " does not follow ip address or domain name standards."},
        {"", "Endpoint:  does not follow ip address or domain name standards."},
    };
    for (const auto& c : cases) expectEndpointRefused({c.endpoint, "media", "a", smallFile}, environment(), c.text);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.connections(), 0u);

    // The same server is reached once the endpoint is well formed (a lone "/" is allowed).
    auto accepted = bench::runTarnbeck({host + "/", "media", "a", smallFile}, environment());
    EXPECT_EQ(accepted.out, "Successfully uploaded bytes: 12\nObject available at: https://media." + host + "//a\n");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(RefusalTest, MistypedServiceHostsAreRefusedWithoutConnecting) {
    bench::TestServer named{ca.issue({.names = {"storage.example.test"}})};
    named.setHandler(wire::answerEveryRequest);
    bench::ConnectProxy proxy{named.port()};
    auto env = environment();
    env["HTTPS_PROXY"] = proxy.url();

    expectEndpointRefused({"media.s3.amazonaws.com", "media", "a", smallFile}, env,
                          "Amazon S3 endpoint should be 's3.amazonaws.com'.");
    expectEndpointRefused({"storage.googleapis.com:443", "media", "a", smallFile}, env,
                          "Google Cloud Storage endpoint should be 'storage.googleapis.com'.");
    EXPECT_TRUE(proxy.connectTargets().empty());

    // Through the same proxy, an ordinary host name is reached.
    auto accepted = bench::runTarnbeck({"storage.example.test", "media", "a", smallFile}, env);
    EXPECT_EQ(accepted.exitStatus, 0) << accepted.out;
    EXPECT_EQ(proxy.connectTargets(), (std::vector<std::string>{"storage.example.test:443"}));
}

TEST_F(RefusalTest, ABadEndpointEndsTheToolBeforeTheFileIsOpened) {
    const std::string missing = temp.file("does-not-exist");
    expectEndpointRefused({"::1", "media", "a", missing}, environment(), "address ::1: too many colons in address");
    expectEndpointRefused({server.hostPort() + "/x", "media", "a", missing}, environment(),
                          "Endpoint url cannot have fully qualified paths.");
    // A good endpoint with the same path reports the file instead.
    auto run = bench::runTarnbeck({server.hostPort(), "media", "a", missing}, environment());
    EXPECT_EQ(run.out, "open " + missing + ": no such file or directory\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RefusalTest, BadSpaceAndObjectNamesAreReportedWithoutAnyRequest) {
    struct Case {
        std::string space;
        std::string object;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"   ", "   ", "Bucket name cannot be empty\n"},
        {"ab", "a", "Bucket name cannot be smaller than 3 characters\n"},
        {std::string(64, 'm'), "a", "Bucket name cannot be greater than 63 characters\n"},
        {"192.168.0.1", "a", "Bucket name cannot be an ip address\n"},
        {"my..space", "", "Bucket name contains invalid characters\n"},
        {"space\n", "a", "Bucket name contains invalid characters\n"},
        {"media", "\t", "Object name cannot be empty\n"},
        {"media", std::string(1025, 'o'), "Object name cannot be greater than 1024 characters\n"},
        {"media", "bad\xFF", "Object name with non UTF-8 strings are not supported\n"},
    };
    for (const auto& c : cases) {
        auto run = bench::runTarnbeck({server.hostPort(), c.space, c.object, smallFile}, environment());
        EXPECT_EQ(run.out, c.out) << '"' << c.space << "\" \"" << c.object << '"';
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitStatus, 1);
    }
    // Not even the region lookup went out.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(RefusalTest, AFileAboveFiveTebibytesIsReportedBeforeBadNames) {
    const std::string huge = bench::makeSparseFile(temp.file("huge"), 5497558138881ULL);
    auto run = bench::runTarnbeck({server.hostPort(), "my..space", "", huge}, environment());
    EXPECT_EQ(run.out,
              "Your proposed upload size \u20185497558138881\u2019 exceeds the maximum allowed object size "
              "\u20185497558138880\u2019 for single PUT operation.\n");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
