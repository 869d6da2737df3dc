// Questions about an object that write nothing: the signed HEAD asked before a conditional write
// and after a lost answer, the object's ACL, and the unsigned HEAD that shows whether anyone can
// read it. None of them follows a redirect: an answer about another key, space or host says
// nothing of this object, and a followed redirect would move every later request there.
#pragma once

#include <string>
#include <string_view>

#include "objstore/client.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"
#include "objstore/http.h"

namespace objstore {

// How a HEAD is sent. The settling HEAD goes over a connection of its own (an HTTP/2 connection
// whose stream the stall bound ended stays pooled, and may hold the next answer too), signed for
// the region the upload used, without a lookup, which could be redirected too.
struct HeadManner {
    bool freshConnection = false;
    std::string region;  // empty: the space's region, looked up as for any request
};

// The HEAD of the object, signed like every request of the upload; its answer as it came.
Result<HttpResponse> headObject(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                std::string_view objectName, const HeadManner& manner = {});

// The HEAD of the object with no keys and no signature, at the address its requests used and
// through the same proxy and trust rules: what anyone on the network is answered.
Result<HttpResponse> anonymousHead(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                                   std::string_view objectName);

// Whether the object's ACL (a signed GET of "?acl") grants READ to everyone: the AllUsers group
// in an AccessControlPolicy, or the AllUsers scope in Google's ACL entries.
Result<bool> grantsPublicRead(StorageClient& client, const Deadline& deadline, std::string_view spaceName,
                              std::string_view objectName);

// The value of a header the answer carries exactly once. Two of them, alike or not, make an
// ambiguous answer: which one describes the object is not for the tool to guess.
std::optional<std::string> soleValue(const Headers& headers, std::string_view name);

}  // namespace objstore
