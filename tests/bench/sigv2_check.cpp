/*
 * Rebuilds the signature a received request should carry and compares it with the one it does
 * carry. verifySigV2 drives the rest: it takes the Authorization header apart, checks the Date,
 * has stringToSignV2 put the signed text together from the request and the service host, and runs
 * HMAC-SHA1 over that text with the secret key. Each step that fails writes its reason and ends
 * the check, so the reason belongs to the first thing found wrong. The functions share no state
 * beyond constant tables, and the request is only read.
 */
#include "tests/bench/sigv2_check.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <map>
#include <vector>

#include "tests/bench/internal.h"

namespace bench {
namespace {

using internal::fail;
using internal::lower;
using internal::percentDecoded;
using internal::split;

constexpr std::string_view kAlgorithm = "AWS";

// The query parameters the service counts as sub-resources, in the order it writes them into the
// resource; every other parameter is left out of the signature.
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

// Indexed by weekday::c_encoding(), which counts from Sunday as 0, so the order must stay.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Formats with fixed English names rather than strftime, so the process's locale cannot change the
// text that parseImfFixdate compares against.
std::string imfFixdate(std::chrono::sys_seconds time) {
    using namespace std::chrono;
    // floor keeps the time of day non-negative before 1970 too: one second before the epoch falls
    // on 31 December 1969 at 23:59:59.
    sys_days day = floor<days>(time);
    year_month_day date(day);
    hh_mm_ss clock(time - day);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  std::string(kDayNames[weekday(day).c_encoding()]).c_str(), static_cast<unsigned>(date.day()),
                  std::string(kMonthNames[static_cast<unsigned>(date.month()) - 1]).c_str(),
                  static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return text;
}

std::string base64(const unsigned char* bytes, std::size_t size) {
    // EVP_EncodeBlock writes four characters for every started group of three bytes and then a
    // NUL, hence the extra one. For 20 bytes that is 4 * (22 / 3) + 1 = 29, and the returned
    // count, 28, leaves the NUL out.
    std::vector<unsigned char> out(4 * ((size + 2) / 3) + 1);
    int written = EVP_EncodeBlock(out.data(), bytes, static_cast<int>(size));
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(written));
}

// Encodes the raw 20-byte MAC, not its hex form, which gives the 28 characters that
// isBase64Of20Bytes expects.
std::string hmacSha1Base64(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &size);
    return base64(mac, size);
}

bool isBase64Of20Bytes(std::string_view text) {
    auto isDigit = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; };
    // Twenty bytes are six groups of three and two bytes over: 24 + 3 digits and one "=". The size
    // is tested first, so back() is not reached for an empty text.
    return text.size() == 28 && text.back() == '=' && std::all_of(text.begin(), text.end() - 1, isDigit);
}

// "x-amz-acl:public-read\n" and the like, one line per lower-cased name in byte order; the
// Google endpoint signs its own "x-goog-" headers the same way.
std::string amzHeaderLines(const ReceivedRequest& request) {
    // The map puts the names in byte order, while each vector keeps the values of one name in the
    // order received.
    std::map<std::string, std::vector<std::string>> values;
    for (const Header& header : request.headers) {
        std::string name = lower(header.name);
        if (name.starts_with("x-amz") || name.starts_with("x-goog-")) values[name].push_back(header.value);
    }
    std::string lines;
    for (const auto& [name, list] : values) {
        lines += name + ":";
        // Two headers "X-Amz-Meta-A: 1" and "x-amz-meta-a: 2" become the single line
        // "x-amz-meta-a:1,2", with no blank after the comma.
        for (std::size_t i = 0; i < list.size(); ++i) lines += (i == 0 ? "" : ",") + list[i];
        lines += "\n";
    }
    return lines;
}

// The space a virtual host names, "" for the service host itself or any other host.
std::string spaceOfHost(std::string_view host, std::string_view serviceHost) {
    // The leading dot makes the match fall on a label boundary. The comparison is exact, so letter
    // case and any port in the Host must agree with serviceHost.
    std::string suffix = "." + std::string(serviceHost);
    if (host.size() <= suffix.size() || !host.ends_with(suffix)) return "";
    return std::string(host.substr(0, host.size() - suffix.size()));
}

