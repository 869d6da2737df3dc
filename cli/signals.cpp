/*
 * Turns termination signals into data on a descriptor: watch() opens a signalfd for those not
 * already ignored and then blocks them, and take() reads one. A descriptor of -1 means that none
 * is watched.
 */
#include "cli/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace cli {

namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};

bool isIgnored(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

TerminationSignals TerminationSignals::watch() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kWatched) {
        if (!isIgnored(signal)) sigaddset(&set, signal);
    }
    if (sigisemptyset(&set)) return TerminationSignals(-1);
    int fd = signalfd(-1, &set, SFD_CLOEXEC);
    // Without a descriptor the signals keep their usual effect rather than be lost.
    if (fd < 0 || pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        if (fd >= 0) ::close(fd);
        return TerminationSignals(-1);
    }
    return TerminationSignals(fd);
}

TerminationSignals::~TerminationSignals() {
    if (fd_ >= 0) ::close(fd_);
}

int TerminationSignals::take() const {
    signalfd_siginfo info{};
    // The descriptor is a blocking one, so a call before it is readable would wait here for the
    // next signal.
    if (fd_ < 0 || ::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
}

}  // namespace cli
