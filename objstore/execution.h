// Executing requests: attempts on a jittered exponential schedule, the retry decisions, region
// correction, redirects, and the failure texts that name the request.
#pragma once

#include <string_view>

#include "objstore/client.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"
#include "objstore/http.h"
#include "objstore/request.h"

namespace objstore {

// Prepares and sends the request, retrying transient failures. A response with 200, 204 or 206
// comes back as it is; the last non-success response comes back with its body kept for the
// caller's error conversion.
Result<HttpResponse> executeRequest(StorageClient& client, const Deadline& deadline, std::string_view method,
                                    const RequestDescription& description);

// One exchange of a prepared request, following redirects under their rules unless `redirects`
// says that a redirect answer is the request's answer.
Result<HttpResponse> exchangeOnce(StorageClient& client, HttpRequest request,
                                  Redirects redirects = Redirects::followed);

// The failure of a response whose body broke off after its headers (bodyFailure is set); its
// text names the request. A reply that did not arrive whole cannot be judged, so it is retried
// only where the connection itself let it down.
Failure brokenBodyFailure(const HttpResponse& response);

// The "Put"/"Get"/... word of failure texts.
std::string methodWord(std::string_view method);

}  // namespace objstore
