// The Content-Type an object is published with, as the service receives it: the override, the
// extension of the object's name or of the file's, or application/octet-stream, with the types of
// this system's media-types database (/etc/mime.types, Debian's media-types package).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/wire_fixture.h"

namespace {

// Runs the tool against a scripted local server and compares the Content-Type of the upload that
// arrives, or the text printed when the override is refused. A case supplies an object name, a
// file path and extra environment variables, and the tool is started once for it. The accepted
// cases share one server, so its record of requests grows and each case looks only at what was
// added since it began. The refused cases need the opposite: at the end of the test that record
// must still be empty.
constexpr const char* kOctetStream = "application/octet-stream";
// The output is compared as a whole, so the line feed at the end belongs to the expectation. The
// texts for missing keys and for a wrong number of operands, in the last test, end without one.
constexpr const char* kInvalidType =
    "TARNBECK_CONTENT_TYPE must be a media type such as image/png or text/html; charset=utf-8\n";

class ContentTypeTest : public wire::WireTest {
protected:
    // A file of a few bytes under `relativePath` in the scratch directory, folders included.
    std::string fileNamed(const std::string& relativePath) {
        std::filesystem::path path = temp.file(relativePath);
        // Does nothing when the folder is already there, so cases can reuse a name such as
        // "upload". Without it a path like "shots/photo.png" would have no folder to be written
        // in.
        std::filesystem::create_directories(path.parent_path());
        // The content is 12 bytes long, the count the success check expects. It also looks like
        // HTML, so a type guessed from the content would show as text/html where
        // application/octet-stream is due.
        return bench::writeFile(path.string(), "<p>hello</p>");
    }

    bench::RunResult run(const std::string& object, const std::string& path, const bench::Environment& extra,
                         const bench::RunOptions& options = {}) const {
        bench::Environment env = environment();
        // insert keeps the value of a key that is already there: `extra` can add variables to the
        // fixture's environment but cannot replace one.
        env.insert(extra.begin(), extra.end());
        return bench::runTarnbeck({server.hostPort(), "media", object, path}, env, options);
    }
};

TEST_F(ContentTypeTest, SendsTheTypeOfTheNameOrTheOverride) {
    struct Case {
        const char* what;
        std::string object;
        std::string file;  // under the scratch directory; or an absolute path
        std::string type;
        bench::Environment extra = {};
        std::optional<std::string> stdinFile = std::nullopt;
    };
    // The file behind standard input has a telling extension on purpose: if the tool resolved
    // /dev/stdin or /dev/fd/0 to the real file, those cases would get image/jpeg.
    const std::string photo = fileNamed("photo.jpg");
    const Case cases[] = {
        {"the object's extension", "photo.jpg", "upload", "image/jpeg"},
        {"the object's extension over the file's", "page.html", "photo.jpg", "text/html"},
        {"the file's extension when the object's name has none", "photo", "shots/photo.png", "image/png"},
        {"the extension in upper case", "INDEX.HTML", "upload", "text/html"},
        {"mixed case", "Data.Json", "upload", "application/json"},
        {"the part after the last of several dots", "backup.tar.gz", "upload", "application/gzip"},
        {"a dot in a folder of the object's name only", "site.v2/index", "upload", kOctetStream},
        {"a dot in a folder of the file's path only", "index", "site.v2/upload", kOctetStream},
        {"an unknown extension", "data.nosuchtype", "upload", kOctetStream},
        {"an unknown extension of the object's, whatever the file's", "photo.nosuchtype", "photo.jpg", kOctetStream},
        {"no extension anywhere", "noext", "upload", kOctetStream},
        {"a name that ends in a dot", "photo.", "upload", kOctetStream},
        {"a leading dot starts no extension", ".bashrc", "upload", kOctetStream},
        {"a leading dot before an extension", ".config.json", "upload", "application/json"},
        {"a blank before the extension", "photo 1.svg", "upload", "image/svg+xml"},
        {"standard input, whatever is redirected there", "from-stdin", "/dev/stdin", kOctetStream, {}, photo},
        {"standard input by its descriptor", "from-stdin", "/dev/fd/0", kOctetStream, {}, photo},
        {"the override, whatever the name says", "photo.jpg", "upload", "text/plain; charset=utf-8",
         {{"TARNBECK_CONTENT_TYPE", "text/plain; charset=utf-8"}}},
        {"an override with a quoted parameter, sent as it is", "noext", "upload",
         "text/html;charset=\"utf-8\"; q=\"a \\\"b\\\"\"",
         {{"TARNBECK_CONTENT_TYPE", "text/html;charset=\"utf-8\"; q=\"a \\\"b\\\"\""}}},
        {"an empty override is no override", "photo.jpg", "upload", "image/jpeg", {{"TARNBECK_CONTENT_TYPE", ""}}},
    };
    server.setHandler(wire::answerEveryRequest);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = c.file.starts_with('/') ? c.file : fileNamed(c.file);
        std::size_t before = server.requests().size();

        auto result = run(c.object, path, c.extra, {.stdinFile = c.stdinFile});

        expectSucceeded(result, 12, "https://media." + server.hostPort() + "/" + c.object);
        auto requests = server.requests();
        // A run adds two requests, the region lookup and then the upload, so the third case takes
        // the total from 4 to 6. The test has to stop here on a mismatch, because back() below
        // would be another request or none.
        ASSERT_EQ(requests.size(), before + 2);
        const auto& put = requests.back();
        EXPECT_EQ(put.method, "PUT");
        EXPECT_EQ(put.header("Content-Type"), c.type);
        // A type derived from the name and sent next to the override would be wrong even if one of
        // the two matched.
        EXPECT_EQ(put.headerCount("Content-Type"), 1u);
        expectSigned(put, "us-east-1");
    }
}

