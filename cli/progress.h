// The progress line for a person who watches a long upload on a terminal: drawn on standard
// error in place, and erased before the report, so that what a script captures never changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace cli {

using ProgressClock = std::chrono::steady_clock;

// "512 B", "1.5 KiB", "200.0 MiB", ...: binary units with one decimal above bytes.
std::string binaryUnits(double bytes);
// "0:07", "12:34", "1:02:03".
std::string clockText(std::int64_t seconds);
// "12.5 MiB of 200.0 MiB (6%), 4.2 MiB/s, 0:45 left"; without a rate yet, the last two read
// "stalled" and nothing.
std::string progressText(std::int64_t sent, std::int64_t total, double bytesPerSecond);
// "12.5 MiB sent, 4.2 MiB/s" for a stream, whose total is known only at its end; without a rate
// (the producer may be the one that pauses) the rate is left out.
std::string streamProgressText(std::int64_t sent, double bytesPerSecond);

class ProgressLine {
public:
    // `total` is none for a stream.
    ProgressLine(std::FILE* terminal, std::optional<std::int64_t> total, ProgressClock::time_point start);

    // How often update() is worth calling.
    static constexpr std::chrono::milliseconds kRedrawInterval{250};

    // Draws the line once the upload has run for a second, and redraws it at most every
    // kRedrawInterval.
    void update(std::int64_t sent, ProgressClock::time_point now);
    // Leaves the terminal's line as it was before the first draw.
    void erase();

private:
    double recentRate(std::int64_t sent, ProgressClock::time_point now);

    std::FILE* terminal_;
    std::optional<std::int64_t> total_;
    ProgressClock::time_point start_;
    ProgressClock::time_point lastDraw_{};
    bool drawn_ = false;
    // (moment, bytes sent) over the last few seconds, the oldest first.
    std::deque<std::pair<ProgressClock::time_point, std::int64_t>> samples_;
};

}  // namespace cli
