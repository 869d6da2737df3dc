#include "objstore/signature_v2.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "objstore/digest.h"
#include "objstore/signature_v4.h"

namespace objstore {

namespace {

// The query parameters that name a sub-resource and so belong to the signed resource, in the
// order the service expects them; every other parameter stays out of the signature.
constexpr std::array<std::string_view, 22> kSubResources = {
    "acl",
    "delete",
    "lifecycle",
    "location",
    "logging",
    "notification",
    "partNumber",
    "policy",
    "requestPayment",
    "response-cache-control",
    "response-content-disposition",
    "response-content-encoding",
    "response-content-language",
    "response-content-type",
    "response-expires",
    "torrent",
    "uploadId",
    "uploads",
    "versionId",
    "versioning",
    "versions",
    "website",
};

// The IMF-fixdate of RFC 7231 in UTC ("Tue, 02 Jan 2024 03:04:05 GMT"), with English names
// whatever the process locale says.
std::string httpDate(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto second = floor<seconds>(now);
    auto day = floor<days>(second);
    year_month_day date(day);
    hh_mm_ss time(second - day);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday(day).c_encoding()],
                  static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return text;
}

// Every header whose lower-cased name begins with "x-amz", one line per name; and the Google
// endpoint's own "x-goog-" headers (its write precondition), which it signs the same way.
std::string canonicalAmzHeaders(const Headers& headers) {
    SignedFields fields;
    for (const auto& field : headers.fields()) {
        std::string name = toLowerAscii(field.name);
        if (name.starts_with("x-amz") || name.starts_with("x-goog-")) fields[name].push_back(field.value);
    }
    return signedFieldLines(fields);
}

// The path the service sees once it has taken the space out of a virtual host, then the
// sub-resources with their first value.
std::string canonicalResource(const Url& url, bool virtualHost) {
    std::string resource;
    auto dot = url.host.find('.');
    if (virtualHost && dot != std::string::npos) resource = "/" + url.host.substr(0, dot);
    resource += encodeObjectName(percentDecode(url.path));

    QueryValues query = parseQuery(url.query);
    char separator = '?';
    for (std::string_view name : kSubResources) {
        auto found = query.find(std::string(name));
        if (found == query.end() || found->second.empty()) continue;
        resource += separator;
        resource += name;
        if (const std::string& value = found->second.front(); !value.empty()) resource += "=" + value;
        separator = '&';
    }
    return resource;
}

}  // namespace

std::string stringToSignV2(const HttpRequest& request, bool virtualHost) {
    const Headers& headers = request.headers;
    return request.method + "\n" + headers.get("Content-Md5").value_or("") + "\n" +
           headers.get("Content-Type").value_or("") + "\n" + headers.get("Date").value_or("") + "\n" +
           canonicalAmzHeaders(headers) + canonicalResource(request.url, virtualHost);
}

void signRequestV2(HttpRequest& request, const Credentials& credentials, bool virtualHost,
                   std::chrono::system_clock::time_point now) {
    if (credentials.accessKeyId.empty() || credentials.secretAccessKey.empty()) return;

    if (!request.headers.has("Date")) request.headers.add("Date", httpDate(now));
    std::string signature = base64(hmacSha1(credentials.secretAccessKey, stringToSignV2(request, virtualHost)));
    request.headers.set("Authorization", "AWS " + credentials.accessKeyId + ":" + signature);
}

}  // namespace objstore
