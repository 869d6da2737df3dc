// What the user reads when the service refuses the upload: the error document's message, the
// fixed text for its code, or the record by status when there is no document to read, on one
// line with whatever would act on the terminal made visible.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/wire_fixture.h"

namespace {

using bench::ScriptedResponse;
using wire::errorReply;

// One row of the table: the answer the server gives to the PUT, and the text the run must then
// fail with.
struct RefusalCase {
    // Goes into SCOPED_TRACE; the rows share one test, so this is what tells a failing row from
    // the others.
    const char* what;
    ScriptedResponse answer;
    // The text as printed, after escaping and cutting, so "\\n" here means a visible backslash and
    // an n. The cut counts bytes, not characters: 1023 times 'm' and then the two bytes of é would
    // make 1025, over the limit of 1024, so the text ends before é. The "…" is added after the cut
    // and is not counted in the 1 KiB.
    std::string text;
};

// Builds an answer that carries no error document. The reason phrase stays at the fixture's
// default, so a row that tests the phrase has to set it itself.
ScriptedResponse plain(int status, std::string body = "", bench::Headers headers = {}) {
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

// Sends the body exactly as written, for documents that are malformed, padded or have an unusual
// shape. The rows with errorReply pass only a code and a message; a reference in that message,
// such as &#10;, is still decoded by the tool, so the expected "\\n" shows that escaping comes
// after the XML is parsed.
ScriptedResponse xml(int status, std::string body) { return bench::xmlResponse(status, std::move(body)); }

// With no body to read, the tool falls back to the status line. The rows use 400 and 418, which
// have no fixed text of their own, so the phrase is printed after the number and passes through
// the same escaping as a message: the lone byte 0xe9 comes out as \xe9.
ScriptedResponse withReason(int status, std::string reason) {
    return ScriptedResponse{.status = status, .reason = std::move(reason)};
}

// The status of a row is chosen so that the text shows which source was used. A readable Error
// document gives its Message, else the text for its Code, else a sentence quoting the code.
// Without a readable document the status decides: 403, 404, 409 and 412 have fixed texts, others
// print number and phrase. The ISO-8859-1 row answers 409 and expects "Bucket not empty.", which
// proves that its Message was ignored.
std::vector<RefusalCase> refusalCases() {
    // Shared by the two size rows, which pad it with blanks around the limit of 65536 bytes: 66000
    // blanks exceed it by themselves, while 65000 leave 536 bytes for the document. Blanks after
    // the root keep the XML well formed, so size is the only difference between the rows.
    const std::string validDocument = wire::errorDocument("Custom", "from the document");
    ScriptedResponse teapot = plain(418);
    teapot.reason = "Short And Stout";
    return {
        {"404 without a document names the object", plain(404), "The specified key does not exist."},
        {"403 with an HTML page", plain(403, "<html><body>Forbidden</body></html>", {{"Content-Type", "text/html"}}),
         "Access Denied."},
        {"409 without a document", plain(409), "Bucket not empty."},
        {"412 without a document", plain(412), "At least one of the pre-conditions you specified did not hold"},
        {"501 without a document is not retried", plain(501), "501 Not Implemented"},
        {"504 without a document is not retried", plain(504), "504 Gateway Timeout"},
        {"the reason phrase as the service sent it", teapot, "418 Short And Stout"},
        {"only a code from the table", xml(400, "<Error><Code>NoSuchBucket</Code></Error>"),
         "The specified bucket does not exist"},
        {"only a code the table lacks", xml(400, "<Error><Code>NoSuchThing</Code></Error>"),
         "Error response code NoSuchThing."},
        {"an empty Error element", xml(400, "<Error/>"), "Error response code ."},
        {"the message wins over the code's text", errorReply(403, "AccessDenied", "Denied by policy"),
         "Denied by policy"},
        {"another root element is no error document",
         xml(400, "<Failure><Code>NoSuchKey</Code><Message>hidden</Message></Failure>"), "400 Bad Request"},
        {"a declared encoding other than UTF-8",
         xml(409, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Error><Code>Custom</Code><Message>plain "
                  "ascii</Message></Error>"),
         "Bucket not empty."},
        {"a declared version other than 1.0",
         xml(400, "<?xml version=\"1.1\"?><Error><Code>Custom</Code><Message>m</Message></Error>"),
         "400 Bad Request"},
        {"malformed XML", xml(400, "<Error><Code>Custom</Code><Message>m</Error>"), "400 Bad Request"},
        {"references, CDATA and blanks kept, nested text left out, in any namespace",
         xml(400,
             "<Error xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Code>Custom</Code>"
             "<Message>overwritten</Message><s3:Message xmlns:s3=\"urn:other\"> a &amp; b &#x2018;"
             "<![CDATA[<c>]]><Detail>hidden</Detail> d </s3:Message></Error>"),
         " a & b \u2018<c> d "},
        {"nothing after the root element is read",
         xml(400, "<Error><Code>Custom</Code><Message>kept</Message></Error><Error><Message>later</Message>"
                  "</Error> <<not xml"),
         "kept"},
        {"a document beyond 64 KiB counts as unreadable", xml(400, validDocument + std::string(66000, ' ')),
         "400 Bad Request"},
        {"a document just below 64 KiB is read", xml(400, validDocument + std::string(65000, ' ')),
         "from the document"},
        // What the service says is printed on one line, with every control made visible and at
        // most 1 KiB of it.
        {"line feeds that fake the success report",
         errorReply(400, "InvalidRequest",
                    "x&#10;Successfully uploaded bytes: 12&#10;Object available at: https://media.example.com/a"),
         "x\\nSuccessfully uploaded bytes: 12\\nObject available at: https://media.example.com/a"},
        {"a carriage return that would overwrite the line", errorReply(400, "InvalidRequest", "failed&#13;Success"),
         "failed\\rSuccess"},
        {"a tab", errorReply(400, "InvalidRequest", "a&#9;b"), "a\\tb"},
        {"C1 controls, raw in UTF-8", errorReply(400, "InvalidRequest", "a\u0085b\u009b2Jc"), "a\\u0085b\\u009b2Jc"},
        {"a right-to-left override", errorReply(400, "InvalidRequest", "invoice\u202Efdp.exe"),
         "invoice\\u202efdp.exe"},
        {"isolates and a line separator", errorReply(400, "InvalidRequest", "\u2066x\u2069\u2028y"),
         "\\u2066x\\u2069\\u2028y"},
        {"the bidirectional marks", errorReply(400, "InvalidRequest", "a\u200eb\u200fc\u061cd"),
         "a\\u200eb\\u200fc\\u061cd"},
        {"a right-to-left mark in a reason phrase", withReason(418, "\u200fKO \u05d0"), "418 \\u200fKO \u05d0"},
        {"invisibles that split a word and tags that hide a text",
         errorReply(400, "InvalidRequest", "Den\u200bi\u00ade\u2060d\ufeff\U000E0068\U000E0069"),
         "Den\\u200bi\\u00ade\\u2060d\\ufeff\\U000e0068\\U000e0069"},
        {"the joiners Persian, Hindi and emoji are written with, and private use, as they are",
         errorReply(400, "InvalidRequest", "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645 \u0915\u094d\u200d\u0937 "
                                           "\U0001F469\u200d\U0001F4BB \ue0a0"),
         "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645 \u0915\u094d\u200d\u0937 \U0001F469\u200d\U0001F4BB \ue0a0"},
        {"a backslash, doubled so that no escape can be faked", errorReply(400, "InvalidRequest", "C:\\temp\\n"),
         "C:\\\\temp\\\\n"},
        {"letters of any script, quotes and symbols as they are",
         errorReply(400, "InvalidRequest", "Zugriff verweigert: „Größe“ – 拒绝访问 ‘x’ &quot;y&quot; &lt;&amp;&gt;"),
         "Zugriff verweigert: „Größe“ – 拒绝访问 ‘x’ \"y\" <&>"},
        {"a message beyond 1 KiB, cut before the character that would not fit",
         errorReply(400, "InvalidRequest", std::string(1023, 'm') + "é" + std::string(5000, 'n')),
         std::string(1023, 'm') + "…"},
        {"a code without a message", xml(400, "<Error><Code>Bad&#10;Code</Code></Error>"),
         "Error response code Bad\\nCode."},
        {"a reason phrase with an OSC sequence that retitles the terminal",
         withReason(400, "Bad \x1b]0;owned\x07Request"), "400 Bad \\x1b]0;owned\\aRequest"},
        {"a reason phrase that clears the screen", withReason(418, "\x1b[2J\x1b[HOK"), "418 \\x1b[2J\\x1b[HOK"},
        {"a reason phrase that is no UTF-8", withReason(418, "Caf\xe9"), "418 Caf\\xe9"},
        {"an error document that would expand 80-fold is no document",
         xml(400, wire::expandingDocument("Error", "<Error><Code>Custom</Code><Message>", "</Message></Error>")),
         "400 Bad Request"},
    };
}

// Adds nothing to the fixture; it gives the suite its name, while `ca` and `smallFile` come from
// the base class.
class RefusedUploadTest : public wire::WireTest {};

TEST_F(RefusedUploadTest, PrintsTheDocumentsMessageOrTheTextForItsCodeOrStatus) {
    // Issued once and shared by the servers of all rows, so the loop does not pay for a new
    // certificate each time.
    const bench::ServerCertificate certificate = ca.issue();
    for (const RefusalCase& c : refusalCases()) {
        SCOPED_TRACE(c.what);
        // A new server for each row keeps the request list below limited to this run and leaves no
        // scripted answer over for the next row.
        bench::TestServer fresh{certificate};
        // Answers are used in the order they are queued: this one serves the location lookup, so
        // that the row's answer meets the PUT.
        fresh.enqueue(wire::locationReply(""));
        fresh.enqueue(c.answer);

        auto run = publishTo(fresh, smallFile);

        expectFailed(run, c.text);
        // The refused upload was sent once: none of these answers is worth another attempt.
        EXPECT_EQ(wire::methods(fresh.requests()),
                  (std::vector<std::string>{"GET /media/?location=", "PUT /media/a"}));
    }
}

}  // namespace
