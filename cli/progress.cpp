/*
 * Turns byte counts and times into one terminal line that is redrawn in place. Each update records
 * a sample, works out the recent rate from the samples kept, and draws only when enough time has
 * passed. Erasing clears the line and lets a later update draw it again. Nothing here takes a
 * lock, so calls on one ProgressLine must not overlap.
 */
#include "cli/progress.h"

#include <algorithm>
#include <cmath>

namespace cli {

namespace {

// An upload that ends sooner draws nothing.
constexpr auto kFirstDraw = std::chrono::seconds(1);
// Long enough to smooth over the bursts of a few parts finishing, short enough to follow a link
// that slows down.
constexpr auto kRateWindow = std::chrono::seconds(5);
// Back to the line's start, the text, then the rest of the old text cleared.
constexpr const char* kReturn = "\r";
constexpr const char* kClearToEnd = "\x1b[K";

std::string fixedOneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

std::string binaryUnits(double bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(static_cast<std::int64_t>(bytes)) + " B";
    double value = bytes / 1024;
    std::size_t unit = 0;
    // 1572864 bytes become 1536 KiB, then "1.5 MiB". TiB is the last unit, so larger amounts just
    // show a larger number.
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    return fixedOneDecimal(value) + " " + kUnits[unit];
}

// 65 gives "1:05" and 3725 gives "1:02:05".
std::string clockText(std::int64_t seconds) {
    char text[32];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    }
    return text;
}

std::string progressText(std::int64_t sent, std::int64_t total, double bytesPerSecond) {
    sent = std::clamp<std::int64_t>(sent, 0, total);
    // Rounds down, so 999 of 1000 bytes is 99% and 100% means all of it. A total of zero must not
    // reach the division.
    auto percent = total > 0 ? sent * 100 / total : 100;
    std::string text = binaryUnits(static_cast<double>(sent)) + " of " + binaryUnits(static_cast<double>(total)) +
                       " (" + std::to_string(percent) + "%), ";
    // Returns before the division below, which a rate of zero would break.
    if (bytesPerSecond < 1) return text + "stalled";
    // Rounds up: 1500 bytes left at 1000 a second show as 0:02, and 0:00 appears only when nothing
    // is left.
    auto left = static_cast<std::int64_t>(std::ceil(static_cast<double>(total - sent) / bytesPerSecond));
    return text + binaryUnits(bytesPerSecond) + "/s, " + clockText(left) + " left";
}

std::string streamProgressText(std::int64_t sent, double bytesPerSecond) {
    std::string text = binaryUnits(static_cast<double>(std::max<std::int64_t>(sent, 0))) + " sent";
    if (bytesPerSecond < 1) return text;
    return text + ", " + binaryUnits(bytesPerSecond) + "/s";
}

ProgressLine::ProgressLine(std::FILE* terminal, std::optional<std::int64_t> total, ProgressClock::time_point start)
    : terminal_(terminal), total_(total), start_(start) {}

double ProgressLine::recentRate(std::int64_t sent, ProgressClock::time_point now) {
    samples_.emplace_back(now, sent);
    while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) samples_.pop_front();
    auto [since, sentThen] = samples_.front();
    double seconds = std::chrono::duration<double>(now - since).count();
    return seconds > 0 ? static_cast<double>(sent - sentThen) / seconds : 0;
}

void ProgressLine::update(std::int64_t sent, ProgressClock::time_point now) {
    // Comes before the early return, so that updates which draw nothing still feed the rate.
    double rate = recentRate(sent, now);
    if (now - start_ < kFirstDraw || (drawn_ && now - lastDraw_ < kRedrawInterval)) return;
    std::string text = total_ ? progressText(sent, *total_, rate) : streamProgressText(sent, rate);
    std::fputs((kReturn + text + kClearToEnd).c_str(), terminal_);
    // The text has no line feed, so a buffered stream could hold it back.
    std::fflush(terminal_);
    drawn_ = true;
    lastDraw_ = now;
}

void ProgressLine::erase() {
    // Writes nothing to the terminal unless a line stands there.
    if (!drawn_) return;
    std::fputs((std::string(kReturn) + kClearToEnd).c_str(), terminal_);
    std::fflush(terminal_);
    drawn_ = false;
}

}  // namespace cli
