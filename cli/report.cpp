/*
 * Prints the outcome of an upload to the report's stream, as plain text or as one JSON line, and
 * returns the matching exit status. Each outcome is built as a whole string and then written in
 * one call. JSON string values take two passes: controls and invalid bytes become visible escapes
 * first, then quotes and backslashes are escaped.
 */
#include "cli/report.h"

#include <cstdio>

#include "objstore/printable.h"
#include "objstore/validation.h"

namespace cli {

namespace {

void write(std::FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

bool isControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F); }

std::string hexEscape(const char* form, unsigned value) {
    char escape[16];
    std::snprintf(escape, sizeof escape, form, value);
    return escape;
}

// Control characters and invalid bytes as visible escapes; everything else, the backslashes of
// escapes made before included, as it is.
std::string withVisibleControls(std::string_view text) {
    std::string visible;
    while (!text.empty()) {
        objstore::DecodedRune decoded = objstore::decodeRune(text);
        if (!decoded.valid) {
            visible += hexEscape("\\x%02x", static_cast<unsigned char>(text.front()));
        } else if (isControl(decoded.rune)) {
            visible += decoded.rune < 0x80 ? hexEscape("\\x%02x", decoded.rune) : hexEscape("\\u%04x", decoded.rune);
        } else {
            visible += text.substr(0, decoded.width);
        }
        text.remove_prefix(decoded.width);
    }
    return visible;
}

}  // namespace

std::string jsonString(std::string_view text) {
    std::string json = "\"";
    for (char c : withVisibleControls(text)) {
        // The visible escapes are already in the text, so their backslashes are doubled too: ESC
        // arrives as \x1b, is written as \\x1b, and a JSON reader gets \x1b back.
        if (c == '"' || c == '\\') json += '\\';
        json += c;
    }
    return json + "\"";
}

int Report::failure(std::string_view text) const {
    write(out_, json_ ? "{\"error\":" + jsonString(text) + "}\n" : std::string(text) + "\n");
    return 1;
}

int Report::success(const objstore::Publication& published, const std::string& url,
                    const std::string& contentType) const {
    const std::string bytes = std::to_string(published.bytes);
    if (!json_) {
        write(out_, (published.unchanged ? "Already published, bytes: " : "Successfully uploaded bytes: ") + bytes +
                        "\nObject available at: " + url + "\n");
        return 0;
    }
    // The ETag and the version id came from the service: printable first, as every outside text.
    std::string line = "{\"bytes\":" + bytes + ",\"url\":" + jsonString(url) +
                       ",\"etag\":" + jsonString(objstore::printable(published.stored.etag));
    // Without a version id the key is left out of the object, not written with an empty value.
    if (!published.stored.versionId.empty()) {
        line += ",\"version_id\":" + jsonString(objstore::printable(published.stored.versionId));
    }
    line += ",\"content_type\":" + jsonString(contentType) +
            ",\"unchanged\":" + (published.unchanged ? "true" : "false") + "}\n";
    write(out_, line);
    return 0;
}

}  // namespace cli
