// The command-line front end: environment, operands, one upload, and the report.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace cli {

// Runs one invocation and returns the exit status. `environment` looks up a variable ("" when
// unset); the outputs go to `out` and `err`.
int runFrontend(int argc, const char* const* argv, const std::function<std::string(const char*)>& environment,
                std::FILE* out, std::FILE* err);

}  // namespace cli
