// A service that keeps what a multipart upload stores, as S3 does, so that a second run of the
// tool finds the parts of the first: uploads by id with their parts, the listing of them in pages,
// the completion that turns them into an object, the HEAD of that object and the abort. A part's
// ETag is the MD5 of the file's bytes at the part's range (the service answers when the head has
// arrived, before the body; the test checks the bodies received against the file afterwards).
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/multipart_service.h"
#include "tests/e2e/wire_fixture.h"

namespace continuation {

using bench::ReceivedRequest;
using bench::ScriptedResponse;

inline std::map<std::string, std::string> queryValues(const std::string& query) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        std::size_t equals = pair.find('=');
        values[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
        start = end + 1;
    }
    return values;
}

// The ETag S3 gives an object assembled from parts with these (hex MD5) ETags.
inline std::string multipartETag(const std::vector<std::string>& partETags) {
    std::string raw;
    for (const auto& hex : partETags) {
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
    }
    return bench::md5Hex(raw) + "-" + std::to_string(partETags.size());
}

struct StoredPart {
    std::string etag;
    std::uint64_t size = 0;
};

class StoringService {
public:
    // `partETag` gives the ETag of a part by number and length: the MD5 of the file's bytes there.
    explicit StoringService(std::function<std::string(int, std::uint64_t)> partETag) : partETag_(std::move(partETag)) {}

    using Intercept = std::function<std::optional<ScriptedResponse>(const ReceivedRequest&)>;
    enum class Kill { no, before, after };
    using KillAt = std::function<Kill(const ReceivedRequest&)>;

    // Parts listed in one page, whatever the request asks.
    void setPageSize(int size) {
        std::lock_guard lock(lock_);
        pageSize_ = size;
    }
    // Answers with what `intercept` gives where it gives an answer (and the request then changes
    // nothing), else as the service does.
    void setIntercept(Intercept intercept) {
        std::lock_guard lock(lock_);
        intercept_ = std::move(intercept);
    }
    // When `killAt` says so for a request, the tool is killed (SIGKILL), and the request, with
    // every one after it, is never answered: carried out before the kill (`after`), or not at all.
    void setKillAt(KillAt killAt) {
        std::lock_guard lock(lock_);
        killAt_ = std::move(killAt);
    }
    std::atomic<int> tool{0};

    ScriptedResponse answer(const ReceivedRequest& request) {
        std::lock_guard lock(lock_);
        if (killed_) return ScriptedResponse{.action = bench::Action::NeverAnswer};
        if (intercept_) {
            if (auto answer = intercept_(request)) return *answer;
        }
        Kill kill = killAt_ ? killAt_(request) : Kill::no;
        if (kill == Kill::after) static_cast<void>(serve(request));
        if (kill != Kill::no) {
            killed_ = true;
            ::kill(tool.load(), SIGKILL);
            return ScriptedResponse{.action = bench::Action::NeverAnswer};
        }
        return serve(request);
    }

    std::size_t uploadsInProgress() const {
        std::lock_guard lock(lock_);
        return uploads_.size();
    }
    std::optional<StoredPart> object() const {
        std::lock_guard lock(lock_);
        return object_;
    }
    // Lets the service answer again, for the next run.
    void revive() {
        std::lock_guard lock(lock_);
        killed_ = false;
        killAt_ = nullptr;
        intercept_ = nullptr;
    }
    // Forgets an upload, as a lifecycle rule does.
    void forget(const std::string& uploadId) {
        std::lock_guard lock(lock_);
        uploads_.erase(uploadId);
    }
    // Gives a stored part another ETag, as a part stored again by someone else would have.
    void restamp(const std::string& uploadId, int number, const std::string& etag) {
        std::lock_guard lock(lock_);
        uploads_[uploadId][number].etag = etag;
    }

private:
    static bool isCompletion(const ReceivedRequest& request) {
        return request.method == "POST" && queryValues(request.query()).count("uploadId") == 1;
    }

    static ScriptedResponse noSuchUpload() {
        return wire::errorReply(404, "NoSuchUpload", "The specified upload does not exist.");
    }

