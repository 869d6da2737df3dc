// The tests of names and options made before any request is built, and the Unicode text rules
// they share with endpoint acceptance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "objstore/failure.h"
#include "objstore/request.h"

namespace objstore {

// Plain failures: a space or object name that no request may be built from.
Status checkSpaceName(std::string_view name);
Status checkObjectName(std::string_view name);
// A ServiceError "InvalidArgument" (status 400) for the first metadata key or value that cannot
// travel as an HTTP header.
Status checkUploadOptions(const UploadOptions& options);
// A media type as RFC 9110 writes it: type "/" subtype as tokens, then optional parameters
// (`; name=value`, the value a token or a quoted string). What passes can travel as a header
// value: no control byte but the tab, which only a quoted string or the white space around a ";"
// may hold.
bool isValidMediaType(std::string_view text);
// An HTTP header field name: one or more token characters.
bool isHeaderFieldName(std::string_view name);
// Metadata keys (any letter case) that name headers the upload sets from its own options.
bool isReservedMetadataName(std::string_view name);
// Both the space and the object name, in that order.
Status checkNames(std::string_view spaceName, std::string_view objectName);

// A ServiceError made without any reply: code "InvalidArgument", status 400 and the message.
Failure invalidArgumentFailure(std::string message);

// The failure of the size-consistency test after the last request of an upload.
ServiceError sizeMismatchError(std::int64_t recorded, std::int64_t expected, std::string_view spaceName,
                               std::string_view objectName);

// The first character of a UTF-8 text. A byte that does not start a well-formed sequence
// (overlong forms, surrogates and values above U+10FFFF included) reads as one invalid byte.
struct DecodedRune {
    char32_t rune = 0;
    std::size_t width = 0;
    bool valid = false;
};
DecodedRune decodeRune(std::string_view text);

bool isValidUtf8(std::string_view text);
// The Unicode White_Space property.
bool isWhiteSpace(char32_t rune);
// The text without leading and trailing white space; invalid bytes are never white space.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace objstore
