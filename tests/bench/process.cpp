/*
 * Starts a program with posix_spawn, feeds its standard input and gathers its output until the
 * streams end or time runs out. runProgram() prepares the descriptors, arguments and environment,
 * spawns the child, and closes its own copies of the child's ends. collect() then serves both
 * outputs and the input from one poll loop, so that neither side blocks the other on a full pipe,
 * and reaps the child. Descriptors are held in Fd objects, where an empty one marks a stream that
 * is finished or not used.
 */
#include "tests/bench/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "tests/bench/internal.h"

extern char** environ;

namespace bench {
namespace {

using internal::Fd;

struct Pipe {
    Fd read;
    Fd write;
};

std::optional<Pipe> makePipe() {
    int ends[2];
    // Close-on-exec keeps the pipe ends out of the child, apart from the copies that dup2 puts on
    // its standard descriptors.
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{Fd(ends[0]), Fd(ends[1])};
}

// A pseudo-terminal whose program end is `write`, in raw mode so that what the program writes
// arrives byte for byte.
std::optional<Pipe> makeTerminal() {
    int program = -1;
    int reader = -1;
    if (::openpty(&reader, &program, nullptr, nullptr, nullptr) != 0) return std::nullopt;
    termios settings{};
    if (::tcgetattr(program, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::tcsetattr(program, TCSANOW, &settings);
    }
    ::fcntl(reader, F_SETFD, FD_CLOEXEC);
    ::fcntl(program, F_SETFD, FD_CLOEXEC);
    return Pipe{Fd(reader), Fd(program)};
}

Environment withInherited(const Environment& given) {
    Environment merged = given;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        // emplace() leaves an existing name alone, which is how the given values win over the
        // inherited ones. Only the first "=" separates, so "A=b=c" gives the value "b=c".
        merged.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return merged;
}

// The pointers lead into the strings themselves, so `texts` must stay alive and unchanged until
// the spawn is done. The closing null ends the list, as exec requires.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// While it lives, a write to a pipe whose reader has gone fails with EPIPE in this thread instead
// of raising SIGPIPE; a SIGPIPE raised meanwhile is consumed before the old mask comes back.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
    }
    ~SigpipeHeld() {
        timespec immediately{0, 0};
        // The zero timeout makes this a check without waiting. A SIGPIPE still pending when the
        // old mask returns would be delivered then and could end the test process.
        while (sigtimedwait(&pipeOnly_, nullptr, &immediately) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

private:
    sigset_t pipeOnly_;
    sigset_t previous_;
};

// The child starts with every signal at its default and none blocked, whatever this process has
// set up, so that it behaves as when a shell starts it.
class SpawnSettings {
public:
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        sigset_t signals;
        sigfillset(&signals);
        posix_spawnattr_setsigdefault(&attributes, &signals);
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&attributes, &signals);
        // The signal set and the mask have no effect unless these flags name them.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Collects the child's two output streams and feeds its input until the streams end or the
// time is up, then reaps it.
void collect(pid_t child, Pipe& out, Pipe& err, Fd& input, std::string_view bytes, const RunOptions& options,
             RunResult& result) {
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    char buffer[65536];
    while (out.read || err.read) {
        // poll() skips entries with a negative descriptor, so a finished stream keeps its slot and
        // the indexes below stay fixed.
        pollfd watched[3] = {{out.read ? out.read.get() : -1, POLLIN, 0},
                             {err.read ? err.read.get() : -1, POLLIN, 0},
                             {input ? input.get() : -1, POLLOUT, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The child is killed once, and the loop goes on to collect what is still in the pipes.
        // From then on a full second without events ends it.
        if (left.count() <= 0 && !result.timedOut) {
            ::kill(child, SIGKILL);
            result.timedOut = true;
        }
        // The cast to milliseconds rounds down, so one is added: with 5.7 ms left it waits 6, and
        // wakes after the deadline instead of just before it.
        int waited = ::poll(watched, 3, result.timedOut ? 1000 : static_cast<int>(left.count()) + 1);
        if (waited < 0 && errno != EINTR) break;
        if (waited == 0 && result.timedOut) break;  // something else holds the streams open
        for (int stream = 0; stream < 2; ++stream) {
            if (watched[stream].revents == 0) continue;
            Fd& source = stream == 0 ? out.read : err.read;
            ssize_t got = ::read(source.get(), buffer, sizeof buffer);
            // An interrupted read is no end of stream; the descriptor stays open and is polled
            // again.
            if (got < 0 && errno == EINTR) continue;
            // A terminal's reading end fails with EIO once the program has closed its end: the
            // same as the end of a pipe.
            if (got <= 0) {
                source.reset();
                continue;
            }
            (stream == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
        }
        if (watched[2].revents != 0) {
            // The pipe may take only part of the bytes, and the rest waits for the next round.
            // With nothing to send, the input is closed at once so that the child sees its end.
            ssize_t written = bytes.empty() ? 0 : ::write(input.get(), bytes.data(), bytes.size());
            if (written > 0) bytes.remove_prefix(static_cast<std::size_t>(written));
            // EAGAIN and EINTR are worth another try. Other errors, such as EPIPE from a child
            // that has stopped reading, end the feeding without failing the run.
            if (bytes.empty() || (written < 0 && errno != EAGAIN && errno != EINTR)) input.reset();
        }
    }
    // A child still reading its input would otherwise never see the end of it, and the wait below
    // would not return.
    input.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // After the timeout's SIGKILL the second branch applies: `signal` is 9 and exitStatus stays
    // -1.
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.coreDumped = WCOREDUMP(status);
    }
}

}  // namespace

RunResult runProgram(const std::string& path, const std::vector<std::string>& args, const Environment& environment,
                     const RunOptions& options) {
    RunResult result;
    std::vector<std::string> argv{options.argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp;
    // Both branches of the conditional yield a temporary map, which the range-for keeps alive for
    // the whole loop.
    for (const auto& [name, value] : options.inheritEnvironment ? withInherited(environment) : environment) {
        envp.push_back(name + "=" + value);
    }
    std::optional<Pipe> out = makePipe();
    std::optional<Pipe> err = options.stderrTerminal ? makeTerminal() : makePipe();
    // With an input file, the Pipe holds two empty descriptors, so the check below still passes
    // and the later resets do nothing.
    std::optional<Pipe> in = options.stdinFile ? Pipe{} : makePipe();
    if (!out || !err || !in) {
        result.err = "cannot make pipes: " + internal::errnoText();
        ADD_FAILURE() << result.err;
        return result;
    }
    SpawnSettings spawn;
    if (options.stdinFile) {
        posix_spawn_file_actions_addopen(&spawn.actions, 0, options.stdinFile->c_str(), O_RDONLY, 0);
    } else if (options.stdinBytes) {
        posix_spawn_file_actions_adddup2(&spawn.actions, in->read.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&spawn.actions, out->write.get(), 1);
    posix_spawn_file_actions_adddup2(&spawn.actions, err->write.get(), 2);
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&spawn.actions, options.workingDirectory.c_str());
    }
    std::vector<char*> argvPointers = pointersTo(argv);
    std::vector<char*> envpPointers = pointersTo(envp);
    pid_t child = 0;
    // Unlike posix_spawnp, this does not search PATH. The file to run is `path`, whatever argv[0]
    // says.
    int failed = posix_spawn(&child, path.c_str(), &spawn.actions, &spawn.attributes, argvPointers.data(),
                             envpPointers.data());
    if (failed != 0) {
        result.err = "cannot start " + path + ": " + std::strerror(failed);
        ADD_FAILURE() << result.err;
        return result;
    }
    // The parent's copies of the write ends must go, or the outputs would not end when the child
    // exits. Closing the read end lets a write to a finished child fail with EPIPE.
    out->write.reset();
    err->write.reset();
    in->read.reset();
    Fd input;
    if (options.stdinBytes) {
        input = std::move(in->write);
        ::fcntl(input.get(), F_SETFL, O_NONBLOCK);
    }
    in->write.reset();  // stdin of /dev/null or a file: nothing to feed
    if (options.started) options.started(child);
    SigpipeHeld heldWhileFeeding;
    collect(child, *out, *err, input, options.stdinBytes.value_or(""), options, result);
    return result;
}

}  // namespace bench
