// The preparation of every request: its region, URL, headers, body and signature, made afresh
// for each attempt.
#pragma once

#include <string_view>

#include "objstore/client.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"
#include "objstore/http.h"
#include "objstore/request.h"

namespace objstore {

// A request ready to send. `virtualHost` is the addressing style chosen, which the second
// signature scheme needs.
struct PreparedRequest {
    HttpRequest http;
    bool virtualHost = false;
};
// The region lookup it may need runs under `deadline`.
Result<PreparedRequest> prepareRequest(StorageClient& client, const Deadline& deadline, std::string_view method,
                                       const RequestDescription& description);

}  // namespace objstore
