// What the tool says about itself: the usage line, and the texts of --help and --version.
#pragma once

#include <optional>
#include <string>

namespace cli {

// Printed without a line feed for any number of operands other than four; scripts compare it.
inline constexpr const char* kUsageLine = "tarnbeck <endpoint> <space> <object> <file>";

// The text to print for a lone "--help", "-h" or "--version" operand, each ending with a line
// feed; nothing for any other command line, whose words are then operands.
std::optional<std::string> selfDescription(int argc, const char* const* argv);

}  // namespace cli
