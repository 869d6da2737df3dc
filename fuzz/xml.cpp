// The service's XML documents (location, initiate and completion replies, error documents) come
// from the network: reading them must never crash, whatever the bytes, no entity may make what is
// read larger than what was sent, and a refusal prints as one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/property.h"
#include "objstore/errors.h"
#include "objstore/region.h"
#include "objstore/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto document = objstore::readXmlDocument(body);
    auto error = objstore::readErrorDocument(body);
    fuzz::require(document.ok() || !document.failure().text().empty(), "an unreadable document has a text");
    if (document) {
        std::size_t read = document->rootName.size() + document->rootText.size();
        for (const auto& [name, text] : document->children) read += name.size() + text.size();
        fuzz::require(read <= body.size(), "what is read is no larger than what was sent");
    } else {
        std::string text = document.failure().text();
        fuzz::require(text.find_first_of(std::string("\n\r\x1b\0", 4)) == std::string::npos,
                      "a refusal prints as one line without controls");
    }
    if (error) {
        fuzz::require(document.ok() && document->rootName == "Error", "an error document has the root Error");
        fuzz::require(error->code == document->child("Code") && error->message == document->child("Message"),
                      "the error document's fields are its children");
    } else if (document) {
        const std::string region = document->child("Region");
        fuzz::require(document->rootName != "Error" || (!region.empty() && !objstore::checkRegionName(region)),
                      "only another root or a region that is none makes a readable document no error");
    }
    return 0;
}
