/*
 * Turns a JSON description into a folder of test recordings: clean speech scaled to set levels,
 * the same speech mixed with noise at set SNRs, a manifest and a record of how they were made.
 * read_plan and parse_plan check the description and gather its mistakes in one list.
 * make_test_set runs in stages, and a stage that adds errors ends the run. Sources are read and
 * scaled before a byte is written; the set is built in a temporary folder beside the destination
 * and renamed into place last.
 */
#include "testset/testset.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "results/merge.h"
#include "results/tags.h"
#include "report/text_format.h"
#include "convert/convert.h"
#include "meter/level_meter.h"
#include "signal/signal.h"
#include "results/statistics.h"

namespace nsm::testset {
namespace {

using Json = nlohmann::ordered_json;

// A key that is not in this list is an error in parse_plan, not ignored, so a misspelt setting
// cannot pass unseen. A new key needs an entry here as well as its own branch there.
constexpr const char* KNOWN_KEYS[] = {"speech", "noise",   "speech_level_dbov", "snr_db",
                                      "lead_in_s", "rate", "seed", "tags", "channel",
                                      "allow_clipping"};
// The tags every test carries; a description's own tags may not take them.
constexpr const char* SET_TAG_KEYS[] = {"speech_file", "noise", "level", "snr"};
// Draws of a noise offset before one is taken that overlaps another speech
// file's segment of the same noise.
constexpr int OFFSET_DRAWS = 64;
// Both constants feed the seeds in draw_offset: other values would move the noise segments that a
// given seed selects.
constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;

std::string reason(int error) { return analyze::plain_reason(error); }

// Noise names become part of the test folders' names, so '/' has to stay out. The ranges are spelt
// out because isalnum would depend on the locale.
bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.';
}

// Fields of the manifest and tag values: no tab or line end may split them.
bool one_field(const std::string& text) {
    // The zero byte needs a search of its own: find_first_of takes a C string here, which would
    // end at it.
    return !text.empty() && text.find_first_of("\t\r\n") == std::string::npos &&
           text.find('\0') == std::string::npos;
}

// An absolute name stands alone. "sets" and "a.wav" give "sets/a.wav"; an empty name gives
// "sets/", which speech() uses as the prefix to strip.
std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty() || (!name.empty() && name[0] == '/')) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// "in/a.b.wav" gives "a.b". A dot in first place does not start an extension, so ".wav" stays as
// it is and does not become empty.
std::string stem_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

// A regular file to read, or why not.
std::string file_problem(const std::string& path) {
    // stat follows links, so a link to a regular file passes. An empty result means no problem, a
    // convention write_text_file and write_wav follow too.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return reason(errno);
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    return "";
}

// A name without these characters skips glob and is taken as written, so a missing file is
// reported by its name and not as a pattern without matches.
bool has_glob_characters(const std::string& pattern) {
    return pattern.find_first_of("*?[") != std::string::npos;
}

// The numbers of a key that takes one number or a list of them.
bool read_numbers(const Json& value, std::vector<double>* out) {
    // On false, `out` may already hold the numbers before the bad entry; numbers() then adds an
    // error, which keeps the plan from being marked ok.
    if (value.is_number()) {
        out->push_back(value.get<double>());
        return true;
    }
    if (!value.is_array() || value.empty()) return false;
    for (const Json& v : value) {
        if (!v.is_number()) return false;
        out->push_back(v.get<double>());
    }
    return true;
}

// Takes the keys of a description one by one and adds what it finds to `read`. A mistake is noted
// and reading goes on with the next item or key, so one run can show several. It holds references
// and a pointer, so the name, the folder and the PlanRead must outlive it.
struct PlanReader {
    const std::string& name;
    const std::string& folder;
    PlanRead* read;
    void error(const std::string& text) { read->errors.push_back(name + ": " + text); }

    void speech(const Json& value) {
        std::vector<std::string> patterns;
        if (value.is_string()) patterns.push_back(value.get<std::string>());
        if (value.is_array()) {
            for (const Json& v : value) {
                if (!v.is_string()) return error("\"speech\" is a file name or a list of them");
                patterns.push_back(v.get<std::string>());
            }
        }
        // Reached also by a value that is neither text nor a list, and by an empty list.
        if (patterns.empty()) return error("\"speech\" is a file name or a list of them");
        // These span the patterns, so a file matched by two of them is caught.
        std::set<std::string> seen_paths;
        std::set<std::string> seen_stems;
        for (const std::string& pattern : patterns) {
            std::vector<std::string> files;
            if (has_glob_characters(pattern)) {
                glob_t g{};
                // GLOB_ERR makes a folder that cannot be read fail the pattern, where glob would
                // otherwise pass over it and give fewer files.
                const int status = ::glob(joined(folder, pattern).c_str(), GLOB_ERR, nullptr, &g);
                std::vector<std::string> matched;
                if (status == 0) matched.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
                ::globfree(&g);
                if (matched.empty()) {
                    error("the speech pattern '" + pattern + "' matches no file");
                    continue;
                }
                // Byte order, whatever the locale.
                std::sort(matched.begin(), matched.end());
                for (std::string& m : matched) {
                    // Matches come back with the folder in front, while plain names are relative
                    // to it. With folder "sets/" and pattern "*.wav", the match "sets/a.wav" is
                    // cut to "a.wav", and joined() puts the folder back below. Absolute patterns
                    // keep their full paths.
                    const std::string prefix = folder.empty() ? "" : joined(folder, "");
                    files.push_back(!prefix.empty() && m.rfind(prefix, 0) == 0 && pattern[0] != '/'
                                        ? m.substr(prefix.size())
                                        : m);
                }
            } else {
                files.push_back(pattern);
            }
            for (const std::string& file : files) {
                SpeechSource s{file, joined(folder, file), stem_of(file)};
                if (const std::string p = file_problem(s.path); !p.empty()) {
                    error("cannot read the speech file " + file + ": " + p);
                    continue;
                }
                // Paths are compared as text, so "a.wav" and "./a.wav" pass here; the stem check
                // further down still refuses the pair.
                if (!seen_paths.insert(s.path).second) {
                    error("the speech file " + file + " is named twice");
                    continue;
                }
                if (!one_field(s.stem)) {
                    error("the speech file name " + file + " holds a tab or a line end");
                    continue;
                }
                // Test names hold the stem alone, so "x/a.wav" and "y/a.wav" would want the same
                // test folder.
                if (!seen_stems.insert(s.stem).second) {
                    error("two speech files are named " + s.stem +
                          " (less their folders and extensions): their tests would share names");
                    continue;
                }
                read->plan.speech.push_back(std::move(s));
            }
        }
    }

