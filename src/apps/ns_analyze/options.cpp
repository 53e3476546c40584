#include "apps/ns_analyze/options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "results/compare.h"
#include "nsmeasure/keys.h"


namespace nsm::analyze {
namespace {

constexpr int MAX_JOBS = 4096;


bool strict_positive_int(const std::string& text, int* value) {
    int32_t v = 0;
    if (!strict_int32(text, &v) || v < 1) return false;
    *value = v;
    return true;
}

bool parse_shard(const std::string& text, int* index, int* count) {
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) return false;
    int k = 0;
    int n = 0;
    if (!strict_positive_int(text.substr(0, slash), &k) ||
        !strict_positive_int(text.substr(slash + 1), &n) || k > n) {
        return false;
    }
    *index = k;
    *count = n;
    return true;
}

enum class Opt {
    none,
    input_delay,
    output_delay,
    comfort_noise,
    pause_threshold,
    json,
    svg,
    batch,
    jobs,
    shard,
    merge,
    help,
    version,
    summary,
    compare,
    tolerance,
    fail_if_worse,
    html,
    csv,
    convert,
    g711,
    channel,
    write_converted,
    find_delays,
    auto_delays,
    no_delay_check,
    max_delay,
    requirements,
    over,
    by,
    plots,
    hash,
    make_tests,
    force,
    suppressor,
    outputs,
    suppressor_timeout
};

struct Spelling {
    std::string_view text;
    Opt key;
};

constexpr Spelling SHORT_OPTIONS[] = {
    {"-di", Opt::input_delay},     {"-do", Opt::output_delay}, {"-cn", Opt::comfort_noise},
    {"-sp", Opt::pause_threshold}, {"-j", Opt::jobs},          {"-h", Opt::help},
};
constexpr Spelling LONG_OPTIONS[] = {
    {"input-delay", Opt::input_delay},
    {"output-delay", Opt::output_delay},
    {"comfort-noise", Opt::comfort_noise},
    {"pause-threshold", Opt::pause_threshold},
    {"json", Opt::json},
    {"svg", Opt::svg},
    {"batch", Opt::batch},
    {"jobs", Opt::jobs},
    {"shard", Opt::shard},
    {"merge", Opt::merge},
    {"help", Opt::help},
    {"version", Opt::version},
    {"summary", Opt::summary},
    {"compare", Opt::compare},
    {"tolerance", Opt::tolerance},
    {"fail-if-worse", Opt::fail_if_worse},
    {"html", Opt::html},
    {"csv", Opt::csv},
    {"convert", Opt::convert},
    {"g711", Opt::g711},
    {"channel", Opt::channel},
    {"write-converted", Opt::write_converted},
    {"find-delays", Opt::find_delays},
    {"auto-delays", Opt::auto_delays},
    {"no-delay-check", Opt::no_delay_check},
    {"max-delay", Opt::max_delay},
    {"requirements", Opt::requirements},
    {"over", Opt::over},
    {"by", Opt::by},
    {"plots", Opt::plots},
    {"hash", Opt::hash},
    {"make-tests", Opt::make_tests},
    {"force", Opt::force},
    {"suppressor", Opt::suppressor},
    {"outputs", Opt::outputs},
    {"suppressor-timeout", Opt::suppressor_timeout},
};

bool takes_value(Opt key) {
    return key != Opt::json && key != Opt::help && key != Opt::version && key != Opt::none &&
           key != Opt::summary && key != Opt::compare && key != Opt::csv &&
           key != Opt::convert && key != Opt::g711 && key != Opt::merge &&
           key != Opt::find_delays && key != Opt::auto_delays && key != Opt::no_delay_check &&
           key != Opt::hash &&
           key != Opt::force;
}

std::string not_a(const std::string& spelled, const std::string& value, const std::string& what) {
    return spelled + ": '" + value + "' is not " + what;
}

// A file or folder name, which must not be empty; `what` names it in the error.
std::string set_name(const std::string& spelled, const std::string& value, const char* what,
                     std::string* name) {
    if (value.empty()) return spelled + ": the " + what + " name is empty";
    *name = value;
    return "";
}

// -di, -do, -cn and -sp: the settings ns_measure has too.
std::string apply_measurement(Opt key, const std::string& spelled, const std::string& value,
                              MeasurementOptions* m) {
    if (key == Opt::input_delay || key == Opt::output_delay) {
        int32_t delay = 0;
        if (!strict_int32(value, &delay)) {
            return not_a(spelled, value, "a whole number of samples in the signed 32-bit range");
        }
        (key == Opt::input_delay ? m->input_delay : m->output_delay) = delay;
        return "";
    }
    double x = 0.0;
    if (!strict_double(value, &x)) return not_a(spelled, value, "a decimal number");
    // Written as a number but too large for a double (-1e999): no
    // setting a report could show.
    if (!std::isfinite(x)) return not_a(spelled, value, "a finite number");
    (key == Opt::comfort_noise ? m->comfort_noise_max_db : m->pause_threshold_db) = x;
    return "";
}

// Stores one option's value; returns the error, empty when it was fine.
std::string apply(Opt key, const std::string& spelled, const std::string& value, Options* o) {
    switch (key) {
        case Opt::input_delay:
        case Opt::output_delay:
        case Opt::comfort_noise:
        case Opt::pause_threshold:
            return apply_measurement(key, spelled, value, &o->measurement);
        case Opt::svg:
            return set_name(spelled, value, "file", &o->svg_path);
        case Opt::html:
            return set_name(spelled, value, "file", &o->html_path);
        case Opt::batch:
            return set_name(spelled, value, "manifest", &o->manifest);
        case Opt::requirements:
            return set_name(spelled, value, "file", &o->requirements_path);
        case Opt::plots:
            return set_name(spelled, value, "folder", &o->plots_folder);
        case Opt::over:
            return set_name(spelled, value, "tag", &o->over_tag);
        case Opt::by:
            return set_name(spelled, value, "tag", &o->by_tag);
        case Opt::write_converted:
            return set_name(spelled, value, "folder", &o->conversion.write_folder);
        case Opt::make_tests:
            return set_name(spelled, value, "test-set description", &o->test_set_plan);
        case Opt::outputs:
            return set_name(spelled, value, "folder", &o->outputs_folder);
        case Opt::suppressor:
            if (value.empty()) return spelled + ": the command is empty";
            o->suppressor = value;
            return "";
        case Opt::suppressor_timeout:
            if (!strict_double(value, &o->suppressor_timeout) || !(o->suppressor_timeout > 0.0) ||
                !std::isfinite(o->suppressor_timeout)) {
                return not_a(spelled, value, "a number of seconds above 0");
            }
            return "";
        case Opt::jobs:
            if (!strict_positive_int(value, &o->jobs) || o->jobs > MAX_JOBS) {
                return not_a(spelled, value, "a number of jobs from 1 to 4096");
            }
            return "";
        case Opt::max_delay: {
            int32_t range = 0;
            if (!strict_int32(value, &range) || range < 0 || range > MAX_DELAY_LIMIT) {
                return not_a(spelled, value,
                             "a whole number of samples from 0 to " +
                                 std::to_string(MAX_DELAY_LIMIT));
            }
            o->max_delay = range;
            return "";
        }
        case Opt::channel:
            if (!strict_positive_int(value, &o->conversion.settings.channel)) {
                return not_a(spelled, value, "a channel number counted from 1");
            }
            return "";
        case Opt::shard:
            if (!parse_shard(value, &o->shard_index, &o->shard_count)) {
                return not_a(spelled, value, "K/N with whole numbers 1 <= K <= N");
            }
            o->sharded = true;
            return "";
        case Opt::tolerance:
            if (!strict_double(value, &o->tolerance_db) || !(o->tolerance_db >= 0.0) ||
                !std::isfinite(o->tolerance_db)) {
                return not_a(spelled, value, "a tolerance of 0 dB or more");
            }
            return "";
        case Opt::fail_if_worse: {
            std::string problem;
            if (!parse_gate(value, &o->gate, &problem)) return spelled + ": " + problem;
            return "";
        }
        default:
            return "";
    }
}

// The modes that read results rather than recordings, and --html.
std::string check_result_modes(const Options& o, int modes) {
    if (modes > 1) return "choose one of --batch, --summary, --compare and --merge";
    if (!o.html_path.empty() && o.mode == Mode::single) {
        return "--html needs --batch, --summary or --compare";
    }
    if (o.mode != Mode::compare && !o.gate.empty()) return "--fail-if-worse needs --compare";
    if (!o.requirements_path.empty() && o.mode != Mode::batch && o.mode != Mode::summary &&
        o.mode != Mode::compare) {
        return "--requirements needs --batch, --summary or --compare";
    }
    if (o.hash && o.mode != Mode::batch) return "--hash needs --batch";
    if (!o.plots_folder.empty() && o.mode != Mode::batch && o.mode != Mode::summary &&
        o.mode != Mode::compare) {
        return "--plots needs --batch, --summary or --compare";
    }
    if ((!o.over_tag.empty() || !o.by_tag.empty()) && o.html_path.empty() &&
        o.plots_folder.empty()) {
        return std::string(o.over_tag.empty() ? "--by" : "--over") + " needs --html or --plots";
    }
    if (o.csv && o.json) return "choose one of --csv and --json";
    if (o.csv && o.mode != Mode::summary && o.mode != Mode::compare) {
        return "--csv needs --summary or --compare (a batch prints CSV unless --json)";
    }
    if (o.mode != Mode::summary && o.mode != Mode::compare) return "";
    const char* option = o.mode == Mode::summary ? "--summary" : "--compare";
    const std::size_t files = o.mode == Mode::summary ? 1 : 2;
    if (o.names.size() != files) {
        return std::string(option) +
               (o.mode == Mode::summary ? " takes one results file, RESULTS,"
                                        : " takes two results files, BASELINE CANDIDATE,") +
               " but got " + std::to_string(o.names.size());
    }
    if (!o.svg_path.empty()) return std::string("--svg draws one test and cannot be used with ") + option;
    if (o.shard_count != 1 || o.shard_index != 1) return "--shard needs --batch";
    return "";
}

// --merge joins the shard outputs as they are: an option that would change
// what the shards measured or printed has no place beside it.
std::string merge_problem(const Options& o) {
    const MeasurementOptions defaults;
    const MeasurementOptions& m = o.measurement;
    if (o.sharded) return "--merge joins shard outputs; drop --shard";
    if (o.json || !o.svg_path.empty() || !o.html_path.empty() || o.jobs != 0 ||
        o.conversion.convert || o.conversion.settings.channel != 0 ||
        m.input_delay != defaults.input_delay ||
        m.output_delay != defaults.output_delay ||
        m.comfort_noise_max_db != defaults.comfort_noise_max_db ||
        m.pause_threshold_db != defaults.pause_threshold_db) {
        return "--merge takes the format and the settings from the shard outputs; it takes no "
               "other option";
    }
    if (!o.suppressor.empty()) return "--merge joins shard outputs; --suppressor runs with --batch";
    if (o.names.empty()) return "--merge needs the shard outputs to join";
    return "";
}


// One option as written on the command line.
struct WrittenOption {
    Opt key = Opt::none;  // none: no option is spelled so
    std::string spelled;  // as errors name it: the long name without "=VALUE"
    std::string value;
    bool has_value = false;  // "--name=VALUE"
};

// What the loop over the arguments notes for the checks after it.
struct Seen {
    int modes = 0;  // --batch, --summary, --compare and --merge given
    bool tolerance = false;
    bool find_delays = false;
    bool make_tests = false;
};

// Which option `arg` spells; a long one may carry its value after '='.
WrittenOption read_spelling(const std::string& arg) {
    WrittenOption w;
    w.spelled = arg;
    if (arg.rfind("--", 0) == 0) {
        const std::size_t equals = arg.find('=');
        const std::string_view name = std::string_view(arg).substr(
            2, equals == std::string::npos ? std::string::npos : equals - 2);
        w.spelled = "--" + std::string(name);
        for (const Spelling& s : LONG_OPTIONS) {
            if (s.text == name) w.key = s.key;
        }
        if (equals != std::string::npos) {
            w.has_value = true;
            w.value = arg.substr(equals + 1);
        }
    } else {
        for (const Spelling& s : SHORT_OPTIONS) {
            if (s.text == arg) w.key = s.key;
        }
    }
    return w;
}

// Reads the option at argv[*i] and, when it takes one and none came after
// '=', its value from the next argument, moving *i past it.
std::string read_option(int argc, const char* const* argv, int* i, WrittenOption* w) {
    const std::string arg = argv[*i];
    *w = read_spelling(arg);
    if (w->key == Opt::none) return "unknown option '" + arg + "'";
    if (!takes_value(w->key) && w->has_value) return w->spelled + " takes no value";
    if (takes_value(w->key) && !w->has_value) {
        if (*i + 1 >= argc) return w->spelled + " needs a value";
        w->value = argv[++*i];
    }
    return "";
}

// The options without a value: switches and modes.
void note_switch(Opt key, Options* o, Seen* seen) {
    if (key == Opt::json) o->json = true;
    if (key == Opt::convert) o->conversion.convert = true;
    // Decoding G.711 is a conversion: it brings --convert with it.
    if (key == Opt::g711) o->conversion.convert = o->conversion.settings.g711 = true;
    if (key == Opt::csv) o->csv = true;
    if (key == Opt::batch || key == Opt::summary || key == Opt::compare || key == Opt::merge) {
        ++seen->modes;
        const Mode mode = key == Opt::batch     ? Mode::batch
                          : key == Opt::summary ? Mode::summary
                          : key == Opt::compare ? Mode::compare
                                                : Mode::merge;
        if (o->mode == Mode::single) o->mode = mode;
    }
    seen->tolerance = seen->tolerance || key == Opt::tolerance;
    if (key == Opt::auto_delays) o->auto_delays = true;
    if (key == Opt::no_delay_check) o->delay_check = false;
    if (key == Opt::hash) o->hash = true;
    if (key == Opt::find_delays) seen->find_delays = true;
    if (key == Opt::make_tests) seen->make_tests = true;
    if (key == Opt::force) o->force = true;
    if (key == Opt::help) o->mode = Mode::help;
    if (key == Opt::version && o->mode != Mode::help) o->mode = Mode::version;
}

// --find-delays is a mode of its own, which takes no other mode or output.
std::string enter_find_delays(Options* o, int modes) {
    const char* other = !o->manifest.empty()   ? "--batch"
                        : modes > 0            ? "--summary, --compare or --merge"
                        : !o->svg_path.empty() ? "--svg"
                        : !o->html_path.empty() ? "--html"
                        : o->auto_delays       ? "--auto-delays"
                        : !o->delay_check      ? "--no-delay-check"
                        : !o->conversion.write_folder.empty() ? "--write-converted"
                                                              : nullptr;
    if (other != nullptr) {
        return std::string("--find-delays only prints the delays of one test; it takes no ") +
               other;
    }
    o->mode = Mode::find_delays;
    return "";
}

std::string conversion_problem(const Options& o) {
    if (o.conversion.convert) return "";
    if (o.conversion.settings.channel != 0) {
        return "--channel picks the channel to convert and needs --convert";
    }
    if (!o.conversion.write_folder.empty()) return "--write-converted needs --convert";
    return "";
}

std::string batch_problem(const Options& o) {
    if (!o.conversion.write_folder.empty()) {
        return "--write-converted writes one test and cannot be used with --batch";
    }
    if (!o.names.empty()) {
        return "--batch takes its tests from the manifest, not '" + o.names[0] + "'";
    }
    if (!o.svg_path.empty()) return "--svg draws one test and cannot be used with --batch";
    return "";
}

// One test: measured, or only its delays found.
std::string single_test_problem(const Options& o) {
    if (o.shard_count != 1 || o.shard_index != 1) return "--shard needs --batch";
    if (o.names.size() != 3) {
        return "expected three files, SPEECH INPUT OUTPUT, but got " +
               std::to_string(o.names.size());
    }
    return "";
}

// --make-tests writes a test set and measures nothing: it takes no other
// mode, setting or output.
std::string enter_make_tests(Options* o, const Seen& seen) {
    const Options defaults;
    const bool other =
        seen.modes > 0 || seen.find_delays || seen.tolerance || o->json || o->csv ||
        !o->svg_path.empty() || !o->html_path.empty() || o->conversion.convert ||
        o->conversion.settings.channel != 0 || !o->conversion.write_folder.empty() ||
        o->jobs != 0 || o->sharded || o->auto_delays || o->max_delay != defaults.max_delay ||
        !o->gate.empty() || !o->suppressor.empty() || !o->outputs_folder.empty() ||
        o->suppressor_timeout != 0.0 || !o->requirements_path.empty() ||
        !o->plots_folder.empty() || !o->over_tag.empty() || !o->by_tag.empty() || o->hash ||
        o->measurement.input_delay != defaults.measurement.input_delay ||
        o->measurement.output_delay != defaults.measurement.output_delay ||
        o->measurement.comfort_noise_max_db != defaults.measurement.comfort_noise_max_db ||
        o->measurement.pause_threshold_db != defaults.measurement.pause_threshold_db;
    if (other) return "--make-tests makes a test set and takes no other option but --force";
    if (o->names.size() != 1) {
        return "--make-tests takes the description and one folder, FILE DIR, but got " +
               std::to_string(o->names.size()) + " folders";
    }
    o->mode = Mode::make_tests;
    return "";
}

// --suppressor and what goes with it: a batch, a folder for the outputs.
std::string suppressor_problem(const Options& o) {
    if (o.suppressor.empty()) {
        if (!o.outputs_folder.empty()) return "--outputs needs --suppressor";
        if (o.suppressor_timeout != 0.0) return "--suppressor-timeout needs --suppressor";
        return "";
    }
    if (o.mode != Mode::batch) return "--suppressor runs over a batch and needs --batch";
    if (o.outputs_folder.empty()) {
        return "--suppressor needs --outputs RUN, the folder its outputs go to";
    }
    return "";
}

// The options taken together, once all are read; may settle the mode on
// --find-delays.
std::string combination_problem(Options* o, const Seen& seen) {
    if (o->force && !seen.make_tests) return "--force needs --make-tests";
    if (seen.make_tests) return enter_make_tests(o, seen);
    if (seen.find_delays) {
        std::string error = enter_find_delays(o, seen.modes);
        if (!error.empty()) return error;
    }
    std::string error = conversion_problem(*o);
    if (!error.empty()) return error;
    error = check_result_modes(*o, seen.modes);
    if (error.empty() && seen.tolerance && o->mode != Mode::compare) {
        error = "--tolerance needs --compare";
    }
    if (!error.empty()) return error;
    error = suppressor_problem(*o);
    if (!error.empty()) return error;
    switch (o->mode) {
        case Mode::summary:
        case Mode::compare:
            return "";
        case Mode::merge:
            return merge_problem(*o);
        case Mode::batch:
            return batch_problem(*o);
        default:
            return single_test_problem(*o);
    }
}

}  // namespace

