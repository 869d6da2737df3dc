// Reading the service's small XML documents, and escaping the text of the one we write.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "objstore/failure.h"

namespace objstore {

// The root element of a document: its local name, its own character data, and the own character
// data of each child element by local name (a later child of the same name wins).
struct XmlDocument {
    std::string rootName;
    std::string rootText;
    std::map<std::string, std::string> children;

    std::string child(const std::string& name) const;
};

// Reads the first element of `body` and everything inside it; nothing after its end is read.
// Fails with "EOF" for a body that ends before a root element is complete, with the reader's text
// for malformed XML, when a declaration names a version other than 1.0 or an encoding other than
// UTF-8, and for any document type declaration (with or without entities), which no service sends.
Result<XmlDocument> readXmlDocument(std::string_view body);

// One element of a document, in document order: its depth (1 for the root), its local name, its
// attributes by local name, and its own character data.
struct XmlElement {
    int depth = 0;
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;
};

// Every element of the first element of `body`, under the rules and failures of readXmlDocument.
Result<std::vector<XmlElement>> readXmlElements(std::string_view body);

// Element text with &, <, >, ", ', tab, line feed and carriage return escaped.
std::string escapeXmlText(std::string_view text);

}  // namespace objstore
