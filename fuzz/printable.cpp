// A service's text, every byte of it chosen by the service, as the user is shown it: one line of
// valid UTF-8 in which nothing acts on the terminal and nothing hides text, bounded, and read
// back to exactly the bytes that were sent.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/property.h"
#include "objstore/printable.h"
#include "objstore/validation.h"

namespace {

// One character but three bytes in UTF-8, and size() counts bytes, which is what the bound and the
// removal of the mark below rely on.
constexpr std::string_view kCutMark = "…";

// Controls, DEL and C1; the bidirectional controls; the line and paragraph separators; and the
// invisibles that hide text: soft hyphen, zero width space, word joiner and invisible operators,
// zero width no-break space, tag characters.
bool actsOnTheTerminalOrHides(char32_t rune) {
    return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F) || rune == 0x061C || rune == 0x200E || rune == 0x200F ||
           (rune >= 0x202A && rune <= 0x202E) || (rune >= 0x2066 && rune <= 0x2069) || rune == 0x2028 ||
           rune == 0x2029 || rune == 0x00AD || rune == 0x200B || (rune >= 0x2060 && rune <= 0x2064) ||
           rune == 0xFEFF || (rune >= 0xE0000 && rune <= 0xE007F);
}

bool showsEveryCharacter(std::string_view text) {
    while (!text.empty()) {
        const objstore::DecodedRune decoded = objstore::decodeRune(text);
        if (!decoded.valid || actsOnTheTerminalOrHides(decoded.rune)) return false;
        text.remove_prefix(decoded.width);
    }
    return true;
}

// Upper-case digits give -1, so an escape written as \x1B would not read back; the printing has to
// use lower case.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Callers pass two or four digits, so the value cannot overflow: "1b" gives 1 * 16 + 11 = 27.
std::optional<char32_t> hexNumber(std::string_view digits) {
    char32_t value = 0;
    for (char c : digits) {
        if (hexValue(c) < 0) return std::nullopt;
        value = value * 16 + static_cast<char32_t>(hexValue(c));
    }
    return value;
}

void appendUtf8(std::string& out, char32_t rune) {
    if (rune < 0x80) {
        out += static_cast<char>(rune);
    } else if (rune < 0x800) {
        out += static_cast<char>(0xC0 | (rune >> 6));
        out += static_cast<char>(0x80 | (rune & 0x3F));
    } else if (rune < 0x10000) {
        out += static_cast<char>(0xE0 | (rune >> 12));
        out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (rune & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (rune >> 18));
        out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (rune & 0x3F));
    }
}

// The bytes an escaped text stands for, or none when an escape is not one the printing writes.
std::optional<std::string> unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        const std::string_view named = "abfnrtv\\";
        const std::string_view meant = "\a\b\f\n\r\t\v\\";
        if (auto at = named.find(text[i]); at != std::string_view::npos) {
            out += meant[at];
        } else if (text[i] == 'x' && i + 2 < text.size() && hexNumber(text.substr(i + 1, 2))) {
            out += static_cast<char>(*hexNumber(text.substr(i + 1, 2)));  // a control, or a byte that is no UTF-8
            i += 2;
        } else if (text[i] == 'u' && i + 4 < text.size() && hexNumber(text.substr(i + 1, 4))) {
            appendUtf8(out, *hexNumber(text.substr(i + 1, 4)));
            i += 4;
        } else if (text[i] == 'U' && i + 8 < text.size() && hexNumber(text.substr(i + 1, 8))) {
            appendUtf8(out, *hexNumber(text.substr(i + 1, 8)));
            i += 8;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string printed = objstore::printable(text);

    fuzz::require(objstore::isValidUtf8(printed), "the printed text is valid UTF-8");
    fuzz::require(showsEveryCharacter(printed), "nothing in the printed text acts on the terminal");
    // The bound allows four printed bytes for each byte kept, the length of an escape such as
    // \x1b, plus the cut mark.
    fuzz::require(printed.size() <= 4 * objstore::kMaxPrintedOutsideBytes + kCutMark.size(),
                  "the printed text is bounded");
    const bool cut = text.size() > objstore::kMaxPrintedOutsideBytes;
    std::string_view escapes = printed;
    if (cut) {
        fuzz::require(escapes.ends_with(kCutMark), "a text beyond the bound ends in the cut mark");
        // The mark stands for no sent byte, so it has to go before the escapes are read back.
        escapes.remove_suffix(kCutMark.size());
    }
    auto original = unescaped(escapes);
    fuzz::require(original.has_value(), "every escape is one the printing writes");
    // An uncut text must come back whole. A cut one must come back as a prefix at most three bytes
    // short of the bound, which is what is lost when a four-byte character has only its first
    // three bytes inside it.
    fuzz::require(cut ? text.starts_with(*original) && original->size() + 3 >= objstore::kMaxPrintedOutsideBytes
                      : *original == text,
                  "the escapes read back as the bytes that were sent");
    fuzz::require(objstore::fromOutside(text).printed() == printed, "a piece from outside prints as printable()");

    const std::string quoted = objstore::quotedFromOutside(text).printed();
    fuzz::require(objstore::isValidUtf8(quoted) && showsEveryCharacter(quoted), "a quoted piece shows every character");
    return 0;
}
