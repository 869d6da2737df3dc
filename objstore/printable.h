// Texts from outside the tool, made safe to print. A service's code and message, a reason phrase,
// a Location, a region, an XML name, libcurl's account of what a peer sent: any of them may hold
// a line feed that fakes a second line of the report, escape sequences that drive the terminal,
// bidirectional controls that reorder what is shown, invisible characters that hide text, or a
// megabyte of text. A failure's text is therefore built as a FailureText, in which every piece
// from outside is marked as such (fromOutside, quotedFromOutside), and it is made printable in
// one place, when Failure::text() turns the failure into the line the user reads. The tool's own
// words, and what the user typed (operands, paths, the endpoint), are printed exactly as they
// are; a URL is outside text as far as a service named it (a followed Location).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace objstore {

// How much of one piece from outside is printed: this many bytes, cut before a character that
// would not fit whole, then "…".
inline constexpr std::size_t kMaxPrintedOutsideBytes = 1024;

// `text` as it prints on one line with every byte visible: C0 controls, DEL, C1 controls, the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), the line
// and paragraph separators (U+2028, U+2029) and the invisibles that can hide text (U+00AD,
// U+200B, U+2060 to U+2064, U+FEFF, the tag characters U+E0000 to U+E007F) are written as escapes
// ("\n", "\r", "\t", "\x1b", "\u0085", "\u202e", "\U000e0041"), a byte that is not part of
// valid UTF-8 as "\xff", and the backslash as "\\", so that every escape reads back as exactly one
// character or byte. Everything else, the letters of any script and the joiners they are written
// with included, stays as it is. A text longer than kMaxPrintedOutsideBytes is cut there and ends
// in "…".
std::string printable(std::string_view text);

// The value in double quotes, with quotes, backslashes, control characters, invalid UTF-8 bytes
// and characters that print nothing visible escaped by backslash sequences: the form of the
// failure texts that quote a value ("invalid port \":x\" after host"). Not bounded in length.
std::string quoteText(std::string_view text);

// A failure's text: the tool's own words, and pieces from outside that stay as they came until
// the text is printed.
class FailureText {
public:
    FailureText() = default;
    // The tool's own words, or what the user typed: printed exactly.
    FailureText(std::string own);  // NOLINT(google-explicit-constructor): own text is the common case
    FailureText(const char* own);  // NOLINT(google-explicit-constructor)

    FailureText& operator+=(const FailureText& more);
    friend FailureText operator+(FailureText text, const FailureText& more) { return text += more; }

    bool empty() const { return pieces_.empty(); }
    // The line as the user reads it: own pieces as they are, pieces from outside through
    // printable(), quoted ones through quoteText() after the same cut.
    std::string printed() const;

private:
    enum class Kind { own, outside, quotedOutside };
    struct Piece {
        Kind kind;
        std::string text;
    };
    FailureText(Kind kind, std::string text);

    std::vector<Piece> pieces_;

    friend FailureText fromOutside(std::string_view text);
    friend FailureText quotedFromOutside(std::string_view text);
};

// A piece that came from outside: "Get " + url + ": " + fromOutside(curlText).
FailureText fromOutside(std::string_view text);
// The same, printed in double quotes as quoteText() writes them and cut as printable() cuts:
// "malformed region " + quotedFromOutside(region).
FailureText quotedFromOutside(std::string_view text);

}  // namespace objstore
