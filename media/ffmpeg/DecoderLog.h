#pragma once
// How much the decoding library prints to stderr by itself. Its messages do not go through
// our logger; programs turn them down once at start.

enum class EDecoderLogLevel { Quiet, Errors };

void SetDecoderLogLevel(EDecoderLogLevel level);
