// The rule from names to a content type, against small media-types databases of the tests' own.
#include "cli/content_type.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/bench/files.h"

namespace {

// A dot counts only when something other than dots comes before it in the last segment and
// something follows it: "..json" and "photo." give nothing, while ".config.json" gives "json" and
// "a/..b.c" gives "c". The dot in "dir.d/file" belongs to an earlier segment, so it is ignored.
TEST(NameExtension, IsThePartAfterTheLastDotOfTheLastSegmentInLowerCase) {
    struct Case {
        const char* name;
        const char* extension;
    };
    const Case cases[] = {
        {"photo.jpg", "jpg"},
        {"PHOTO.JPG", "jpg"},
        {"archive.tar.gz", "gz"},
        {"a/b/c.html", "html"},
        {"./photo.png", "png"},
        {"photo 1.svg", "svg"},
        {"dir.d/file", ""},
        {"dir.d/", ""},
        {"noext", ""},
        {"", ""},
        {"photo.", ""},
        {".bashrc", ""},
        {"..json", ""},
        {"dir/.bashrc", ""},
        {".config.json", "json"},
        {"a/..b.c", "c"},
        {".", ""},
        {"..", ""},
        {"/dev/stdin", ""},
        {"/dev/fd/0", ""},
        {"/proc/self/fd/0", ""},
        {"caf\xc3\xa9.\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},  // only ASCII letters change case
    };
    for (const Case& c : cases) EXPECT_EQ(cli::nameExtension(c.name), c.extension) << c.name;
}

// The base class is constructed first, so its temporary directory is there when the member
// initializer writes the database. GoogleTest builds a new fixture for each test, so every test
// starts from its own copy.
class MediaTypesDatabaseTest : public bench::TempDirTest {
protected:
    // Each line here probes one parsing rule, so an edit can silently empty a case below. The
    // entry after the 2000 x's shows that reading resumes at the next line, not inside the tail of
    // the long one, and the last entry must stay without a line feed.
    std::string database = bench::writeFile(
        temp.file("mime.types"),
        "###############\n"
        "#  Media types and their extensions.\n"
        "\n"
        "application/x-nothing\n"
        "image/jpeg\t\t\t\t\tjpeg jpg jpe\n"
        "text/html  html htm  # a comment: xhtml\n"
        "text/plain\t\ttxt\r\n"
        "# text/css css\n"
        "  text/markdown   md\n"
        "text/x-sh sh\n"
        "application/x-sh sh\n"
        "bad\x01type/x bad\n"
        "not-a-type ntt\n"
        "application/x-long " +
            std::string(2000, 'x') + " long\n" +
            "application/after-long long2\n"
            "Image/PNG PNG\n"
            "application/no-line-feed nlf");
};

TEST_F(MediaTypesDatabaseTest, FindsTheTypeOfTheLastLineThatListsTheExtension) {
    struct Case {
        const char* extension;
        const char* type;
    };
    // Case is ignored on both sides: "JPG" finds "jpg", and "png" finds "PNG", but the type comes
    // back as written, "Image/PNG".
    const Case cases[] = {
        {"jpg", "image/jpeg"},
        {"jpe", "image/jpeg"},
        {"JPG", "image/jpeg"},
        {"htm", "text/html"},
        {"xhtml", ""},  // after a comment
        {"txt", "text/plain"},  // a line that ends in CR LF
        {"css", ""},            // a line that is a comment
        {"md", "text/markdown"},
        {"sh", "application/x-sh"},  // the later line wins
        {"bad", ""},                 // a type that could not travel as a header value
        {"ntt", ""},
        {"long", ""},  // a line too long to be an entry
        {"long2", "application/after-long"},
        {"png", "Image/PNG"},
        {"nlf", "application/no-line-feed"},
        {"x-nothing", ""},
        {"", ""},
        {"gz", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(cli::mediaTypeOfExtension(c.extension, database.c_str()), c.type) << c.extension;
}

TEST_F(MediaTypesDatabaseTest, ReadsADatabaseLongerThanItsBufferWholeLineByLine) {
    // Longer than the reader's buffer several times over, so that lines straddle its refills, and
    // a line far longer than the buffer before the last entries.
    constexpr int kLines = 2500;
    std::string text;
    // Lines grow from 24 bytes (f0) to 30 (f2499), about 72 KB in all, so line ends fall at
    // shifting offsets.
    for (int i = 0; i < kLines; ++i) text += "application/x-fill-" + std::to_string(i) + " f" + std::to_string(i) + "\n";
    text += "application/x-huge " + std::string(100000, 'h') + " huge\n";
    text += "text/x-after after\n";
    std::string large = bench::writeFile(temp.file("large.types"), text);
    for (int i = 0; i < kLines; ++i) {
        std::string extension = "f" + std::to_string(i);
        // The whole extension must match: since the last match wins, a prefix comparison would
        // answer f1 with the type of f1999. The assertion stops at the first miss rather than
        // reporting thousands.
        ASSERT_EQ(cli::mediaTypeOfExtension(extension, large.c_str()), "application/x-fill-" + std::to_string(i));
    }
    // The line ends in "huge", so a reader that took the tail of an overlong line for a new one
    // could go wrong here.
    EXPECT_EQ(cli::mediaTypeOfExtension("huge", large.c_str()), "");
    EXPECT_EQ(cli::mediaTypeOfExtension("after", large.c_str()), "text/x-after");
}

TEST_F(MediaTypesDatabaseTest, GivesNothingWithoutADatabase) {
    EXPECT_EQ(cli::mediaTypeOfExtension("jpg", temp.file("absent").c_str()), "");
    // On Linux a directory can be opened for reading and only the read fails, so this differs from
    // the absent file.
    EXPECT_EQ(cli::mediaTypeOfExtension("jpg", temp.path().c_str()), "");  // a directory
    EXPECT_EQ(cli::uploadContentType("", "photo.jpg", "photo.jpg", temp.file("absent").c_str()),
              "application/octet-stream");
}

TEST_F(MediaTypesDatabaseTest, TakesTheOverrideThenTheObjectsExtensionThenTheFilesThenOctetStream) {
    struct Case {
        const char* explicitType;
        const char* object;
        const char* file;
        const char* type;
    };
    // The file's name is consulted only when the object's has no extension. "photo.gz" has one
    // that the database lacks, so the answer is the default and not the text/html of "page.html".
    const Case cases[] = {
        {"text/css", "photo.jpg", "photo.jpg", "text/css"},
        {"", "photo.jpg", "upload", "image/jpeg"},
        {"", "photo.jpg", "page.html", "image/jpeg"},
        {"", "photo.gz", "page.html", "application/octet-stream"},
        {"", "photo", "page.html", "text/html"},
        {"", "site.d/photo", "shots/page.HTML", "text/html"},
        {"", "photo", "shots.d/page", "application/octet-stream"},
        {"", "photo", "/dev/stdin", "application/octet-stream"},
        {"", ".bashrc", "upload", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli::uploadContentType(c.explicitType, c.object, c.file, database.c_str()), c.type)
            << c.explicitType << " " << c.object << " " << c.file;
    }
}

TEST(CheckExplicitContentType, AcceptsNothingOrAMediaTypeAndRefusesTheRestInOneLine) {
    EXPECT_TRUE(cli::checkExplicitContentType("").ok());
    EXPECT_TRUE(cli::checkExplicitContentType("text/html; charset=utf-8").ok());
    // A single blank is not the same as no value, and the CR LF would start a second header line.
    for (const char* value : {"html", "text/html\r\nX-Injected: yes", " "}) {
        auto checked = cli::checkExplicitContentType(value);
        // This must be an assertion that leaves the test, because failure() is read next and
        // exists only for a refused value.
        ASSERT_FALSE(checked.ok()) << value;
        // The text is the same for every value and does not repeat it, so a line break in the
        // value cannot split the message.
        EXPECT_EQ(checked.failure().text(),
                  "TARNBECK_CONTENT_TYPE must be a media type such as image/png or text/html; charset=utf-8");
    }
}

}  // namespace