TEST_F(ContentTypeTest, RefusesAnOverrideThatIsNoMediaTypeBeforeSendingAnything) {
    // Each value breaks the syntax in its own way. The one with CR LF would, if sent unchecked,
    // become a header of its own. In "t\xc3\xa9xt" the escape ends at the x, which is no hex
    // digit; a letter from a to f there would be read as part of it.
    const char* const values[] = {
        "text",
        "text/",
        "/html",
        "text/html extra",
        " text/html",
        "text/html; charset",
        "text/html; charset=",
        "text/html; charset=\"utf-8",
        "text/html; charset=utf 8",
        "t\xc3\xa9xt/html",
        "text/html\r\nX-Injected: yes",
        "text/html\n",
        "text/html; a=\"\x01\"",
        "text/html\x7f",
    };
    std::string path = fileNamed("photo.jpg");
    for (const char* value : values) {
        SCOPED_TRACE(value);
        auto result = run("photo.jpg", path, {{"TARNBECK_CONTENT_TYPE", value}});
        EXPECT_EQ(result.out, kInvalidType);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitStatus, 1);
    }
    EXPECT_TRUE(server.requests().empty());
}

// Every run has the bad type and, but for the one with three operands, a missing file too. The
// text printed therefore tells which check came first: keys and operands win over the type, and
// the type wins over the endpoint and the file.
TEST_F(ContentTypeTest, ChecksTheOverrideAfterKeysAndOperandsButBeforeTheEndpointAndTheFile) {
    struct Case {
        const char* what;
        bench::Environment env;
        std::vector<std::string> args;
        std::string out;
    };
    const bench::Environment keys = environment();
    bench::Environment keysAndBadType = keys;
    keysAndBadType["TARNBECK_CONTENT_TYPE"] = "text";
    const std::string missing = temp.file("missing");
    const Case cases[] = {
        {"no keys", {{"TARNBECK_CONTENT_TYPE", "text"}}, {server.hostPort(), "media", "a", missing},
         "Environment variables DO_ACCESS_KEY and DO_SECRET_KEY must be set"},
        {"three operands", keysAndBadType, {server.hostPort(), "media", "a"},
         "tarnbeck <endpoint> <space> <object> <file>"},
        {"an endpoint that would be refused", keysAndBadType, {server.hostPort() + "/x", "media", "a", missing},
         kInvalidType},
        {"a file that cannot be opened", keysAndBadType, {server.hostPort(), "media", "a", missing}, kInvalidType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Called directly because run() passes four operands and the fixture's keys every time,
        // and two of these cases must leave some of that out.
        auto result = bench::runTarnbeck(c.args, c.env);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitStatus, 1);
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
