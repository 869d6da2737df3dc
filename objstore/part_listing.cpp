#include "objstore/part_listing.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "objstore/digest.h"
#include "objstore/errors.h"
#include "objstore/execution.h"
#include "objstore/object_rules.h"
#include "objstore/part_source.h"
#include "objstore/validation.h"
#include "objstore/xml.h"

namespace objstore {

namespace {

struct Page {
    std::map<int, ListedPart> parts;
    std::optional<int> nextMarker;  // none: the last page
};

// A decimal number as the listing writes one: digits only.
std::optional<std::int64_t> listedNumber(std::string_view text) {
    std::int64_t value = 0;
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Result<Page> readPage(std::string_view body, int marker) {
    auto document = readXmlDocument(body);
    if (!document) return document.failure();
    Page page;
    for (const XmlElement& element : document->elements) {
        if (element.name != "Part") continue;
        auto number = listedNumber(element.children.count("PartNumber") ? element.children.at("PartNumber") : "");
        auto size = listedNumber(element.children.count("Size") ? element.children.at("Size") : "");
        std::string etag = element.children.count("ETag") ? trimETagQuotes(element.children.at("ETag")) : "";
        if (!number || !size || *number < 1 || *number > kMaxPartCount || !isOpaqueValue(etag)) {
            return Failure::plain("malformed part listing");
        }
        page.parts.emplace(static_cast<int>(*number), ListedPart{std::move(etag), *size});
    }
    if (document->child("IsTruncated") != "true") return page;
    // A page that does not move on could be asked for again and again.
    auto next = listedNumber(document->child("NextPartNumberMarker"));
    if (!next || *next <= marker || *next >= kMaxPartCount) return Failure::plain("malformed part listing");
    page.nextMarker = static_cast<int>(*next);
    return page;
}

Result<Page> listPage(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                      std::string_view objectName, const std::string& uploadId, int marker) {
    if (auto names = checkNames(spaceName, objectName); !names) return names.failure();
    RequestDescription description;
    description.spaceName = spaceName;
    description.objectName = objectName;
    description.query["uploadId"] = {uploadId};
    description.query["max-parts"] = {std::to_string(kListedPartsPerPage)};
    if (marker > 0) description.query["part-number-marker"] = {std::to_string(marker)};
    description.contentSha256 = kEmptySha256;

    auto response = executeRequest(client, deadline, "GET", description);
    if (!response) return response.failure();
    if (response->status != 200) return Failure::service(serviceErrorFromResponse(*response, spaceName, objectName));
    if (!response->bodyFailure.empty()) return brokenBodyFailure(*response);
    return readPage(response->body, marker);
}

}  // namespace

Result<std::map<int, ListedPart>> listParts(StorageClient& client, const Deadline& deadline,
                                            std::string_view spaceName, std::string_view objectName,
                                            const std::string& uploadId, int partCount) {
    std::map<int, ListedPart> parts;
    for (int marker = 0;;) {
        auto page = listPage(client, deadline, spaceName, objectName, uploadId, marker);
        if (!page) return page.failure();
        for (auto& [number, part] : page->parts) {
            if (number <= partCount) parts.emplace(number, std::move(part));
        }
        if (!page->nextMarker) return parts;
        marker = *page->nextMarker;
    }
}

}  // namespace objstore
