// AWS Signature Version 2, which the Google Cloud Storage endpoint needs.
#pragma once

#include <chrono>
#include <string>

#include "objstore/client.h"
#include "objstore/http.h"

namespace objstore {

// The string to sign of a request whose headers (a "Date" included) are set. `virtualHost` tells
// whether the space is named by the host rather than the path.
std::string stringToSignV2(const HttpRequest& request, bool virtualHost);

// Sets "Date" (IMF-fixdate of `now`) when the request has none, then "Authorization: AWS
// key:signature". Leaves the request unsigned without keys.
void signRequestV2(HttpRequest& request, const Credentials& credentials, bool virtualHost,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace objstore
