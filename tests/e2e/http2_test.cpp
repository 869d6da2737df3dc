// A service may answer a request before its body has all arrived. Over HTTP/2 it may then end
// the stream with RST_STREAM(NO_ERROR), and the answer stands; or it may stop opening the
// stream's window. Either way the answer is the service's, and it is what the tool reports.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/bench/http2_service.h"
#include "tests/e2e/wire_fixture.h"

namespace {

using namespace std::chrono_literals;
using bench::Http2Exchange;
using bench::Http2ServiceOptions;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFileSize = 8 * kMiB;
constexpr auto kStallBound = 10s;

// "protocol method path" of each exchange.
std::vector<std::string> protocolsAndTargets(const std::vector<Http2Exchange>& exchanges) {
    std::vector<std::string> seen;
    for (const auto& exchange : exchanges) seen.push_back(exchange.protocol + " " + exchange.method + " " + exchange.path);
    return seen;
}

class Http2AnswerTest : public wire::WireTest {
protected:
    std::string file = bench::makePatternFile(temp.file("eight"), kFileSize);

    wire::TimedRun publishTo(const bench::Http2Service& service) const {
        return publishTimed(service.hostPort(), "a", file);
    }
};

struct ResetCase {
    const char* name;
    int status;  // 200: the upload succeeds; 403: it fails with the service's message
};

void PrintTo(const ResetCase& c, std::ostream* out) { *out << c.name; }

class AnswerThenResetTest : public Http2AnswerTest, public ::testing::WithParamInterface<ResetCase> {};

// libcurl loses an answer that RST_STREAM(NO_ERROR) follows and reports only the ended stream;
// the upload is sent again over HTTP/1.1, where the same answer is read.
TEST_P(AnswerThenResetTest, IsReadOverHttp1AndReported) {
    const ResetCase& c = GetParam();
    bench::Http2Service service(ca.issue(), {.answerAfter = kMiB, .status = c.status, .reset = true});

    auto run = publishTo(service);

    if (c.status == 200) {
        expectSucceeded(run.result, kFileSize, "https://media." + service.hostPort() + "/a");
    } else {
        expectFailed(run.result, "Access Denied.");
    }
    auto exchanges = service.exchanges(3);
    EXPECT_EQ(protocolsAndTargets(exchanges),
              (std::vector<std::string>{"h2 GET /media/?location=", "h2 PUT /media/a", "http/1.1 PUT /media/a"}));
    ASSERT_EQ(exchanges.size(), 3u);
    EXPECT_EQ(exchanges[1].end, "reset by service");
    // The answer ends the upload there too: the rest of the body is not sent.
    EXPECT_LT(exchanges[2].received, kFileSize);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerThenResetTest,
                         ::testing::Values(ResetCase{"Success", 200}, ResetCase{"Refusal", 403}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Http2AnswerTest, AnAnswerThatShutsTheWindowEndsTheUploadAtOnce) {
    bench::Http2Service service(ca.issue(), {.answerAfter = kMiB, .shutWindow = true});

    auto run = publishTo(service);

    expectSucceeded(run.result, kFileSize, "https://media." + service.hostPort() + "/a");
    // Held until the stall bound, the upload would have succeeded all the same, ten seconds on.
    EXPECT_LT(run.elapsed, kStallBound / 2);
    auto exchanges = service.exchanges(2);
    EXPECT_EQ(protocolsAndTargets(exchanges),
              (std::vector<std::string>{"h2 GET /media/?location=", "h2 PUT /media/a"}));
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_LT(exchanges[1].received, kFileSize);
}

// An HTTP/2 connection whose stream ended by the stall bound stays pooled; the HEAD that asks
// whether the PUT was stored goes over a new one, or it would meet the same silence.
TEST_F(Http2AnswerTest, ALostAnswerIsSettledOverANewConnection) {
    bench::Http2Service service(ca.issue(), {.holdPutAnswer = true});

    auto run = publishTo(service);

    expectSucceeded(run.result, kFileSize, "https://media." + service.hostPort() + "/a");
    EXPECT_LT(run.elapsed, kStallBound + 5s);
    auto exchanges = service.exchanges(3);
    EXPECT_EQ(protocolsAndTargets(exchanges),
              (std::vector<std::string>{"h2 GET /media/?location=", "h2 PUT /media/a", "h2 HEAD /media/a"}));
    ASSERT_EQ(exchanges.size(), 3u);
    EXPECT_EQ(exchanges[1].received, kFileSize);
}

}  // namespace
