// The content type an object is published with, so that its public link opens in a browser:
// named outright by TARNBECK_CONTENT_TYPE, else found for the extension of the object's name (of
// the file's name when the object's has none) in the system's media-types database, else
// "application/octet-stream". The file's bytes are never looked at: a type that changed with the
// content would surprise scripts.
#pragma once

#include <string>
#include <string_view>

#include "objstore/failure.h"

namespace cli {

inline constexpr const char* kContentTypeVariable = "TARNBECK_CONTENT_TYPE";
// Debian's media-types package, the table the system's other type guessers read.
inline constexpr const char* kMediaTypesDatabase = "/etc/mime.types";
inline constexpr const char* kUnknownContentType = "application/octet-stream";

// A failure, whose text is one line for the user, when the variable's value is set but is no
// media type; nothing when it is empty or valid. Called before anything is sent.
objstore::Status checkExplicitContentType(std::string_view value);

// The part after the last dot of the name's last "/"-separated segment, in lower case; empty when
// there is none. Dots that start the segment belong to the name: ".bashrc" has no extension.
std::string nameExtension(std::string_view name);

// The type the database lists for the extension (compared without regard to case; the last line
// that lists it wins, as in Python's reading of the file), or empty when no line does or the
// database cannot be read. Reads the database once, line by line; a line above 1 KiB, or one
// whose type is no media type, lists nothing.
std::string mediaTypeOfExtension(std::string_view extension, const char* database);

// The type of the upload: `explicitType` when it is not empty (checked before), else the type of
// the object's extension, or of the file's when the object's name has none. Standard input has no
// name of its own: /dev/stdin, /dev/fd/0 and /proc/self/fd/0 end in a segment without a dot, so
// what is redirected there never gives the type. The database is read only when an extension asks.
std::string uploadContentType(std::string_view explicitType, std::string_view objectName, std::string_view filePath,
                              const char* database = kMediaTypesDatabase);

}  // namespace cli
