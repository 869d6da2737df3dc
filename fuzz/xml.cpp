// The service's XML documents (location, initiate and completion replies, error documents) come
// from the network: reading them must never crash, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/property.h"
#include "objstore/errors.h"
#include "objstore/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto document = objstore::readXmlDocument(body);
    auto error = objstore::readErrorDocument(body);
    fuzz::require(document.ok() || !document.failure().text().empty(), "an unreadable document has a text");
    if (error) {
        fuzz::require(document.ok() && document->rootName == "Error", "an error document has the root Error");
        fuzz::require(error->code == document->child("Code") && error->message == document->child("Message"),
                      "the error document's fields are its children");
    } else if (document) {
        fuzz::require(document->rootName != "Error", "only another root makes a readable document no error");
    }
    return 0;
}
