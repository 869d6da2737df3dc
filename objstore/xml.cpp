#include "objstore/xml.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "objstore/headers.h"

namespace objstore {

std::string XmlDocument::child(const std::string& name) const {
    auto found = children.find(name);
    return found == children.end() ? std::string() : found->second;
}

namespace {

// Expat joins a namespace URI and a local name with this character; no XML name contains it.
constexpr char kNamespaceSeparator = '\n';

std::string localName(const XML_Char* qualifiedName) {
    std::string_view name(qualifiedName);
    auto separator = name.rfind(kNamespaceSeparator);
    return std::string(separator == std::string_view::npos ? name : name.substr(separator + 1));
}

// What the handlers collect while expat walks the document.
struct ReadState {
    XML_Parser parser = nullptr;
    XmlDocument document;
    int depth = 0;                  // elements open: 1 inside the root, 2 inside one of its children
    std::string openChild;          // local name of the child element at depth 2
    bool rootClosed = false;
    std::optional<Failure> refusal; // a declaration we do not read
    // Every element in document order, when asked for, and the ones open at this point.
    std::vector<XmlElement>* elements = nullptr;
    std::vector<std::size_t> openElements;
};

void refuse(ReadState& state, FailureText text) {
    state.refusal = Failure::plain(std::move(text));
    XML_StopParser(state.parser, XML_FALSE);
}

// The parser is told the document is UTF-8, so expat never transcodes; a document that declares
// anything else is refused here rather than misread.
void XMLCALL onXmlDeclaration(void* userData, const XML_Char* version, const XML_Char* encoding, int /*standalone*/) {
    auto& state = *static_cast<ReadState*>(userData);
    if (version != nullptr && std::string_view(version) != "1.0") {
        refuse(state, "unsupported XML version " + quotedFromOutside(version));
    } else if (encoding != nullptr && !equalsIgnoreCase(encoding, "UTF-8")) {
        refuse(state, "unsupported XML encoding " + quotedFromOutside(encoding));
    }
}

// No service sends a document type, and its entity declarations are how a document of a few
// kilobytes expands to gigabytes: the reader stops before any of them is read.
void XMLCALL onDoctypeStart(void* userData, const XML_Char* /*name*/, const XML_Char* /*systemId*/,
                            const XML_Char* /*publicId*/, int /*hasInternalSubset*/) {
    refuse(*static_cast<ReadState*>(userData), "unsupported XML document type declaration");
}

void recordElement(ReadState& state, const XML_Char* name, const XML_Char** attributes) {
    XmlElement element{state.depth, localName(name), {}, {}};
    for (const XML_Char** attribute = attributes; attribute[0] != nullptr; attribute += 2) {
        element.attributes[localName(attribute[0])] = attribute[1];
    }
    state.openElements.push_back(state.elements->size());
    state.elements->push_back(std::move(element));
}

void XMLCALL onStartElement(void* userData, const XML_Char* name, const XML_Char** attributes) {
    auto& state = *static_cast<ReadState*>(userData);
    ++state.depth;
    if (state.elements != nullptr) recordElement(state, name, attributes);
    if (state.depth == 1) {
        state.document.rootName = localName(name);
    } else if (state.depth == 2) {
        state.openChild = localName(name);
        // A later element of the same name replaces the earlier one.
        state.document.children[state.openChild].clear();
    }
}

void XMLCALL onEndElement(void* userData, const XML_Char* /*name*/) {
    auto& state = *static_cast<ReadState*>(userData);
    --state.depth;
    if (!state.openElements.empty()) state.openElements.pop_back();
    if (state.depth == 0) {
        // Whatever follows the root is not part of the document, however malformed it is.
        state.rootClosed = true;
        XML_StopParser(state.parser, XML_FALSE);
    }
}

void XMLCALL onCharacterData(void* userData, const XML_Char* text, int length) {
    auto& state = *static_cast<ReadState*>(userData);
    std::string_view chunk(text, static_cast<std::size_t>(length));
    if (!state.openElements.empty()) (*state.elements)[state.openElements.back()].text += chunk;
    if (state.depth == 1) {
        state.document.rootText += chunk;
    } else if (state.depth == 2) {
        state.document.children[state.openChild] += chunk;
    }
}

// Where the reader stopped, with columns counted from 1 as lines are.
std::string syntaxErrorText(XML_Parser parser) {
    return "XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
           std::to_string(XML_GetCurrentColumnNumber(parser) + 1) + ": " +
           XML_ErrorString(XML_GetErrorCode(parser));
}

// Expat follows a UTF-16 byte-order mark even when told the document is UTF-8.
bool startsWithUtf16ByteOrderMark(std::string_view body) {
    return body.starts_with("\xff\xfe") || body.starts_with("\xfe\xff");
}

struct ParserDeleter {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

namespace {

// Walks the first element of `body` into `state`.
Status readInto(std::string_view body, ReadState& state) {
    if (startsWithUtf16ByteOrderMark(body)) return Failure::plain("unsupported XML encoding \"UTF-16\"");
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS("UTF-8", kNamespaceSeparator));
    if (!parser) return Failure::plain("XML reader: out of memory");
    state.parser = parser.get();
    XML_SetUserData(parser.get(), &state);
    XML_SetXmlDeclHandler(parser.get(), onXmlDeclaration);
    XML_SetStartDoctypeDeclHandler(parser.get(), onDoctypeStart);
    XML_SetElementHandler(parser.get(), onStartElement, onEndElement);
    XML_SetCharacterDataHandler(parser.get(), onCharacterData);

    // The body is never marked final: running out of input before the root closes is "EOF",
    // whatever token it stopped in.
    while (!body.empty()) {
        auto length = static_cast<int>(std::min<std::size_t>(body.size(), INT_MAX));
        if (XML_Parse(parser.get(), body.data(), length, XML_FALSE) != XML_STATUS_OK) break;
        body.remove_prefix(static_cast<std::size_t>(length));
    }
    if (state.refusal) return *state.refusal;
    if (state.rootClosed) return {};
    if (XML_GetErrorCode(parser.get()) != XML_ERROR_NONE) return Failure::plain(syntaxErrorText(parser.get()));
    return Failure::plain("EOF");
}

}  // namespace

Result<XmlDocument> readXmlDocument(std::string_view body) {
    ReadState state;
    if (auto read = readInto(body, state); !read) return read.failure();
    return std::move(state.document);
}

Result<std::vector<XmlElement>> readXmlElements(std::string_view body) {
    std::vector<XmlElement> elements;
    ReadState state;
    state.elements = &elements;
    if (auto read = readInto(body, state); !read) return read.failure();
    return elements;
}

std::string escapeXmlText(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&#34;"; break;
            case '\'': escaped += "&#39;"; break;
            case '\t': escaped += "&#x9;"; break;
            case '\n': escaped += "&#xA;"; break;
            case '\r': escaped += "&#xD;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

}  // namespace objstore
