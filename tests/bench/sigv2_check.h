// An independent check of AWS Signature Version 2 (header form) on received requests, made the way
// the service makes it: from the request as it arrived and the secret key alone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tests/bench/test_server.h"

namespace bench {

// The parts of an "AWS <access key>:<signature>" value.
struct SigV2Authorization {
    std::string accessKey;
    std::string signature;  // standard base64 of 20 bytes, 28 characters with its padding
};

std::optional<SigV2Authorization> parseSigV2Authorization(std::string_view value, std::string* why = nullptr);

// The instant an RFC 7231 IMF-fixdate names ("Tue, 02 Jan 2024 03:04:05 GMT"). Any other form
// gives none: missing zero padding, a day name that is not the date's own, or anything after GMT.
std::optional<std::chrono::sys_seconds> parseImfFixdate(std::string_view text);

// The string to sign of a received request: its method, the Content-Md5, Content-Type and Date
// values, the x-amz headers (names lower-cased and sorted, the values of one name joined by ","
// in the order received) and the resource. The resource is the space, when the Host names one
// below `serviceHost` ("media.storage.googleapis.com" under "storage.googleapis.com" names
// media), the path as received, and the query parameters that name a sub-resource, in the
// service's order, each with its first value decoded.
std::string stringToSignV2(const ReceivedRequest& request, std::string_view serviceHost);

// Recomputes the signature and says why it does not hold: no Authorization or a malformed one, a
// Date that is missing or not an IMF-fixdate, or a different signature.
bool verifySigV2(const ReceivedRequest& request, std::string_view secretKey, std::string_view serviceHost,
                 std::string* why = nullptr);

}  // namespace bench
