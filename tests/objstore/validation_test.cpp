/*
 * Pins down, by exact result, the checks on space names, object names, upload metadata and media
 * types, the size mismatch error, and the UTF-8 decoding and white space trimming helpers. Most
 * tests walk a table of inputs and expected results. Two helpers turn a Status into something a
 * table can hold: outcomeOf gives the text of a plain name failure, optionsOutcome gives text,
 * code and status of a service error. In both, an empty outcome stands for acceptance. Inputs that
 * break several rules at once fix the order of the checks, because the first failure is the one
 * reported.
 */
#include "objstore/validation.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "objstore/headers.h"

namespace objstore {
namespace {

// Acceptance shares its type with the failure texts, so a failure whose text was empty would pass
// for an accepted name.
constexpr const char* kAccepted = "";

// The text a name test gives, or "" when it accepts the name. Name failures are plain: they carry
// no code, so no rule that looks at codes (retries, fallbacks) can ever apply to them.
std::string outcomeOf(const Status& status) {
    if (status.ok()) return kAccepted;
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. The text
    // is still returned and compared after a mismatch here.
    EXPECT_FALSE(status.failure().isServiceError()) << status.failure().text();
    EXPECT_EQ(toServiceError(status.failure()).code, "");
    return status.failure().text();
}

// The count is in units, not bytes: 32 copies of a two-byte letter make 64 bytes. A count of zero
// or less gives an empty string.
std::string repeated(std::string_view unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
}

// The order shown is blank, too short, too long, address, then characters. The single byte FF is
// reported as too short although it is also an invalid character, and a name made up of white
// space is empty whatever its length.
TEST(CheckSpaceName, AppliesItsTestsInOrder) {
    constexpr const char* kEmpty = "Bucket name cannot be empty";
    constexpr const char* kShort = "Bucket name cannot be smaller than 3 characters";
    constexpr const char* kLong = "Bucket name cannot be greater than 63 characters";
    constexpr const char* kAddress = "Bucket name cannot be an ip address";
    constexpr const char* kInvalid = "Bucket name contains invalid characters";
    // Two bytes for one letter show that length is counted in bytes: 32 of them are 64 bytes and
    // too long, while 20 are 40 bytes, pass the length tests and fail on their characters.
    const std::string twoByteLetter = "\xC3\xA9";  // é
    struct Case {
        std::string name;
        const char* outcome;
    };
    const Case cases[] = {
        {"", kEmpty},
        {"   ", kEmpty},
        {"\t\n\v\f\r", kEmpty},
        {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9", kEmpty},
        {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", kEmpty},
        // A zero-width space is not white space: the name is judged on its length.
        {"\xE2\x80\x8B", kInvalid},
        {"\xFF", kShort},
        {"ab", kShort},
        {" ab", kInvalid},
        {std::string(63, 'a'), kAccepted},
        {std::string(64, 'a'), kLong},
        {repeated(twoByteLetter, 32), kLong},
        {repeated(twoByteLetter, 20), kInvalid},
        {"192.168.0.1", kAddress},
        {"999.999.999.999", kAddress},
        {"0.0.0.0", kAddress},
        {"1.2.3", kAccepted},
        {"1.2.3.4.5", kAccepted},
        {"1.2.3.4a", kAccepted},
        {"1..2.3.4", kInvalid},
        {"1.2.3.4\n", kInvalid},
        {"my..space", kInvalid},
        {"-space", kInvalid},
        {"space-", kInvalid},
        {"space.", kInvalid},
        {".space", kInvalid},
        {"space\n", kInvalid},
        {"sp ace", kInvalid},
        {"sp/ace", kInvalid},
        {"sp" + twoByteLetter + "ace", kInvalid},
        {"My_Space:01", kAccepted},
        {"a.-b", kAccepted},
        {"abc", kAccepted},
        {"media", kAccepted},
    };
    // The quotes make empty and blank names visible in a failure message.
    for (const auto& c : cases) EXPECT_EQ(outcomeOf(checkSpaceName(c.name)), c.outcome) << '"' << c.name << '"';
}

// Blank is tested first, then length in bytes, then UTF-8. A name of 1024 letters followed by FF
// has 1025 bytes, so it is too long before its encoding matters.
TEST(CheckObjectName, AppliesItsTestsInOrder) {
    constexpr const char* kEmpty = "Object name cannot be empty";
    constexpr const char* kLong = "Object name cannot be greater than 1024 characters";
    constexpr const char* kNotUtf8 = "Object name with non UTF-8 strings are not supported";
    struct Case {
        std::string name;
        const char* outcome;
    };
    // The limit is inclusive: 512 two-byte letters are exactly 1024 bytes and pass, and one more
    // byte fails. Unlike space names, object names may hold spaces, slashes and dot segments.
    const Case cases[] = {
        {"", kEmpty},
        {" ", kEmpty},
        {"\t", kEmpty},
        {"\xE3\x80\x80\n", kEmpty},
        {" a", kAccepted},
        {"a ", kAccepted},
        {"photo 1.jpg", kAccepted},
        {"/a//b/../c", kAccepted},
        {std::string(1024, 'x'), kAccepted},
        {std::string(1025, 'x'), kLong},
        {repeated("\xC3\xBC", 512), kAccepted},
        {repeated("\xC3\xBC", 512) + "x", kLong},
        {"a\xFF", kNotUtf8},
        {std::string(1024, 'x') + "\xFF", kLong},
        {"\xC0\xAF", kNotUtf8},          // an overlong "/"
        {"\xED\xA0\x80", kNotUtf8},      // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", kNotUtf8},  // above U+10FFFF
        {"\xE2\x82", kNotUtf8},          // cut short
        {"\xF0\x9F\x98\x80", kAccepted},
        {" \xFF ", kNotUtf8},
    };
    for (const auto& c : cases) EXPECT_EQ(outcomeOf(checkObjectName(c.name)), c.outcome) << '"' << c.name << '"';
}

TEST(CheckNames, TestsTheSpaceNameFirst) {
    EXPECT_EQ(outcomeOf(checkNames("   ", "   ")), "Bucket name cannot be empty");
    // The space name goes through all its tests before the object name is looked at: its length
    // failure wins over an empty object name.
    EXPECT_EQ(outcomeOf(checkNames("a", "")), "Bucket name cannot be smaller than 3 characters");
    EXPECT_EQ(outcomeOf(checkNames("media", "")), "Object name cannot be empty");
    EXPECT_EQ(outcomeOf(checkNames("media", "a b")), kAccepted);
}

// The failure of checkUploadOptions for exactly these metadata entries, as (text, code, status).
struct OptionsOutcome {
    std::string text;
    std::string code;
    // Zero together with two empty strings is the accepted outcome, so a default-constructed value
    // serves as the expectation for success.
    int status = 0;
    bool operator==(const OptionsOutcome&) const = default;
};
// Lets GoogleTest print both outcomes readably when a comparison fails, instead of dumping the
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const OptionsOutcome& o) {
    return out << '{' << o.text << ", " << o.code << ", " << o.status << '}';
}

OptionsOutcome optionsOutcome(std::map<std::string, std::string> metadata) {
    UploadOptions options;
    options.metadata = std::move(metadata);
    // A fixed, well-formed content type, so that the metadata is the only thing that varies
    // between cases.
    options.contentType = "application/octet-stream";
    Status status = checkUploadOptions(options);
    if (status.ok()) return {};
    // Metadata failures are service errors with a code and status, unlike the plain failures of
    // the name checks.
    EXPECT_TRUE(status.failure().isServiceError());
    const ServiceError error = toServiceError(status.failure());
    EXPECT_EQ(status.failure().text(), error.message);
    return {status.failure().text(), error.code, error.statusCode};
}

// The key is echoed as the caller wrote it, letter case included. An empty key therefore gives a
// text that starts with a space.
OptionsOutcome refusedName(const std::string& key) {
    return {key + " unsupported user defined metadata name", "InvalidArgument", 400};
}
OptionsOutcome refusedValue(const std::string& value) {
    return {value + " unsupported user defined metadata value", "InvalidArgument", 400};
}

TEST(CheckUploadOptions, AcceptsTheFrontEndsOptionsAndOrdinaryMetadata) {
    EXPECT_EQ(optionsOutcome({}), OptionsOutcome{});
    EXPECT_EQ(optionsOutcome({{"x-amz-acl", "public-read"}}), OptionsOutcome{});
    // Values may carry a tab and bytes from 80 up, even where those are not valid UTF-8, as with
    // the last two here.
    EXPECT_EQ(optionsOutcome({{"x-amz-meta-Owner", "caf\xC3\xA9\tbar \x80\xFF"}}), OptionsOutcome{});
    // The key holds each punctuation mark allowed in an HTTP token and both ends of the digit and
    // letter ranges. The empty value is accepted too.
    EXPECT_EQ(optionsOutcome({{"!#$%&'*+-.^_`|~09AZaz", ""}}), OptionsOutcome{});
    // Near misses of the reserved names are ordinary metadata.
    EXPECT_EQ(optionsOutcome({{"content-types", "x"}, {"x-amz-storage-class-x", "y"}}), OptionsOutcome{});
}

TEST(CheckUploadOptions, RefusesTheFourteenReservedNamesInAnyLetterCase) {
    const char* reserved[] = {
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
    for (const std::string key : reserved) {
        EXPECT_EQ(optionsOutcome({{key, "v"}}), refusedName(key));
        // Picks a spelling that differs from the listed one: a name already in lower case is put
        // in canonical form, and one with capitals is lowered, as with "X-Amz-Storage-Class".
        // Despite the variable's name, the result need not be upper case; a fully capitalised name
        // is tried after the loop.
        const std::string upper = toLowerAscii(key) == key ? canonicalHeaderName(key) : toLowerAscii(key);
        EXPECT_EQ(optionsOutcome({{upper, "v"}}), refusedName(upper));
    }
    EXPECT_EQ(optionsOutcome({{"Content-Type", "text/plain"}}), refusedName("Content-Type"));
    EXPECT_EQ(optionsOutcome({{"CONTENT-TYPE", "text/plain"}}), refusedName("CONTENT-TYPE"));
}

TEST(CheckUploadOptions, RefusesKeysThatAreNotHeaderNames) {
    // Apart from the empty key, each has at least one character outside the HTTP token set.
    // Non-ASCII letters are refused here although values may hold them.
    for (const std::string key : {"", "two words", "colon:", "x-amz-meta-\xC3\xA9", "tab\t", "(paren)", "a/b", "q\"",
                                  "x@y", "semi;", "br[a]ce{s}", "eq=", "q?", "back\\slash", "com,ma", "lt<gt>"}) {
        EXPECT_EQ(optionsOutcome({{key, "v"}}), refusedName(key)) << key;
    }
}

TEST(CheckUploadOptions, RefusesValuesWithControlBytesOtherThanTab) {
    // The explicit length 4 keeps the NUL byte, which a string built from the bare literal would
    // lose. 1F is the last control byte below the space, and 7F lies above the printable ASCII
    // range.
    const std::vector<std::string> values = {"line\nfeed", "carriage\rreturn", std::string("nul\0", 4), "\x1F", "del\x7F"};
    for (const auto& value : values) {
        EXPECT_EQ(optionsOutcome({{"x-amz-meta-note", value}}), refusedValue(value));
    }
}

TEST(CheckUploadOptions, StopsAtTheFirstRefusedEntryTestingTheKeyBeforeTheValue) {
    // Both halves of this entry are bad, and the refusal names the key.
    EXPECT_EQ(optionsOutcome({{"Expires", "bad\nvalue"}}), refusedName("Expires"));
    // Entries are walked one by one: a good key with a bad value is refused for its value even
    // when a later key is bad as well.
    EXPECT_EQ(optionsOutcome({{"a-key", "bad\n"}, {"z key", "v"}}), refusedValue("bad\n"));
    // The mirror case: the first entry's bad key is reported, not the later bad value.
    EXPECT_EQ(optionsOutcome({{"a key", "v"}, {"z-key", "bad\n"}}), refusedName("a key"));
}

TEST(IsValidMediaType, TakesTypeSubtypeAndParametersAsRfc9110WritesThem) {
    struct Case {
        std::string text;
        bool valid;
    };
    // White space is allowed around a semicolon but not at either end of the text, around the
    // slash or around the equals sign. Empty parameters are skipped, so "text/plain;" passes.
    // Quoted values may hold escapes, tabs and non-ASCII bytes, but a backslash does not let a
    // control byte through. One literal is split after \x7f because the following "a" would
    // otherwise be read as another hex digit.
    const Case cases[] = {
        {"image/jpeg", true},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", true},
        {"image/svg+xml", true},
        {"Text/HTML", true},
        {"x!#$%&'*+-.^_`|~/y", true},
        {"text/html; charset=utf-8", true},
        {"text/html;charset=utf-8", true},
        {"text/html \t;\t charset=utf-8", true},
        {"text/plain; charset=\"utf-8\"; format=flowed", true},
        {"text/plain; a=\"\"", true},
        {"text/plain; a=\"x \\\" \\\\ \\y\tz\"", true},
        {"text/plain; a=\"caf\xc3\xa9\"", true},
        {"text/plain;", true},
        {"text/plain; ;; a=b;", true},
        {"", false},
        {"text", false},
        {"text/", false},
        {"/plain", false},
        {"text/plain/x", false},
        {"text /plain", false},
        {"text/ plain", false},
        {" text/plain", false},
        {"text/plain ", false},
        {"text/plain charset=utf-8", false},
        {"text/plain; charset", false},
        {"text/plain; charset=", false},
        {"text/plain; charset =utf-8", false},
        {"text/plain; charset= utf-8", false},
        {"text/plain; a=b c", false},
        {"text/plain; a=\"unterminated", false},
        {"text/plain; a=\"ends in a backslash\\", false},
        {"text/plain; a=\"x\"y", false},
        {"text/plain; a=\"\x01\"", false},
        {"text/plain; a=\"\\\x01\"", false},
        {"text/plain; a=\"\r\n\"", false},
        {"text/plain\r\nX-Injected: yes", false},
        {"text/plain\n", false},
        {"text/pl\x7f" "ain", false},
        {"t\xc3\xa9xt/plain", false},
        {"text/plain; \xc3\xa9=1", false},
        {"text/plain; a=\xc3\xa9", false},
        {std::string("text/plain\0", 11), false},
        {"text/plain, text/html", false},
        {"text/(plain)", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidMediaType(c.text), c.valid) << c.text;
}

TEST(SizeMismatchError, NamesBothCountsInTypographicQuotes) {
    const ServiceError error = sizeMismatchError(5, 7, "media", "a b.txt");
    EXPECT_EQ(error.code, "UnexpectedEOF");
    EXPECT_EQ(error.statusCode, 400);
    EXPECT_EQ(error.bucketName, "media");
    EXPECT_EQ(error.key, "a b.txt");
    // The literals are split before 5 and 7 because a hex escape takes in all hex digits that
    // follow it.
    EXPECT_EQ(error.message, "Data read \xE2\x80\x98" "5\xE2\x80\x99 is not equal to the size \xE2\x80\x98" "7\xE2\x80\x99"
                             " of the input Reader.");
    EXPECT_EQ(Failure::service(error).text(), error.message);

    // The counts must keep a negative sign and hold values beyond 32 bits.
    const ServiceError large = sizeMismatchError(-1, 5497558138881, "media", "big");
    EXPECT_EQ(large.message, "Data read ‘-1’ is not equal to the size ‘5497558138881’ of the input Reader.");
}

TEST(DecodeRune, ReadsWellFormedSequencesAndOneByteOfAnythingElse) {
    struct Case {
        std::string text;
        char32_t rune;
        std::size_t width;
        bool valid;
    };
    // A malformed start has width 1 however many bytes follow, so a caller can step over one byte
    // and try again. E2 82 AC is decoded as 2000 + 80 + 2C = 20AC in hex. EF BF BD is a genuine
    // U+FFFD of width 3, which the valid flag tells apart from a failure.
    const Case cases[] = {
        {"A", U'A', 1, true},
        {"\xC3\xA9x", U'\u00E9', 2, true},
        {"\xE2\x82\xAC", U'\u20AC', 3, true},
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
        {"\xEF\xBF\xBD", U'\uFFFD', 3, true},
        {"\x80", 0, 1, false},
        {"\xC1\xBF", 0, 1, false},
        {"\xE0\x9F\xBF", 0, 1, false},
        {"\xED\xBF\xBF", 0, 1, false},
        {"\xF0\x8F\xBF\xBF", 0, 1, false},
        {"\xF5\x80\x80\x80", 0, 1, false},
        {"\xE2\x28\xA1", 0, 1, false},
        {"\xF0\x9F\x98", 0, 1, false},
    };
    for (const auto& c : cases) {
        DecodedRune decoded = decodeRune(c.text);
        EXPECT_EQ(decoded.valid, c.valid) << c.text;
        EXPECT_EQ(decoded.width, c.width) << c.text;
        // The rune of a malformed sequence is left unspecified; the zeros in those rows are
        // fillers.
        if (c.valid) {
            EXPECT_EQ(decoded.rune, c.rune) << c.text;
        }
    }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trimWhiteSpace(" \t a b \n"), "a b");
    // Multi-byte white space is removed whole at both ends: three bytes in front and two behind.
    EXPECT_EQ(trimWhiteSpace("\xE3\x80\x80x\xC2\xA0"), "x");
    EXPECT_EQ(trimWhiteSpace("\xC2\x85\xE2\x80\xA9"), "");
    // A malformed byte is not white space, so trimming stops at it and keeps it.
    EXPECT_EQ(trimWhiteSpace(" \xFF "), "\xFF");
    EXPECT_EQ(trimWhiteSpace("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero width space has no White_Space
    EXPECT_EQ(trimWhiteSpace(""), "");
}

}  // namespace
}  // namespace objstore