    void noise(const Json& value) {
        if (!value.is_object() || value.empty()) {
            return error("\"noise\" is an object of noise names and their files");
        }
        for (const auto& [key, file] : value.items()) {
            // all_of is true for an empty name, hence the second test.
            if (!std::all_of(key.begin(), key.end(), name_character) || key.empty()) {
                error("the noise name '" + key + "' is not letters, digits, '_', '-' or '.'");
                continue;
            }
            if (!file.is_string()) {
                error("the noise " + key + " is not a file name");
                continue;
            }
            NoiseSource n{key, file.get<std::string>(), joined(folder, file.get<std::string>())};
            if (const std::string p = file_problem(n.path); !p.empty()) {
                error("cannot read the noise file " + n.file + " (" + key + "): " + p);
                continue;
            }
            read->plan.noise.push_back(std::move(n));
        }
    }

    // Reads the values into `out` and then checks them, so a value out of range does land in the
    // plan; the error keeps `ok` false. A value given twice is refused because it would make two
    // tests of one name.
    void numbers(const Json& value, const char* key, double low, double high, const char* unit,
                 std::vector<double>* out) {
        if (!read_numbers(value, out)) {
            error(std::string("\"") + key + "\" is a number or a list of numbers");
            return;
        }
        std::set<double> seen;
        for (const double v : *out) {
            if (!(v >= low && v <= high)) {
                error(std::string("\"") + key + "\" " + number_text(v) + " is out of range (" +
                      number_text(low) + " to " + number_text(high) + " " + unit + ")");
            } else if (!seen.insert(v).second) {
                error(std::string("\"") + key + "\" names " + number_text(v) + " twice");
            }
        }
    }

    void tags(const Json& value) {
        if (!value.is_object()) return error("\"tags\" is an object of tag keys and values");
        // Three placeholders take the places of the speech, input and output paths that open a
        // manifest line, so that take_tags gets the fields of a whole line.
        std::vector<std::string> fields = {"s", "i", "o"};
        for (const auto& [key, v] : value.items()) {
            if (!v.is_string() || !one_field(v.get<std::string>())) {
                error("the tag " + key + " needs a text value without tabs or line ends");
                continue;
            }
            if (std::find(std::begin(SET_TAG_KEYS), std::end(SET_TAG_KEYS), key) !=
                std::end(SET_TAG_KEYS)) {
                error("the tag " + key + " is one the set gives every test itself");
                continue;
            }
            fields.push_back(key + "=" + v.get<std::string>());
        }
        // The manifest's own rule for tags, so that the set's manifest reads.
        std::vector<analyze::Tag> checked;
        const std::string problem = analyze::take_tags(&fields, &checked);
        if (!problem.empty()) return error("\"tags\": " + problem.substr(problem.find('\'')));
        for (analyze::Tag& t : checked) read->plan.tags.push_back(Tag{t.key, t.value});
    }
};

// Reads a file of bare samples: one channel, 16-bit, low byte first, with no resampling. Channel 0
// (none chosen) and channel 1 both pass, as there is just the one.
Recording read_as_is(const std::string& path, const std::string& shown, int channel) {
    Recording r;
    if (channel > 1) {
        r.error = "cannot read " + shown + ": it has 1 channel, not channel " +
                  std::to_string(channel);
        return r;
    }
    SignalSource source;
    SignalFileFacts facts;
    const SignalStatus status = locate_samples(path, nullptr, 0, &source, &facts);
    if (status != SignalStatus::ok) {
        close_signal_file(&source);
        r.error = "cannot read " + shown + ": " +
                  (facts.error_number != 0 ? reason(facts.error_number) : "it holds no samples");
        return r;
    }
    // The division drops an incomplete sample at the end.
    const int64_t count = facts.byte_length / BYTES_PER_SAMPLE;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(count * BYTES_PER_SAMPLE));
    const int64_t got = signal_source_read_at(&source, facts.start_offset, bytes.data(),
                                              static_cast<int64_t>(bytes.size()));
    close_signal_file(&source);
    if (got != static_cast<int64_t>(bytes.size())) {
        r.error = "cannot read " + shown + " to its end";
        return r;
    }
    r.samples.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < r.samples.size(); ++i) {
        r.samples[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i]) |
                                            (static_cast<uint16_t>(bytes[2 * i + 1]) << 8));
    }
    r.ok = true;
    return r;
}

// An empty file counts as read: inserting nothing sets the fail bit of `out`, not of `in`. A file
// that cannot be opened sets `ok` to false.
std::string file_bytes(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    *ok = static_cast<bool>(in) || in.eof();
    return out.str();
}

