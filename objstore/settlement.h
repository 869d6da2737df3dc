// A lost answer settled by asking. A PUT or a completion that went out whole may have been
// carried out although its answer never came (a stall, a reset or a close after the last body
// byte); reporting it as failed would send the user to publish a stored file again. One HEAD
// tells: the object counts as stored only when its size is the file's and its ETag is the MD5 of
// what was sent (for an object assembled from parts, the MD5 of the parts' MD5s), the ETag S3
// gives an object stored without encryption. Anything else (another
// size or ETag, an ETag of another form, a HEAD that fails) leaves the original failure.
//
// The ETag of an answered request is never checked against the MD5: services return ETags that
// are not MD5s in ordinary use (objects encrypted with a service-managed key), and a good upload
// must not fail on that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "objstore/body.h"
#include "objstore/client.h"
#include "objstore/deadline.h"
#include "objstore/digest.h"
#include "objstore/failure.h"

namespace objstore {

// A body that digests the bytes it hands out, as they are sent and on the thread that sends
// them, so the file is never read twice. A rewind starts the digest afresh: what counts is what
// one attempt sent.
class DigestedBody final : public BodySource {
public:
    explicit DigestedBody(BodySource& inner) : inner_(inner) {}

    Result<std::size_t> read(char* buffer, std::size_t capacity) override;
    Status rewind() override;
    bool repositionable() const override { return inner_.repositionable(); }
    bool isWholeStream() const override { return inner_.isWholeStream(); }
    void noteSentWhole() override { sentWholeMd5_ = digest_.digestSoFar(); }

    // The raw MD5 of what the current attempt has handed out so far.
    std::string md5() const { return digest_.digestSoFar(); }
    // The raw MD5 of what the latest attempt that went out whole without an answer sent; none
    // when every attempt was answered or broke off before its end.
    const std::optional<std::string>& sentWholeMd5() const { return sentWholeMd5_; }

private:
    BodySource& inner_;
    Md5 digest_;
    std::optional<std::string> sentWholeMd5_;
};

// What a HEAD must show of an object that the lost answer's request stored.
struct StoredObject {
    std::int64_t size = 0;
    std::string etag;  // without quotes
};

// The ETag S3 gives an object assembled from parts: the hex MD5 of the parts' raw MD5s in
// part-number order, "-" and the part count. The parts' MD5s are their ETags as the service
// answered them (32 hex digits), the digests it derives the object's ETag from, so no part is
// digested a second time on its way out. None when a part's ETag is of another form (an
// encrypted part's): the object's ETag then cannot be foretold.
std::optional<std::string> multipartETag(const std::vector<std::string>& partETags);

// Whether `failure`, which ended a request that went out whole, hides a request the service
// carried out, and one HEAD for the object shows it stored as `expected`. Only what a lost
// answer explains is asked about: the stall bound or a broken connection at the last retry, and
// a completion's NoSuchUpload after an earlier attempt of it went out whole. The HEAD has a
// bound of its own, since the stall bound may have passed already, but an interruption of
// `deadline` ends it too.
bool settlesAsStored(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                     std::string_view objectName, const Failure& failure, const StoredObject& expected);

}  // namespace objstore
