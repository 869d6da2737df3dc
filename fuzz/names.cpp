// The tests of space names, object names, metadata and media types: total on any bytes, and every
// accepted name really has the form the rules allow.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/property.h"
#include "objstore/validation.h"

namespace {

// The cast is needed because std::isalnum is undefined for negative arguments other than EOF, and
// bytes from 0x80 up are negative where char is signed.
bool isAsciiAlphanumeric(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

void checkSpace(const std::string& name) {
    auto status = objstore::checkSpaceName(name);
    if (!status) {
        fuzz::require(!status.failure().isServiceError(), "a refused space name is a plain failure");
        fuzz::require(!status.failure().text().empty(), "a refused space name has a text");
        return;
    }
    fuzz::require(name.size() >= 3 && name.size() <= 63, "an accepted space name has 3 to 63 bytes");
    // front() and back() need a name that is not empty; the length test above aborts first, so an
    // empty name never reaches them.
    fuzz::require(isAsciiAlphanumeric(name.front()) && isAsciiAlphanumeric(name.back()),
                  "an accepted space name starts and ends with a letter or digit");
    fuzz::require(name.find("..") == std::string::npos, "an accepted space name has no two dots in a row");
}

void checkObject(const std::string& name) {
    auto status = objstore::checkObjectName(name);
    if (!status) {
        fuzz::require(!status.failure().isServiceError(), "a refused object name is a plain failure");
        return;
    }
    fuzz::require(name.size() <= 1024, "an accepted object name has at most 1024 bytes");
    fuzz::require(objstore::isValidUtf8(name), "an accepted object name is UTF-8");
    // An empty name breaks this property as well, since trimming nothing leaves nothing.
    fuzz::require(!objstore::trimWhiteSpace(name).empty(), "an accepted object name is not blank");
}

// The options hold a single pair, so a refusal can only be about this key or this value. Nothing
// further is asked of metadata that is accepted.
void checkMetadata(const std::string& key, const std::string& value) {
    objstore::UploadOptions options;
    options.metadata[key] = value;
    auto status = objstore::checkUploadOptions(options);
    if (status) return;
    const auto& failure = status.failure();
    fuzz::require(failure.isServiceError(), "refused metadata is a service error");
    fuzz::require(failure.serviceError().code == "InvalidArgument" && failure.serviceError().statusCode == 400,
                  "refused metadata is InvalidArgument with status 400");
    // The comparison is byte for byte with the raw key or value, so a failure text that escaped or
    // shortened them would break the property.
    fuzz::require(failure.text() == key + " unsupported user defined metadata name" ||
                      failure.text() == value + " unsupported user defined metadata value",
                  "refused metadata names the key or the value");
}

// What passes may become the Content-Type header: a type, a slash, and no byte that could end
// or corrupt the header line.
void checkMediaType(const std::string& text) {
    if (!objstore::isValidMediaType(text)) return;
    fuzz::require(text.find('/') != std::string::npos, "an accepted media type has a slash");
    for (unsigned char byte : text) {
        // Reading through unsigned char makes bytes from 0x80 up compare as 128 to 255, so they
        // pass; as negative chars they would fail this test.
        fuzz::require(byte >= 0x20 || byte == '\t', "an accepted media type has no control byte but the tab");
        fuzz::require(byte != 0x7F, "an accepted media type has no DEL");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The order of these draws decides which input bytes become which string, so changing it gives
    // saved inputs another meaning. The object takes the whole rest and has no cap, which lets it
    // grow past the 1024 bytes tested above.
    std::string space = input.ConsumeRandomLengthString(128);
    std::string key = input.ConsumeRandomLengthString(64);
    std::string value = input.ConsumeRandomLengthString(64);
    std::string object = input.ConsumeRemainingBytesAsString();
    checkSpace(space);
    checkObject(object);
    checkMetadata(key, value);
    checkMediaType(object);
    auto both = objstore::checkNames(space, object);
    auto first = objstore::checkSpaceName(space);
    // This holds in both directions: one bad name must make the pair fail, and two good ones must
    // make it pass.
    fuzz::require(both.ok() == (first.ok() && objstore::checkObjectName(object).ok()),
                  "checkNames agrees with the two tests");
    // When both names are bad, the text must still be the one for the space, so the order of the
    // tests is part of the contract.
    if (!first) fuzz::require(both.failure().text() == first.failure().text(), "the space name is tested first");
    return 0;
}
