// The command line's options: one table, one row per option (its name, the kind of value it
// takes, the check of that value and its help line), one lookup, and the --help lines made
// from the same rows. Adding an option is adding a row; its effect is read by name.
//
// `tarnbeck [OPTION]... <endpoint> <space> <object> <file>`: an option is `--name value` or
// `--name=value` and comes before the endpoint; `--` ends the options, and the first word that is
// not an option is the endpoint, after which every word is an operand.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "objstore/failure.h"

namespace cli {

enum class ValueKind {
    none,        // a flag
    once,        // a value, the option given at most once
    repeatable,  // a value, the option given as often as wanted
};

struct OptionRow {
    std::string_view name;  // without the leading "--"
    ValueKind kind;
    std::string_view valueName;  // as --help shows it ("V", "DATE")
    std::string_view help;       // the one line of --help and of the manual page
    // The reason a value is refused, or nothing; none for a flag, or a value taken as it is.
    std::optional<std::string> (*refusal)(std::string_view value) = nullptr;
};

// Every option, in the order --help lists them.
const std::vector<OptionRow>& optionTable();

// The options as given, by name, and the operands after them.
class CommandLine {
public:
    bool has(std::string_view name) const { return values_.contains(std::string(name)); }
    // The value of an option given once; "" when it was not given.
    std::string value(std::string_view name) const;
    // The values of a repeatable option, in the order given.
    const std::vector<std::string>& values(std::string_view name) const;
    const std::vector<std::string>& operands() const { return operands_; }

private:
    friend objstore::Result<CommandLine> parseCommandLine(int argc, const char* const* argv);
    std::map<std::string, std::vector<std::string>, std::less<>> values_;
    std::vector<std::string> operands_;
};

// The words after the program's name, read by the table. A failure is the one line that names the
// option and says why (an unknown option, a missing value, one given twice, a refused value).
objstore::Result<CommandLine> parseCommandLine(int argc, const char* const* argv);

// The lines of --help that list the options, each within 80 columns.
std::string optionHelp();

}  // namespace cli
