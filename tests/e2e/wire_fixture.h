// What the end-to-end tests of execution, errors, regions and proxies share: the keys, the
// documents the service answers with, and a fixture that runs the tool against one server.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/bench/bench.h"

namespace wire {

using bench::ReceivedRequest;
using bench::ScriptedResponse;

inline constexpr const char* kAccessKey = "AKIDEXAMPLE";
inline constexpr const char* kSecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// The version is the project's, which the build passes to the tests as it passes it to the tool.
inline constexpr const char* kUserAgent = "tarnbeck (linux; amd64) tarnbeck/" TARNBECK_VERSION;

// The answer to a region lookup naming `region` (empty: the original region).
inline std::string locationDocument(const std::string& region) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LocationConstraint "
           "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
           region + "</LocationConstraint>";
}

inline ScriptedResponse locationReply(const std::string& region) {
    return bench::xmlResponse(200, locationDocument(region));
}

// A service that gives every region lookup the original region and takes every upload.
inline ScriptedResponse answerEveryRequest(const ReceivedRequest& request) {
    return request.method == "GET" ? locationReply("") : ScriptedResponse{};
}

// An S3 error document with a code and, when not empty, a message and a region.
inline std::string errorDocument(const std::string& code, const std::string& message = "",
                                 const std::string& region = "") {
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code>";
    if (!message.empty()) document += "<Message>" + message + "</Message>";
    if (!region.empty()) document += "<Region>" + region + "</Region>";
    return document + "<RequestId>4442587FB7D0A2F9</RequestId></Error>";
}

// A document just below the 64 KiB the tool reads, whose one internal entity turns each
// reference of three bytes into 240: it would expand 80-fold, to about 5 MB, below expat's own
// limit of 100. `open` and `close` wrap the references, as in "<Error><Message>" and
// "</Message></Error>".
inline std::string expandingDocument(const std::string& root, const std::string& open, const std::string& close) {
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE " + root + " [<!ENTITY a \"" +
                           std::string(240, 'x') + "\">]>" + open;
    while (document.size() + close.size() + 3 < 64 * 1000) document += "&a;";
    return document + close;
}

inline ScriptedResponse errorReply(int status, const std::string& code, const std::string& message = "",
                                   bench::Headers headers = {}) {
    return bench::xmlResponse(status, errorDocument(code, message), std::move(headers));
}

// The region of a request's Signature V4 scope, or "<unsigned>".
inline std::string scopeRegion(const ReceivedRequest& request) {
    auto authorization = bench::parseSigV4Authorization(request.header("Authorization").value_or(""));
    return authorization ? authorization->region : "<unsigned>";
}

inline std::vector<std::string> methods(const std::vector<ReceivedRequest>& requests) {
    std::vector<std::string> names;
    for (const auto& request : requests) names.push_back(request.method + " " + request.target);
    return names;
}

// The header names as sent, in byte order: the wire order of the fields is the HTTP layer's own.
inline std::vector<std::string> headerNames(const ReceivedRequest& request) {
    std::vector<std::string> names;
    for (const auto& header : request.headers) names.push_back(header.name);
    std::sort(names.begin(), names.end());
    return names;
}

// How late a loaded machine may start a retried attempt; never early.
inline constexpr std::chrono::milliseconds kSchedulingSlack{750};

// Time between the arrivals of consecutive requests.
inline std::vector<std::chrono::milliseconds> arrivalGaps(const std::vector<ReceivedRequest>& requests) {
    std::vector<std::chrono::milliseconds> gaps;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        gaps.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(requests[i].arrival - requests[i - 1].arrival));
    }
    return gaps;
}

// A run of the tool and how long it took, for the tests of when an upload ends.
struct TimedRun {
    bench::RunResult result;
    std::chrono::steady_clock::duration elapsed;
};

// One server on loopback with a certificate from a throwaway CA, and the tool run against it.
class WireTest : public bench::TempDirTest {
protected:
    bench::TestCa ca;
    bench::TestServer server{ca.issue()};
    std::string smallFile = bench::writeFile(temp.file("small"), "hello, space");
    std::string emptyFile = bench::writeFile(temp.file("empty"), "");

    bench::Environment environment() const {
        return {{"DO_ACCESS_KEY", kAccessKey}, {"DO_SECRET_KEY", kSecretKey}, {"SSL_CERT_FILE", ca.caFile()}};
    }

    // The URL of an object request on the server, in path style.
    std::string objectUrl(const std::string& object) const { return server.url() + "/media/" + object; }
    std::string lookupUrl() const { return server.url() + "/media/?location="; }

    bench::RunResult publish(const std::string& path, const std::string& object = "a",
                             const bench::Environment& extra = {}) const {
        return publishTo(server, path, object, extra);
    }

    // The same against another server, for tables that give each case a server of its own.
    bench::RunResult publishTo(const bench::TestServer& target, const std::string& path,
                               const std::string& object = "a", const bench::Environment& extra = {}) const {
        bench::Environment env = environment();
        for (const auto& [name, value] : extra) env[name] = value;
        return bench::runTarnbeck({target.hostPort(), "media", object, path}, env);
    }

    // Publishes to the service at `endpoint` (a server of the test's own, or another kind), timed.
    TimedRun publishTimed(const std::string& endpoint, const std::string& object, const std::string& path) const {
        auto start = std::chrono::steady_clock::now();
        auto result = bench::runTarnbeck({endpoint, "media", object, path}, environment());
        return {result, std::chrono::steady_clock::now() - start};
    }

    static void expectSigned(const ReceivedRequest& request, const std::string& region) {
        std::string why;
        EXPECT_TRUE(bench::verifySigV4(request, kSecretKey, &why)) << why << "\n" << request.head;
        EXPECT_EQ(scopeRegion(request), region) << request.head;
    }

    static void expectSucceeded(const bench::RunResult& run, std::size_t bytes, const std::string& address) {
        EXPECT_EQ(run.out, "Successfully uploaded bytes: " + std::to_string(bytes) +
                               "\nObject available at: " + address + "\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitStatus, 0);
    }

    static void expectFailed(const bench::RunResult& run, const std::string& text) {
        EXPECT_EQ(run.out, text + "\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitStatus, 1);
    }
};

}  // namespace wire
