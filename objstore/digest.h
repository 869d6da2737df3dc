// The digests and codes the signatures are made of.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "objstore/request.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace objstore {

std::string sha256Hex(std::string_view data);
// Raw 32-byte HMAC-SHA-256.
std::string hmacSha256(std::string_view key, std::string_view data);
// Raw 20-byte HMAC-SHA1.
std::string hmacSha1(std::string_view key, std::string_view data);
std::string hexLower(std::string_view bytes);
// Standard base64 with its padding.
std::string base64(std::string_view bytes);

// Raw 16-byte MD5, the digest S3 keeps of an object's or a part's bytes.
std::string md5(std::string_view data);

// MD5 of bytes handed in piece by piece, as a body is read again, through OpenSSL's EVP interface.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(const char* data, std::size_t size);
    // The raw 16-byte digest of the bytes handed in so far; more may be handed in after.
    std::string digestSoFar() const;

private:
    evp_md_ctx_st* context_;
};

// The value of a hexadecimal digit of either case, or -1.
int hexDigitValue(char c);
// Undoes %XX escapes; a "%" that is not followed by two hex digits stays as written.
std::string percentDecode(std::string_view text);
// A query string (without "?") split at "&" into decoded names and values, values in the order
// written; "+" reads as a blank, and a name without "=" has one empty value.
QueryValues parseQuery(std::string_view query);

inline constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace objstore
