#include "objstore/printable.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <span>
#include <utility>

#include "objstore/validation.h"

namespace objstore {

namespace {

constexpr std::string_view kCutMark = "…";

// Format characters (general category Cf) and private-use characters (Co). They show nothing on
// their own, so quoting escapes them although the C library classifies them as printable.
constexpr std::pair<char32_t, char32_t> kInvisibleRanges[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},     {0x061C, 0x061C},     {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},     {0x180E, 0x180E},     {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},     {0xE000, 0xF8FF},     {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},   {0x13430, 0x1343F},   {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},   {0xF0000, 0xFFFFD},   {0x100000, 0x10FFFD},
};

// What a terminal or a viewer acts on rather than shows, and what shows nothing and serves no
// script: the C0 and C1 controls and DEL, which end lines, move the cursor and start escape
// sequences; the bidirectional controls (the marks U+061C, U+200E and U+200F, the embeddings and
// overrides, the isolates), which reorder the text around them; the line and paragraph
// separators, which end a line for Unicode-aware viewers; and the invisibles that can hide or
// disguise text: the soft hyphen, the zero width space, the word joiner and the invisible
// operators, the zero width no-break space, and the tag characters, which can carry a whole
// hidden text. Only these are escaped in a service's text, so that an ordinary message in any
// language prints unchanged: the zero width non-joiner and joiner, which Persian, the Indic
// scripts and emoji sequences are written with, stay as they are, and so do private-use
// characters, which show a glyph (or a box) and hide nothing.
constexpr std::pair<char32_t, char32_t> kEscapedInPrintedRanges[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x061C, 0x061C},   {0x200B, 0x200B}, {0x200E, 0x200F},
    {0x2028, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x2069}, {0xFEFF, 0xFEFF},   {0xE0000, 0xE007F},
};

bool isInRanges(char32_t rune, std::span<const std::pair<char32_t, char32_t>> ranges) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [rune](const auto& range) { return rune >= range.first && rune <= range.second; });
}

bool isInvisible(char32_t rune) { return isInRanges(rune, kInvisibleRanges); }

// Letters, marks, numbers, punctuation, symbols and the ASCII blank. Which code points are
// assigned to those categories is the C library's knowledge, read through its UTF-8 locale.
bool isPrintable(char32_t rune) {
    if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
    if (isWhiteSpace(rune) || isInvisible(rune)) return false;
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return utf8 != locale_t{} && iswprint_l(static_cast<wint_t>(rune), utf8) != 0;
}

bool isEscapedInPrinted(char32_t rune) { return isInRanges(rune, kEscapedInPrintedRanges); }

void appendHex(std::string& out, std::string_view prefix, char32_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t rune) {
    switch (rune) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\v': out += "\\v"; return;
        default: break;
    }
    if (rune < 0x20 || rune == 0x7F) {
        appendHex(out, "\\x", rune, 2);
    } else if (rune < 0x10000) {
        appendHex(out, "\\u", rune, 4);
    } else {
        appendHex(out, "\\U", rune, 8);
    }
}

// `text` with each byte that is not part of valid UTF-8 written as "\xNN", each character of
// `afterBackslash` (ASCII) after a backslash, and each character that `escapes` names as an escape
// sequence; every other character as it is.
void appendEscaped(std::string& out, std::string_view text, std::u32string_view afterBackslash,
                   bool (*escapes)(char32_t)) {
    while (!text.empty()) {
        const DecodedRune decoded = decodeRune(text);
        if (!decoded.valid) {
            appendHex(out, "\\x", static_cast<unsigned char>(text.front()), 2);
        } else if (afterBackslash.find(decoded.rune) != std::u32string_view::npos) {
            out += '\\';
            out += static_cast<char>(decoded.rune);
        } else if (escapes(decoded.rune)) {
            appendEscapedRune(out, decoded.rune);
        } else {
            out += text.substr(0, decoded.width);
        }
        text.remove_prefix(decoded.width);
    }
}

bool isNotPrintable(char32_t rune) { return !isPrintable(rune); }

// The longest start of `text` that holds whole characters only (an invalid byte counts as one)
// and no more than kMaxPrintedOutsideBytes bytes.
std::string_view printedPart(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t width = decodeRune(text.substr(end)).width;
        if (end + width > kMaxPrintedOutsideBytes) break;
        end += width;
    }
    return text.substr(0, end);
}

}  // namespace

std::string printable(std::string_view text) {
    const std::string_view printed = printedPart(text);
    std::string out;
    out.reserve(printed.size());
    appendEscaped(out, printed, U"\\", isEscapedInPrinted);
    if (printed.size() < text.size()) out += kCutMark;
    return out;
}

std::string quoteText(std::string_view text) {
    std::string quoted = "\"";
    appendEscaped(quoted, text, U"\"\\", isNotPrintable);
    quoted += '"';
    return quoted;
}

FailureText::FailureText(std::string own) : FailureText(Kind::own, std::move(own)) {}

FailureText::FailureText(const char* own) : FailureText(Kind::own, std::string(own)) {}

FailureText::FailureText(Kind kind, std::string text) {
    if (!text.empty()) pieces_.push_back(Piece{kind, std::move(text)});
}

FailureText& FailureText::operator+=(const FailureText& more) {
    pieces_.insert(pieces_.end(), more.pieces_.begin(), more.pieces_.end());
    return *this;
}

std::string FailureText::printed() const {
    std::string line;
    for (const Piece& piece : pieces_) {
        switch (piece.kind) {
            case Kind::own:
                line += piece.text;
                break;
            case Kind::outside:
                line += printable(piece.text);
                break;
            case Kind::quotedOutside: {
                const std::string_view part = printedPart(piece.text);
                std::string quoted = quoteText(part);
                if (part.size() < piece.text.size()) quoted.insert(quoted.size() - 1, kCutMark);
                line += quoted;
                break;
            }
        }
    }
    return line;
}

FailureText fromOutside(std::string_view text) { return {FailureText::Kind::outside, std::string(text)}; }

FailureText quotedFromOutside(std::string_view text) {
    return {FailureText::Kind::quotedOutside, std::string(text)};
}

}  // namespace objstore
