// MPEG audio (layers I to III) decoded with libmpg123 directly: told to
// keep quiet (its notes on damaged frames would otherwise go straight to
// standard error), gapless, with float output as libsndfile reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signal/signal.h"

namespace nsm {

struct MpegStream;  // the decoder and its reading position

struct MpegFormat {
    int sample_rate = 0;
    int channels = 0;
    int layer = 0;       // 1, 2 or 3
    int64_t frames = 0;  // as the stream's length tag or its frame count estimates it
};

// The stream of `size` bytes of `source`, from its first byte; null with
// libmpg123's words in `error` when it is no MPEG audio.
MpegStream* mpeg_open(SignalSource* source, int64_t size, MpegFormat* format,
                      std::string* error);
// Up to `frames` interleaved frames into `out` (room for frames * channels);
// returns how many came, 0 at the end, -1 on a decoding error (its words
// in `error`).
int64_t mpeg_read(MpegStream* stream, double* out, int64_t frames, std::string* error);
void mpeg_close(MpegStream* stream);

}  // namespace nsm