// The meter's active speech level of `lead` zeros followed by `samples`.
double speech_level(const std::vector<int16_t>& samples, int64_t lead, int rate) {
    // The zeros stand for the lead-in that write_wav puts before the same samples, so the level is
    // that of the finished speech file, not of the recording alone.
    LevelMeter meter;
    level_meter_init(&meter, rate);
    level_meter_feed_zeros(lead, &meter);
    level_meter_feed_pcm16(samples.data(), static_cast<int64_t>(samples.size()), &meter);
    return level_meter_level(&meter);
}

// These two work on amplitudes, hence 20 and not 10: a gain of 2 is about 6.02 dB, and -20 dB is a
// gain of 0.1.
double db_of_gain(double gain) { return 20.0 * std::log10(gain); }
double gain_of_db(double db) { return std::pow(10.0, db / 20.0); }

struct ScaledSpeech {
    bool ok = false;
    std::string error;
    std::vector<int16_t> samples;  // without the lead-in
    // What the meter read on the last rounded samples, not the level asked for; make_test_set
    // works out the noise gain from it.
    double level_db = NO_SPEECH_DB;
};

// Scales until the meter reads `level_db` on the rounded samples: the
// meter's activity decision moves with the gain, so one step rarely lands.
ScaledSpeech scale_speech(const std::vector<int16_t>& speech, int64_t lead, int rate,
                          double level_db, const std::string& shown) {
    ScaledSpeech r;
    const double original = speech_level(speech, lead, rate);
    // Tested first, since the starting gain is a difference from this level and means nothing
    // without one.
    if (original <= NO_SPEECH_DB) {
        r.error = "the speech file " + shown + " holds no active speech (the level meter finds none)";
        return r;
    }
    double gain_db = level_db - original;
    // Each pass scales the original samples again, so rounding does not build up, and adds the
    // remaining difference to the gain. Asked for -26 with the speech at -30, it starts at +4 dB;
    // if the meter then reads -26.05, the next gain is +4.05 dB.
    for (int step = 0; step < MAX_LEVEL_STEPS; ++step) {
        const double gain = gain_of_db(gain_db);
        int64_t clipped = 0;
        r.samples.resize(speech.size());
        for (std::size_t i = 0; i < speech.size(); ++i) {
            r.samples[i] = round_to_pcm16(static_cast<double>(speech[i]) * gain, &clipped);
        }
        r.level_db = speech_level(r.samples, lead, rate);
        // Tested before the tolerance, so a single clipped sample refuses the level even if the
        // meter agrees. "allow_clipping" has no say here; it covers the mixed input alone.
        if (clipped > 0) {
            r.error = "the speech file " + shown + " would clip at " + number_text(level_db) +
                      " dBov (" + std::to_string(clipped) + " samples): its peaks are too high for that level";
            return r;
        }
        if (std::fabs(r.level_db - level_db) <= LEVEL_TOLERANCE_DB) {
            r.ok = true;
            return r;
        }
        // With no active speech left to measure, the reading does not tell how far the gain is
        // off, so the search ends in the error below.
        if (r.level_db <= NO_SPEECH_DB) break;
        gain_db += level_db - r.level_db;
    }
    r.error = "the speech file " + shown + " cannot be scaled to " + number_text(level_db) +
              " dBov within 0.01 dB (the meter reads " + analyze::fixed(r.level_db, 3) + ")";
    return r;
}

// Passing an earlier result as `hash` goes on from it, so two chained calls hash their texts as if
// joined. The cast keeps bytes above 127 from being sign-extended into the upper bits.
uint64_t fnv1a(const std::string& text, uint64_t hash = FNV_OFFSET) {
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= FNV_PRIME;
    }
    return hash;
}

// The noise segment's first sample: drawn from the seed, the speech file
// and the noise, avoiding the segments other speech files took of the same
// noise where the noise is long enough.
int64_t draw_offset(uint64_t seed, const std::string& stem, const std::string& noise,
                    int64_t span, int64_t length,
                    const std::vector<std::pair<int64_t, int64_t>>& taken) {
    // The zero byte parts the two names: without it "ab" with "c" and "a" with "bc" would draw the
    // same offsets. The generator starts afresh for each call and uses no clock or global state,
    // so a rerun over the same inputs gives the same offset.
    stats::SplitMix64 rng{seed ^ fnv1a(noise, fnv1a(stem + '\0'))};
    const auto overlaps = [&](int64_t offset) {
        for (const auto& [start, n] : taken) {
            // Ranges are half-open: a segment of 50 samples at 100 and one taken at 150 merely
            // touch, as 150 < 100 + 50 is false.
            if (offset < start + n && start < offset + length) return true;
        }
        return false;
    };
    const auto used = [&](int64_t offset) {
        for (const auto& t : taken) {
            if (t.first == offset) return true;
        }
        return false;
    };
    // Fallbacks for noise too short to keep the segments apart: the first offset drawn that no
    // other speech file starts at, though its segment overlaps, and failing that the very first
    // draw.
    int64_t first = -1;
    int64_t distinct = -1;
    for (int i = 0; i < OFFSET_DRAWS; ++i) {
        // `span` is the number of possible starts and has to be at least 1; scale_all has refused
        // noise that is too short by then.
        const auto offset = static_cast<int64_t>(stats::below(&rng, static_cast<uint64_t>(span)));
        if (first < 0) first = offset;
        if (!overlaps(offset)) return offset;
        if (distinct < 0 && !used(offset)) distinct = offset;
    }
    return distinct >= 0 ? distinct : first;
}

