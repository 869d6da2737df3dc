// AWS Signature Version 4 in its header form, with the service name "s3".
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// Signed header fields by lower-cased name, each name's values in the order added. Both signature
// schemes write them the same way.
using SignedFields = std::map<std::string, std::vector<std::string>>;
// One line "name:value,value\n" for each name, in byte order of the names.
std::string signedFieldLines(const SignedFields& fields);

}  // namespace objstore
