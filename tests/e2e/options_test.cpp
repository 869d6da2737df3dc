// The command line's options on the wire: the object's headers on the request that creates the
// object and on no other, the refusals that send nothing, and operands that look like options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "tests/e2e/multipart_service.h"
#include "tests/e2e/wire_fixture.h"

namespace {

using bench::ReceivedRequest;
using multipart_service::isPart;

// Fixture for runs against the recording server the base class provides. Each test starts the
// program as a child run, then reads the requests the server kept, which pile up across the runs
// of one test.
class OptionsTest : public wire::WireTest {
protected:
    // Puts the options ahead of the four operands, because parsing stops at the endpoint and a
    // word after it would count as an operand. args is taken by value so that the operands can be
    // appended to it.
    bench::RunResult publishWith(std::vector<std::string> args, const std::string& path,
                                 const std::string& object = "a", const bench::Environment& extra = {}) {
        bench::Environment env = environment();
        // An extra entry replaces a base one of the same name, so a test can override a variable
        // as well as add one.
        for (const auto& [name, value] : extra) env[name] = value;
        for (const std::string& operand : {server.hostPort(), std::string("media"), object, path}) {
            args.push_back(operand);
        }
        return bench::runTarnbeck(args, env);
    }
};

// Every header option with the header it sends, as the service receives it.
const std::vector<std::string> kHeaderOptions = {
    "--cache-control=public,  max-age=86400",
    "--content-disposition", "attachment; filename=\"report.pdf\"",
    "--content-encoding", "gzip",
    "--content-language=de-CH",
    "--expires", "Wed, 21 Oct 2026 07:28:00 GMT",
    "--content-type", "text/css; charset=utf-8",
    "--metadata", "Color=blue\tgreen",
    "--metadata=build=42",
    "--storage-class", "STANDARD_IA",
};
// Pairs with kHeaderOptions, so an option added there needs a row here or its header goes
// unchecked. Values must arrive byte for byte, hence the double space in Cache-Control and the tab
// in the Color metadata. X-Amz-Acl has no matching option above: it is expected on an upload that
// doesn't mention --acl.
const std::vector<std::pair<std::string, std::string>> kHeadersSent = {
    {"Cache-Control", "public,  max-age=86400"},
    {"Content-Disposition", "attachment; filename=\"report.pdf\""},
    {"Content-Encoding", "gzip"},
    {"Content-Language", "de-CH"},
    {"Expires", "Wed, 21 Oct 2026 07:28:00 GMT"},
    {"Content-Type", "text/css; charset=utf-8"},
    {"X-Amz-Meta-Color", "blue\tgreen"},
    {"X-Amz-Meta-Build", "42"},
    {"X-Amz-Storage-Class", "STANDARD_IA"},
    {"X-Amz-Acl", "public-read"},
};

// SigV4 lists the signed header names in lower case, so names from the table are folded before the
// lookup. The cast to unsigned char is needed because std::tolower is undefined for negative char
// values.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void expectObjectHeaders(const ReceivedRequest& request) {
    for (const auto& [name, value] : kHeadersSent) {
        EXPECT_EQ(request.header(name), value) << name << "\n" << request.head;
        // A matching value alone would not reveal a header sent twice.
        EXPECT_EQ(request.headerCount(name), 1u) << name;
        // Signed as the upload's other headers are: all but Content-Type, which proxies may rewrite.
        auto authorization = bench::parseSigV4Authorization(request.header("Authorization").value_or(""));
        // Guards the dereference below. The ASSERT returns from this helper only, so the calling
        // test carries on with its remaining checks.
        ASSERT_TRUE(authorization);
        const auto& names = authorization->signedHeaders;
        bool isSigned = std::find(names.begin(), names.end(), lower(name)) != names.end();
        // Compares in both directions: a missing name fails for the other headers, and a present
        // one fails for Content-Type.
        EXPECT_EQ(isSigned, name != "Content-Type") << name;
    }
}

// Checks absence, not value. The table includes Content-Type and X-Amz-Acl, so a request passed
// here may carry neither of these, not even with a default value.
void expectNoObjectHeaders(const ReceivedRequest& request) {
    for (const auto& [name, value] : kHeadersSent) EXPECT_FALSE(request.header(name)) << name << "\n" << request.head;
}