// There is no floor here: silence gives log10(0), minus infinity, and make_test_set relies on that
// to refuse a silent segment.
double rms_db(const int16_t* samples, int64_t count) {
    double sum = 0.0;
    for (int64_t i = 0; i < count; ++i) {
        const double v = static_cast<double>(samples[i]) * PCM16_SCALE;
        sum += v * v;
    }
    return 10.0 * std::log10(sum / static_cast<double>(count));
}

// "sets//" becomes "sets" and "/" stays. The temporary names are made by adding a suffix to the
// result, and a slash left at the end would put them inside the folder instead of beside it.
std::string strip_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Removes a folder and what it holds (the set's own files and folders).
void remove_tree(const std::string& path) {
    // Failures are passed over: what cannot be deleted stays, and the final rmdir then fails
    // quietly.
    if (DIR* d = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            const std::string child = path + "/" + n;
            struct stat st {};
            // lstat, not stat: a link to a folder is itself unlinked, and what it points to is
            // left alone.
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                remove_tree(child);
            } else {
                ::unlink(child.c_str());
            }
        }
        ::closedir(d);
    }
    ::rmdir(path.c_str());
}

// The temporary folder of a set being made; removed unless kept.
struct BuildFolder {
    // Empty until mkdtemp has made the folder, so a return before that removes nothing.
    std::string path;
    bool keep = false;
    ~BuildFolder() {
        if (!path.empty() && !keep) remove_tree(path);
    }
};

std::string write_text_file(const std::string& path, const std::string& text) {
    // O_EXCL refuses a file that already exists, so nothing is written over.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return reason(errno);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // A write may take just part of the text, so the loop goes on from where it stopped; one
        // interrupted by a signal is tried again.
        const ssize_t k = ::write(fd, p, left);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            // Saved first, as close may change errno.
            const int e = errno;
            ::close(fd);
            return reason(e);
        }
        p += k;
        left -= static_cast<std::size_t>(k);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) return reason(errno);
    return "";
}

// Whether the folder is missing or empty; `exists` tells which.
bool folder_empty(const std::string& path, bool* exists, std::string* problem) {
    // False has two meanings: `problem` stays empty when the folder has content and is filled when
    // the folder could not be looked at.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *exists = false;
        // Just ENOENT means missing; a path that permissions hide, say, must not pass for a free
        // place.
        if (errno == ENOENT) return true;
        *problem = reason(errno);
        return false;
    }
    *exists = true;
    if (!S_ISDIR(st.st_mode)) {
        *problem = "it is not a folder";
        return false;
    }
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
        *problem = reason(errno);
        return false;
    }
    bool empty = true;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") empty = false;
    }
    ::closedir(d);
    return empty;
}

// An empty result means the path could not be resolved, and inside() then answers false. realpath
// allocates the text, so it is freed here.
std::string real_path(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return "";
    std::string s = r;
    std::free(r);
    return s;
}

// The slash is added before comparing so that "/data/set2" does not count as inside "/data/set".
// The root already ends in one, and a second would match nothing.
bool inside(const std::string& path, const std::string& folder) {
    if (path.empty() || folder.empty()) return false;
    return path == folder || path.rfind(folder == "/" ? folder : folder + "/", 0) == 0;
}

// One speech or noise file of the plan. `samples` are at the plan's rate, after conversion, while
// `sha256` is taken over the file's bytes as they stand on disk. `shown` is the wording that
// messages use for it.
struct Source {
    std::string role;  // "speech" or "noise"
    std::string file;
    std::string path;
    std::string shown;
    std::vector<int16_t> samples;
    std::string sha256;
};

}  // namespace

// Writes `lead` zero samples and then `samples`: the buffer starts as zeros and the copy begins 2
// * lead bytes in. Returns an empty text on success, or the reason for the failure.
std::string write_wav(const std::string& path, const std::vector<int16_t>& samples, int64_t lead,
                      int rate) {
    const int64_t total = lead + static_cast<int64_t>(samples.size());
    std::vector<unsigned char> bytes(static_cast<std::size_t>(2 * total), 0);
    pcm16_to_bytes(static_cast<int64_t>(samples.size()), samples.data(),
                   bytes.data() + 2 * lead);
    WavWriter w;
    if (!wav_writer_open(path, 2 * total, &w, static_cast<uint32_t>(rate)) ||
        !wav_writer_append(&w, bytes.data(), 2 * total) || !wav_writer_finish(&w)) {
        wav_writer_abort(&w);
        // EIO stands in when the writer gives no error number, so a failure still has a cause to
        // show.
        return reason(w.error_number != 0 ? w.error_number : EIO);
    }
    return "";
}

// Takes one of three routes by what check_recording finds: an unreadable file is refused, bare
// samples come through read_as_is, and the rest goes through the converter. On success the samples
// are at `rate`.
Recording read_recording(const std::string& path, const std::string& shown, int rate, int channel) {
    const RecordingCheck check = check_recording(path);
    if (check.route == RecordingRoute::unreadable) {
        return Recording{false, "cannot read " + shown + ": " + check.detail, {}};
    }
    ConvertSettings settings;
    settings.channel = channel;
    settings.rate = rate;
    if (check.route == RecordingRoute::as_is) {
        Recording raw = read_as_is(path, shown, channel);
        if (!raw.ok || rate == CONVERTED_RATE) return raw;
        // 8000 Hz by definition: resampled as any other file is.
        SampleArray array{raw.samples.data(), SampleType::int16,
                          static_cast<int64_t>(raw.samples.size()), 1, CONVERTED_RATE};
        Recording r;
        std::string detail;
        // read_as_is has checked the channel already and the array has just one, so the choice is
        // cleared.
        settings.channel = 0;
        if (convert_array(array, settings, &r.samples, nullptr, &detail) != ConvertStatus::ok) {
            r.error = "cannot convert " + shown + ": " + detail;
            return r;
        }
        r.ok = true;
        return r;
    }
    Recording r;
    Converter c;
    // The converter keeps its status, so the one check below covers a failed open and a failed
    // read.
    if (converter_open_file(path, settings, &c) == ConvertStatus::ok) {
        r.samples.assign(static_cast<std::size_t>(c.facts.samples), 0);
        converter_read(&c, r.samples.data(), c.facts.samples);
    }
    if (c.status != ConvertStatus::ok) {
        const char* what = c.status == ConvertStatus::channel_needed
                               ? "it has several channels: \"channel\" names the one to take"
                           : c.status == ConvertStatus::channel_out_of_range
                               ? "it has no such channel"
                               : "it cannot be converted";
        r.error = "cannot read " + shown + ": " + what + (c.detail.empty() ? "" : " (" + c.detail + ")");
        return r;
    }
    r.ok = true;
    return r;
}