    ScriptedResponse serve(const ReceivedRequest& request) {
        auto query = queryValues(request.query());
        if (request.method == "GET" && query.count("location")) return wire::locationReply("");
        if (request.method == "POST" && query.count("uploads")) {
            std::string id = "upload-" + std::to_string(++issued_);
            uploads_[id];
            return bench::xmlResponse(200, multipart_service::initiateReply("<UploadId>" + id + "</UploadId>"));
        }
        if (request.method == "HEAD") {
            if (!object_) return ScriptedResponse{.status = 404};
            return ScriptedResponse{
                .headers = {{"Content-Length", std::to_string(object_->size)}, {"ETag", "\"" + object_->etag + "\""}}};
        }
        if (request.method == "PUT" && request.query().empty()) {
            object_ = StoredPart{"", std::stoull(request.header("Content-Length").value_or("0"))};
            return ScriptedResponse{};
        }
        auto upload = uploads_.find(query["uploadId"]);
        if (upload == uploads_.end()) return noSuchUpload();
        if (request.method == "PUT") {
            int number = std::stoi(query["partNumber"]);
            std::uint64_t length = std::stoull(request.header("Content-Length").value_or("0"));
            std::string etag = partETag_(number, length);
            upload->second[number] = StoredPart{etag, length};
            return ScriptedResponse{.headers = {{"ETag", "\"" + etag + "\""}}};
        }
        if (request.method == "GET") return listing(upload->second, query);
        if (request.method == "DELETE") {
            uploads_.erase(upload);
            return ScriptedResponse{.status = 204};
        }
        if (isCompletion(request)) return complete(request);
        return ScriptedResponse{.status = 400};
    }

    ScriptedResponse listing(const std::map<int, StoredPart>& parts, std::map<std::string, std::string>& query) {
        int marker = query["part-number-marker"].empty() ? 0 : std::stoi(query["part-number-marker"]);
        std::string entries;
        int listed = 0;
        int last = marker;
        bool truncated = false;
        for (auto it = parts.upper_bound(marker); it != parts.end(); ++it) {
            if (listed == pageSize_) {
                truncated = true;
                break;
            }
            entries += "<Part><PartNumber>" + std::to_string(it->first) +
                       "</PartNumber><LastModified>2027-01-01T00:00:00.000Z</LastModified><ETag>&quot;" +
                       it->second.etag + "&quot;</ETag><Size>" + std::to_string(it->second.size) + "</Size></Part>";
            last = it->first;
            ++listed;
        }
        return bench::xmlResponse(
            200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListPartsResult xmlns=\"" + multipart_service::kNamespace +
                     "\"><Bucket>media</Bucket><Key>big.bin</Key><PartNumberMarker>" + std::to_string(marker) +
                     "</PartNumberMarker><NextPartNumberMarker>" + std::to_string(last) +
                     "</NextPartNumberMarker><IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>" +
                     entries + "</ListPartsResult>");
    }

    // The completion's parts are the ones stored, in number order (the test checks its body).
    ScriptedResponse complete(const ReceivedRequest& request) {
        auto upload = uploads_.find(queryValues(request.query())["uploadId"]);
        if (upload == uploads_.end()) return noSuchUpload();
        std::vector<std::string> etags;
        std::uint64_t size = 0;
        for (const auto& [number, part] : upload->second) {
            etags.push_back(part.etag);
            size += part.size;
        }
        object_ = StoredPart{multipartETag(etags), size};
        uploads_.erase(upload);
        return bench::xmlResponse(200, multipart_service::kCompletionReply);
    }

    mutable std::mutex lock_;
    int pageSize_ = 1000;
    Intercept intercept_;
    KillAt killAt_;
    std::function<std::string(int, std::uint64_t)> partETag_;
    std::map<std::string, std::map<int, StoredPart>> uploads_;
    std::optional<StoredPart> object_;
    int issued_ = 0;
    bool killed_ = false;
};

}  // namespace continuation
