#include "objstore/validation.h"

#include <array>
#include <string>

#include "objstore/headers.h"

namespace objstore {

namespace {

constexpr std::size_t kMinSpaceNameBytes = 3;
constexpr std::size_t kMaxSpaceNameBytes = 63;
constexpr std::size_t kMaxObjectNameBytes = 1024;

// Metadata keys that name headers the upload sets from its own options; the service would read
// them as those options, not as user metadata.
constexpr std::array<std::string_view, 14> kReservedMetadataNames = {
    "content-type",
    "cache-control",
    "content-encoding",
    "content-disposition",
    "content-language",
    "x-amz-website-redirect-location",
    "expires",
    "x-amz-server-side-encryption",
    "x-amz-server-side-encryption-aws-kms-key-id",
    "x-amz-server-side-encryption-context",
    "x-amz-server-side-encryption-customer-algorithm",
    "x-amz-server-side-encryption-customer-key",
    "x-amz-server-side-encryption-customer-key-MD5",
    "X-Amz-Storage-Class",
};

bool isContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlphanumeric(char c) { return isAsciiDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool consistsOfWhiteSpace(std::string_view text) { return trimWhiteSpace(text).empty(); }

// Four runs of ASCII digits separated by single dots, without range limits: 999.999.999.999
// counts, because the service refuses anything that looks like an address.
bool hasIpAddressForm(std::string_view name) {
    int runs = 0;
    std::size_t runLength = 0;
    for (char c : name) {
        if (isAsciiDigit(c)) {
            ++runLength;
        } else if (c == '.' && runLength > 0 && runs < 3) {
            ++runs;
            runLength = 0;
        } else {
            return false;
        }
    }
    return runs == 3 && runLength > 0;
}

// A letter or digit at both ends and only letters, digits, ".", "-", "_" and ":" between them;
// the length tests that come first guarantee the 1 to 61 middle characters.
bool hasAllowedSpaceNameForm(std::string_view name) {
    if (!isAsciiAlphanumeric(name.front()) || !isAsciiAlphanumeric(name.back())) return false;
    for (char c : name.substr(1, name.size() - 2)) {
        bool allowed = isAsciiAlphanumeric(c) || c == '.' || c == '-' || c == '_' || c == ':';
        if (!allowed) return false;
    }
    return true;
}

// RFC 9110 token characters: what a header field name, and each word of a media type, consist of.
bool isTokenCharacter(char c) {
    static constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
    return isAsciiAlphanumeric(c) || kTokenSymbols.find(c) != std::string_view::npos;
}

// Control bytes other than the tab would end or corrupt the header line; bytes from 0x80 up
// travel as they are.
bool isValidHeaderValue(std::string_view value) {
    for (unsigned char byte : value) {
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    }
    return true;
}

// Reads a media type of RFC 9110 from the front: type "/" subtype, then parameters, each
// `OWS ";" OWS [ name "=" value ]` with a token or a quoted string as the value.
class MediaTypeReader {
public:
    explicit MediaTypeReader(std::string_view text) : rest_(text) {}

    bool readsWhole() {
        if (!token() || !literal('/') || !token()) return false;
        while (!rest_.empty()) {
            whiteSpace();
            if (!literal(';')) return false;
            whiteSpace();
            // An empty parameter ("text/plain;", or ";;") is allowed.
            if (rest_.empty() || rest_.front() == ';') continue;
            if (!token() || !literal('=') || !parameterValue()) return false;
        }
        return true;
    }

private:
    static bool isObsText(unsigned char byte) { return byte >= 0x80; }

    bool literal(char c) {
        if (rest_.empty() || rest_.front() != c) return false;
        rest_.remove_prefix(1);
        return true;
    }
    void whiteSpace() {
        while (!rest_.empty() && (rest_.front() == ' ' || rest_.front() == '\t')) rest_.remove_prefix(1);
    }
    bool token() {
        std::size_t length = 0;
        while (length < rest_.size() && isTokenCharacter(rest_[length])) ++length;
        rest_.remove_prefix(length);
        return length > 0;
    }
    bool parameterValue() { return literal('"') ? restOfQuotedString() : token(); }
    // After the opening double quote: tabs, blanks, visible ASCII and bytes from 0x80 up, a
    // backslash escaping any one of those, and the closing double quote. No control byte passes.
    bool restOfQuotedString() {
        while (!rest_.empty()) {
            auto byte = static_cast<unsigned char>(rest_.front());
            rest_.remove_prefix(1);
            if (byte == '"') return true;
            if (byte == '\\') {
                if (rest_.empty()) return false;
                byte = static_cast<unsigned char>(rest_.front());
                rest_.remove_prefix(1);
                if (byte == '"' || byte == '\\') continue;
            }
            bool text = byte == '\t' || (byte >= 0x20 && byte < 0x7F) || isObsText(byte);
            if (!text) return false;
        }
        return false;
    }

    std::string_view rest_;
};

}  // namespace

bool isHeaderFieldName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!isTokenCharacter(c)) return false;
    }
    return true;
}

