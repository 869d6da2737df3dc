/*
 * Asks the service which parts an upload holds and gathers them by part number. listParts drives
 * the loop: listPage sends one GET, and readPage turns its XML into a Page whose nextMarker
 * becomes the marker of the next request, until a page has none. A failure on any page fails the
 * whole listing, so a caller never takes a partial map for a complete one.
 */
#include "objstore/part_listing.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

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
    // from_chars alone would accept a leading minus and stop at a stray character, so "-5" and
    // "12a" are refused here. A number too large for 64 bits passes this test and is caught by the
    // error below.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The listing's fields: IsTruncated and NextPartNumberMarker beside the entries, and each Part
// entry's own fields (PartNumber, ETag, Size), by local name.
struct ListingFields {
    std::map<std::string, std::string> top;
    std::vector<std::map<std::string, std::string>> parts;
};

// Relies on each element coming before its children: a Part at depth 2 opens an entry, and the
// depth 3 elements after it fill that entry. Children of other depth 2 elements, such as an
// owner's, are skipped, or they would land in the previous part.
ListingFields listingFields(const std::vector<XmlElement>& elements) {
    ListingFields fields;
    bool inPart = false;
    for (const XmlElement& element : elements) {
        if (element.depth == 2) {
            inPart = element.name == "Part";
            if (inPart) fields.parts.emplace_back();
            fields.top[element.name] = element.text;
        } else if (element.depth == 3 && inPart) {
            fields.parts.back()[element.name] = element.text;
        }
    }
    return fields;
}

// A missing field reads as empty text, which listedNumber refuses and which does not count as a
// true IsTruncated.
std::string field(const std::map<std::string, std::string>& fields, const std::string& name) {
    auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

Result<Page> readPage(std::string_view body, int marker) {
    auto elements = readXmlElements(body);
    if (!elements) return elements.failure();
    const ListingFields fields = listingFields(*elements);
    Page page;
    for (const auto& entry : fields.parts) {
        auto number = listedNumber(field(entry, "PartNumber"));
        auto size = listedNumber(field(entry, "Size"));
        std::string etag = trimETagQuotes(field(entry, "ETag"));
        // The range test comes before the narrowing to int below, so the cast cannot lose digits.
        if (!number || !size || *number < 1 || *number > kMaxPartCount || !isOpaqueValue(etag)) {
            return Failure::plain("malformed part listing");
        }
        page.parts.emplace(static_cast<int>(*number), ListedPart{std::move(etag), *size});
    }
    if (field(fields.top, "IsTruncated") != "true") return page;
    // A page that does not move on could be asked for again and again.
    auto next = listedNumber(field(fields.top, "NextPartNumberMarker"));
    // With marker 100, a next marker of 100 or less is refused. Markers therefore rise strictly
    // and stay below kMaxPartCount, which bounds the number of requests. At the limit itself no
    // valid part could follow.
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
    // The first page is asked for without a marker, since part numbers start at 1.
    if (marker > 0) description.query["part-number-marker"] = {std::to_string(marker)};
    description.contentSha256 = kEmptySha256;

    auto response = executeRequest(client, deadline, "GET", description);
    if (!response) return response.failure();
    // The status is judged before the body is read as a listing, so the service's own error code
    // reaches the caller.
    if (response->status != 200) return Failure::service(serviceErrorFromResponse(*response, spaceName, objectName));
    // A body that broke off is reported as such and not parsed as if it were whole.
    if (!response->bodyFailure.empty()) return brokenBodyFailure(*response);
    return readPage(response->body, marker);
}

}  // namespace

Result<std::map<int, ListedPart>> listParts(StorageClient& client, const Deadline& deadline,
                                            std::string_view spaceName, std::string_view objectName,
                                            const std::string& uploadId, int partCount) {
    std::map<int, ListedPart> parts;
    // With parts 1 to 250 and full pages of 100, the markers run 0, 100, 200, and the third page
    // ends the loop.
    for (int marker = 0;;) {
        auto page = listPage(client, deadline, spaceName, objectName, uploadId, marker);
        if (!page) return page.failure();
        for (auto& [number, part] : page->parts) {
            // A number seen on an earlier page keeps its first entry. Parts above partCount are
            // dropped, but the pages after them are still read.
            if (number <= partCount) parts.emplace(number, std::move(part));
        }
        if (!page->nextMarker) return parts;
        marker = *page->nextMarker;
    }
}

}  // namespace objstore
