// What one request, and one upload, are built from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "objstore/body.h"
#include "objstore/headers.h"

namespace objstore {

// Query parameters by name; std::map orders the names by their bytes, as the wire form needs.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// What an exchange does with a redirect answer: follows it under the redirect rules, or takes it
// as the request's answer, sending nothing to the place it names and keeping nothing of it.
enum class Redirects { followed, answered };

// What a journaled upload tells the user, on standard error: that it continues an upload that
// holds `storedParts` of its parts already; that a journal was refused (`reason` says which and
// why) and the upload starts afresh; or that a failed upload was kept for a later run.
struct JournalNotice {
    enum class Kind { continuing, refused, kept };
    Kind kind = Kind::continuing;
    int storedParts = 0;
    int partCount = 0;
    std::string reason;
};

// Where and how the front end wants multipart uploads of files journaled, so that the same
// command run again continues one that was cut off (objstore/journal.h).
struct JournalSettings {
    std::string directory;  // the tool's state directory, made (0700) when missing
    std::string endpoint;   // the endpoint as given: one of the three texts the journal is named for
    // Whether a failure or an interruption keeps the upload and its journal for a later run,
    // rather than abort it.
    bool keepOnFailure = false;
    std::function<void(const JournalNotice&)> notify;
};

struct UploadOptions {
    // User metadata; "x-amz-acl" and the "x-amz-meta-"/"x-amz-grant-" keys travel under their own
    // names, every other key as X-Amz-Meta-<key>.
    std::map<std::string, std::string> metadata;
    std::string contentType;
    std::string contentEncoding;
    std::string contentDisposition;
    std::string contentLanguage;
    std::string cacheControl;
    std::string expires;  // an HTTP date
    std::string storageClass;
    std::string websiteRedirectLocation;
    // Parallel part uploads of a multipart upload; 0 means 4.
    unsigned threadCount = 0;
    // None: no upload is journaled.
    std::optional<JournalSettings> journal;
    // The write stores the object only where none of its name exists: a condition on the single
    // PUT, or on the completion of a multipart upload (never on the initiate or a part).
    bool createOnly = false;
};

// What the command asks of the publication beside the object itself.
struct WriteConditions {
    bool noOverwrite = false;  // nothing is written where the object exists already
    bool ifChanged = false;    // nothing is written where the object already is what this writes
    bool verify = false;       // an anonymous HEAD shows afterwards that anyone can read the object
};

struct RequestDescription {
    std::string spaceName;
    std::string objectName;
    QueryValues query;
    // Extra headers by name; only the first value of each name is sent.
    std::map<std::string, std::vector<std::string>> extraHeaders;
    BodySource* body = nullptr;  // not owned
    // Number of body bytes; 0 sends no body at all.
    std::int64_t contentLength = 0;
    bool carriesFileBytes = false;  // a piece of the file being published, which progress counts
    std::string contentMd5;     // base64, "Content-Md5" when not empty
    std::string contentSha256;  // lower-case hex; the payload hash when not empty
    // A region of the request's own, signed for without a lookup: the settling HEAD's, the one
    // the upload used; empty on every other request.
    std::string region;
    bool freshConnection = false;  // sent over a connection of its own, never a pooled one
    bool anonymous = false;        // sent without keys or signature, as anyone would send it
    Redirects redirects = Redirects::followed;
    // Its 200 answer may be kept alive with blanks while the service works (HttpRequest).
    bool answerKeptAliveWithBlanks = false;
};

}  // namespace objstore