bool isReservedMetadataName(std::string_view name) {
    for (auto reserved : kReservedMetadataNames) {
        if (equalsIgnoreCase(name, reserved)) return true;
    }
    return false;
}

Failure invalidArgumentFailure(std::string message) {
    ServiceError error;
    error.code = "InvalidArgument";
    error.madeByClient = true;
    error.message = std::move(message);
    error.statusCode = 400;
    return Failure::service(std::move(error));
}

DecodedRune decodeRune(std::string_view text) {
    const DecodedRune invalidByte{0, text.empty() ? 0u : 1u, false};
    if (text.empty()) return invalidByte;
    auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byteAt(0);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t width = 0;
    char32_t rune = 0;
    // The range the second byte must lie in excludes overlong forms, surrogates and code
    // points above U+10FFFF, as RFC 3629 requires.
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        width = 2;
        rune = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        width = 3;
        rune = lead & 0x0F;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        width = 4;
        rune = lead & 0x07;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        return invalidByte;
    }
    if (text.size() < width || byteAt(1) < secondLow || byteAt(1) > secondHigh) return invalidByte;
    for (std::size_t i = 1; i < width; ++i) {
        if (!isContinuationByte(byteAt(i))) return invalidByte;
        rune = (rune << 6) | (byteAt(i) & 0x3F);
    }
    return {rune, width, true};
}

bool isValidUtf8(std::string_view text) {
    while (!text.empty()) {
        DecodedRune decoded = decodeRune(text);
        if (!decoded.valid) return false;
        text.remove_prefix(decoded.width);
    }
    return true;
}

bool isWhiteSpace(char32_t rune) {
    return (rune >= 0x09 && rune <= 0x0D) || rune == 0x20 || rune == 0x85 || rune == 0xA0 || rune == 0x1680 ||
           (rune >= 0x2000 && rune <= 0x200A) || rune == 0x2028 || rune == 0x2029 || rune == 0x202F ||
           rune == 0x205F || rune == 0x3000;
}

std::string_view trimWhiteSpace(std::string_view text) {
    // One pass from the front: a multi-byte white space character never starts with a
    // continuation byte, so decoding forwards finds the same characters as reading backwards.
    std::size_t start = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        DecodedRune decoded = decodeRune(text.substr(at));
        if (!decoded.valid || !isWhiteSpace(decoded.rune)) {
            if (start == text.size()) start = at;
            end = at + decoded.width;
        }
        at += decoded.width;
    }
    return start < end ? text.substr(start, end - start) : std::string_view();
}

Status checkSpaceName(std::string_view name) {
    if (consistsOfWhiteSpace(name)) return Failure::plain("Bucket name cannot be empty");
    if (name.size() < kMinSpaceNameBytes) return Failure::plain("Bucket name cannot be smaller than 3 characters");
    if (name.size() > kMaxSpaceNameBytes) return Failure::plain("Bucket name cannot be greater than 63 characters");
    if (hasIpAddressForm(name)) return Failure::plain("Bucket name cannot be an ip address");
    if (name.find("..") != std::string_view::npos || !hasAllowedSpaceNameForm(name)) {
        return Failure::plain("Bucket name contains invalid characters");
    }
    return {};
}

Status checkObjectName(std::string_view name) {
    if (consistsOfWhiteSpace(name)) return Failure::plain("Object name cannot be empty");
    if (name.size() > kMaxObjectNameBytes) {
        return Failure::plain("Object name cannot be greater than 1024 characters");
    }
    if (!isValidUtf8(name)) return Failure::plain("Object name with non UTF-8 strings are not supported");
    return {};
}

Status checkUploadOptions(const UploadOptions& options) {
    for (const auto& [key, value] : options.metadata) {
        if (!isHeaderFieldName(key) || isReservedMetadataName(key)) {
            return invalidArgumentFailure(key + " unsupported user defined metadata name");
        }
        if (!isValidHeaderValue(value)) return invalidArgumentFailure(value + " unsupported user defined metadata value");
    }
    return {};
}

bool isValidMediaType(std::string_view text) { return MediaTypeReader(text).readsWhole(); }

Status checkNames(std::string_view spaceName, std::string_view objectName) {
    if (auto space = checkSpaceName(spaceName); !space) return space;
    return checkObjectName(objectName);
}

ServiceError sizeMismatchError(std::int64_t recorded, std::int64_t expected, std::string_view spaceName,
                               std::string_view objectName) {
    ServiceError error;
    error.code = "UnexpectedEOF";
    error.madeByClient = true;
    error.message = "Data read ‘" + std::to_string(recorded) + "’ is not equal to the size ‘" + std::to_string(expected) +
                    "’ of the input Reader.";
    error.bucketName = std::string(spaceName);
    error.key = std::string(objectName);
    error.statusCode = 400;
    return error;
}

}  // namespace objstore
