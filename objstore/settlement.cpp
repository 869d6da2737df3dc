#include "objstore/settlement.h"

#include <chrono>

#include "objstore/digest.h"
#include "objstore/inspection.h"
#include "objstore/region.h"
#include "objstore/object_rules.h"

namespace objstore {

namespace {

// As long as the multipart abort may take: the stall bound may already have passed, and the
// user waits for the answer.
constexpr auto kSettlementBound = std::chrono::seconds(5);

// What one read of a body hands to the digest: large enough that the calls cost nothing beside
// MD5 itself, small enough to be no matter for memory.
constexpr std::size_t kDigestPieceBytes = std::size_t{256} * 1024;

// The failures a lost answer explains. A transport failure at the end of the attempts (the stall
// bound, or a reset or close at the last retry) left the request's fate open. NoSuchUpload
// answers a completion retried after the service completed the upload and forgot its id.
bool mayHideStoredObject(const Failure& failure) {
    if (failure.transportFault() != TransportFault::none) return true;
    // A write that succeeds only where no object exists fails its condition on its own object
    // when an earlier attempt of it was carried out.
    if (failedTheCondition(failure)) return true;
    return failure.isServiceError() && failure.serviceError().code == "NoSuchUpload";
}

// The service's Content-Length, compared as written: a sign, blanks or leading zeros are no match.
bool showsSize(const std::optional<std::string>& length, std::int64_t size) {
    return length && *length == std::to_string(size);
}

// The 16 raw bytes of an MD5 written as 32 hex digits, or none for any other text.
std::optional<std::string> md5FromHex(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    std::string raw;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = hexDigitValue(hex[i]);
        int low = hexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        raw += static_cast<char>(high * 16 + low);
    }
    return raw;
}

}  // namespace

std::optional<StoredObject> objectSentBy(BodySource& sent) {
    if (!sent.rewind()) return std::nullopt;
    std::vector<char> buffer(kDigestPieceBytes);
    Md5 digest;
    std::int64_t size = 0;
    for (;;) {
        auto got = sent.read(buffer.data(), buffer.size());
        if (!got) return std::nullopt;
        if (*got == 0) return StoredObject{size, hexLower(digest.digestSoFar())};
        digest.update(buffer.data(), *got);
        size += static_cast<std::int64_t>(*got);
    }
}

std::optional<std::string> multipartETag(const std::vector<std::string>& partETags) {
    std::string joined;
    for (const auto& etag : partETags) {
        auto partMd5 = md5FromHex(etag);
        if (!partMd5) return std::nullopt;
        joined += *partMd5;
    }
    return hexLower(md5(joined)) + "-" + std::to_string(partETags.size());
}

bool settlesAsStored(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                     std::string_view objectName, const Failure& failure, const ExpectedObject& expected) {
    if (!mayHideStoredObject(failure)) return false;
    auto object = expected();
    if (!object) return false;
    // Over a connection of its own, signed for the region the upload's requests were signed for.
    const HeadManner manner{true, client.recordedRegion(std::string(spaceName)).value_or(defaultRegion(client))};
    auto head = headObject(client, deadline.boundOfItsOwn(kSettlementBound), spaceName, objectName, manner);
    if (!head || head->status != 200) return false;
    auto etag = soleValue(head->headers, "ETag");
    return showsSize(soleValue(head->headers, "Content-Length"), object->size) && etag &&
           trimETagQuotes(*etag) == object->etag;
}

}  // namespace objstore
