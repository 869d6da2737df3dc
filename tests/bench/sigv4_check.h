// An independent check of AWS Signature Version 4 (header form, service s3) on received requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/bench/test_server.h"

namespace bench {

// The parts of an "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=..." value.
struct SigV4Authorization {
    std::string accessKey;
    std::string date;  // yyyymmdd of the credential scope
    std::string region;
    std::string service;
    std::string terminator;  // "aws4_request"
    std::vector<std::string> signedHeaders;
    std::string signature;
};

std::optional<SigV4Authorization> parseSigV4Authorization(std::string_view value, std::string* why = nullptr);

// The query as the signature sees it: pairs decoded, sorted by name and then value, and every
// byte outside A-Z a-z 0-9 - _ . ~ written as %XX; "+" counts as itself, not as a blank.
std::string canonicalQueryV4(std::string_view query);

// The canonical request of a received request: its method, its path as received, its canonical
// query, the named headers' received values (blanks around a value dropped, runs of blanks inside
// one made single, repeated headers joined by ","), and the X-Amz-Content-Sha256 value.
std::string canonicalRequestV4(const ReceivedRequest& request, const std::vector<std::string>& signedHeaders);

// Recomputes the signature from the request alone and the secret key, as the service would, and
// says why it does not hold: a malformed Authorization, a scope that is not .../s3/aws4_request or
// whose date is not that of X-Amz-Date, unsorted signed headers or none for host, an x-amz- header
// left unsigned, a signed header missing, X-Amz-Content-Sha256 missing or naming a digest other
// than that of the body received, or a different signature.
bool verifySigV4(const ReceivedRequest& request, std::string_view secretKey, std::string* why = nullptr);

}  // namespace bench
