// measure REPORT COMMAND [ARGS...]
//
// Runs COMMAND with this process's standard streams, waits for it, and writes one line to the
// file REPORT: start and end on the monotonic clock (ns), user and system CPU time (us), peak
// resident set (KiB) and the exit status (128 + N for signal N). Exits with that status.
//
// The benchmark driver does not measure its children itself: Linux carries the peak RSS of the
// address space a process leaves at exec into the process's own figure, and a child that a
// large driver spawns with vfork leaves the driver's. This small program forks, so a command's
// figure starts from its own few hundred KiB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

long long monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

long long microseconds(const timeval& t) { return static_cast<long long>(t.tv_sec) * 1'000'000LL + t.tv_usec; }

int exitStatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 255;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: measure REPORT COMMAND [ARGS...]\n");
        return 2;
    }
    std::FILE* report = std::fopen(argv[1], "w");
    if (report == nullptr) {
        std::fprintf(stderr, "measure: %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }

    long long start = monotonicNanoseconds();
    pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "measure: fork: %s\n", std::strerror(errno));
        return 2;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "measure: %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }

    int waitStatus = 0;
    rusage usage{};
    while (wait4(child, &waitStatus, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "measure: wait4: %s\n", std::strerror(errno));
            return 2;
        }
    }
    long long end = monotonicNanoseconds();

    int status = exitStatusOf(waitStatus);
    std::fprintf(report, "%lld %lld %lld %lld %ld %d\n", start, end, microseconds(usage.ru_utime),
                 microseconds(usage.ru_stime), usage.ru_maxrss, status);
    std::fclose(report);
    return status;
}
