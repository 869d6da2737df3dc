/*
 * Checks the hashing, encoding and decoding helpers against fixed inputs with known results.
 */
#include "objstore/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace objstore {
namespace {

TEST(Digest, HashesAndCodesMatchKnownValues) {
    EXPECT_EQ(sha256Hex(""), kEmptySha256);
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2 and RFC 2202 test case 2.
    EXPECT_EQ(hexLower(hmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hexLower(hmacSha1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    // The length is given because the leading zero byte would otherwise end the string.
    EXPECT_EQ(hexLower(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
}

// The lengths cover each remainder modulo three; the last row needs the "/" digit of the standard
// alphabet.
TEST(Digest, Base64PadsEveryLength) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
    for (const auto& [bytes, encoded] : cases) EXPECT_EQ(base64(bytes), encoded) << bytes;
}

// After a malformed escape the scan goes on, so "%zz%41" still decodes its second half. A plus
// sign stays a plus here, unlike in parseQuery.
TEST(PercentDecode, DecodesEscapesAndKeepsMalformedOnesAsWritten) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a%20b/%7e%7E", "/a b/~~"}, {"a+b", "a+b"},     {"%", "%"},   {"%4", "%4"},
        {"%zz%41", "%zzA"},           {"100%", "100%"},   {"%%41", "%A"}, {"%00", std::string(1, '\0')},
    };
    for (const auto& [text, decoded] : cases) EXPECT_EQ(percentDecode(text), decoded) << text;
}

TEST(ParseQuery, SplitsIntoDecodedNamesWithValuesInOrder) {
    EXPECT_EQ(parseQuery(""), QueryValues{});
    EXPECT_EQ(parseQuery("acl"), (QueryValues{{"acl", {""}}}));
    EXPECT_EQ(parseQuery("b=2&a=1&b=1"), (QueryValues{{"a", {"1"}}, {"b", {"2", "1"}}}));
    // Empty pieces between ampersands vanish, but "=v" keeps an empty name. The first equals sign
    // splits, leaving "x=y" as the value of k.
    EXPECT_EQ(parseQuery("a%20b=c+d%2B&&=v&k=x=y&"),
              (QueryValues{{"", {"v"}}, {"a b", {"c d+"}}, {"k", {"x=y"}}}));
}

}  // namespace
}  // namespace objstore
