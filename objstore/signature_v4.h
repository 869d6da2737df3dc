// AWS Signature Version 4 in its header form, with the service name "s3".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "objstore/client.h"
#include "objstore/http.h"

namespace objstore {

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Adds "X-Amz-Date" and "Authorization" for `region`, signing at `now`; rewrites the query into
// its canonical form, which is also what is sent. Leaves the request unsigned without keys.
void signRequestV4(HttpRequest& request, const Credentials& credentials, std::string_view region,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The pieces of the signature, exposed so that they can be checked against published examples.
std::string canonicalQueryV4(std::string_view query);
std::string canonicalRequestV4(const HttpRequest& request, std::string* signedHeaders);
std::string signingKeyV4(std::string_view secretAccessKey, std::string_view date, std::string_view region);

}  // namespace objstore
