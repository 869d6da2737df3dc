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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "objstore/body.h"
#include "objstore/client.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"

namespace objstore {

// What a HEAD must show of an object that the lost answer's request stored.
struct StoredObject {
    std::int64_t size = 0;
    std::string etag;  // without quotes
};

// The object that a single request of `sent` stores: the body read once more from its start
// through MD5, on the rare path of a lost answer only, so that no request pays for a digest on
// its way out. A file range is read again with positional reads, one more read of the file; a
// body held in memory is digested from there. None when a read of it fails. What is
// read is what was sent only while its source is unchanged: a file is checked first.
std::optional<StoredObject> objectSentBy(BodySource& sent);

// The object the lost answer's request would have stored, made only once a HEAD is worth sending;
// none when it cannot be foretold, and then nothing is asked.
using ExpectedObject = std::function<std::optional<StoredObject>()>;

// The ETag S3 gives an object assembled from parts: the hex MD5 of the parts' raw MD5s in
// part-number order, "-" and the part count. The parts' MD5s are their ETags as the service
// answered them (32 hex digits), the digests it derives the object's ETag from, so no part is
// digested a second time on its way out. None when a part's ETag is of another form (an
// encrypted part's): the object's ETag then cannot be foretold.
std::optional<std::string> multipartETag(const std::vector<std::string>& partETags);

// Whether `failure`, which ended a request that went out whole, hides a request the service
// carried out, and one HEAD for the object shows it stored as `expected`. Only what a lost
// answer explains is asked about: the stall bound or a broken connection at the last retry, a
// completion's NoSuchUpload, and a failed write condition (412, 409), each after an earlier
// attempt went out whole; `expected` is asked for only then. The HEAD has a bound of its own,
// since the stall bound may have passed already, but an interruption of `deadline` ends it too.
bool settlesAsStored(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                     std::string_view objectName, const Failure& failure, const ExpectedObject& expected);

}  // namespace objstore
