// Reading the service's small XML documents, and escaping the text of the one we write.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "objstore/failure.h"

namespace objstore {

// One child element of the root: its local name and the own character data of each of its
// children by local name (a later one of the same name wins).
struct XmlElement {
    std::string name;
    std::map<std::string, std::string> children;
};

// The root element of a document: its local name, its own character data, and the own character
// data of each child element by local name (a later child of the same name wins). A listing's
// entries are children of the same name, each with fields of its own: `elements` holds every
// child in document order.
struct XmlDocument {
    std::string rootName;
    std::string rootText;
    std::map<std::string, std::string> children;
    std::vector<XmlElement> elements;

    std::string child(const std::string& name) const;
};

// Reads the first element of `body` and everything inside it; nothing after its end is read.
// Fails with "EOF" for a body that ends before a root element is complete, with the reader's text
// for malformed XML, when a declaration names a version other than 1.0 or an encoding other than
// UTF-8, and for any document type declaration (with or without entities), which no service sends.
Result<XmlDocument> readXmlDocument(std::string_view body);

// Element text with &, <, >, ", ', tab, line feed and carriage return escaped.
std::string escapeXmlText(std::string_view text);

}  // namespace objstore