// "?location", "?partNumber=2&uploadId=abc": the sub-resources with their first value.
std::string subResources(std::string_view query) {
    std::map<std::string, std::string> firstValues;
    for (std::string_view piece : split(query, '&')) {
        if (piece.empty()) continue;
        std::size_t equals = piece.find('=');
        std::string value = equals == std::string_view::npos ? "" : percentDecoded(piece.substr(equals + 1));
        // emplace leaves an existing entry alone, which is what keeps the first value of a
        // repeated name. For a piece without "=", substr with npos takes the whole piece as the
        // name.
        firstValues.emplace(percentDecoded(piece.substr(0, equals)), value);
    }
    std::string written;
    // Walking the table rather than the query fixes the order and drops other parameters:
    // "uploadId=abc&prefix=x&partNumber=2" gives "?partNumber=2&uploadId=abc".
    for (std::string_view name : kSubResources) {
        auto found = firstValues.find(std::string(name));
        if (found == firstValues.end()) continue;
        written += (written.empty() ? "?" : "&") + found->first;
        // "location" and "location=" both come out as a bare name.
        if (!found->second.empty()) written += "=" + found->second;
    }
    return written;
}

}  // namespace

std::optional<SigV2Authorization> parseSigV2Authorization(std::string_view value, std::string* why) {
    std::string prefix = std::string(kAlgorithm) + " ";
    std::size_t colon = value.find(':');
    // The first colon ends the key, and a colon right behind the prefix means the key is empty.
    if (!value.starts_with(prefix) || colon == std::string_view::npos || colon == prefix.size()) {
        fail(why, "Authorization is not \"AWS <key>:<signature>\": " + std::string(value));
        return std::nullopt;
    }
    SigV2Authorization parsed{std::string(value.substr(prefix.size(), colon - prefix.size())),
                              std::string(value.substr(colon + 1))};
    if (!isBase64Of20Bytes(parsed.signature)) {
        fail(why, "signature is not 28 characters of padded base64: " + parsed.signature);
        return std::nullopt;
    }
    return parsed;
}

std::optional<std::chrono::sys_seconds> parseImfFixdate(std::string_view text) {
    using namespace std::chrono;
    std::string copy(text);
    char dayName[4] = {};
    char monthName[4] = {};
    unsigned dayOfMonth = 0, hour = 0, minute = 0, second = 0;
    int yearNumber = 0;
    // The width of 3 leaves room for the NUL in each four-byte array. The result counts only the
    // seven conversions, so it says nothing about the closing "GMT"; the comparison at the end
    // settles that.
    if (std::sscanf(copy.c_str(), "%3[A-Za-z], %2u %3[A-Za-z] %4d %2u:%2u:%2u GMT", dayName, &dayOfMonth, monthName,
                    &yearNumber, &hour, &minute, &second) != 7) {
        return std::nullopt;
    }
    auto month = std::find(kMonthNames.begin(), kMonthNames.end(), std::string_view(monthName));
    if (month == kMonthNames.end() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    // The local iterator named month hides the type of that name, hence the full
    // std::chrono::month.
    year_month_day date{year{yearNumber}, std::chrono::month{static_cast<unsigned>(month - kMonthNames.begin() + 1)},
                        day{dayOfMonth}};
    // Must come before the conversion to sys_days, which would carry 31 February over into March
    // instead of refusing it.
    if (!date.ok()) return std::nullopt;
    sys_seconds time = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
    // Writing the instant again catches what the scan lets through: a wrong day name, digits
    // without their zero padding, other blanks, and anything after "GMT".
    if (imfFixdate(time) != text) return std::nullopt;
    return time;
}

std::string stringToSignV2(const ReceivedRequest& request, std::string_view serviceHost) {
    std::string space = spaceOfHost(request.header("Host").value_or(""), serviceHost);
    std::string resource = (space.empty() ? "" : "/" + space) + request.path() + subResources(request.query());
    // An absent header still leaves its empty line, so the fields keep their places: a plain GET
    // starts with "GET", two empty lines and then the Date. The x-amz lines bring their own line
    // ends, so none is added before the resource.
    return request.method + "\n" + request.header("Content-Md5").value_or("") + "\n" +
           request.header("Content-Type").value_or("") + "\n" + request.header("Date").value_or("") + "\n" +
           amzHeaderLines(request) + resource;
}

bool verifySigV2(const ReceivedRequest& request, std::string_view secretKey, std::string_view serviceHost,
                 std::string* why) {
    std::optional<std::string> header = request.header("Authorization");
    if (!header) return fail(why, "no Authorization header");
    std::optional<SigV2Authorization> authorization = parseSigV2Authorization(*header, why);
    if (!authorization) return false;
    std::string date = request.header("Date").value_or("");
    // An unusable Date is reported by itself, since a signature computed over the same bad text
    // could still match.
    if (!parseImfFixdate(date)) return fail(why, "Date is missing or not an IMF-fixdate: \"" + date + "\"");

    std::string stringToSign = stringToSignV2(request, serviceHost);
    std::string expected = hmacSha1Base64(secretKey, stringToSign);
    if (expected != authorization->signature) {
        // The text that was signed goes into the reason, so that it can be laid beside the
        // client's own.
        return fail(why, "signature " + authorization->signature + " should be " + expected + "\nstring to sign:\n" +
                             stringToSign);
    }
    return true;
}

}  // namespace bench
