// The termination signals that the tool answers by cleaning up before it ends: SIGINT, SIGTERM
// and SIGHUP. They are taken through a descriptor that the front end waits on, so no work runs
// in a signal handler.
#pragma once

namespace cli {

class TerminationSignals {
public:
    // Blocks the signals in the calling thread, and so in every thread it starts afterwards, and
    // delivers them through descriptor() instead. A signal that was ignored when the tool started
    // stays ignored: a script's background jobs run with SIGINT ignored, nohup ignores SIGHUP.
    // Call before any other thread starts.
    static TerminationSignals watch();

    TerminationSignals(TerminationSignals&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;
    TerminationSignals& operator=(TerminationSignals&&) = delete;
    ~TerminationSignals();

    // Readable when a signal has arrived; -1 when none is watched (the signals then act as usual).
    int descriptor() const { return fd_; }
    // The number of the signal that arrived, once descriptor() is readable; 0 if none had.
    int take() const;

private:
    explicit TerminationSignals(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace cli