// Three sources compete for Content-Type here: text/css from the option, image/png from the
// variable and the .js extension. The table expects text/css.
TEST_F(OptionsTest, SendsEveryHeaderOptionOnTheSinglePut) {
    server.setHandler(wire::answerEveryRequest);
    // The option wins over the variable and over the name's extension.
    auto run = publishWith(kHeaderOptions, smallFile, "site.js", {{"TARNBECK_CONTENT_TYPE", "image/png"}});

    expectSucceeded(run, 12, "https://media." + server.hostPort() + "/site.js");
    auto requests = server.requests();
    // The location query precedes the upload, which puts the PUT at index 1. The ASSERT also keeps
    // the indexing below in range.
    ASSERT_EQ(wire::methods(requests), (std::vector<std::string>{"GET /media/?location=", "PUT /media/site.js"}));
    expectObjectHeaders(requests[1]);
    expectSigned(requests[1], "us-east-1");
}

TEST_F(OptionsTest, SendsTheHeaderOptionsOnTheInitiateOnlyNeverOnAPartOrTheCompletion) {
    server.setHandler(multipart_service::acceptingService);
    // One byte over 64 MiB, 67,108,865 bytes, which the test expects to go out as a multipart
    // upload.
    const std::string big = bench::makeSparseFile(temp.file("big"), 64 * 1024 * 1024 + 1);

    auto run = publishWith(kHeaderOptions, big, "big.bin");

    expectSucceeded(run, 64 * 1024 * 1024 + 1, "https://media." + server.hostPort() + "/big.bin");
    auto requests = server.requests();
    // Fixed before the loop, which would pass without checking anything if the list were empty.
    ASSERT_EQ(requests.size(), 5u) << ::testing::PrintToString(wire::methods(requests));
    for (const auto& request : requests) {
        SCOPED_TRACE(request.method + " " + request.target);
        // The method alone is not enough, since S3 completes a multipart upload with a POST too.
        // The location query, the parts and the completion all take the other branch.
        if (request.method == "POST" && request.query() == "uploads=") {
            expectObjectHeaders(request);
            expectSigned(request, "us-east-1");
        } else {
            expectNoObjectHeaders(request);
        }
    }
}

TEST_F(OptionsTest, AclNoneSendsNoAclHeaderAndNoOptionsSendWhatTheyAlwaysSent) {
    server.setHandler(wire::answerEveryRequest);
    auto none = publishWith({"--acl", "none"}, smallFile);
    auto plain = publishWith({"--acl=public-read"}, smallFile);

    expectSucceeded(none, 12, "https://media." + server.hostPort() + "/a");
    expectSucceeded(plain, 12, "https://media." + server.hostPort() + "/a");
    auto requests = server.requests();
    // Two runs of two requests each, a location query and a PUT, so the PUTs sit at indexes 1 and
    // 3.
    ASSERT_EQ(requests.size(), 4u);
    // The whole list is compared, so any additional header fails, not just X-Amz-Acl. Content-Type
    // is there although no option asked for it.
    EXPECT_EQ(wire::headerNames(requests[1]),
              (std::vector<std::string>{"Authorization", "Content-Length", "Content-Type", "Host",
                                        "User-Agent", "X-Amz-Content-Sha256", "X-Amz-Date"}));
    EXPECT_EQ(requests[3].header("X-Amz-Acl"), "public-read");
}

TEST_F(OptionsTest, TakesEveryWordFromTheEndpointOnAsAnOperand) {
    server.setHandler(wire::answerEveryRequest);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string object;
    };
    // In the last case --acl takes none as its value, the endpoint then ends the options, and
    // --verify is the third operand and so the object. In the second case -- is consumed and does
    // not count as an operand.
    const Case cases[] = {
        {"an object named like an option", {server.hostPort(), "media", "--draft", smallFile}, "--draft"},
        {"a -- before the endpoint", {"--", server.hostPort(), "media", "--json", smallFile}, "--json"},
        {"an option, then an object named like one", {"--acl", "none", server.hostPort(), "media", "--verify", smallFile},
         "--verify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = bench::runTarnbeck(c.args, environment());
        expectSucceeded(run, 12, "https://media." + server.hostPort() + "/" + c.object);
        // Requests of earlier cases are still in the list, so the last one is this case's upload.
        EXPECT_EQ(server.requests().back().target, "/media/" + c.object);
    }
    // Five operands, the last one option-like: the usage line, as for any other count.
    auto five = bench::runTarnbeck({server.hostPort(), "media", "a", smallFile, "--json"}, environment());
    // Were the trailing --json read as an option, four operands would remain and the upload would
    // go ahead.
    EXPECT_EQ(five.out, "tarnbeck <endpoint> <space> <object> <file>");
    EXPECT_EQ(five.exitStatus, 1);
}

