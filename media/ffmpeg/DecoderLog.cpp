/*
 * Sets FFmpeg's process-wide log threshold: Quiet silences it, and Errors shows only errors.
 */
#include "ffmpeg/DecoderLog.h"

extern "C" {
#include <libavutil/log.h>
}

void SetDecoderLogLevel(EDecoderLogLevel level) {
    av_log_set_level(level == EDecoderLogLevel::Quiet ? AV_LOG_QUIET : AV_LOG_ERROR);
}
