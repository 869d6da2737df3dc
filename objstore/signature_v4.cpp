#include "objstore/signature_v4.h"

#include <cstdio>

#include "objstore/digest.h"

namespace objstore {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kService = "s3";
constexpr std::string_view kScopeTerminator = "aws4_request";

// Headers that proxies and the HTTP layer may set or rewrite on the way, so they stay out of the
// signature.
bool isLeftUnsigned(std::string_view name) {
    return equalsIgnoreCase(name, "Authorization") || equalsIgnoreCase(name, "Content-Type") ||
           equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "User-Agent");
}

// A header value as the canonical request holds it: without blanks at either end, and every run
// of blanks and tabs inside as one blank, as the service reads it when it checks the signature.
// The value on the wire stays as it is.
std::string canonicalHeaderValue(std::string_view value) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    std::string canonical;
    bool blankPending = false;
    for (char c : value) {
        if (isBlank(c)) {
            blankPending = !canonical.empty();
            continue;
        }
        if (blankPending) canonical += ' ';
        blankPending = false;
        canonical += c;
    }
    return canonical;
}

// The signing time as X-Amz-Date writes it, 20240102T030405Z, in UTC.
std::string amzDate(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Flooring rounds towards the earlier second and day, so the time of day stays non-negative
    // even for a moment before 1970.
    auto second = floor<seconds>(now);
    auto day = floor<days>(second);
    year_month_day date(day);
    hh_mm_ss time(second - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

}  // namespace

// An empty map yields an empty string, which the Version 2 scheme needs when a request has no
// x-amz headers. Two values "a" and "b" under "x-amz-acl" give "x-amz-acl:a,b" and a newline.
std::string signedFieldLines(const SignedFields& fields) {
    std::string lines;
    for (const auto& [name, values] : fields) {
        lines += name + ":";
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) lines += ',';
            lines += values[i];
        }
        lines += '\n';
    }
    return lines;
}

// signRequestV4 stores this result in the URL and canonicalRequestV4 applies the function to it
// again, so canonicalising an already canonical query must change nothing.
std::string canonicalQueryV4(std::string_view query) { return encodeQuery(parseQuery(query)); }

std::string canonicalRequestV4(const HttpRequest& request, std::string* signedHeaders) {
    SignedFields fields{{"host", {request.url.host}}};
    for (const auto& field : request.headers.fields()) {
        if (!isLeftUnsigned(field.name)) fields[toLowerAscii(field.name)].push_back(canonicalHeaderValue(field.value));
    }
    std::string names;
    for (const auto& entry : fields) {
        if (!names.empty()) names += ';';
        names += entry.first;
    }
    if (signedHeaders != nullptr) *signedHeaders = names;

    std::string payloadHash = request.headers.get("X-Amz-Content-Sha256").value_or(std::string(kUnsignedPayload));
    return request.method + "\n" + encodeObjectName(percentDecode(request.url.path)) + "\n" +
           canonicalQueryV4(request.url.query) + "\n" + signedFieldLines(fields) + "\n" + names + "\n" + payloadHash;
}

// Each raw HMAC result keys the next step, which binds the key to one day, region and service. The
// date must be the eight-digit day, not the full timestamp.
std::string signingKeyV4(std::string_view secretAccessKey, std::string_view date, std::string_view region) {
    std::string key = hmacSha256("AWS4" + std::string(secretAccessKey), date);
    key = hmacSha256(key, region);
    key = hmacSha256(key, kService);
    return hmacSha256(key, kScopeTerminator);
}

void signRequestV4(HttpRequest& request, const Credentials& credentials, std::string_view region,
                   std::chrono::system_clock::time_point now) {
    if (credentials.accessKeyId.empty() || credentials.secretAccessKey.empty()) return;

    // One reading of the clock serves the header and the scope, so both name the same day even
    // in the last second of it.
    std::string timestamp = amzDate(now);
    // For "20240102T030405Z" this takes "20240102".
    std::string date = timestamp.substr(0, 8);
    request.headers.set("X-Amz-Date", timestamp);
    request.url.query = canonicalQueryV4(request.url.query);

    std::string signedHeaders;
    std::string canonicalRequest = canonicalRequestV4(request, &signedHeaders);
    std::string scope =
        date + "/" + std::string(region) + "/" + std::string(kService) + "/" + std::string(kScopeTerminator);
    std::string stringToSign =
        std::string(kAlgorithm) + "\n" + timestamp + "\n" + scope + "\n" + sha256Hex(canonicalRequest);
    std::string signature =
        hexLower(hmacSha256(signingKeyV4(credentials.secretAccessKey, date, region), stringToSign));

    // Added last, since it holds the signature; isLeftUnsigned keeps it out of the canonical
    // request.
    request.headers.set("Authorization", std::string(kAlgorithm) + " Credential=" + credentials.accessKeyId + "/" +
                                             scope + ", SignedHeaders=" + signedHeaders +
                                             ", Signature=" + signature);
}

}  // namespace objstore
