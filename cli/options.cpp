/*
 * Reads the command line row by row against one option table and makes the option part of the help
 * from the same rows. The parser looks each option up by name, passes its value to the row's
 * check, which answers with a reason or nothing, and stores the value only after that. The first
 * refusal ends the parse and drops what was gathered, so a returned CommandLine holds only values
 * that passed. The checks keep no state and see one value at a time.
 */
#include "cli/options.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "objstore/validation.h"

namespace cli {

namespace {

// An object header's value: printable US-ASCII and the tab. What a service and every HTTP layer
// on the way carry unchanged; a byte above 0x7E would reach the browser as whatever it guesses.
bool isPrintableAscii(std::string_view value) {
    // Bytes above 0x7F fail whether char is signed (they are negative) or unsigned (they exceed
    // 0x7E). Carriage returns and line feeds fail too, so a value cannot begin a header line of
    // its own. An empty value passes, so callers that need one must test for that themselves.
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::optional<std::string> headerValueRefusal(std::string_view value) {
    if (value.empty()) return "the value is empty";
    if (!isPrintableAscii(value)) return "the value must be printable US-ASCII";
    return std::nullopt;
}

// A file name outside ASCII is what people put here, and RFC 6266 says how to write one.
std::optional<std::string> dispositionRefusal(std::string_view value) {
    auto refusal = headerValueRefusal(value);
    // The advice continues the sentence about US-ASCII, so it is left off when the value was
    // refused for being empty.
    if (refusal && !value.empty()) {
        *refusal += "; write a file name outside it as filename*=UTF-8''<its bytes percent-encoded> (RFC 6266)";
    }
    return refusal;
}

std::optional<std::string> contentTypeRefusal(std::string_view value) {
    // The general check goes first, so that an empty or non-ASCII value gets that reason rather
    // than the one about media types.
    if (auto refusal = headerValueRefusal(value)) return refusal;
    if (!objstore::isValidMediaType(value)) return "the value must be a media type such as image/png";
    return std::nullopt;
}

// The IMF-fixdate of RFC 9110, the one form a sender may write ("Wed, 21 Oct 2026 07:28:00
// GMT"), naming a day that exists, and the weekday that day falls on.
bool isHttpDate(std::string_view text) {
    static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The pattern for each position: 0 stands for a digit, a and b for any character but a digit,
    // and the rest for itself. The names behind a and b are looked up further down.
    constexpr std::string_view kShape = "aaa, 00 bbb 0000 00:00:00 GMT";
    if (text.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        bool digitWanted = kShape[i] == '0';
        bool isDigit = text[i] >= '0' && text[i] <= '9';
        if (digitWanted != isDigit) return false;
        bool literal = std::string_view(", :GMT").find(kShape[i]) != std::string_view::npos;
        if (literal && text[i] != kShape[i]) return false;
    }
    // The loop above has proved that these positions hold digits, so stoi cannot throw here. In
    // "Wed, 21 Oct 2026 07:28:00 GMT" the day is at 5, the year at 12 and the hour at 17.
    auto number = [&](std::size_t at, std::size_t width) { return std::stoi(std::string(text.substr(at, width))); };
    auto day = std::find(kDays.begin(), kDays.end(), text.substr(0, 3));
    auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
    if (day == kDays.end() || month == kMonths.end()) return false;
    std::tm written{};
    written.tm_mday = number(5, 2);
    written.tm_mon = static_cast<int>(month - kMonths.begin());
    written.tm_year = number(12, 4) - 1900;
    written.tm_hour = number(17, 2);
    written.tm_min = number(20, 2);
    written.tm_sec = number(23, 2);
    // timegm rewrites its argument into a real date and fills in the weekday, so it works on a
    // copy and the fields as written stay for the comparison. For 21 Oct 2026 it sets tm_wday to
    // 3, the index of "Wed" in kDays; "Thu" with the same date is refused.
    std::tm normalized = written;
    std::time_t at = timegm(&normalized);
    // A 31 April or a 25th hour comes back as another day: no date names it.
    return at != -1 && normalized.tm_mday == written.tm_mday && normalized.tm_mon == written.tm_mon &&
           normalized.tm_hour == written.tm_hour && normalized.tm_min == written.tm_min &&
           normalized.tm_sec == written.tm_sec && normalized.tm_wday == day - kDays.begin();
}

std::optional<std::string> expiresRefusal(std::string_view value) {
    if (isHttpDate(value)) return std::nullopt;
    return "the value must be an HTTP date such as Wed, 21 Oct 2026 07:28:00 GMT";
}

// KEY=VALUE; the key a header token that names no header the upload sets itself.
std::optional<std::string> metadataRefusal(std::string_view entry) {
    // The first equals sign divides the entry, so "a=b=c" is the key "a" with the value "b=c".
    // "a=" passes with an empty value.
    std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return "the value must be KEY=VALUE";
    std::string_view key = entry.substr(0, equals);
    if (!objstore::isHeaderFieldName(key)) return "KEY must be a header name: letters, digits and !#$%&'*+-.^_`|~";
    if (objstore::isReservedMetadataName(key)) return std::string(key) + " is set by an option of its own";
    std::string_view value = entry.substr(equals + 1);
    if (!isPrintableAscii(value)) return "VALUE must be printable US-ASCII";
    return std::nullopt;
}

std::optional<std::string> aclRefusal(std::string_view value) {
    if (value == "public-read" || value == "none") return std::nullopt;
    return "the value must be public-read or none";
}

// The order of the rows matters only to the help text. A flag's row leaves out the check, which is
// then null; the parser never reaches the check for a flag.
const std::vector<OptionRow> kOptionTable = {
    {"cache-control", ValueKind::once, "V", "the Cache-Control header, e.g. max-age=86400", headerValueRefusal},
    {"content-disposition", ValueKind::once, "V", "Content-Disposition, e.g. attachment",
     dispositionRefusal},
    {"content-encoding", ValueKind::once, "V", "Content-Encoding, e.g. gzip for a gzip'd file",
     headerValueRefusal},
    {"content-language", ValueKind::once, "V", "Content-Language, e.g. en", headerValueRefusal},
    {"content-type", ValueKind::once, "T", "the content type, over TARNBECK_CONTENT_TYPE",
     contentTypeRefusal},
    {"expires", ValueKind::once, "DATE", "Expires: Wed, 21 Oct 2026 07:28:00 GMT", expiresRefusal},
    {"metadata", ValueKind::repeatable, "KEY=VALUE", "X-Amz-Meta-KEY; repeatable, 2 KiB in all",
     metadataRefusal},
    {"storage-class", ValueKind::once, "C", "the storage class, e.g. STANDARD_IA", headerValueRefusal},
    {"acl", ValueKind::once, "ACL", "public-read (default), or none: the policy decides",
     aclRefusal},
    {"no-overwrite", ValueKind::none, "", "write nothing where the object exists already"},
    {"if-changed", ValueKind::none, "", "write nothing where it is already what this sends"},
    {"verify", ValueKind::none, "", "check that anyone can read it (anonymous HEAD)"},
    {"resumable", ValueKind::none, "", "keep a failed or interrupted upload, and its parts"},
    {"discard", ValueKind::none, "", "abort the upload kept for the object; publish nothing"},
    {"json", ValueKind::none, "", "print the result, or the failure, as a JSON line"},
    {"help", ValueKind::none, "", "print this help and exit"},
    {"version", ValueKind::none, "", "print the version and exit"},
};

// Names match whole and with regard to case: "--verif" and "--JSON" find no row. The pointer is
// into the constant table and stays valid; it is null when no row matches.
const OptionRow* findOption(std::string_view name) {
    auto row = std::find_if(kOptionTable.begin(), kOptionTable.end(),
                            [&](const OptionRow& option) { return option.name == name; });
    return row == kOptionTable.end() ? nullptr : &*row;
}

// Puts the dashes back that the parser took off, as in "--acl: the value must be public-read or
// none".
objstore::Failure refused(std::string_view name, std::string_view why) {
    return objstore::Failure::plain("--" + std::string(name) + ": " + std::string(why));
}

}  // namespace

const std::vector<OptionRow>& optionTable() { return kOptionTable; }

// A flag that was given also yields "", since the parser stores an empty string for it; only has()
// tells given from not given.
std::string CommandLine::value(std::string_view name) const {
    auto found = values_.find(name);
    return found == values_.end() || found->second.empty() ? "" : found->second.front();
}

const std::vector<std::string>& CommandLine::values(std::string_view name) const {
    // Static, so that the reference returned for an option not given outlives the call. Any other
    // reference points into this CommandLine and lasts no longer than it.
    static const std::vector<std::string> kNone;
    auto found = values_.find(name);
    return found == values_.end() ? kNone : found->second;
}

objstore::Result<CommandLine> parseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    int at = 1;
    for (; at < argc; ++at) {
        const std::string_view word = argv[at];
        if (word == "--") {
            // Steps over the "--" itself, which would otherwise become the first operand.
            ++at;
            break;
        }
        // "--" was handled above, so a word this short, such as "-" or "-x", is an operand and
        // ends the options.
        if (word.size() <= 2 || !word.starts_with("--")) break;
        const std::size_t equals = word.find('=');
        // For "--acl=none" the equals sign is at 5, so the name is the 3 characters from 2 and the
        // value starts at 6. Only the first equals sign counts: "--metadata=a=b" gives the value
        // "a=b".
        const std::string_view name = word.substr(2, equals == std::string_view::npos ? word.npos : equals - 2);
        const OptionRow* option = findOption(name);
        if (option == nullptr) return refused(name, "no such option; see tarnbeck --help");
        // This creates the entry before the value is checked. That does no harm, because every
        // refusal below returns without the line.
        auto& given = line.values_[std::string(name)];
        if (!given.empty() && option->kind != ValueKind::repeatable) return refused(name, "given more than once");
        if (option->kind == ValueKind::none) {
            if (equals != std::string_view::npos) return refused(name, "takes no value");
            // The empty string marks the flag as given, so that a second "--json" finds the list
            // filled and is refused.
            given.emplace_back();
            continue;
        }
        std::string_view value;
        if (equals != std::string_view::npos) {
            value = word.substr(equals + 1);
        } else if (at + 1 < argc) {
            // The next word is the value whatever it looks like: "--cache-control --json" sets the
            // header to "--json" and does not turn JSON on. Advancing here keeps the loop from
            // reading that word again.
            value = argv[++at];
        } else {
            return refused(name, "needs a value");
        }
        if (option->refusal != nullptr) {
            if (auto why = option->refusal(value)) return refused(name, *why);
        }
        given.emplace_back(value);
    }
    // The operands are not counted or checked here; runFrontend insists on four.
    for (; at < argc; ++at) line.operands_.emplace_back(argv[at]);
    return line;
}

std::string optionHelp() {
    std::string help = "Options (before the endpoint; --name=value or --name value):\n";
    for (const OptionRow& option : kOptionTable) {
        std::string left = "  --" + std::string(option.name);
        if (!option.valueName.empty()) left += " " + std::string(option.valueName);
        constexpr std::size_t kHelpColumn = 26;
        // Pads to the help column but leaves at least one blank and never cuts. "
        // --content-disposition V" has 25 characters and just fits; a longer one would push its
        // help text to the right.
        left.resize(std::max(left.size() + 1, kHelpColumn), ' ');
        help += left + std::string(option.help) + "\n";
    }
    return help;
}

}  // namespace cli
