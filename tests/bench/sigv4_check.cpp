/*
 * Checks a received request's AWS4-HMAC-SHA256 signature by computing it afresh and comparing the
 * hex text. verifySigV4 drives the rest: it parses the Authorization value, holds what that value
 * claims against the request, then builds the canonical request, hashes it into the string to sign
 * and runs the HMAC chain. The checks come first because the later steps rely on them, for
 * instance on every signed header being present. Nothing is kept between calls, and a failure
 * leaves its reason in `why`.
 */
#include "tests/bench/sigv4_check.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "tests/bench/files.h"
#include "tests/bench/internal.h"

namespace bench {
namespace {

using internal::fail;
using internal::lower;
using internal::percentDecoded;
using internal::split;

// Serves both as the prefix of the Authorization value and as the first line of the string to
// sign.
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Returns the 32 raw bytes rather than hex, because verifySigV4 feeds each result back in as the
// key of the next step.
std::string hmac(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &size);
    return std::string(reinterpret_cast<char*>(out), size);
}

// Works byte by byte, so a UTF-8 character gives one escape for each of its bytes, and "/" is
// escaped too: "a/b" becomes "a%2Fb". The hex digits must be upper case, since the result is
// hashed and "%2f" would give another signature.
std::string awsEncoded(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // A plain char may be negative, which std::isalnum does not accept and which would spoil
        // the index into kDigits.
        auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0xf];
        }
    }
    return out;
}

