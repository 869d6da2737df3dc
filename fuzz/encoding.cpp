// The object-name and query encodings put arbitrary user text on the request line: the result
// must only hold characters a request line may carry, and must decode to what was given.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/property.h"
#include "objstore/client.h"
#include "objstore/digest.h"

namespace {

bool isUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The cast matters: std::isalnum is undefined for a negative char, which bytes from 0x80 up are
// where char is signed.
bool isUnreserved(char c, bool slashAllowed) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~' ||
           (slashAllowed && c == '/');
}

// Every byte is unreserved or part of a %XX escape with upper-case digits.
bool isEncoded(std::string_view text, bool slashAllowed, std::string_view separators = "") {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie within the text: "%4" fails here, while "%41" passes and the
            // skip below lands on its last digit.
            if (i + 2 >= text.size()) return false;
            if (!isUpperHexDigit(text[i + 1]) || !isUpperHexDigit(text[i + 2])) return false;
            i += 2;
        } else if (!isUnreserved(c, slashAllowed) && separators.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// A name without values leaves nothing in the encoded query to read back, so it is dropped from
// the expected side.
objstore::QueryValues withoutEmptyNames(objstore::QueryValues query) {
    std::erase_if(query, [](const auto& entry) { return entry.second.empty(); });
    return query;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    objstore::QueryValues query;
    for (int names = input.ConsumeIntegralInRange(0, 3); names > 0; --names) {
        // The lookup creates the entry even when no value follows, which gives the empty case; a
        // repeated name adds to the values it already has.
        auto& values = query[input.ConsumeRandomLengthString(16)];
        for (int n = input.ConsumeIntegralInRange(0, 2); n > 0; --n) {
            values.push_back(input.ConsumeRandomLengthString(16));
        }
    }
    // Taken last, since it drains the input; the name may be empty or hold any byte, NUL included.
    std::string name = input.ConsumeRemainingBytesAsString();

    std::string encodedName = objstore::encodeObjectName(name);
    fuzz::require(isEncoded(encodedName, true), "an encoded object name holds only unreserved bytes and escapes");
    fuzz::require(objstore::percentDecode(encodedName) == name, "an encoded object name decodes to the name");

    std::string encodedQuery = objstore::encodeQuery(query);
    fuzz::require(isEncoded(encodedQuery, false, "=&"), "an encoded query escapes '/' and every reserved byte");
    // The check above accepts "=" and "&" anywhere, so it is this round trip that would show one
    // left unescaped inside a name or value.
    fuzz::require(objstore::parseQuery(encodedQuery) == withoutEmptyNames(query),
                  "an encoded query reads back as the values given");
    return 0;
}
