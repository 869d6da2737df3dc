#include "objstore/xml.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace objstore {
namespace {

struct ReadableCase {
    std::string body;
    std::string rootName;
    std::string rootText;
    std::map<std::string, std::string> children;
};

TEST(ReadXmlDocument, TakesDirectTextOfTheRootAndOfEachChildByLocalName) {
    const std::vector<ReadableCase> cases = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LocationConstraint "
         "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">eu-central-1</LocationConstraint>",
         "LocationConstraint", "eu-central-1", {}},
        {"<LocationConstraint/>", "LocationConstraint", "", {}},
        // White space is kept; text of nested elements is not the root's own.
        {"<R>  a<Child>skip</Child>b\n</R>", "R", "  ab\n", {{"Child", "skip"}}},
        {"<R>&lt;&amp;&gt;&quot;&apos;&#x41;&#66;<![CDATA[<raw>&amp;]]></R>", "R", "<&>\"'AB<raw>&amp;", {}},
        {"<R>caf\xc3\xa9 \xe2\x80\x98q\xe2\x80\x99</R>", "R", "caf\xc3\xa9 \xe2\x80\x98q\xe2\x80\x99", {}},
        // Prefixed, default and undeclared namespaces all come down to local names; attributes are ignored.
        {"<p:Error xmlns:p=\"urn:a\" p:x=\"1\"><p:Code>A</p:Code><Message xmlns=\"urn:b\">M</Message>"
         "<Key>K</Key></p:Error>",
         "Error", "", {{"Code", "A"}, {"Message", "M"}, {"Key", "K"}}},
        // The later of two elements wins, even when it is empty.
        {"<E><Code>A</Code><Code>B</Code><Key>K</Key><Key/></E>", "E", "", {{"Code", "B"}, {"Key", ""}}},
        // Grandchildren are neither part of their parent's text nor children of the root.
        {"<E><Code>A<i>x</i>B</Code><Wrap><Region>r</Region></Wrap></E>", "E", "", {{"Code", "AB"}, {"Wrap", ""}}},
        // Whatever follows the root is never read.
        {"<E><Code>A</Code></E><<not xml & at all", "E", "", {{"Code", "A"}}},
        {"<E/><?xml version=\"1.1\" encoding=\"ISO-8859-1\"?>", "E", "", {}},
        // Comments, processing instructions and white space before the root are skipped.
        {"\xef\xbb\xbf<?xml version='1.0' encoding='utf-8' standalone='yes'?>\n<!-- note -->"
         "<?pi data?>\n  <E>t</E>",
         "E", "t", {}},
    };
    for (const auto& testCase : cases) {
        auto document = readXmlDocument(testCase.body);
        ASSERT_TRUE(document.ok()) << testCase.body << ": " << document.failure().text();
        EXPECT_EQ(document->rootName, testCase.rootName) << testCase.body;
        EXPECT_EQ(document->rootText, testCase.rootText) << testCase.body;
        EXPECT_EQ(document->children, testCase.children) << testCase.body;
    }
}

TEST(ReadXmlDocument, ChildOfAMissingNameIsEmpty) {
    auto document = readXmlDocument("<R><Bucket>b</Bucket></R>");
    ASSERT_TRUE(document.ok());
    EXPECT_EQ(document->child("Bucket"), "b");
    EXPECT_EQ(document->child("UploadId"), "");
}

TEST(ReadXmlDocument, FailsWithEofWhenTheBodyEndsBeforeTheRootIsComplete) {
    const std::vector<std::string> bodies = {
        "", "  \n", "<?xml version=\"1.0\"?>", "<!-- only a comment -->", "<Err", "<Error><Code>A</Code>",
        "<Error><Code>&am", "<Error><![CDATA[x", "<Error>caf\xc3",
    };
    for (const auto& body : bodies) {
        auto document = readXmlDocument(body);
        ASSERT_FALSE(document.ok()) << body;
        EXPECT_EQ(document.failure().text(), "EOF") << body;
    }
}

TEST(ReadXmlDocument, RefusesMalformedXmlAndDeclarationsOtherThanVersion10InUtf8) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<E></F>", "XML syntax error on line 1, column 6: mismatched tag"},
        {"<E>\n<Code>&nbsp;</Code></E>", "XML syntax error on line 2, column 7: undefined entity"},
        {"<p:E></p:E>", "XML syntax error on line 1, column 1: unbound prefix"},
        {"<E>\xff</E>", "XML syntax error on line 1, column 4: not well-formed (invalid token)"},
        {"<?xml version=\"1.1\"?><Error/>", "unsupported XML version \"1.1\""},
        // Plain ASCII content does not make another declared encoding readable.
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Error><Code>A</Code></Error>",
         "unsupported XML encoding \"ISO-8859-1\""},
        {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><Error/>", "unsupported XML encoding \"UTF-16\""},
        {std::string("\xff\xfe<\0E\0/\0>\0", 10), "unsupported XML encoding \"UTF-16\""},
    };
    for (const auto& [body, text] : cases) {
        auto document = readXmlDocument(body);
        ASSERT_FALSE(document.ok()) << body;
        EXPECT_EQ(document.failure().text(), text) << body;
    }
}

// No service sends a document type; its entities can make a small document expand past any
// bound, so every one is refused before a declaration in it is read.
TEST(ReadXmlDocument, RefusesEveryDocumentTypeDeclaration) {
    // Each reference of three bytes expands to 240: 80-fold, below expat's own amplification limit.
    std::string expanding = "<!DOCTYPE Error [<!ENTITY a \"" + std::string(240, 'x') + "\">]><Error><Message>";
    for (int i = 0; i < 1000; ++i) expanding += "&a;";
    expanding += "</Message></Error>";
    const std::vector<std::string> bodies = {
        "<!DOCTYPE E><E>t</E>",
        "<?xml version=\"1.0\"?>\n<!-- note --><!DOCTYPE E SYSTEM \"http://example.com/e.dtd\"><E>t</E>",
        "<!DOCTYPE E PUBLIC \"-//A//B//EN\" \"e.dtd\"><E/>",
        "<!DOCTYPE E [<!ENTITY e \"x\">]><E>&e;</E>",
        "<!DOCTYPE E [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><E>&e;</E>",
        "<!DOCTYPE E [<!ENTITY % p \"x\"> %p;]><E/>",
        expanding,
        // Cut short inside the declaration: still refused, not "EOF".
        "<!DOCTYPE E [<!ENTITY e \"",
    };
    for (const auto& body : bodies) {
        auto document = readXmlDocument(body);
        ASSERT_FALSE(document.ok()) << body;
        EXPECT_EQ(document.failure().text(), "unsupported XML document type declaration") << body;
    }
}

TEST(EscapeXmlText, EscapesMarkupQuotesAndLineBreaksOnly) {
    EXPECT_EQ(escapeXmlText(""), "");
    EXPECT_EQ(escapeXmlText("plain-ETag_1.\xc3\xa9"), "plain-ETag_1.\xc3\xa9");
    EXPECT_EQ(escapeXmlText("W/\"a&b\"<'>\t\n\r"), "W/&#34;a&amp;b&#34;&lt;&#39;&gt;&#x9;&#xA;&#xD;");
}

// What the escaping writes reads back as the same text.
TEST(EscapeXmlText, RoundTripsThroughTheReader) {
    const std::string text = "x&<>\"'\t\n\r y";
    auto document = readXmlDocument("<ETag>" + escapeXmlText(text) + "</ETag>");
    ASSERT_TRUE(document.ok()) << document.failure().text();
    EXPECT_EQ(document->rootText, text);
}

}  // namespace
}  // namespace objstore
