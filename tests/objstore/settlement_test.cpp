#include "objstore/settlement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace objstore {
namespace {

// RFC 1321's test suite.
constexpr const char* kMd5OfEmpty = "d41d8cd98f00b204e9800998ecf8427e";
constexpr const char* kMd5OfAbc = "900150983cd24fb0d6963f7d28e17f72";

std::string readAll(BodySource& body, std::size_t piece) {
    std::string content(piece, '\0');
    std::string all;
    for (;;) {
        auto got = body.read(content.data(), piece);
        if (!got || *got == 0) return all;
        all.append(content, 0, *got);
    }
}

TEST(DigestedBody, DigestsWhatItHandsOutAndStartsAfreshOnRewind) {
    auto inner = memoryBody("abc");
    DigestedBody body(*inner);
    EXPECT_EQ(hexLower(body.md5()), kMd5OfEmpty);
    EXPECT_EQ(readAll(body, 1), "abc");
    EXPECT_EQ(hexLower(body.md5()), kMd5OfAbc);
    // Asking does not end the digest: more bytes would still count.
    EXPECT_EQ(hexLower(body.md5()), kMd5OfAbc);

    ASSERT_TRUE(body.rewind().ok());
    EXPECT_EQ(hexLower(body.md5()), kMd5OfEmpty);
    EXPECT_EQ(readAll(body, 2), "abc");
    EXPECT_EQ(hexLower(body.md5()), kMd5OfAbc);
}

TEST(DigestedBody, KeepsTheDigestOfTheAttemptThatWentOutWholeThroughLaterRewinds) {
    auto inner = memoryBody("abc");
    DigestedBody body(*inner);
    EXPECT_FALSE(body.sentWholeMd5().has_value());
    EXPECT_EQ(readAll(body, 3), "abc");
    body.noteSentWhole();
    ASSERT_TRUE(body.rewind().ok());
    char first = 0;
    ASSERT_TRUE(body.read(&first, 1).ok());  // a later attempt that breaks off after one byte
    ASSERT_TRUE(body.sentWholeMd5().has_value());
    EXPECT_EQ(hexLower(*body.sentWholeMd5()), kMd5OfAbc);
    EXPECT_EQ(hexLower(body.md5()), hexLower(md5("a")));
}

TEST(MultipartETag, IsTheMd5OfThePartDigestsInOrderWithTheCount) {
    // Two parts "abc" and "" give MD5(MD5("abc") || MD5("")), as S3 computes it from the parts'
    // ETags, which are their MD5s in hex.
    const std::string abc = hexLower(md5("abc"));
    const std::string empty = hexLower(md5(""));
    EXPECT_EQ(multipartETag({abc, empty}), hexLower(md5(md5("abc") + md5(""))) + "-2");
    EXPECT_NE(multipartETag({abc, empty}), multipartETag({empty, abc}));
    EXPECT_EQ(multipartETag({abc}), "af5da9f45af7a300e3aded972f8ff687-1");
    EXPECT_EQ(multipartETag({"900150983CD24FB0D6963F7D28E17F72"}), "af5da9f45af7a300e3aded972f8ff687-1");
}

TEST(MultipartETag, IsUnknownWhenAPartsETagIsNotAnMd5) {
    const std::string abc = hexLower(md5("abc"));
    const std::vector<std::string> others = {"part-1", "", abc + "-1", abc.substr(1), abc.substr(1) + "g", abc + "0"};
    for (const std::string& other : others) {
        SCOPED_TRACE(other);
        EXPECT_EQ(multipartETag({abc, other}), std::nullopt);
    }
}

}  // namespace
}  // namespace objstore
