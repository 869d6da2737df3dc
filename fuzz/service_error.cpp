// A refused response, every byte of it chosen by the service: status, reason, headers and body.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/property.h"
#include "objstore/errors.h"
#include "objstore/validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    objstore::HttpResponse response;
    response.status = input.ConsumeIntegralInRange(100, 599);
    // The text begins with the same number as the status, as in "404 ", and only the reason after
    // it is arbitrary.
    response.statusText = std::to_string(response.status) + " " + input.ConsumeRandomLengthString(32);
    response.bodyTruncated = input.ConsumeBool();
    for (int i = input.ConsumeIntegralInRange(0, 4); i > 0; --i) {
        // The name is drawn in its own statement because the order in which arguments are
        // evaluated is unspecified; two draws inside one call could read the same input
        // differently between compilers.
        std::string name = input.ConsumeRandomLengthString(24);
        response.headers.add(name, input.ConsumeRandomLengthString(48));
    }
    std::string space = input.ConsumeRandomLengthString(64);
    std::string object = input.ConsumeRandomLengthString(64);
    // The body comes last because it takes everything that remains; a string drawn after it would
    // always be empty.
    response.body = input.ConsumeRemainingBytesAsString();

    objstore::ServiceError error = objstore::serviceErrorFromResponse(response, space, object);
    fuzz::require(error.statusCode == response.status, "the status is the response's");
    // Only the number of fields is compared, not their names or values.
    fuzz::require(error.headers.fields().size() == response.headers.fields().size(), "the headers are the response's");
    std::string text = objstore::serviceErrorText(error);
    fuzz::require(!text.empty(), "a service error always has a text");
    fuzz::require(objstore::isValidUtf8(text), "a service error's text is valid UTF-8");
    // The explicit length of 5 keeps the final NUL in the set; without it the string would end
    // before that byte.
    fuzz::require(text.find_first_of(std::string("\n\r\x1b\x7f\0", 5)) == std::string::npos,
                  "a service error's text is one line without controls");
    fuzz::require(objstore::Failure::service(error).text() == text, "a failure prints its service error's text");
    fuzz::require(objstore::toServiceError(objstore::Failure::service(error)).code == error.code,
                  "the service error view keeps the code");
    return 0;
}