TEST_F(OptionsTest, RefusesABadCommandLineWithOneLineAndSendsNothing) {
    struct Case {
        std::vector<std::string> options;
        std::string line;
    };
    // Only --content-disposition gets this longer line, because a file name has an encoded form to
    // fall back on. The other headers get the short one.
    const std::string nonAsciiLine =
        "--content-disposition: the value must be printable US-ASCII; write a file name outside it as "
        "filename*=UTF-8''<its bytes percent-encoded> (RFC 6266)";
    // Some cases sit right at a rule's edge. Repeating --acl is refused even with the same value.
    // The byte 0x7f is ASCII but not printable, and a CR LF would end the header and begin
    // another. Metadata keys k and K collide because header names ignore case, and the line names
    // the later spelling. The 2048-byte value would fit by itself, but its one-byte key brings the
    // total to 2049.
    const Case cases[] = {
        {{"--colour", "red"}, "--colour: no such option; see tarnbeck --help"},
        {{"--HELP"}, "--HELP: no such option; see tarnbeck --help"},
        {{"--acl", "none", "--acl", "none"}, "--acl: given more than once"},
        {{"--json=yes"}, "--json: takes no value"},
        {{"--acl", "private"}, "--acl: the value must be public-read or none"},
        {{"--cache-control="}, "--cache-control: the value is empty"},
        {{"--cache-control", "max-age=1\r\nX-Evil: 1"}, "--cache-control: the value must be printable US-ASCII"},
        {{"--content-language", "fr\x7f"}, "--content-language: the value must be printable US-ASCII"},
        {{"--content-disposition", "attachment; filename=\"r\xc3\xa9sum\xc3\xa9.pdf\""}, nonAsciiLine},
        {{"--content-type", "text"}, "--content-type: the value must be a media type such as image/png"},
        {{"--expires", "2026-10-21"}, "--expires: the value must be an HTTP date such as Wed, 21 Oct 2026 07:28:00 GMT"},
        // 21 October 2026 is a Wednesday, and April has 30 days.
        {{"--expires", "Thu, 21 Oct 2026 07:28:00 GMT"},
         "--expires: the value must be an HTTP date such as Wed, 21 Oct 2026 07:28:00 GMT"},
        {{"--expires", "Fri, 31 Apr 2026 07:28:00 GMT"},
         "--expires: the value must be an HTTP date such as Wed, 21 Oct 2026 07:28:00 GMT"},
        {{"--metadata", "color"}, "--metadata: the value must be KEY=VALUE"},
        {{"--metadata", "co lor=x"}, "--metadata: KEY must be a header name: letters, digits and !#$%&'*+-.^_`|~"},
        {{"--metadata", "Content-Type=text/html"}, "--metadata: Content-Type is set by an option of its own"},
        {{"--metadata", "x=caf\xc3\xa9"}, "--metadata: VALUE must be printable US-ASCII"},
        {{"--metadata", "k=1", "--metadata", "K=2"}, "--metadata: K given more than once"},
        {{"--metadata", "k=" + std::string(2048, 'v')},
         "--metadata: 2049 bytes of keys and values, above the 2048 that S3 takes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The file does not exist: a refusal comes before it is opened.
        auto run = publishWith(c.options, temp.file("absent"));
        expectFailed(run, c.line);
    }
    // A value is missing only where the option is the last word.
    expectFailed(bench::runTarnbeck({"--cache-control"}, environment()), "--cache-control: needs a value");
    // One check covers every run above, since the server's list is not cleared between them.
    EXPECT_TRUE(server.requests().empty());
    // The key check stays first.
    auto keyless = bench::runTarnbeck({"--colour", server.hostPort(), "media", "a", smallFile}, {});
    // The run has an unknown option as well as an empty environment, so getting this line and not
    // the one about --colour shows which check comes first.
    EXPECT_EQ(keyless.out, "Environment variables DO_ACCESS_KEY and DO_SECRET_KEY must be set");
}

}  // namespace
