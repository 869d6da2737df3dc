// A scripted service that answers every step of a multipart upload, and the readings of what it
// received, for the end-to-end tests of files and streams sent in parts.
#pragma once

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/wire_fixture.h"

namespace multipart_service {

using bench::ReceivedRequest;
using bench::ScriptedResponse;

// Issued by the service as it likes; sent back with its reserved characters escaped.
inline constexpr const char* kUploadId = "2~x7/Tq+r=";
inline constexpr const char* kUploadIdOnWire = "2~x7%2FTq%2Br%3D";
inline const std::string kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

inline std::string initiateReply(const std::string& uploadIdElement) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult xmlns=\"" + kNamespace +
           "\"><Bucket>media</Bucket><Key>big.bin</Key>" + uploadIdElement + "</InitiateMultipartUploadResult>";
}

inline const std::string kCompletionReply = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult xmlns=\"" +
                                     kNamespace +
                                     "\"><Location>https://media.example/big.bin</Location><Bucket>media</Bucket>"
                                     "<Key>big.bin</Key><ETag>\"3858f62230ac3c915f300c664312c11f-2\"</ETag>"
                                     "</CompleteMultipartUploadResult>";

// The completion body the service must receive for these (part number, ETag as written) pairs.
inline std::string completionBody(const std::vector<std::pair<int, std::string>>& parts) {
    std::string body = "<CompleteMultipartUpload xmlns=\"" + kNamespace + "\">";
    for (const auto& [number, etag] : parts) {
        body += "<Part xmlns=\"" + kNamespace + "\"><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" +
                etag + "</ETag></Part>";
    }
    return body + "</CompleteMultipartUpload>";
}

inline bool isPart(const ReceivedRequest& request) { return request.method == "PUT" && !request.query().empty(); }

// The part number of a part request, 0 for any other request.
inline int partNumberOf(const ReceivedRequest& request) {
    std::string query = request.query();
    if (!isPart(request) || query.rfind("partNumber=", 0) != 0) return 0;
    return std::stoi(query.substr(std::string("partNumber=").size()));
}

inline std::vector<ReceivedRequest> partsOf(const std::vector<ReceivedRequest>& requests) {
    std::vector<ReceivedRequest> parts;
    std::copy_if(requests.begin(), requests.end(), std::back_inserter(parts), isPart);
    return parts;
}

// "METHOD target" of each request, in arrival order, with the part requests left out.
inline std::vector<std::string> stepsBesideParts(const std::vector<ReceivedRequest>& requests) {
    std::vector<std::string> steps;
    for (const auto& request : requests) {
        if (!isPart(request)) steps.push_back(request.method + " " + request.target);
    }
    return steps;
}

// A service that accepts the whole upload: the region, the initiate request, every part (ETag
// "etag-N" in quotes), the completion and an abort.
inline ScriptedResponse acceptingService(const ReceivedRequest& request) {
    if (request.method == "GET") return wire::locationReply("");
    if (request.method == "POST" && request.query() == "uploads=") {
        return bench::xmlResponse(200, initiateReply(std::string("<UploadId>") + kUploadId + "</UploadId>"));
    }
    if (isPart(request)) return ScriptedResponse{.headers = {{"ETag", "\"etag-" + std::to_string(partNumberOf(request)) + "\""}}};
    if (request.method == "POST") return bench::xmlResponse(200, kCompletionReply);
    if (request.method == "DELETE") return ScriptedResponse{.status = 204};
    return ScriptedResponse{.status = 400};
}

// Answers with `answer` where it has something to say, else as the accepting service.
inline void answerWith(bench::TestServer& server, std::function<std::optional<ScriptedResponse>(const ReceivedRequest&)> answer) {
    server.setHandler([answer](const ReceivedRequest& request) {
        if (auto response = answer(request)) return *response;
        return acceptingService(request);
    });
}

}  // namespace multipart_service
