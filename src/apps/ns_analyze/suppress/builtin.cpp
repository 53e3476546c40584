/*
 * Runs the speex or the WebRTC noise suppression over a whole recording held in memory.
 * run_builtin reads the input, pads the samples to whole frames and hands them to speex or
 * webrtc_ns, which overwrite them in place frame by frame; then it cuts the padding off and writes
 * a WAV file. Both helpers rely on that padding, since they step through the buffer by full
 * frames. Each function returns an empty string for success and the problem otherwise.
 */
#include "apps/ns_analyze/suppress/builtin.h"

#include <speex/speex_preprocess.h>

#include <memory>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "testset/testset.h"

namespace nsm::suppress {
namespace {

constexpr int MS_PER_SECOND = 1000;

// Frees the speex state on every return path; a null state, left when the set-up failed, is
// skipped.
struct SpeexState {
    SpeexPreprocessState* state = nullptr;
    ~SpeexState() {
        if (state != nullptr) speex_preprocess_state_destroy(state);
    }
};

// The preprocessor's noise suppression alone: no gain control and no
// dereverberation (voice activity detection is off by default; setting it
// makes the library print to standard error).
std::string speex(std::vector<int16_t>* samples, int frame, int rate, int suppress_db) {
    SpeexState s;
    s.state = speex_preprocess_state_init(frame, rate);
    if (s.state == nullptr) return "the speex preprocessor cannot be set up";
    int on = 1;
    int off = 0;
    speex_preprocess_ctl(s.state, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(s.state, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress_db);
    speex_preprocess_ctl(s.state, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(s.state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    // Each call filters one frame in place and the state carries what was learned to the next, so
    // the frames go in order through one state.
    for (std::size_t at = 0; at < samples->size(); at += static_cast<std::size_t>(frame)) {
        speex_preprocess_run(s.state, reinterpret_cast<spx_int16_t*>(samples->data() + at));
    }
    return "";
}

// The audio processing module with its noise suppression alone (no high-pass
// filter, echo control, gain control or voice detection).
std::string webrtc_ns(std::vector<int16_t>* samples, int frame, int rate, int level) {
    const std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    if (!apm) return "the WebRTC audio processing cannot be set up";
    // The level indexes this table, so it must be 0 to 3; parse_builtin holds a level given as
    // text to that range.
    constexpr webrtc::NoiseSuppression::Level LEVELS[] = {
        webrtc::NoiseSuppression::kLow, webrtc::NoiseSuppression::kModerate,
        webrtc::NoiseSuppression::kHigh, webrtc::NoiseSuppression::kVeryHigh};
    if (apm->noise_suppression()->set_level(LEVELS[level]) != webrtc::AudioProcessing::kNoError ||
        apm->noise_suppression()->Enable(true) != webrtc::AudioProcessing::kNoError) {
        return "the WebRTC noise suppression cannot be set up";
    }
    webrtc::AudioFrame f;
    for (std::size_t at = 0; at < samples->size(); at += static_cast<std::size_t>(frame)) {
        f.sample_rate_hz_ = rate;
        f.num_channels_ = 1;
        f.samples_per_channel_ = static_cast<std::size_t>(frame);
        std::copy(samples->data() + at, samples->data() + at + frame, f.data_);
        if (apm->ProcessStream(&f) != webrtc::AudioProcessing::kNoError) {
            return "the WebRTC noise suppression refused a frame at " + std::to_string(rate) + " Hz";
        }
        // ProcessStream leaves its result in the same f, so the frame is copied back over the
        // samples it came from.
        std::copy(f.data_, f.data_ + frame, samples->data() + at);
    }
    return "";
}

}  // namespace

std::string run_builtin(Builtin builtin, int level, const std::string& input, int rate,
                        const std::string& output) {
    testset::Recording r = testset::read_recording(input, "the input file " + input, rate);
    if (!r.ok) return r.error;
    // At 8000 Hz a 10 ms frame is 8000 * 10 / 1000 = 80 samples.
    const int frame = rate * BUILTIN_FRAME_MS / MS_PER_SECOND;
    const std::size_t length = r.samples.size();
    // The last frame filled with zeros; the output is cut to the input's length.
    std::vector<int16_t> samples = std::move(r.samples);
    // Rounds up to whole frames: 205 samples in frames of 80 give (205 + 79) / 80 = 3 frames, so
    // 240 samples.
    samples.resize((length + frame - 1) / frame * frame, 0);
    const std::string problem = builtin == Builtin::speex ? speex(&samples, frame, rate, level)
                                                          : webrtc_ns(&samples, frame, rate, level);
    if (!problem.empty()) return problem;
    samples.resize(length);
    const std::string written = testset::write_wav(output, samples, 0, rate);
    if (!written.empty()) return "cannot write the output " + output + ": " + written;
    return "";
}

}  // namespace nsm::suppress
