/*
 * Computes hashes and keyed hashes through OpenSSL and converts between raw bytes and their hex,
 * base64 and percent-encoded text forms. The hash results are raw byte strings, except for
 * SHA-256, which is passed through the hex encoder. A one-shot MD5 runs through the same
 * incremental context as a piecewise one, and query parsing and percent decoding share one decoder
 * that differs only in how it reads "+".
 */
#include "objstore/digest.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace objstore {

namespace {

// OpenSSL reads its inputs as unsigned bytes and may not accept a null pointer even for zero
// bytes, which an empty string_view can carry.
const unsigned char* bytesOf(std::string_view text) {
    // Static, so the pointer stays valid after the return. Callers pass the real size, zero in
    // this case, along with it.
    static constexpr unsigned char kNothing[1] = {0};
    return text.empty() ? kNothing : reinterpret_cast<const unsigned char*>(text.data());
}

// The digest sets the result's length, 20 bytes for SHA-1 and 32 for SHA-256. The string is built
// with that length because a raw MAC may contain NUL bytes.
std::string hmac(const EVP_MD* digest, std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(digest, bytesOf(key), static_cast<int>(key.size()), bytesOf(data), data.size(), mac, &length);
    return std::string(reinterpret_cast<const char*>(mac), length);
}

// Decodes in a single pass, so decoded output is not decoded again: "%2541" gives "%41", not "A".
std::string decode(std::string_view text, bool plusIsBlank) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound is tested before the digits are read, so a "%4" that ends the text is copied
        // as it stands.
        bool escape = text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0;
        if (escape) {
            decoded += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
            i += 2;
        } else if (plusIsBlank && text[i] == '+') {
            decoded += ' ';
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

}  // namespace

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytesOf(data), data.size(), digest, &length, EVP_sha256(), nullptr);
    return hexLower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string hmacSha256(std::string_view key, std::string_view data) { return hmac(EVP_sha256(), key, data); }

std::string hmacSha1(std::string_view key, std::string_view data) { return hmac(EVP_sha1(), key, data); }

std::string hexLower(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // Read as unsigned, since a negative char would shift to a negative index. 0xAB gives "ab".
    for (unsigned char byte : bytes) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0xF];
    }
    return hex;
}

std::string base64(std::string_view bytes) {
    // Four characters for every started group of three bytes, and the terminating NUL.
    std::string encoded((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytesOf(bytes),
                                 static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL: 4 bytes reserve 9 characters and keep 8.
    encoded.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return encoded;
}

std::string md5(std::string_view data) {
    Md5 digest;
    digest.update(data.data(), data.size());
    return digest.digestSoFar();
}

Md5::Md5() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_md5(), nullptr); }

Md5::~Md5() { EVP_MD_CTX_free(context_); }

void Md5::update(const char* data, std::size_t size) {
    EVP_DigestUpdate(context_, bytesOf(std::string_view(data, size)), size);
}

std::string Md5::digestSoFar() const {
    // Finishing a digest ends its context, so a copy is finished and the original goes on.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, context_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy, digest, &length);
    EVP_MD_CTX_free(copy);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string percentDecode(std::string_view text) { return decode(text, false); }

QueryValues parseQuery(std::string_view query) {
    QueryValues values;
    while (!query.empty()) {
        // Splitting comes before decoding, so an escaped "&" or "=" stays inside its name or
        // value. "a=1&&a=b=c" gives "a" the values "1" and "b=c".
        std::string_view pair = query.substr(0, query.find('&'));
        // The last pair has no "&" after it, so the step is capped at what is left.
        query.remove_prefix(std::min(pair.size() + 1, query.size()));
        if (pair.empty()) continue;
        auto equals = pair.find('=');
        std::string_view name = pair.substr(0, equals);
        std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        values[decode(name, true)].push_back(decode(value, true));
    }
    return values;
}

}  // namespace objstore
