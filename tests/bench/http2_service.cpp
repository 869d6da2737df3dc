/*
 * Runs a Python HTTPS server as a child process and learns what it saw from the lines it prints to
 * a pipe. The constructor turns the options into command-line flags, spawns the server and blocks
 * until its first line gives the port. Later lines each describe one ended request, which
 * exchanges() parses and accumulates. Both read through readLine, which keeps surplus bytes in
 * pending_ for the next call. A failed start is recorded as a test failure, not thrown, and leaves
 * port_ at 0.
 */
#include "tests/bench/http2_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

extern char** environ;

namespace bench {

namespace {

std::vector<std::string> serviceArguments(const ServerCertificate& certificate, const Http2ServiceOptions& options) {
    std::vector<std::string> args = {BENCH_PYTHON3, BENCH_HTTP2_SERVER,
                                     "--cert", certificate.certFile,
                                     "--key", certificate.keyFile,
                                     "--answer-after", std::to_string(options.answerAfter),
                                     "--status", std::to_string(options.status)};
    if (options.reset) args.push_back("--reset");
    if (options.shutWindow) args.push_back("--shut-window");
    if (options.holdPutAnswer) args.push_back("--hold-put-answer");
    if (options.hints != 0) args.insert(args.end(), {"--hints", std::to_string(options.hints)});
    if (options.dribbleEvery.count() != 0) {
        // The flag takes seconds, so 250 ms is passed as "0.250000".
        args.insert(args.end(), {"--dribble-every", std::to_string(options.dribbleEvery.count() / 1000.0)});
    }
    return args;
}

Http2Exchange parseExchange(const std::string& line) {
    std::istringstream fields(line);
    Http2Exchange exchange;
    std::string received;
    std::getline(fields, exchange.protocol, '\t');
    std::getline(fields, exchange.method, '\t');
    std::getline(fields, exchange.path, '\t');
    std::getline(fields, received, '\t');
    // Without a tab delimiter this takes the rest of the line, spaces included.
    std::getline(fields, exchange.end);
    exchange.received = std::stoull(received);
    return exchange;
}

}  // namespace

Http2Service::Http2Service(const ServerCertificate& certificate, const Http2ServiceOptions& options) {
    int ends[2];
    // Close-on-exec keeps both pipe ends out of spawned programs; the copy that dup2 makes as
    // descriptor 1 does not inherit the flag, so the server keeps its standard output.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    std::vector<std::string> args = serviceArguments(certificate, options);
    std::vector<char*> argv;
    // These pointers refer into the strings of args, which must stay unchanged until the spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    out_ = ends[0];
    if (failed != 0) {
        // Keeps the destructor from signalling or waiting for a process that was never started.
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << BENCH_HTTP2_SERVER << ": " << std::strerror(failed);
        return;
    }
    // Its first line names the port: {"port": N}.
    std::string line;
    if (!readLine(line, 10'000) || line.find("\"port\": ") == std::string::npos) {
        ADD_FAILURE() << BENCH_HTTP2_SERVER << " did not start (its standard error is above)";
        return;
    }
    // For {"port": 8443} the text after the colon is " 8443}"; stoi skips the space and stops at
    // the brace.
    port_ = std::stoi(line.substr(line.find(':') + 1));
}

Http2Service::~Http2Service() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

bool Http2Service::readLine(std::string& line, int timeoutMs) {
    // One deadline covers the whole call, so a line arriving in pieces does not extend the wait.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd watched{out_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        ssize_t got = ::read(out_, buffer, sizeof buffer);
        if (got <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

// The ended requests accumulate across calls: exchanges(1) then exchanges(3) waits for two more.
// On a timeout or end of output the result is shorter than count.
std::vector<Http2Exchange> Http2Service::exchanges(std::size_t count) {
    std::string line;
    while (ended_.size() < count && readLine(line, 10'000)) ended_.push_back(parseExchange(line));
    return ended_;
}

}  // namespace bench
