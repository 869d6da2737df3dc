/*
 * Each question here is one request: a shared description names the object, declares an empty body
 * and keeps redirects from being followed, and each function adds what sets its request apart
 * before executeRequest sends it. The two HEADs return the response untouched, so the status is
 * the caller's to judge. The ACL question goes on to a verdict, scanning the flat list of XML
 * elements for a single grant that both names everyone and gives READ.
 */
#include "objstore/inspection.h"

#include <algorithm>

#include "objstore/digest.h"
#include "objstore/execution.h"
#include "objstore/region.h"
#include "objstore/xml.h"

namespace objstore {

namespace {

// The grantee URI that stands for everyone in an AccessControlPolicy.
constexpr std::string_view kAllUsersUri = "http://acs.amazonaws.com/groups/global/AllUsers";

RequestDescription inspectionRequest(std::string_view spaceName, std::string_view objectName) {
    RequestDescription description;
    description.spaceName = spaceName;
    description.objectName = objectName;
    description.contentSha256 = kEmptySha256;
    description.redirects = Redirects::answered;
    return description;
}

// One grant (a Grant, or a Google Entry) as the elements after it describe it, up to the next
// element that is not inside it.
bool grantsEveryoneRead(const std::vector<XmlElement>& elements, std::size_t grant) {
    bool everyone = false;
    bool read = false;
    // Depth marks where the grant ends. With a Grant at depth 2, its Grantee and Permission at 3
    // and the URI at 4 are looked at, and the next Grant, at 2 again, stops the loop; so READ
    // given to one grantee is never paired with the "everyone" of another grant.
    for (std::size_t i = grant + 1; i < elements.size() && elements[i].depth > elements[grant].depth; ++i) {
        const XmlElement& element = elements[i];
        if (element.name == "URI" && element.text == kAllUsersUri) everyone = true;
        if (element.name == "Scope") {
            auto type = element.attributes.find("type");
            if (type != element.attributes.end() && type->second == "AllUsers") everyone = true;
        }
        if (element.name == "Permission" && element.text == "READ") read = true;
    }
    return everyone && read;
}

}  // namespace

std::optional<std::string> soleValue(const Headers& headers, std::string_view name) {
    auto values = headers.getAll(name);
    // A missing header and a repeated one both give nullopt, so the caller cannot tell them apart.
    if (values.size() != 1) return std::nullopt;
    return std::move(values.front());
}

Result<HttpResponse> headObject(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                std::string_view objectName, const HeadManner& manner) {
    RequestDescription description = inspectionRequest(spaceName, objectName);
    description.region = manner.region;
    description.freshConnection = manner.freshConnection;
    return executeRequest(client, deadline, "HEAD", description);
}

Result<HttpResponse> anonymousHead(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                   std::string_view objectName) {
    RequestDescription description = inspectionRequest(spaceName, objectName);
    description.anonymous = true;
    // Unsigned, it needs no region but the one the address is made for: the upload's.
    description.region = client.recordedRegion(std::string(spaceName)).value_or(defaultRegion(client));
    return executeRequest(client, deadline, "HEAD", description);
}

Result<bool> grantsPublicRead(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                              std::string_view objectName) {
    RequestDescription description = inspectionRequest(spaceName, objectName);
    description.query["acl"] = {""};
    auto response = executeRequest(client, deadline, "GET", description);
    if (!response) return response.failure();
    // Any other status is "not shown to be public" rather than a failure, for instance a 403 to
    // keys that may not read ACLs.
    if (response->status != 200) return false;
    // The grant looked for may lie in the part that never came, so a broken body must not end as
    // false.
    if (!response->bodyFailure.empty()) return brokenBodyFailure(*response);
    auto elements = readXmlElements(response->body);
    if (!elements) return elements.failure();
    for (std::size_t i = 0; i < elements->size(); ++i) {
        const std::string& name = (*elements)[i].name;
        if ((name == "Grant" || name == "Entry") && grantsEveryoneRead(*elements, i)) return true;
    }
    return false;
}

}  // namespace objstore