// A header value as the signature carries it: no blanks around it, runs of blanks inside made one.
std::string canonicalValue(std::string_view value) {
    std::string out;
    for (char c : trimBlanks(value)) {
        bool blank = c == ' ' || c == '\t';
        // Tabs are stored as spaces, so looking for a space at the end of `out` also catches mixed
        // runs: "a \t b" becomes "a b".
        if (blank && !out.empty() && out.back() == ' ') continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// Every received value of the header, joined as the canonical headers list them.
std::optional<std::string> signedValue(const ReceivedRequest& request, std::string_view name) {
    // Stays empty when the header is absent, which checkAgainstRequest must tell apart from a
    // header sent with an empty value. `name` has to be lower case already, as only the request's
    // side is lowered.
    std::optional<std::string> joined;
    for (const Header& header : request.headers) {
        if (lower(header.name) != name) continue;
        joined = joined ? *joined + "," + canonicalValue(header.value) : canonicalValue(header.value);
    }
    return joined;
}

bool isLowerHexDigest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Tests the shape yyyymmddThhmmssZ, as in 20240102T030405Z, and not whether the month or hour
// exists. The first eight characters can then be compared with the scope date.
bool isAmzDate(std::string_view text) {
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return false;
    for (std::size_t i = 0; i < 15; ++i) {
        if (i != 8 && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// The scope, the signed headers and the payload hash agree with the request itself.
bool checkAgainstRequest(const ReceivedRequest& request, const SigV4Authorization& authorization,
                         const std::string& amzDate, std::string* why) {
    // verifySigV4 writes "s3/aws4_request" into the scope as a literal, which holds only because
    // other values are turned away here.
    if (authorization.service != "s3" || authorization.terminator != "aws4_request") {
        return fail(why, "credential scope does not end in s3/aws4_request");
    }
    if (!isAmzDate(amzDate)) return fail(why, "X-Amz-Date is missing or malformed: \"" + amzDate + "\"");
    if (amzDate.substr(0, 8) != authorization.date) {
        return fail(why, "scope date " + authorization.date + " is not the date of X-Amz-Date " + amzDate);
    }
    const std::vector<std::string>& names = authorization.signedHeaders;
    // Has to precede the binary searches below, which need a sorted range. Sorting also puts equal
    // names side by side, where adjacent_find sees them.
    if (!std::is_sorted(names.begin(), names.end()) || std::adjacent_find(names.begin(), names.end()) != names.end()) {
        return fail(why, "signed headers are not sorted and unique");
    }
    if (!std::binary_search(names.begin(), names.end(), "host")) return fail(why, "host is not signed");
    for (const Header& header : request.headers) {
        std::string name = lower(header.name);
        if (name.starts_with("x-amz-") && !std::binary_search(names.begin(), names.end(), name)) {
            return fail(why, header.name + " is sent but not signed");
        }
    }
    // The opposite direction of the loop above: a name that is signed but was not received. A
    // signed name with capitals ends here as well, since signedValue compares it with lower-cased
    // names.
    for (const std::string& name : names) {
        if (!signedValue(request, name)) return fail(why, "signed header " + name + " is not in the request");
    }
    std::optional<std::string> payloadHash = request.header("X-Amz-Content-Sha256");
    if (!payloadHash) return fail(why, "X-Amz-Content-Sha256 is missing");
    if (*payloadHash != kUnsignedPayload && !isLowerHexDigest(*payloadHash)) {
        return fail(why, "X-Amz-Content-Sha256 is neither a digest nor UNSIGNED-PAYLOAD: " + *payloadHash);
    }
    // The digest of a body that broke off covers just the part that arrived, so the comparison is
    // left out for it.
    if (isLowerHexDigest(*payloadHash) && request.bodyComplete && *payloadHash != request.bodySha256) {
        return fail(why, "X-Amz-Content-Sha256 " + *payloadHash + " is not the digest of the body received, " +
                             request.bodySha256);
    }
    return true;
}

}  // namespace

std::optional<SigV4Authorization> parseSigV4Authorization(std::string_view value, std::string* why) {
    std::string prefix = std::string(kAlgorithm) + " ";
    if (!value.starts_with(prefix)) {
        fail(why, "Authorization does not start with \"" + prefix + "\": " + std::string(value));
        return std::nullopt;
    }
    value.remove_prefix(prefix.size());
    // These are views into the caller's text; the strings of `parsed` copy them before the
    // function returns.
    std::optional<std::string_view> credential, signedHeaders, signature;
    for (std::string_view part : split(value, ',')) {
        part = trimBlanks(part);
        std::size_t equals = part.find('=');
        std::string_view name = part.substr(0, equals);
        std::string_view content = equals == std::string_view::npos ? "" : part.substr(equals + 1);
        auto* field = name == "Credential" ? &credential
                      : name == "SignedHeaders" ? &signedHeaders
                      : name == "Signature" ? &signature
                                            : nullptr;
        // Refuses an unknown name, a repeated one and a part without "=". The three parts may come
        // in any order.
        if (field == nullptr || field->has_value() || equals == std::string_view::npos) {
            fail(why, "unexpected part \"" + std::string(part) + "\" in Authorization");
            return std::nullopt;
        }
        *field = content;
    }
    if (!credential || !signedHeaders || !signature) {
        fail(why, "Authorization lacks Credential, SignedHeaders or Signature");
        return std::nullopt;
    }
    std::vector<std::string_view> scope = split(*credential, '/');
    if (scope.size() != 5) {
        fail(why, "Credential is not key/date/region/service/aws4_request: " + std::string(*credential));
        return std::nullopt;
    }
    SigV4Authorization parsed{std::string(scope[0]), std::string(scope[1]), std::string(scope[2]),
                              std::string(scope[3]), std::string(scope[4]), {}, std::string(*signature)};
    for (std::string_view name : split(*signedHeaders, ';')) parsed.signedHeaders.emplace_back(name);
    return parsed;
}

std::string canonicalQueryV4(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::string_view piece : split(query, '&')) {
        if (piece.empty()) continue;
        std::size_t equals = piece.find('=');
        std::string_view name = piece.substr(0, equals);
        // A name without "=" counts as one with an empty value, so "acl" is listed as "acl=".
        std::string_view value = equals == std::string_view::npos ? "" : piece.substr(equals + 1);
        // Decoding before encoding brings different spellings together: "%7Ea" and "~a" both end
        // as "~a".
        pairs.emplace_back(awsEncoded(percentDecoded(name)), awsEncoded(percentDecoded(value)));
    }
    // The order is that of the encoded text, so sorting has to wait until the pairs are encoded.
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += name + "=" + value;
    }
    return out;
}

std::string canonicalRequestV4(const ReceivedRequest& request, const std::vector<std::string>& signedHeaders) {
    std::string canonical = request.method + "\n" + request.path() + "\n" + canonicalQueryV4(request.query()) + "\n";
    for (const std::string& name : signedHeaders) canonical += name + ":" + signedValue(request, name).value_or("") + "\n";
    std::string names;
    for (const std::string& name : signedHeaders) names += (names.empty() ? "" : ";") + name;
    // Each header line already ends in a newline, so the extra one here makes the blank line that
    // separates the headers from the list of their names.
    return canonical + "\n" + names + "\n" + request.header("X-Amz-Content-Sha256").value_or(std::string(kUnsignedPayload));
}

bool verifySigV4(const ReceivedRequest& request, std::string_view secretKey, std::string* why) {
    std::optional<std::string> header = request.header("Authorization");
    if (!header) return fail(why, "no Authorization header");
    std::optional<SigV4Authorization> authorization = parseSigV4Authorization(*header, why);
    if (!authorization) return false;
    std::string amzDate = request.header("X-Amz-Date").value_or("");
    if (!checkAgainstRequest(request, *authorization, amzDate, why)) return false;

    std::string canonical = canonicalRequestV4(request, authorization->signedHeaders);
    std::string scope = authorization->date + "/" + authorization->region + "/s3/aws4_request";
    std::string stringToSign = std::string(kAlgorithm) + "\n" + amzDate + "\n" + scope + "\n" + sha256Hex(canonical);
    // The signing key is a chain in which each HMAC is the key of the next: date, region, service,
    // terminator. Another order gives another key.
    std::string key = hmac("AWS4" + std::string(secretKey), authorization->date);
    for (std::string_view step : {std::string_view(authorization->region), std::string_view("s3"),
                                  std::string_view("aws4_request")}) {
        key = hmac(key, step);
    }
    std::string mac = hmac(key, stringToSign);
    std::string expected = internal::hexLower(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
    if (expected != authorization->signature) {
        // The message carries both intermediate texts, so that they can be compared with what the
        // client built.
        return fail(why, "signature " + authorization->signature + " should be " + expected +
                             "\ncanonical request:\n" + canonical + "\nstring to sign:\n" + stringToSign);
    }
    return true;
}

}  // namespace bench
