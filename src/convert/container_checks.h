// Facts about a container that libsndfile does not tell: whether an Ogg
// stream ends where the file does, whether MPEG audio carries a length tag,
// whether a WAV, Wave64 or AIFF file holds all the sample data its header claims.
#pragma once

#include <cstdint>

#include "signal/signal.h"

namespace nsm {

// The file ends with a whole Ogg page (its checksum right) that ends the
// stream; false for a file cut inside or after a page.
bool ogg_stream_complete(SignalSource* source, int64_t size);
// The first MPEG frame (after any ID3 tag) is a length tag ("Xing", "Info"
// or "VBRI"), from which a decoder knows the exact length.
bool mpeg_has_length_tag(SignalSource* source, int64_t size);
// A RIFF/WAVE, RF64, Wave64 or AIFF file whose sample chunk claims more bytes than
// the file holds after it (not counting the sizes streaming writers leave).
bool sample_data_beyond_file(SignalSource* source, int64_t size);

}  // namespace nsm