// Turns -0.0 into 0, as the two compare equal, so that a name or message does not show a minus
// sign before zero.
std::string number_text(double value) { return analyze::shortest(value == 0.0 ? 0.0 : value); }

// Stem "a", noise "car", level -26 and SNR 10 give "a_car_-26dBov_snr10". The name serves as a
// folder name and as the path in the manifest, so it has to be unique within a set; mkdir fails on
// a repeat.
std::string test_name(const std::string& speech_stem, const std::string& noise, double level_db,
                      double snr_db) {
    return speech_stem + "_" + noise + "_" + number_text(level_db) + "dBov_snr" +
           number_text(snr_db);
}

// `folder` is put before relative file names and may be empty. Broken JSON, or JSON that is not an
// object, ends the reading at once; after that mistakes are collected, and `ok` is set only if
// there are none. Optional keys left out keep the defaults of Plan.
PlanRead parse_plan(const std::string& text, const std::string& name, const std::string& folder) {
    PlanRead read;
    Json json;
    try {
        json = Json::parse(text);
    } catch (const Json::exception& e) {
        // A syntax error, or a number no double holds (-1e400).
        std::string what = e.what();
        // Cuts the library's bracketed exception tag, so the message starts at "parse error" or
        // "number overflow"; with neither found the text is shown whole.
        std::size_t colon = what.find("parse error");
        if (colon == std::string::npos) colon = what.find("number overflow");
        read.errors.push_back(name + ": not valid JSON (" +
                              (colon == std::string::npos ? what : what.substr(colon)) + ")");
        return read;
    }
    PlanReader r{name, folder, &read};
    if (!json.is_object()) {
        r.error("the test-set description is a JSON object");
        return read;
    }
    Plan& plan = read.plan;
    plan.text = text;
    for (const auto& [key, value] : json.items()) {
        if (std::find(std::begin(KNOWN_KEYS), std::end(KNOWN_KEYS), key) == std::end(KNOWN_KEYS)) {
            r.error("unknown key '" + key + "'");
        }
    }
    for (const char* required : {"speech", "noise", "speech_level_dbov", "snr_db"}) {
        if (!json.contains(required)) r.error(std::string("\"") + required + "\" is missing");
    }
    // The contains test matters: operator[] on a missing key would add it with a null value.
    if (json.contains("speech")) r.speech(json["speech"]);
    if (json.contains("noise")) r.noise(json["noise"]);
    if (json.contains("speech_level_dbov")) {
        r.numbers(json["speech_level_dbov"], "speech_level_dbov", MIN_SPEECH_LEVEL_DB,
                  MAX_SPEECH_LEVEL_DB, "dBov", &plan.levels_db);
    }
    if (json.contains("snr_db")) {
        r.numbers(json["snr_db"], "snr_db", MIN_SNR_DB, MAX_SNR_DB, "dB", &plan.snrs_db);
    }
    if (json.contains("lead_in_s")) {
        const Json& v = json["lead_in_s"];
        if (!v.is_number() || !(v.get<double>() >= 0.0 && v.get<double>() <= MAX_LEAD_IN_SECONDS)) {
            r.error("\"lead_in_s\" is a number of seconds from 0 to " +
                    number_text(MAX_LEAD_IN_SECONDS));
        } else {
            plan.lead_in_seconds = v.get<double>();
        }
    }
    if (json.contains("rate")) {
        const Json& v = json["rate"];
        // The type is tested first, so 16000.0, a floating-point number to the library, is
        // refused.
        const bool allowed =
            v.is_number_integer() &&
            std::find(std::begin(SET_RATES), std::end(SET_RATES), v.get<int64_t>()) != std::end(SET_RATES);
        if (!allowed) {
            r.error("\"rate\" " + v.dump() + " is not allowed (8000, 16000, 32000 or 48000)");
        } else {
            plan.rate = v.get<int>();
        }
    }
    if (json.contains("seed")) {
        const Json& v = json["seed"];
        // The parser stores whole numbers without a minus sign as unsigned, up to 2^64-1, and
        // larger ones as floating point, which fail both tests.
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
            r.error("\"seed\" is a whole number from 0 to 2^64-1");
        } else {
            plan.seed = v.get<uint64_t>();
        }
    }
    if (json.contains("channel")) {
        const Json& v = json["channel"];
        // A number beyond the signed range, such as 2^64-1, turns into -1 here and is refused as
        // below 1.
        if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > 65535) {
            r.error("\"channel\" is a channel number counted from 1");
        } else {
            plan.channel = v.get<int>();
        }
    }
    if (json.contains("allow_clipping")) {
        if (!json["allow_clipping"].is_boolean()) {
            r.error("\"allow_clipping\" is true or false");
        } else {
            plan.allow_clipping = json["allow_clipping"].get<bool>();
        }
    }
    if (json.contains("tags")) r.tags(json["tags"]);
    read.ok = read.errors.empty();
    return read;
}