ParsedOptions parse_options(int argc, const char* const* argv) {
    ParsedOptions parsed;
    Options& o = parsed.options;
    Seen seen;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            o.names.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        WrittenOption w;
        parsed.error = read_option(argc, argv, &i, &w);
        if (!parsed.error.empty()) return parsed;
        note_switch(w.key, &o, &seen);
        parsed.error = apply(w.key, w.spelled, w.value, &o);
        if (!parsed.error.empty()) return parsed;
    }
    o.measurement = within_limits(o.measurement);
    // Help and version stand whatever else was given.
    if (o.mode == Mode::help || o.mode == Mode::version) {
        parsed.ok = true;
        return parsed;
    }
    parsed.error = combination_problem(&o, seen);
    parsed.ok = parsed.error.empty();
    return parsed;
}

std::string usage_text(const std::string& program) {
    return "Usage: " + program +
           " [OPTION]... SPEECH INPUT OUTPUT\n"
           "  or:  " +
           program +
           " [OPTION]... --batch MANIFEST\n"
           "  or:  " +
           program +
           " [OPTION]... --summary RESULTS\n"
           "  or:  " +
           program +
           " [OPTION]... --compare BASELINE CANDIDATE\n"
           "  or:  " +
           program +
           " --merge SHARD_OUTPUT...\n"
           "  or:  " +
           program +
           " --make-tests FILE DIR [--force]\n"
           "Show how a noise-suppressor measurement came out: the frame counts, the\n"
           "active speech level, the class thresholds and categories, the speech-band\n"
           "and noise statistics and the figures TNLR, NPLR, SNRI and DSN, which equal\n"
           "those of ns_measure for the same files and settings.\n"
           "\n"
           "Measurement settings (as ns_measure's -di, -do, -cn, -sp):\n"
           "  -di, --input-delay N      the input starts N samples later (default 0)\n"
           "  -do, --output-delay N     the output starts N samples later (default 0)\n"
           "  -cn, --comfort-noise X    noise frames with input at or below X dBov are\n"
           "                              not used (default -48; above -48 is taken as -48)\n"
           "  -sp, --pause-threshold Y  speech-pause threshold in dB relative to the\n"
           "                              ASL (default -35; above -25 is taken as -25)\n"
           "\n"
           "Delays:\n"
           "      --find-delays         only estimate the input and output delays\n"
           "                              against the clean speech and print them\n"
           "                              (exit status 0 when both were found)\n"
           "      --auto-delays         measure with the estimated delays (in a\n"
           "                              manifest, 'auto' in a delay field does so\n"
           "                              for that test alone)\n"
           "      --max-delay N         search delays from -N to N samples\n"
           "                              (default 2000 = 250 ms, at most 80000)\n"
           "      --no-delay-check      do not check the given delays against the\n"
           "                              recordings (the rows and the report say so)\n"
           "Given delays are checked against confident estimates; a difference of\n"
           "more than one sample is a warning.\n"
           "\n"
           "Output:\n"
           "      --json                one JSON object instead of the text report\n"
           "                              (JSON lines with --batch)\n"
           "      --svg FILE            also draw the measurement as an SVG picture\n"
           "\n"
           "Other formats (refused without --convert):\n"
           "      --convert             convert files that are not 16-bit mono 8000 Hz\n"
           "                              PCM: read with libsndfile (WAV, RF64, AIFF,\n"
           "                              FLAC, Ogg, CAF, ...) or libmpg123 (MP3), one\n"
           "                              channel, resampled to 8000 Hz with libsoxr\n"
           "                              (very high quality), rounded to 16 bits\n"
           "                              without dither\n"
           "      --g711                decode files named .ul or .ulaw (u-law) and .al\n"
           "                              or .alaw (A-law) as headerless G.711, 8000 Hz,\n"
           "                              one channel (implies --convert)\n"
           "      --channel N           the channel to take from files with several\n"
           "                              (counted from 1; needed for them)\n"
           "      --write-converted DIR  also write the three recordings as measured to\n"
           "                              DIR/speech.wav, input.wav, output.wav (16-bit\n"
           "                              mono 8000 Hz), which ns_measure measures the same\n"
           "\n"
           "Batches:\n"
           "      --batch MANIFEST      measure every test of a TSV manifest, one test\n"
           "                              a line: speech input output [input_delay\n"
           "                              [output_delay]] (empty delays: -di, -do);\n"
           "                              '#' starts a comment line; paths are\n"
           "                              relative to the manifest's folder (to the\n"
           "                              working directory for a pipe or /dev/stdin)\n"
           "                            key=value fields after a test's files are its\n"
           "                              tags, one CSV column per key\n"
           "  -j, --jobs N              measure N tests at once (default: one per core)\n"
           "      --shard K/N           measure only tests K, K+N, K+2N, ..., as a shard\n"
           "                              output for --merge\n"
           "      --merge               join the outputs of --shard 1/N ... N/N into\n"
           "                              what the whole batch prints\n"
           "\n"
           "Results of batches (their CSV or JSON lines):\n"
           "      --summary RESULTS     per figure, over all tests and per tag value:\n"
           "                              counts, mean, median, standard deviation and a\n"
           "                              95 % bootstrap interval of the mean\n"
           "      --compare BASELINE CANDIDATE\n"
           "                            pair the tests by speech and input; per figure\n"
           "                              the mean difference (candidate - baseline,\n"
           "                              larger is better) with its interval, tests\n"
           "                              improved, within the tolerance and worse\n"
           "      --tolerance DB        unchanged within DB of 0 (default 0.1)\n"
           "      --fail-if-worse FIGURE=DB[,FIGURE=DB]...\n"
           "                            exit status 1 when a figure's mean difference\n"
           "                              (tnlr, nplr, snri, dsn), over all tests or\n"
           "                              within a tag value, is below -DB\n"
           "      --requirements FILE   judge the results (of --summary, the candidate\n"
           "                              of --compare, or the batch) against the\n"
           "                              limits of the JSON profile FILE; exit status\n"
           "                              1 when one is not met\n"
           "      --plots DIR           write each figure's mean and 95 % interval over\n"
           "                              a numeric tag as DIR/FIGURE_over_TAG.svg (the\n"
           "                              page of --html shows the same plots)\n"
           "      --over TAG            the numeric tag of the plots (default snr)\n"
           "      --hash                a batch's rows carry each recording's SHA-256,\n"
           "                              which --compare checks between the sides\n"
           "      --by TAG              a line per value of TAG (default noise)\n"
           "      --html FILE           also write a page of the batch, summary or\n"
           "                              comparison (pictures of a batch's tests in\n"
           "                              FILE's name less .html plus _pictures/)\n"
           "      --csv                 CSV instead of the text of --summary and\n"
           "                              --compare (--json: one JSON object)\n"
           "\n"
           "Test sets and suppressors:\n"
           "      --make-tests FILE DIR  make the test set that the description FILE\n"
           "                              (JSON) describes in DIR: each test's speech.wav\n"
           "                              and input.wav, manifest.tsv and testset.json\n"
           "      --force               with --make-tests: replace DIR's content\n"
           "      --suppressor CMD      with --batch: run CMD on every test's input\n"
           "                              ({input}, {output}, {rate} and {test} are\n"
           "                              replaced; no shell unless CMD is sh -c '...'),\n"
           "                              or a baseline: builtin:speex[:DB],\n"
           "                              builtin:webrtc[:LEVEL]; then measure the\n"
           "                              outputs with the estimated delays\n"
           "      --outputs RUN         with --suppressor: write RUN/TEST/output.wav\n"
           "                              and RUN/run.json\n"
           "      --suppressor-timeout S  stop a run of CMD after S seconds\n"
           "\n"
           "  -h, --help                show this help and exit\n"
           "      --version             show the version and how it was built\n"
           "\n"
           "A batch prints one CSV row per test in manifest order:\n"
           "  " +
           csv_header(BATCH_CSV_COLUMNS) +
           "Exit status: 0 when every test was measured, 1 otherwise.\n";
}

}  // namespace nsm::analyze
