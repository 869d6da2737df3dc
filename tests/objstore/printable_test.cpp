/*
 * Checks how text is made fit to print in messages. printable escapes and shortens a string,
 * FailureText joins the program's own pieces, printed as they are, with outside pieces, printed
 * escaped, and Failure builds its text from either. quoteText is tested apart, since it follows
 * Go's quoting and escapes more than printable does.
 */
#include "objstore/printable.h"

#include <gtest/gtest.h>

#include <string>

#include "objstore/failure.h"

namespace objstore {
namespace {

TEST(Printable, EscapesWhatActsOnTheTerminalOrHidesTextAndCutsAt1KiB) {
    struct Case {
        const char* what;
        std::string text;
        std::string printed;
    };
    // In the expected column a doubled backslash is one printed backslash. Only the offending
    // character is replaced: after an escaped 0x1b the "[2J" stays as plain text. Bytes that don't
    // form valid UTF-8, such as an overlong form or an encoded surrogate, are escaped one by one.
    // The 1024-byte bound never splits a character: 1022 letters and the two-byte "é" just fit,
    // while after 1023 letters the "é" is dropped whole.
    const Case cases[] = {
        {"nothing", "", ""},
        {"ASCII text", "The specified key does not exist.", "The specified key does not exist."},
        {"letters of any script, quotes, symbols and emoji", "Größe „x“ ‘y’ \"z\" <&> 拒绝访问 \xF0\x9F\x98\x80",
         "Größe „x“ ‘y’ \"z\" <&> 拒绝访问 \xF0\x9F\x98\x80"},
        {"white space other than the line's own stays", "a\u00a0b\u3000c", "a\u00a0b\u3000c"},
        {"the bidirectional marks, which move a neighbour to the other side", "a\u200eb\u200fc\u061cd",
         "a\\u200eb\\u200fc\\u061cd"},
        {"the invisibles that can hide or split a word", "Acc\u00adess\u200bDen\u2060i\u2064e\ufeffd",
         "Acc\\u00adess\\u200bDen\\u2060i\\u2064e\\ufeffd"},
        {"tag characters, which can carry a hidden text", "ok\U000E0041\U000E007F\U000E0000",
         "ok\\U000e0041\\U000e007f\\U000e0000"},
        {"the joiners scripts and emoji are written with, and private use, which shows a glyph",
         "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645 \u0915\u094d\u200d\u0937 \U0001F469\u200d\U0001F4BB \ue0a0",
         "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645 \u0915\u094d\u200d\u0937 \U0001F469\u200d\U0001F4BB \ue0a0"},
        {"the neighbours of the escaped invisibles", "\u00ac\u200a\u2010\u205f\u2065\ufefe\U000E0080",
         "\u00ac\u200a\u2010\u205f\u2065\ufefe\U000E0080"},
        {"C0 controls with a name", "\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
        {"other C0 controls and DEL", std::string("\0\x01\x1b[2J\x1f\x7f", 8), "\\x00\\x01\\x1b[2J\\x1f\\x7f"},
        {"C1 controls", "\u0080\u0085\u009b\u009f", "\\u0080\\u0085\\u009b\\u009f"},
        {"the first character past C1", "\u00a0", "\u00a0"},
        {"overrides and isolates", "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069",
         "\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069"},
        {"their neighbours", "\u2029\u2065\u206a\u2029", "\\u2029\u2065\u206a\\u2029"},
        {"the line separator", "a\u2028b", "a\\u2028b"},
        {"a backslash, so that no escape can be faked", "\\x1b \\\\", "\\\\x1b \\\\\\\\"},
        {"bytes that are no UTF-8", "\xff\xc3 \xc0\xaf \xed\xa0\x80", "\\xff\\xc3 \\xc0\\xaf \\xed\\xa0\\x80"},
        {"1 KiB exactly", std::string(1024, 'a'), std::string(1024, 'a')},
        {"one byte more", std::string(1025, 'a'), std::string(1024, 'a') + "…"},
        {"a character that ends at the bound", std::string(1022, 'a') + "é", std::string(1022, 'a') + "é"},
        {"a character that would cross the bound", std::string(1023, 'a') + "é", std::string(1023, 'a') + "…"},
        {"the bound counts the text, not its escapes", std::string(1024, '\n') + "x",
         [] {
             std::string escaped;
             // Each line break prints as two characters, so the 1024 kept bytes come out as 2048
             // before the ellipsis.
             for (int i = 0; i < 1024; ++i) escaped += "\\n";
             return escaped + "…";
         }()},
    };
    for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.printed) << c.what;
}

TEST(FailureText, PrintsOwnPiecesAsTheyAreAndPiecesFromOutsideOnce) {
    // What the user typed stays exactly as typed, a line break included.
    const FailureText own = std::string("open ./a\nb: no such file or directory");
    EXPECT_EQ(own.printed(), "open ./a\nb: no such file or directory");

    // Joining keeps track of which piece came from outside: only the reply is escaped, and its
    // single closing backslash prints as two.
    const FailureText cause = "Put https://h/s/o: " + fromOutside("Weird \x1b[2J reply\\");
    EXPECT_EQ(cause.printed(), "Put https://h/s/o: Weird \\x1b[2J reply\\\\");
    // A failure that quotes another as its cause prints each outside piece once.
    const Failure inner = Failure::transport(cause, TransportFault::final);
    // Escaping the printed text again would turn `\x1b` into `\\x1b`, so equality here shows that
    // wrapping a failure adds no second round.
    EXPECT_EQ(inner.text(), cause.printed());
    EXPECT_EQ(Failure::plain("retry: " + inner.pieces()).text(), "retry: " + cause.printed());

    // The surrounding quotes are added as they are, but a quote inside the text is escaped, so it
    // can't seem to end the quotation. printable leaves quotes alone.
    EXPECT_EQ(("malformed region " + quotedFromOutside("us\"east\r\n")).printed(),
              "malformed region \"us\\\"east\\r\\n\"");
    // The bound applies to the text between the quotes, and the ellipsis goes inside the closing
    // one.
    EXPECT_EQ(quotedFromOutside(std::string(1025, 'q')).printed(), "\"" + std::string(1024, 'q') + "…\"");
    EXPECT_TRUE(FailureText().empty());
    EXPECT_TRUE(fromOutside("").empty());
}

TEST(FailureText, PrintsAServicesCodeAndMessageButTheClientsOwnAsTheyAre) {
    ServiceError fromService;
    fromService.message = "two\nlines";
    EXPECT_EQ(Failure::service(fromService).text(), "two\\nlines");
    // With the message empty, the text is built from the code instead, which comes from the
    // service too and is escaped likewise.
    fromService.message.clear();
    fromService.code = "Bad\x1b";
    EXPECT_EQ(Failure::service(fromService).text(), "Error response code Bad\\x1b.");

    // The client's own may quote the endpoint as the user typed it.
    ServiceError own;
    own.message = "Endpoint: a\\b\n does not follow ip address or domain name standards.";
    // This flag is what turns escaping off; without it the backslash would be doubled and the line
    // break printed as `\n`.
    own.madeByClient = true;
    EXPECT_EQ(Failure::service(own).text(), own.message);
}

TEST(QuoteText, EscapesLikeAGoQuotedString) {
    struct QuoteCase {
        std::string text;
        std::string quoted;
    };
    const QuoteCase cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        {std::string("\0\x01\x1B\x7F", 4), "\"\\x00\\x01\\x1b\\x7f\""},
        {"'single'", "\"'single'\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"\xFF\xC3", "\"\\xff\\xc3\""},
        {"\xC0\xAF", "\"\\xc0\\xaf\""},
        {"\xC2\x85", "\"\\u0085\""},
        {"\xC2\xA0", "\"\\u00a0\""},
        {"\xC2\xAD", "\"\\u00ad\""},
        {"\xE2\x80\x8B", "\"\\u200b\""},
        {"\xE2\x80\xA8", "\"\\u2028\""},
        {"\xE3\x80\x80", "\"\\u3000\""},
        {"\xEF\xBB\xBF", "\"\\ufeff\""},
        {"\xEE\x80\x80", "\"\\ue000\""},
        {"\xCD\xB8", "\"\\u0378\""},  // unassigned
        {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
        {"\xF4\x8F\xBF\xBF", "\"\\U0010ffff\""},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteText(c.text), c.quoted) << c.text;
}

}  // namespace
}  // namespace objstore