// Relative file names in a description count from the description's own folder, not the working
// directory: "sets/plan.json" gives "sets/", and "plan.json" gives an empty folder.
PlanRead read_plan(const std::string& path) {
    PlanRead read;
    if (const std::string p = file_problem(path); !p.empty()) {
        read.errors.push_back("cannot read the test-set description " + path + ": " + p);
        return read;
    }
    bool ok = false;
    const std::string text = file_bytes(path, &ok);
    if (!ok) {
        read.errors.push_back("cannot read the test-set description " + path + ": " + reason(errno));
        return read;
    }
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    return parse_plan(text, path, folder);
}

namespace {

// Where the set goes: missing or empty, or replaced with --force.
struct Destination {
    std::string folder;  // without trailing slashes
    bool exists = false;
    std::string real;  // its resolved path when it exists
};

// Changes nothing on disk. `problem` is looked at before `empty`, because folder_empty returns
// false for a failure as well, and --force must not override one.
bool check_destination(const std::string& given, bool force, Destination* d, Made* made) {
    d->folder = strip_slashes(given);
    if (d->folder.empty()) {
        made->errors.push_back("the test-set folder name is empty");
        return false;
    }
    std::string problem;
    const bool empty = folder_empty(d->folder, &d->exists, &problem);
    if (!problem.empty()) {
        made->errors.push_back("cannot make the test set in " + d->folder + ": " + problem);
        return false;
    }
    if (!empty && !force) {
        made->errors.push_back("the folder " + d->folder +
                               " is not empty (--force replaces its content)");
        return false;
    }
    if (d->exists) d->real = real_path(d->folder);
    return true;
}

// Every source read, digested and converted before anything is written.
std::vector<Source> read_sources(const Plan& plan, const Destination& d, Made* made) {
    // Speech goes in first, then noise, in the plan's order: scale_all and make_test_set find
    // speech i at sources[i] and noise j at sources[speech_count + j]. A source that fails keeps
    // its place with no samples, and the caller stops on the errors.
    std::vector<Source> sources;
    for (const SpeechSource& s : plan.speech) {
        sources.push_back(Source{"speech", s.file, s.path, "the speech file " + s.file, {}, {}});
    }
    for (const NoiseSource& n : plan.noise) {
        sources.push_back(Source{"noise", n.file, n.path,
                                 "the noise file " + n.file + " (" + n.name + ")", {}, {}});
    }
    for (Source& s : sources) {
        // Replacing the folder deletes its old content, so a source kept in it would be lost. Both
        // paths are resolved first, so that a link does not hide where the file lies.
        if (d.exists && inside(real_path(s.path), d.real)) {
            made->errors.push_back("the folder " + d.folder + " holds " + s.shown +
                                   ", which making the set there would remove");
            continue;
        }
        bool ok = false;
        const std::string bytes = file_bytes(s.path, &ok);
        if (!ok) {
            made->errors.push_back("cannot read " + s.shown + ": " + reason(errno));
            continue;
        }
        // The digest covers the file as stored, before conversion, so it can be compared with a
        // plain SHA-256 of the file.
        s.sha256 = analyze::sha256_hex(bytes);
        Recording read = read_recording(s.path, s.shown, plan.rate, plan.channel);
        if (!read.ok) {
            made->errors.push_back(read.error);
        } else if (read.samples.empty()) {
            made->errors.push_back(s.shown + " holds no samples");
        } else {
            s.samples = std::move(read.samples);
        }
    }
    return sources;
}

// The speech of every file at every level (scaled[speech][level]), and the
// refusals that need the samples: speech without activity or too loud,
// noise shorter than a test.
std::vector<std::vector<ScaledSpeech>> scale_all(const Plan& plan,
                                                 const std::vector<Source>& sources,
                                                 int64_t lead, Made* made) {
    const std::size_t speech_count = plan.speech.size();
    std::vector<std::vector<ScaledSpeech>> scaled(speech_count);
    for (std::size_t i = 0; i < speech_count; ++i) {
        const Source& s = sources[i];
        // The noise runs under the lead-in too, so it has to cover both: 1 s of lead-in and 8 s of
        // speech at 8000 Hz need 72000 samples.
        const int64_t length = lead + static_cast<int64_t>(s.samples.size());
        for (std::size_t j = 0; j < plan.noise.size(); ++j) {
            const Source& n = sources[speech_count + j];
            if (static_cast<int64_t>(n.samples.size()) < length) {
                made->errors.push_back(
                    n.shown + " holds " +
                    analyze::fixed(static_cast<double>(n.samples.size()) / plan.rate, 2) +
                    " s, shorter than the tests of " + s.shown + " (" +
                    analyze::fixed(static_cast<double>(length) / plan.rate, 2) +
                    " s with the lead-in)");
            }
        }
        for (const double level : plan.levels_db) {
            scaled[i].push_back(scale_speech(s.samples, lead, plan.rate, level, s.file));
            if (!scaled[i].back().ok) {
                made->errors.push_back(scaled[i].back().error);
                // The list for this file is now shorter than the levels; make_test_set returns on
                // the error before it would index the list.
                break;
            }
        }
    }
    return scaled;
}

void warn_of_quiet_noise(const Plan& plan, Made* made) {
    for (const double level : plan.levels_db) {
        for (const double snr : plan.snrs_db) {
            // The noise level is the speech level less the SNR: -26 dBov at 25 dB gives -51, below
            // the -48 of the message. One warning per pair of level and SNR is enough, as the
            // files do not enter the sum.
            if (level - snr <= COMFORT_NOISE_WARNING_DB) {
                made->warnings.push_back(
                    "level " + number_text(level) + " dBov with SNR " + number_text(snr) +
                    " dB puts the noise at " + number_text(level - snr) +
                    " dBov, at or below the comfort-noise limit (-48 dBov): its noise frames are "
                    "not used unless -cn is lowered");
            }
        }
    }
}

// The input: the lead-in and speech plus the noise segment at `gain`,
// rounded; the peak before rounding, for the clipping refusal.
std::vector<int16_t> mix(const std::vector<int16_t>& speech, int64_t lead, const int16_t* noise,
                         double gain, double* peak, int64_t* clipped) {
    // `noise` must hold as many samples as the lead-in and speech together. The sum is formed in
    // double and rounded once. `peak` is in sample units and may exceed full scale, which lets the
    // caller tell how far over the mix is.
    const int64_t length = lead + static_cast<int64_t>(speech.size());
    std::vector<int16_t> input(static_cast<std::size_t>(length));
    *peak = 0.0;
    for (int64_t k = 0; k < length; ++k) {
        const double s = k < lead ? 0.0 : static_cast<double>(speech[static_cast<std::size_t>(k - lead)]);
        const double x = s + static_cast<double>(noise[k]) * gain;
        *peak = std::max(*peak, std::fabs(x));
        input[static_cast<std::size_t>(k)] = round_to_pcm16(x, clipped);
    }
    return input;
}

std::string manifest_line(const MadeTest& t, const std::vector<Tag>& tags) {
    // Paths are relative to the set's folder, so the set can be moved. The output path is listed,
    // but make_test_set writes no file there. Tabs part the fields, which is why stems and tag
    // values had to pass one_field.
    std::string line = t.name + "/" + SPEECH_FILE + "\t" + t.name + "/" + INPUT_FILE + "\t" +
                       t.name + "/" + OUTPUT_FILE + "\tspeech_file=" + t.speech_stem +
                       "\tnoise=" + t.noise + "\tlevel=" + number_text(t.level_db) +
                       "\tsnr=" + number_text(t.snr_db);
    for (const Tag& tag : tags) line += "\t" + tag.key + "=" + tag.value;
    return line + "\n";
}

// Keeps the level asked for beside the level the meter read. speech_file is the name as the plan
// gives it, where the manifest has the stem. The offset counts samples at the set's rate.
Json test_record(const MadeTest& t, const std::string& speech_file) {
    Json jt;
    jt["name"] = t.name;
    jt["speech_file"] = speech_file;
    jt["noise"] = t.noise;
    jt["level_dbov"] = t.level_db;
    jt["snr_db"] = t.snr_db;
    jt["noise_offset"] = t.noise_offset;
    jt["measured_level_dbov"] = t.measured_level_db;
    jt["clipped_samples"] = t.clipped;
    return jt;
}

// testset.json: the description, the version, the sources' digests, the tests.
std::string set_record(const Plan& plan, const std::vector<Source>& sources, const Json& tests,
                       const std::string& version) {
    Json record;
    try {
        // Parsed again from the text, so the record holds the description itself with its keys in
        // order; a Plan whose text is not valid JSON gives null.
        record["description"] = Json::parse(plan.text);
    } catch (const Json::exception&) {
        record["description"] = nullptr;
    }
    record["version"] = version;
    record["rate"] = plan.rate;
    Json files = Json::array();
    for (const Source& s : sources) {
        files.push_back(Json{{"role", s.role}, {"file", s.file}, {"sha256", s.sha256}});
    }
    record["sources"] = files;
    record["tests"] = tests;
    // File names may hold bytes that are not UTF-8; the replace handler writes a substitute
    // character, where the default would throw.
    return record.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Moves the built set into place; the old content (with --force) moves
// aside first and goes once the new set stands.
bool move_into_place(BuildFolder* build, const Destination& d, Made* made) {
    std::string old;
    if (d.exists) {
        // mkdtemp claims an unused name by making an empty folder, and rename can put one folder
        // in the place of another that is empty. The name lies beside the destination, so the old
        // content is renamed, not copied.
        old = d.folder + ".old-XXXXXX";
        if (::mkdtemp(old.data()) == nullptr || ::rename(d.folder.c_str(), old.c_str()) != 0) {
            made->errors.push_back("cannot replace " + d.folder + ": " + reason(errno));
            ::rmdir(old.c_str());
            return false;
        }
    }
    // The destination does not exist between the two renames; if this one fails, the old folder is
    // moved back.
    if (::rename(build->path.c_str(), d.folder.c_str()) != 0) {
        // Kept, since the rename back may change errno.
        const int e = errno;
        if (!old.empty()) ::rename(old.c_str(), d.folder.c_str());
        made->errors.push_back("cannot move the test set into " + d.folder + ": " + reason(e));
        return false;
    }
    // The temporary name is gone now, so the destructor has nothing left to remove.
    build->keep = true;
    if (!old.empty()) remove_tree(old);
    return true;
}

}  // namespace

// Nothing is written until the sources have been read, converted and scaled. A failure after that
// returns early, and BuildFolder deletes the partial set; the destination is not touched before
// move_into_place. `ok` is set last, and on failure `tests` may still list tests whose files are
// gone.
Made make_test_set(const Plan& plan, const std::string& folder_given, const MakeOptions& options) {
    Made made;
    Destination d;
    if (!check_destination(folder_given, options.force, &d, &made)) return made;
    const std::vector<Source> sources = read_sources(plan, d, &made);
    if (!made.errors.empty()) return made;
    // Rounded to whole samples: 0.5 s at 16000 Hz is 8000.
    const auto lead = static_cast<int64_t>(std::llround(plan.lead_in_seconds * plan.rate));
    const std::vector<std::vector<ScaledSpeech>> scaled = scale_all(plan, sources, lead, &made);
    if (!made.errors.empty()) return made;
    warn_of_quiet_noise(plan, &made);

    BuildFolder build;
    {
        // Lies beside the destination, so the last step can be a rename. mkdtemp gives access to
        // the owner alone; the chmod below opens the folder to other readers, and the finished set
        // keeps that mode.
        std::string temp = d.folder + ".partial-XXXXXX";
        if (::mkdtemp(temp.data()) == nullptr) {
            made.errors.push_back("cannot make the test set in " + d.folder + ": " + reason(errno));
            return made;
        }
        ::chmod(temp.c_str(), 0755);
        build.path = temp;
    }
    const std::size_t speech_count = plan.speech.size();
    std::string manifest;
    Json tests = Json::array();
    // The noise segments each noise gave so far: (offset, length).
    std::vector<std::vector<std::pair<int64_t, int64_t>>> taken(plan.noise.size());
    // The segment is drawn once per pair of speech and noise, outside the loops over level and
    // SNR, so the tests of one pair share the same noise and differ in scaling alone. The loop
    // order is also the order of the manifest, the record and `tests`.
    for (std::size_t i = 0; i < speech_count; ++i) {
        const SpeechSource& sp = plan.speech[i];
        const int64_t length = lead + static_cast<int64_t>(sources[i].samples.size());
        for (std::size_t j = 0; j < plan.noise.size(); ++j) {
            const Source& n = sources[speech_count + j];
            // The number of places where the segment can start: 10 samples of noise and a length
            // of 8 leave 0, 1 and 2, so 3.
            const int64_t span = static_cast<int64_t>(n.samples.size()) - length + 1;
            const int64_t offset =
                draw_offset(plan.seed, sp.stem, plan.noise[j].name, span, length, taken[j]);
            // Recorded per noise, so that the draws for later speech files can avoid it.
            taken[j].emplace_back(offset, length);
            const int16_t* segment = n.samples.data() + offset;
            const double noise_db = rms_db(segment, length);
            // No gain brings silence up to a level; the gain worked out below would be infinite.
            if (!std::isfinite(noise_db)) {
                made.errors.push_back("the noise segment of " + n.shown + " for " + sources[i].shown +
                                      " (samples " + std::to_string(offset) + " to " +
                                      std::to_string(offset + length) + ") is silent");
                return made;
            }
            for (std::size_t l = 0; l < plan.levels_db.size(); ++l) {
                const ScaledSpeech& speech = scaled[i][l];
                for (const double snr : plan.snrs_db) {
                    MadeTest t;
                    t.speech_stem = sp.stem;
                    t.noise = plan.noise[j].name;
                    t.level_db = plan.levels_db[l];
                    t.snr_db = snr;
                    t.noise_offset = offset;
                    t.measured_level_db = speech.level_db;
                    t.name = test_name(sp.stem, t.noise, t.level_db, snr);
                    double peak = 0.0;
                    // Starts from the level the meter read, not the one asked for: speech at -26,
                    // an SNR of 10 and a segment at -30 give a gain of -6 dB, which puts the noise
                    // at -36.
                    const std::vector<int16_t> input =
                        mix(speech.samples, lead, segment,
                            gain_of_db(speech.level_db - snr - noise_db), &peak, &t.clipped);
                    // A refusal ends the whole run, not this test alone, so a set does not come
                    // out with tests missing.
                    if (t.clipped > 0 && !plan.allow_clipping) {
                        made.errors.push_back(
                            "the test " + t.name + " would clip: its peak is " +
                            analyze::fixed(db_of_gain(peak / PCM16_FULL_SCALE), 2) + " dBov (" +
                            std::to_string(t.clipped) +
                            " samples); \"allow_clipping\": true makes it clipped");
                        return made;
                    }
                    if (t.clipped > 0) {
                        made.warnings.push_back("the test " + t.name + " is clipped in " +
                                                std::to_string(t.clipped) + " samples");
                    }
                    const std::string dir = build.path + "/" + t.name;
                    // The next steps run only while `w` is empty, so the first failure is the one
                    // reported.
                    std::string w = ::mkdir(dir.c_str(), 0755) == 0 ? "" : reason(errno);
                    if (w.empty()) w = write_wav(dir + "/" + SPEECH_FILE, speech.samples, lead, plan.rate);
                    // `input` already contains the lead-in, hence 0 here where the speech file
                    // passes `lead`; the two files come out equally long.
                    if (w.empty()) w = write_wav(dir + "/" + INPUT_FILE, input, 0, plan.rate);
                    if (!w.empty()) {
                        made.errors.push_back("cannot write the test " + t.name + " in " +
                                              d.folder + ": " + w);
                        return made;
                    }
                    manifest += manifest_line(t, plan.tags);
                    tests.push_back(test_record(t, sp.file));
                    made.tests.push_back(t);
                }
            }
        }
    }
    // Written after the loops, as the manifest and the record list the tests made there.
    std::string w = write_text_file(build.path + "/" + MANIFEST_FILE, manifest);
    if (w.empty()) {
        w = write_text_file(build.path + "/" + DESCRIPTION_COPY_FILE,
                            set_record(plan, sources, tests, options.version));
    }
    if (!w.empty()) {
        made.errors.push_back("cannot write the manifest of the test set in " + d.folder + ": " + w);
        return made;
    }
    if (!move_into_place(&build, d, &made)) return made;
    made.ok = true;
    return made;
}

}  // namespace nsm::testset
