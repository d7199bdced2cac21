// The decoding library's own stderr output follows the level a program sets once at start.
#include <gtest/gtest.h>

#include "ffmpeg/DecoderLog.h"

extern "C" {
#include <libavutil/log.h>
}

TEST(DecoderLog, LevelsReachTheLibrary) {
    const int before = av_log_get_level();
    const struct {
        EDecoderLogLevel level;
        int expected;
    } cases[] = {{EDecoderLogLevel::Quiet, AV_LOG_QUIET}, {EDecoderLogLevel::Errors, AV_LOG_ERROR}};
    for (const auto& c : cases) {
        SetDecoderLogLevel(c.level);
        EXPECT_EQ(av_log_get_level(), c.expected);
    }
    av_log_set_level(before);
}
