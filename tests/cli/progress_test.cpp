// The text of the progress line and when it is drawn.
#include "cli/progress.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

namespace {

using namespace std::chrono_literals;

TEST(ProgressText, ShowsSentOfTotalInBinaryUnitsWithPercentRateAndTimeLeft) {
    struct Case {
        std::int64_t sent, total;
        double rate;
        const char* text;
    };
    const Case cases[] = {
        {0, 1000, 0, "0 B of 1000 B (0%), stalled"},
        {512, 2048, 256, "512 B of 2.0 KiB (25%), 256 B/s, 0:06 left"},
        {13107200, 209727545, 4404019.2, "12.5 MiB of 200.0 MiB (6%), 4.2 MiB/s, 0:45 left"},
        {1, 5LL << 40, 1 << 20, "1 B of 5.0 TiB (0%), 1.0 MiB/s, 1456:21:20 left"},
        {3LL << 30, 3LL << 30, 1e9, "3.0 GiB of 3.0 GiB (100%), 953.7 MiB/s, 0:00 left"},
        // A retried part can count bytes twice for a moment; the line never reads over 100 %.
        {5000, 4000, 100, "3.9 KiB of 3.9 KiB (100%), 100 B/s, 0:00 left"},
    };
    for (const Case& c : cases) EXPECT_EQ(cli::progressText(c.sent, c.total, c.rate), c.text);
}

TEST(ProgressText, ShowsAStreamsBytesSentAndTheRateWithoutATotal) {
    EXPECT_EQ(cli::streamProgressText(13107200, 4404019.2), "12.5 MiB sent, 4.2 MiB/s");
    // A producer that pauses is no stall of the network: the rate is left out.
    EXPECT_EQ(cli::streamProgressText(2048, 0), "2.0 KiB sent");
}

TEST(ProgressLine, DrawsAfterASecondRedrawsInPlaceAndErasesWhatItDrew) {
    char* written = nullptr;
    std::size_t length = 0;
    std::FILE* terminal = open_memstream(&written, &length);
    auto start = cli::ProgressClock::now();
    cli::ProgressLine line(terminal, 4 << 20, start);

    line.update(1 << 20, start + 500ms);   // too early
    line.update(2 << 20, start + 1500ms);  // 1 MiB in the last second
    line.update(2 << 20, start + 1600ms);  // too soon after the last draw
    line.erase();
    line.erase();  // nothing left to erase
    std::fclose(terminal);

    EXPECT_EQ(std::string(written, length),
              "\r2.0 MiB of 4.0 MiB (50%), 1.0 MiB/s, 0:02 left\x1b[K"
              "\r\x1b[K");
    free(written);
}

}  // namespace
