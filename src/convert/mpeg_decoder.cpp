/*
 * Decodes MPEG audio from a random-access byte source into interleaved doubles. mpeg_open builds a
 * stream, hooks two callbacks into libmpg123 and fixes the output format. mpeg_read then pulls
 * samples, during which the library calls back into read_bytes and seek_bytes with that same
 * stream as user pointer; both work on its shared byte position and size. mpeg_close frees the
 * decoder but leaves the source to the caller.
 */
#include "convert/mpeg_decoder.h"

#include <mpg123.h>

#include <algorithm>
#include <cstdio>
#include <new>

namespace nsm {

struct MpegStream {
    SignalSource* source = nullptr;
    int64_t size = 0;
    int64_t position = 0;
    int channels = 1;
    mpg123_handle* handle = nullptr;
    std::vector<float> floats;
    // The handle is still null when mpg123_new failed, so mpeg_open can delete a half-built stream
    // on each of its failure paths.
    ~MpegStream() {
        if (handle != nullptr) {
            mpg123_close(handle);
            mpg123_delete(handle);
        }
    }
};

namespace {

mpg123_ssize_t read_bytes(void* user, void* out, size_t count) {
    auto* s = static_cast<MpegStream*>(user);
    // A seek may have put the position past the size, hence >=: that too reads as the end.
    if (s->position >= s->size) return 0;
    const int64_t wanted = std::min<int64_t>(static_cast<int64_t>(count), s->size - s->position);
    const int64_t got =
        signal_source_read_at(s->source, s->position, static_cast<unsigned char*>(out), wanted);
    if (got < 0) return -1;
    s->position += got;
    // After a read error the stream ends there, so that nothing asks for ever.
    if (got < wanted && s->source->error_number != 0) s->size = s->position;
    return static_cast<mpg123_ssize_t>(got);
}

off_t seek_bytes(void* user, off_t offset, int whence) {
    auto* s = static_cast<MpegStream*>(user);
    // Any other whence counts from 0. With a size of 1000, SEEK_END and an offset of -128 give
    // 872.
    const int64_t base = whence == SEEK_CUR ? s->position : whence == SEEK_END ? s->size : 0;
    const int64_t target = base + static_cast<int64_t>(offset);
    if (target < 0) return -1;
    s->position = target;
    return static_cast<off_t>(target);
}

}  // namespace

MpegStream* mpeg_open(SignalSource* source, int64_t size, MpegFormat* format,
                      std::string* error) {
    auto* s = new (std::nothrow) MpegStream;
    if (s == nullptr) {
        *error = "out of memory";
        return nullptr;
    }
    s->source = source;
    s->size = size;
    int code = MPG123_OK;
    s->handle = mpg123_new(nullptr, &code);
    // The message is copied before the delete because mpg123_strerror reads it from the handle.
    // MPG123_ERR only says that the handle holds the details; other codes have words of their own.
    const auto failed = [&](int why) {
        *error = s->handle != nullptr && why == MPG123_ERR ? mpg123_strerror(s->handle)
                                                           : mpg123_plain_strerror(why);
        delete s;
        return nullptr;
    };
    if (s->handle == nullptr) return failed(code);
    mpg123_param(s->handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_FORCE_FLOAT,
                 0.0);
    mpg123_param(s->handle, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0.0);
    if ((code = mpg123_replace_reader_handle(s->handle, read_bytes, seek_bytes, nullptr)) !=
            MPG123_OK ||
        (code = mpg123_open_handle(s->handle, s)) != MPG123_OK) {
        return failed(code);
    }
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    if ((code = mpg123_getformat(s->handle, &rate, &channels, &encoding)) != MPG123_OK) {
        // The end came before any frame: libmpg123's words for that are a
        // message, not a reason.
        if (code == MPG123_DONE) {
            *error = "no MPEG audio frame in it";
            delete s;
            return nullptr;
        }
        return failed(code);
    }
    // Float output at the stream's own rate and channels, from here on.
    mpg123_format_none(s->handle);
    if ((code = mpg123_format(s->handle, rate, channels, MPG123_ENC_FLOAT_32)) != MPG123_OK) {
        return failed(code);
    }
    mpg123_frameinfo info{};
    mpg123_info(s->handle, &info);
    s->channels = channels;
    format->sample_rate = static_cast<int>(rate);
    format->channels = channels;
    format->layer = info.layer;
    const off_t length = mpg123_length(s->handle);
    // A negative length means libmpg123 could not tell, so 0 frames can stand for unknown.
    format->frames = length < 0 ? 0 : static_cast<int64_t>(length);
    return s;
}

int64_t mpeg_read(MpegStream* s, double* out, int64_t frames, std::string* error) {
    const auto samples = static_cast<std::size_t>(frames * s->channels);
    try {
        // The buffer only grows, so later calls of the same size or smaller allocate nothing.
        if (s->floats.size() < samples) s->floats.resize(samples);
    } catch (const std::bad_alloc&) {
        *error = "out of memory";
        return -1;
    }
    std::size_t filled = 0;  // bytes
    const std::size_t wanted = samples * sizeof(float);
    while (filled < wanted) {
        std::size_t done = 0;
        const int code =
            mpg123_read(s->handle, reinterpret_cast<unsigned char*>(s->floats.data()) + filled,
                        wanted - filled, &done);
        filled += done;
        if (code == MPG123_DONE) break;
        // A format notice can come with no bytes, so it must not count as the end; a short read
        // just asks for the rest.
        if (code == MPG123_NEW_FORMAT || (code == MPG123_OK && done > 0)) continue;
        if (code != MPG123_OK) {
            *error = code == MPG123_ERR ? mpg123_strerror(s->handle) : mpg123_plain_strerror(code);
            return -1;
        }
        if (done == 0) break;
    }
    // Whole frames only: with 2 channels, 4100 bytes are 1025 floats, hence 512 frames, and the
    // odd float is left out.
    const std::size_t got = filled / sizeof(float) / static_cast<std::size_t>(s->channels);
    for (std::size_t i = 0; i < got * static_cast<std::size_t>(s->channels); ++i) {
        out[i] = static_cast<double>(s->floats[i]);
    }
    return static_cast<int64_t>(got);
}

void mpeg_close(MpegStream* stream) { delete stream; }

}  // namespace nsm
