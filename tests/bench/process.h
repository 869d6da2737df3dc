// Runs a program the way a user would, with exactly the environment and standard input a test gives.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using Environment = std::map<std::string, std::string>;

struct RunOptions {
    // Standard input: the file at this path, else a pipe fed with these bytes and then closed,
    // else /dev/null.
    std::optional<std::string> stdinFile;
    std::optional<std::string> stdinBytes;
    // Adds this process's environment under the given one (the given values win).
    bool inheritEnvironment = false;
    std::string workingDirectory;  // empty: this process's
    std::string argv0 = "tarnbeck";
    // The program is killed (SIGKILL) after this long.
    std::chrono::milliseconds timeout{120'000};
    // Standard error is a pseudo-terminal, as when a person runs the program; `err` is then what
    // the terminal received.
    bool stderrTerminal = false;
    // Called with the program's process id as soon as it runs, for a test that signals it.
    std::function<void(int)> started;
};

struct RunResult {
    int exitStatus = -1;  // the status of a normal exit, -1 otherwise
    int signal = 0;       // the signal that ended the program, 0 for a normal exit
    bool coreDumped = false;  // that signal wrote a core dump
    bool timedOut = false;
    std::string out;  // standard output, byte for byte
    std::string err;  // standard error, byte for byte
};

// Runs the program with the arguments after argv[0]. A program that cannot be started gives
// exitStatus -1 and the reason in err, and a test failure.
RunResult runProgram(const std::string& path, const std::vector<std::string>& args, const Environment& environment,
                     const RunOptions& options = {});

#ifdef TARNBECK_BINARY
// The tool built with the tests.
inline RunResult runTarnbeck(const std::vector<std::string>& args, const Environment& environment,
                             const RunOptions& options = {}) {
    return runProgram(TARNBECK_BINARY, args, environment, options);
}
#endif

}  // namespace bench
