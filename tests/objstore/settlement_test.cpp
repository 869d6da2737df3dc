#include "objstore/settlement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "objstore/digest.h"
#include "objstore/http.h"

namespace objstore {
namespace {

// RFC 1321's test suite.
constexpr const char* kMd5OfEmpty = "d41d8cd98f00b204e9800998ecf8427e";
constexpr const char* kMd5OfAbc = "900150983cd24fb0d6963f7d28e17f72";

TEST(ObjectSentBy, IsTheSizeAndMd5OfTheWholeBodyReadAgainFromItsStart) {
    // Each body is left where an attempt left it, part way, before it is digested.
    struct Case {
        const char* what;
        std::string content;
        std::string md5;
    };
    const std::string large(600 * 1024, 'x');  // more than one read's piece
    const Case cases[] = {
        {"an empty body", "", kMd5OfEmpty},
        {"a short one", "abc", kMd5OfAbc},
        {"one of several pieces", large, hexLower(md5(large))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto body = memoryBody(c.content);
        char first = 0;
        ASSERT_TRUE(body->read(&first, 1).ok());
        auto object = objectSentBy(*body);
        ASSERT_TRUE(object.has_value());
        EXPECT_EQ(object->size, static_cast<std::int64_t>(c.content.size()));
        EXPECT_EQ(object->etag, c.md5);
    }
}

TEST(ObjectSentBy, IsUnknownForABodyThatCannotBeReadAgain) {
    const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    auto body = fileRangeBody(OpenedFile{directory, "/"}, 0, 3);
    EXPECT_EQ(objectSentBy(*body), std::nullopt);
    ::close(directory);
}

// Answers every HEAD with the object's size and ETag, and counts what it is sent.
class ObjectShownByHead final : public HttpLayer {
public:
    Result<HttpResponse> send(const HttpRequest& request) override {
        methods.push_back(request.method);
        HttpResponse response;
        response.status = 200;
        response.headers.add("Content-Length", "3");
        response.headers.add("ETag", std::string("\"") + kMd5OfAbc + "\"");
        return response;
    }
    std::vector<std::string> methods;
};

TEST(SettlesAsStored, ForetellsTheObjectOnlyWhenAHeadIsWorthSending) {
    // Foretelling a single PUT's object reads the whole file again: a settlement that sends no
    // HEAD must not pay for it.
    struct Case {
        const char* what;
        Failure failure;
        std::optional<StoredObject> expected;
        int foretold;  // how often the object was asked for
        bool headSent;
        bool stored;
    };
    const Failure lostAnswer = Failure::transport(kDeadlineExceeded, TransportFault::final);
    const Case cases[] = {
        {"a failure that no lost answer explains", Failure::plain("read f: file changed during upload"),
         StoredObject{3, kMd5OfAbc}, 0, false, false},
        {"a lost answer whose object cannot be foretold", lostAnswer, std::nullopt, 1, false, false},
        {"a lost answer whose object the HEAD shows", lostAnswer, StoredObject{3, kMd5OfAbc}, 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto layer = std::make_unique<ObjectShownByHead>();
        const auto& methods = layer->methods;
        StorageClient client(Endpoint{"https", "127.0.0.1:9"}, Credentials{"AKID", "SECRET"}, std::move(layer));
        client.recordRegion("media", "us-east-1");
        int foretold = 0;
        bool stored = settlesAsStored(client, Deadline::after(std::chrono::seconds(5)), "media", "abc", c.failure,
                                      [&] {
                                          ++foretold;
                                          return c.expected;
                                      });
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(foretold, c.foretold);
        EXPECT_EQ(methods, c.headSent ? std::vector<std::string>{"HEAD"} : std::vector<std::string>{});
    }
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
