/*
 * Turns the command line into an Options value, or into one error text that names the option at
 * fault. A single table describes the options; the parser takes spellings, value kinds and ranges
 * from it, and the help text is printed from it. parse_options walks the arguments once: each
 * option is split into key and value, noted as a switch or mode, then its value is checked and
 * stored. Rules about options taken together wait until the walk has ended, because options may
 * come in any order. These checks also settle the modes that are entered late, and they guarantee
 * the number of file names that the modes index afterwards.
 */
#include "apps/ns_analyze/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "results/compare.h"
#include "nsmeasure/keys.h"


namespace nsm::analyze {
namespace {

// The table row of --jobs holds this as its largest value, so it is both the limit enforced and
// the number the error message prints.
constexpr int MAX_JOBS = 4096;


// Zero and negative numbers fail here although strict_int32 reads them. On failure the target
// keeps its old value.
bool strict_positive_int(const std::string& text, int* value) {
    int32_t v = 0;
    if (!strict_int32(text, &v) || v < 1) return false;
    *value = v;
    return true;
}

// Splits at the first slash: "3/8" gives index 3 and count 8, while "9/8" fails because the index
// exceeds the count, and "/8" has no index to read. Both results are written together at the end,
// so a refused text leaves neither half behind.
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

// A new key needs a row in OPTION_TABLE, or it can't be spelled on the command line, and a place
// in apply or note_switch, or it has no effect. The value none has no row on purpose: it marks a
// spelling that matched nothing.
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

// How an option's value is read; `none`: a switch, which takes no value.
enum class ValueKind { none, delay, decimal, count, seconds, tolerance, name, command, shard, gate };

// One row per option: how it is spelled, what its value is and may be, and
// its lines in --help. Parsing, the help and (through the help) the bash
// completion all read this table. `before` is the help text printed ahead
// of the row (a section's heading); `value` names the value in the help;
// `help` is the description, '\n' starting each further line at the
// description column; `what` names the value in errors.
struct OptionRow {
    // row_of returns the first row with a given key, so a second row for the same key would be
    // found by its spelling but read with the first row's kind and limits.
    Opt key;
    // Compared with the whole argument, dash included, so "-j4" does not match "-j".
    std::string_view short_name;  // "-di", or empty
    std::string_view long_name;   // without "--"
    // This alone decides whether an argument is consumed as the value; the text in `value` is for
    // the help and has no say in it.
    ValueKind kind;
    std::string_view value;
    int32_t low = 0;   // count: the smallest accepted
    // As 0 means no limit, a row can't express a largest value of 0. The limit also changes the
    // error text, which adds the range only when there is one.
    int32_t high = 0;  // count: the largest accepted, 0 for no limit
    std::string_view what;  // a count with a largest value: its range follows
    std::string_view before;
    std::string_view help;
};

// Rows are printed in this order, and a section's heading hangs on its first row, so moving that
// row moves the heading with it. Text shown for a value may cover more than the option takes:
// --summary shows RESULTS but is a switch whose file arrives as a plain name, and --make-tests
// takes FILE as its value while DIR stays a plain name.
constexpr OptionRow OPTION_TABLE[] = {
    {Opt::input_delay, "-di", "input-delay", ValueKind::delay, "N", 0, 0,
     "a whole number of samples in the signed 32-bit range",
     "\nMeasurement settings (as ns_measure's -di, -do, -cn, -sp):\n",
     "the input starts N samples later (default 0)"},
    {Opt::output_delay, "-do", "output-delay", ValueKind::delay, "N", 0, 0,
     "a whole number of samples in the signed 32-bit range", "",
     "the output starts N samples later (default 0)"},
    {Opt::comfort_noise, "-cn", "comfort-noise", ValueKind::decimal, "X", 0, 0, "a decimal number",
     "",
     "noise frames with input at or below X dBov are\n"
     "  not used (default -48; above -48 is taken as -48)"},
    {Opt::pause_threshold, "-sp", "pause-threshold", ValueKind::decimal, "Y", 0, 0,
     "a decimal number", "",
     "speech-pause threshold in dB relative to the\n"
     "  ASL (default -35; above -25 is taken as -25)"},
    {Opt::find_delays, "", "find-delays", ValueKind::none, "", 0, 0, "", "\nDelays:\n",
     "only estimate the input and output delays\n"
     "  against the clean speech and print them\n"
     "  (exit status 0 when both were found)"},
    {Opt::auto_delays, "", "auto-delays", ValueKind::none, "", 0, 0, "", "",
     "measure with the estimated delays (in a\n"
     "  manifest, 'auto' in a delay field does so\n"
     "  for that test alone)"},
    {Opt::max_delay, "", "max-delay", ValueKind::count, "N", 0, MAX_DELAY_LIMIT,
     "a whole number of samples", "",
     "search delays from -N to N samples\n"
     "  (default 2000 = 250 ms, at most 80000)"},
    {Opt::no_delay_check, "", "no-delay-check", ValueKind::none, "", 0, 0, "", "",
     "do not check the given delays against the\n"
     "  recordings (the rows and the report say so)"},
    {Opt::json, "", "json", ValueKind::none, "", 0, 0, "",
     "Given delays are checked against confident estimates; a difference of\n"
     "more than one sample is a warning.\n"
     "\n"
     "Output:\n",
     "one JSON object instead of the text report\n"
     "  (JSON lines with --batch)"},
    {Opt::svg, "", "svg", ValueKind::name, "FILE", 0, 0, "file", "",
     "also draw the measurement as an SVG picture"},
    {Opt::convert, "", "convert", ValueKind::none, "", 0, 0, "",
     "\nOther formats (refused without --convert):\n",
     "convert files that are not 16-bit mono 8000 Hz\n"
     "  PCM: read with libsndfile (WAV, RF64, AIFF,\n"
     "  FLAC, Ogg, CAF, ...) or libmpg123 (MP3), one\n"
     "  channel, resampled to 8000 Hz with libsoxr\n"
     "  (very high quality), rounded to 16 bits\n"
     "  without dither"},
    {Opt::g711, "", "g711", ValueKind::none, "", 0, 0, "", "",
     "decode files named .ul or .ulaw (u-law) and .al\n"
     "  or .alaw (A-law) as headerless G.711, 8000 Hz,\n"
     "  one channel (implies --convert)"},
    {Opt::channel, "", "channel", ValueKind::count, "N", 1, 0, "a channel number counted from 1",
     "",
     "the channel to take from files with several\n"
     "  (counted from 1; needed for them)"},
    {Opt::write_converted, "", "write-converted", ValueKind::name, "DIR", 0, 0, "folder", "",
     "also write the three recordings as measured to\n"
     "  DIR/speech.wav, input.wav, output.wav (16-bit\n"
     "  mono 8000 Hz), which ns_measure measures the same"},
    {Opt::batch, "", "batch", ValueKind::name, "MANIFEST", 0, 0, "manifest", "\nBatches:\n",
     "measure every test of a TSV manifest, one test\n"
     "  a line: speech input output [input_delay\n"
     "  [output_delay]] (empty delays: -di, -do);\n"
     "  '#' starts a comment line; paths are\n"
     "  relative to the manifest's folder (to the\n"
     "  working directory for a pipe or /dev/stdin)\n"
     "key=value fields after a test's files are its\n"
     "  tags, one CSV column per key"},
    {Opt::jobs, "-j", "jobs", ValueKind::count, "N", 1, MAX_JOBS, "a number of jobs",
     "", "measure N tests at once (default: one per core)"},
    {Opt::shard, "", "shard", ValueKind::shard, "K/N", 0, 0, "K/N with whole numbers 1 <= K <= N",
     "",
     "measure only tests K, K+N, K+2N, ..., as a shard\n"
     "  output for --merge"},
    {Opt::merge, "", "merge", ValueKind::none, "", 0, 0, "", "",
     "join the outputs of --shard 1/N ... N/N into\n"
     "  what the whole batch prints"},
    {Opt::summary, "", "summary", ValueKind::none, "RESULTS", 0, 0, "",
     "\nResults of batches (their CSV or JSON lines):\n",
     "per figure, over all tests and per tag value:\n"
     "  counts, mean, median, standard deviation and a\n"
     "  95 % bootstrap interval of the mean"},
    {Opt::compare, "", "compare", ValueKind::none, "BASELINE CANDIDATE", 0, 0, "", "",
     "pair the tests by speech and input; per figure\n"
     "  the mean difference (candidate - baseline,\n"
     "  larger is better) with its interval, tests\n"
     "  improved, within the tolerance and worse"},
    {Opt::tolerance, "", "tolerance", ValueKind::tolerance, "DB", 0, 0,
     "a tolerance of 0 dB or more", "", "unchanged within DB of 0 (default 0.1)"},
    {Opt::fail_if_worse, "", "fail-if-worse", ValueKind::gate, "FIGURE=DB[,FIGURE=DB]...", 0, 0, "",
     "",
     "exit status 1 when a figure's mean difference\n"
     "  (tnlr, nplr, snri, dsn), over all tests or\n"
     "  within a tag value, is below -DB"},
    {Opt::requirements, "", "requirements", ValueKind::name, "FILE", 0, 0, "file", "",
     "judge the results (of --summary, the candidate\n"
     "  of --compare, or the batch) against the\n"
     "  limits of the JSON profile FILE; exit status\n"
     "  1 when one is not met"},
    {Opt::plots, "", "plots", ValueKind::name, "DIR", 0, 0, "folder", "",
     "write each figure's mean and 95 % interval over\n"
     "  a numeric tag as DIR/FIGURE_over_TAG.svg (the\n"
     "  page of --html shows the same plots)"},
    {Opt::over, "", "over", ValueKind::name, "TAG", 0, 0, "tag", "",
     "the numeric tag of the plots (default snr)"},
    {Opt::hash, "", "hash", ValueKind::none, "", 0, 0, "", "",
     "a batch's rows carry each recording's SHA-256,\n"
     "  which --compare checks between the sides"},
    {Opt::by, "", "by", ValueKind::name, "TAG", 0, 0, "tag", "",
     "a line per value of TAG (default noise)"},
    {Opt::html, "", "html", ValueKind::name, "FILE", 0, 0, "file", "",
     "also write a page of the batch, summary or\n"
     "  comparison (pictures of a batch's tests in\n"
     "  FILE's name less .html plus _pictures/)"},
    {Opt::csv, "", "csv", ValueKind::none, "", 0, 0, "", "",
     "CSV instead of the text of --summary and\n"
     "  --compare (--json: one JSON object)"},
    {Opt::make_tests, "", "make-tests", ValueKind::name, "FILE DIR", 0, 0, "test-set description",
     "\nTest sets and suppressors:\n",
     "make the test set that the description FILE\n"
     "  (JSON) describes in DIR: each test's speech.wav\n"
     "  and input.wav, manifest.tsv and testset.json"},
    {Opt::force, "", "force", ValueKind::none, "", 0, 0, "", "",
     "with --make-tests: replace DIR's content"},
    {Opt::suppressor, "", "suppressor", ValueKind::command, "CMD", 0, 0, "", "",
     "with --batch: run CMD on every test's input\n"
     "  ({input}, {output}, {rate} and {test} are\n"
     "  replaced; no shell unless CMD is sh -c '...'),\n"
     "  or a baseline: builtin:speex[:DB],\n"
     "  builtin:webrtc[:LEVEL]; then measure the\n"
     "  outputs with the estimated delays"},
    {Opt::outputs, "", "outputs", ValueKind::name, "RUN", 0, 0, "folder", "",
     "with --suppressor: write RUN/TEST/output.wav\n"
     "  and RUN/run.json"},
    {Opt::suppressor_timeout, "", "suppressor-timeout", ValueKind::seconds, "S", 0, 0,
     "a number of seconds above 0", "", "stop a run of CMD after S seconds"},
    {Opt::help, "-h", "help", ValueKind::none, "", 0, 0, "", "\n", "show this help and exit"},
    {Opt::version, "", "version", ValueKind::none, "", 0, 0, "", "",
     "show the version and how it was built"},
};

// Where the descriptions start in --help; a longer head gets a line of its own.
constexpr std::size_t HELP_COLUMN = 28;

// The null result for a key without a row is relied on: takes_value and apply both test for it.
const OptionRow* row_of(Opt key) {
    for (const OptionRow& row : OPTION_TABLE) {
        if (row.key == key) return &row;
    }
    return nullptr;
}

// An option without a row counts as taking no value, so the caller never reads past it for one.
bool takes_value(Opt key) {
    const OptionRow* row = row_of(key);
    return row != nullptr && row->kind != ValueKind::none;
}

// For example, "--jobs: '0' is not a number of jobs from 1 to 4096". The value is quoted as typed,
// control characters included; main cleans the message for the terminal when it prints it.
std::string not_a(const std::string& spelled, const std::string& value, const std::string& what) {
    return spelled + ": '" + value + "' is not " + what;
}

// A file or folder name, which must not be empty; `what` names it in the error.
std::string set_name(const std::string& spelled, const std::string& value, const char* what,
                     std::string* name) {
    // An empty string in Options stands for "not given" in the later checks and in main, so an
    // empty name must be refused here; otherwise --svg= would silently act as if it were absent.
    if (value.empty()) return spelled + ": the " + what + " name is empty";
    *name = value;
    return "";
}

// A value read by its row's kind, before it is stored.
struct Value {
    // Holds the result of the delay and count kinds; the other kinds leave it alone. Which member
    // is meaningful follows from the row's kind, and apply must read the matching one.
    int32_t whole = 0;
    double number = 0.0;
    // The defaults describe the whole batch as one shard, 1/1.
    int shard_index = 1;
    int shard_count = 1;
};

// Reads `text` as `row` says; returns the error, empty when it was fine.
// Names, commands and gates are checked where they are stored.
std::string read_value(const OptionRow& row, const std::string& spelled, const std::string& text,
                       Value* v) {
    // The error texts are joined from std::string, which has no operator+ for a string_view in
    // C++17, hence the copy.
    const std::string what(row.what);
    switch (row.kind) {
        case ValueKind::delay:
            return strict_int32(text, &v->whole) ? "" : not_a(spelled, text, what);
        case ValueKind::count:
            // The range is checked after the number is read. With --jobs 5000 the number parses
            // but exceeds 4096, so the range is named; with --channel 0 the row has no upper limit
            // and the message is just "is not a channel number counted from 1".
            if (!strict_int32(text, &v->whole) || v->whole < row.low ||
                (row.high != 0 && v->whole > row.high)) {
                // A range is named as the row holds it.
                return not_a(spelled, text,
                             row.high == 0 ? what
                                           : what + " from " + std::to_string(row.low) + " to " +
                                                 std::to_string(row.high));
            }
            return "";
        case ValueKind::decimal:
            // Only the spelling and finiteness are checked. Values beyond the useful range are
            // accepted here and adjusted by within_limits after the loop.
            if (!strict_double(text, &v->number)) return not_a(spelled, text, what);
            // Written as a number but too large for a double (-1e999): no
            // setting a report could show.
            if (!std::isfinite(v->number)) return not_a(spelled, text, "a finite number");
            return "";
        case ValueKind::seconds:
            // The comparison is negated so that a NaN, which compares false with everything, is
            // refused too; infinity passes it and needs the separate test. Zero is refused, which
            // lets suppressor_problem take 0 as "no timeout given".
            if (!strict_double(text, &v->number) || !(v->number > 0.0) ||
                !std::isfinite(v->number)) {
                return not_a(spelled, text, what);
            }
            return "";
        case ValueKind::tolerance:
            // Unlike the seconds, 0 is accepted here: it asks for no tolerance at all. The negated
            // comparison again catches a NaN.
            if (!strict_double(text, &v->number) || !(v->number >= 0.0) ||
                !std::isfinite(v->number)) {
                return not_a(spelled, text, what);
            }
            return "";
        case ValueKind::shard:
            return parse_shard(text, &v->shard_index, &v->shard_count) ? ""
                                                                       : not_a(spelled, text, what);
        // Names, commands and gates arrive here and pass unread. A new kind that is not given a
        // case above would also be accepted without a check.
        default:
            return "";
    }
}

// Stores one option's value; returns the error, empty when it was fine.
std::string apply(Opt key, const std::string& spelled, const std::string& text, Options* o) {
    // Called for switches too, which leave at once because note_switch has dealt with them.
    // --batch, --tolerance and --make-tests are handled in both places: note_switch records that
    // they were given, this stores their value.
    const OptionRow* row = row_of(key);
    if (row == nullptr || row->kind == ValueKind::none) return "";
    Value v;
    // The value is checked in full before the switch below, so a refused one never reaches the
    // options. When an option is repeated, the later assignment replaces the earlier one: "-di 5
    // -di 9" leaves 9.
    std::string error = read_value(*row, spelled, text, &v);
    if (!error.empty()) return error;
    const char* what = row->what.data();  // the table's literals end in '\0'
    MeasurementOptions& m = o->measurement;
    switch (key) {
        case Opt::input_delay: m.input_delay = v.whole; return "";
        case Opt::output_delay: m.output_delay = v.whole; return "";
        case Opt::comfort_noise: m.comfort_noise_max_db = v.number; return "";
        case Opt::pause_threshold: m.pause_threshold_db = v.number; return "";
        case Opt::svg: return set_name(spelled, text, what, &o->svg_path);
        case Opt::html: return set_name(spelled, text, what, &o->html_path);
        case Opt::batch: return set_name(spelled, text, what, &o->manifest);
        case Opt::requirements: return set_name(spelled, text, what, &o->requirements_path);
        case Opt::plots: return set_name(spelled, text, what, &o->plots_folder);
        case Opt::over: return set_name(spelled, text, what, &o->over_tag);
        case Opt::by: return set_name(spelled, text, what, &o->by_tag);
        case Opt::write_converted:
            return set_name(spelled, text, what, &o->conversion.write_folder);
        case Opt::make_tests: return set_name(spelled, text, what, &o->test_set_plan);
        case Opt::outputs: return set_name(spelled, text, what, &o->outputs_folder);
        case Opt::suppressor:
            // An empty command would look like no suppressor at all to the checks that follow, so
            // it is stopped here.
            if (text.empty()) return spelled + ": the command is empty";
            o->suppressor = text;
            return "";
        case Opt::suppressor_timeout: o->suppressor_timeout = v.number; return "";
        case Opt::jobs: o->jobs = v.whole; return "";
        case Opt::max_delay: o->max_delay = v.whole; return "";
        case Opt::channel: o->conversion.settings.channel = v.whole; return "";
        case Opt::shard:
            o->shard_index = v.shard_index;
            o->shard_count = v.shard_count;
            // Needed beside the two numbers, because --shard 1/1 stores the same values as no
            // --shard. main goes by this flag when it decides whether to write the shard's head
            // and end lines.
            o->sharded = true;
            return "";
        case Opt::tolerance: o->tolerance_db = v.number; return "";
        case Opt::fail_if_worse: {
            std::string problem;
            // parse_gate supplies the reason itself; only the option's spelling is put in front of
            // it.
            if (!parse_gate(text, &o->gate, &problem)) return spelled + ": " + problem;
            return "";
        }
        default:
            return "";
    }
}

// The modes that read results rather than recordings, and --html.
std::string check_result_modes(const Options& o, int modes) {
    // This comes first because o.mode holds only the first mode given, and the tests below would
    // judge the others by it. The count is of options, not of distinct modes, so --batch given
    // twice is refused as well.
    if (modes > 1) return "choose one of --batch, --summary, --compare and --merge";
    if (!o.html_path.empty() && o.mode == Mode::single) {
        return "--html needs --batch, --summary or --compare";
    }
    // The gate judges a mean difference between two sides, which no other mode has.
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
    // Both tags only shape the page and the plots, so without either output they would go unused.
    if ((!o.over_tag.empty() || !o.by_tag.empty()) && o.html_path.empty() &&
        o.plots_folder.empty()) {
        // When both tags are given, the message names --over.
        return std::string(o.over_tag.empty() ? "--by" : "--over") + " needs --html or --plots";
    }
    if (o.csv && o.json) return "choose one of --csv and --json";
    if (o.csv && o.mode != Mode::summary && o.mode != Mode::compare) {
        return "--csv needs --summary or --compare (a batch prints CSV unless --json)";
    }
    // From here on the rules concern the two modes that read results files. The other modes get
    // their file counts and remaining rules from combination_problem.
    if (o.mode != Mode::summary && o.mode != Mode::compare) return "";
    const char* option = o.mode == Mode::summary ? "--summary" : "--compare";
    const std::size_t files = o.mode == Mode::summary ? 1 : 2;
    // A comparison needs its two files in the order baseline, candidate; the order can't be
    // checked, only the count.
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

// One option as written on the command line.
struct WrittenOption {
    // Stays none when no row matches, which read_option turns into the "unknown option" error.
    Opt key = Opt::none;  // none: no option is spelled so
    std::string spelled;  // as errors name it: the long name without "=VALUE"
    std::string value;
    bool has_value = false;  // "--name=VALUE"
};

// What the loop over the arguments notes for the checks after it.
struct Seen {
    // Every option given, in order: a mode that takes no other option asks
    // this, not whether a setting differs from its default, since a value
    // held to its limit or written as the default is given all the same.
    std::vector<Opt> given;
    int modes = 0;  // --batch, --summary, --compare and --merge given
    // Recorded as a flag because the stored tolerance can't show whether it was typed or is the
    // default.
    bool tolerance = false;
    // This and make_tests are kept apart from the count of modes: both modes are entered only
    // after the loop, once it is known what else was given.
    bool find_delays = false;
    bool make_tests = false;
};

// Which option `arg` spells; a long one may carry its value after '='.
WrittenOption read_spelling(const std::string& arg) {
    // "--max-delay=500" gives the name "max-delay" and the value "500". Names must match in full,
    // so an abbreviation such as "--max" stays unknown. Short options don't split at '=', and
    // "-j=4" is therefore unknown too.
    WrittenOption w;
    w.spelled = arg;
    if (arg.rfind("--", 0) == 0) {
        // Splitting at the first '=' keeps later ones in the value: "--fail-if-worse=snri=0.5"
        // yields "snri=0.5".
        const std::size_t equals = arg.find('=');
        const std::string_view name = std::string_view(arg).substr(
            2, equals == std::string::npos ? std::string::npos : equals - 2);
        w.spelled = "--" + std::string(name);
        for (const OptionRow& row : OPTION_TABLE) {
            if (row.long_name == name) w.key = row.key;
        }
        if (equals != std::string::npos) {
            // Set even when nothing follows the '=', so that "--svg=" is reported as an empty name
            // and does not swallow the next argument.
            w.has_value = true;
            w.value = arg.substr(equals + 1);
        }
    } else {
        for (const OptionRow& row : OPTION_TABLE) {
            if (!row.short_name.empty() && row.short_name == arg) w.key = row.key;
        }
    }
    return w;
}

// Reads the option at argv[*i] and, when it takes one and none came after
// '=', its value from the next argument, moving *i past it.
std::string read_option(int argc, const char* const* argv, int* i, WrittenOption* w) {
    // The index moves only when a separate value is consumed; the caller's loop then steps past
    // the last argument used.
    const std::string arg = argv[*i];
    *w = read_spelling(arg);
    if (w->key == Opt::none) return "unknown option '" + arg + "'";
    // "--json=" fails here as well, since the '=' itself counts and not the text after it.
    if (!takes_value(w->key) && w->has_value) return w->spelled + " takes no value";
    if (takes_value(w->key) && !w->has_value) {
        if (*i + 1 >= argc) return w->spelled + " needs a value";
        // The next argument is taken whatever it looks like. That is what lets "-di -80" set a
        // negative delay, and it also means that "--svg --json" names a picture file "--json".
        w->value = argv[++*i];
    }
    return "";
}

// The options without a value: switches and modes.
void note_switch(Opt key, Options* o, Seen* seen) {
    // Runs for each option, including those with a value, because a few of these also set a mode
    // or a flag. Keys without a line here pass through unchanged.
    if (key == Opt::json) o->json = true;
    if (key == Opt::convert) o->conversion.convert = true;
    // Decoding G.711 is a conversion: it brings --convert with it.
    if (key == Opt::g711) o->conversion.convert = o->conversion.settings.g711 = true;
    if (key == Opt::csv) o->csv = true;
    if (key == Opt::batch || key == Opt::summary || key == Opt::compare || key == Opt::merge) {
        // Further modes are counted but don't replace the first one. check_result_modes refuses
        // the run when the count passes 1.
        ++seen->modes;
        const Mode mode = key == Opt::batch     ? Mode::batch
                          : key == Opt::summary ? Mode::summary
                          : key == Opt::compare ? Mode::compare
                                                : Mode::merge;
        // Testing for single also keeps a --help or --version seen earlier: after "--help --batch
        // m.tsv" the mode is still help.
        if (o->mode == Mode::single) o->mode = mode;
    }
    seen->tolerance = seen->tolerance || key == Opt::tolerance;
    if (key == Opt::auto_delays) o->auto_delays = true;
    if (key == Opt::no_delay_check) o->delay_check = false;
    if (key == Opt::hash) o->hash = true;
    if (key == Opt::find_delays) seen->find_delays = true;
    if (key == Opt::make_tests) seen->make_tests = true;
    if (key == Opt::force) o->force = true;
    // Help wins over version in either order: it overwrites the mode without a test, while
    // --version gives way to it. Both overwrite a mode such as batch.
    if (key == Opt::help) o->mode = Mode::help;
    if (key == Opt::version && o->mode != Mode::help) o->mode = Mode::version;
}

// An option given other than those `allowed`.
bool other_option_given(const Seen& seen, std::initializer_list<Opt> allowed) {
    // Looks at what was typed, so an option repeating its default still counts. An allowed option
    // may appear more than once.
    return std::any_of(seen.given.begin(), seen.given.end(), [&](Opt key) {
        return std::find(allowed.begin(), allowed.end(), key) == allowed.end();
    });
}

// --merge joins the shard outputs as they are: any other option would
// change what the shards measured or printed, or go unused.
std::string merge_problem(const Options& o, const Seen& seen) {
    // The general test below would refuse --shard too; testing it first gives a message that fits
    // the likely mix-up of the two options.
    if (o.sharded) return "--merge joins shard outputs; drop --shard";
    if (!o.suppressor.empty()) return "--merge joins shard outputs; --suppressor runs with --batch";
    if (other_option_given(seen, {Opt::merge})) {
        return "--merge takes the format and the settings from the shard outputs; it takes no "
               "other option";
    }
    // One file is enough to get past this; whether the shards are complete is left to the merge
    // itself.
    if (o.names.empty()) return "--merge needs the shard outputs to join";
    return "";
}

// --find-delays is a mode of its own, which takes no other mode or output.
std::string enter_find_delays(Options* o, int modes) {
    // The first conflict found is the one named. --batch must be tested before the count of modes,
    // because it raises that count too and would otherwise be reported as one of the other three.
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
    // The mode was still single until now, as the chain above has ruled out the other modes.
    // Setting it here makes the checks that follow judge the command line as --find-delays.
    o->mode = Mode::find_delays;
    return "";
}

std::string conversion_problem(const Options& o) {
    // --g711 has already switched conversion on by this point, so it needs no rule of its own.
    if (o.conversion.convert) return "";
    // 0 stands for "no channel chosen": the table accepts only 1 and above, so it can't come from
    // the command line.
    if (o.conversion.settings.channel != 0) {
        return "--channel picks the channel to convert and needs --convert";
    }
    if (!o.conversion.write_folder.empty()) return "--write-converted needs --convert";
    return "";
}

std::string batch_problem(const Options& o) {
    // A batch has many tests, but the folder receives one fixed set of names, speech.wav,
    // input.wav and output.wav.
    if (!o.conversion.write_folder.empty()) {
        return "--write-converted writes one test and cannot be used with --batch";
    }
    // Plain names have no meaning beside a manifest. Only the first is quoted, which is enough to
    // find the slip.
    if (!o.names.empty()) {
        return "--batch takes its tests from the manifest, not '" + o.names[0] + "'";
    }
    if (!o.svg_path.empty()) return "--svg draws one test and cannot be used with --batch";
    return "";
}

// One test: measured, or only its delays found.
std::string single_test_problem(const Options& o) {
    if (o.shard_count != 1 || o.shard_index != 1) return "--shard needs --batch";
    // run_single and run_find_delays index the names 0 to 2 without looking at the size, so this
    // count is their precondition.
    if (o.names.size() != 3) {
        return "expected three files, SPEECH INPUT OUTPUT, but got " +
               std::to_string(o.names.size());
    }
    return "";
}

// --make-tests writes a test set and measures nothing: it takes no other
// mode, setting or output.
std::string enter_make_tests(Options* o, const Seen& seen) {
    // Asks which options were typed, so "-di 0" is refused although it changes nothing.
    const bool other = other_option_given(seen, {Opt::make_tests, Opt::force});
    if (other) return "--make-tests makes a test set and takes no other option but --force";
    // The description was consumed as the option's value, so "--make-tests plan.json out" leaves
    // one name, "out". main takes names[0] as the folder and depends on this check.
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
        // A typed timeout is above 0, so 0 can only mean that none was given.
        if (o.suppressor_timeout != 0.0) return "--suppressor-timeout needs --suppressor";
        return "";
    }
    if (o.mode != Mode::batch) return "--suppressor runs over a batch and needs --batch";
    // main builds the run folder and the record's path from this name, so an empty one must not
    // get through.
    if (o.outputs_folder.empty()) {
        return "--suppressor needs --outputs RUN, the folder its outputs go to";
    }
    return "";
}

// The options taken together, once all are read; may settle the mode on
// --find-delays.
std::string combination_problem(Options* o, const Seen& seen) {
    // The order matters. --make-tests refuses nearly everything and returns at once; --find-delays
    // must settle the mode before the checks that read it; the rules shared by several modes come
    // next, and those of the single mode last.
    if (o->force && !seen.make_tests) return "--force needs --make-tests";
    if (seen.make_tests) return enter_make_tests(o, seen);
    if (seen.find_delays) {
        // Success falls through deliberately: conversion and the result options are still checked,
        // and the three file names are counted at the end.
        std::string error = enter_find_delays(o, seen.modes);
        if (!error.empty()) return error;
    }
    std::string error = conversion_problem(*o);
    if (!error.empty()) return error;
    error = check_result_modes(*o, seen.modes);
    // Reported only when the earlier checks found nothing, so their message is kept.
    if (error.empty() && seen.tolerance && o->mode != Mode::compare) {
        error = "--tolerance needs --compare";
    }
    if (!error.empty()) return error;
    error = suppressor_problem(*o);
    if (!error.empty()) return error;
    switch (o->mode) {
        case Mode::summary:
        case Mode::compare:
            // Their file counts were settled in check_result_modes.
            return "";
        case Mode::merge:
            return merge_problem(*o, seen);
        case Mode::batch:
            return batch_problem(*o);
        // Reached by a single test and by --find-delays; help and version left in parse_options,
        // and --make-tests returned above.
        default:
            return single_test_problem(*o);
    }
}

}  // namespace

// Stops at the first bad option and returns its error. Callers should look at the options only
// when ok is set, since after an error they hold whatever was read up to that point.
ParsedOptions parse_options(int argc, const char* const* argv) {
    ParsedOptions parsed;
    Options& o = parsed.options;
    Seen seen;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" and an empty argument count as names, not options. Names and options may be
        // mixed freely until "--", after which even "-x" is a name.
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            o.names.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        WrittenOption w;
        // May advance i past a separate value, so arg must not be taken as the last argument read
        // after this call.
        parsed.error = read_option(argc, argv, &i, &w);
        if (!parsed.error.empty()) return parsed;
        seen.given.push_back(w.key);
        // Runs before the value is checked, which does no harm: if apply refuses the value, the
        // parse ends there.
        note_switch(w.key, &o, &seen);
        parsed.error = apply(w.key, w.spelled, w.value, &o);
        if (!parsed.error.empty()) return parsed;
    }
    // Done once after the loop, when the last of any repeated settings is known. The list of given
    // options is not affected by the adjustment.
    o.measurement = within_limits(o.measurement);
    // Help and version stand whatever else was given.
    if (o.mode == Mode::help || o.mode == Mode::version) {
        // Skips the checks on combinations, so "--help --csv --json" still prints the help. An
        // unknown option or a refused value is an error even beside --help, because the loop has
        // already returned.
        parsed.ok = true;
        return parsed;
    }
    parsed.error = combination_problem(&o, seen);
    parsed.ok = parsed.error.empty();
    return parsed;
}

namespace {

// The options' part of --help, from the table.
std::string option_help() {
    // Each row becomes a head, such as "  -j, --jobs N", and its description lines at a fixed
    // column. The bash completion reads this text, so a change of layout reaches it too.
    std::string text;
    for (const OptionRow& row : OPTION_TABLE) {
        text += row.before;
        std::string head = "  ";
        if (row.short_name.empty()) {
            // Four blanks replace a short form like "-j, " and keep the long names in line; "-di,
            // " is one character wider and shifts its long name by one.
            head += "    ";
        } else {
            head += row.short_name;
            head += ", ";
        }
        head += "--";
        head += row.long_name;
        if (!row.value.empty()) {
            head += ' ';
            head += row.value;
        }
        // "      --json" is 12 characters long and gets 16 blanks to reach column 28. Heads of 27
        // or 28 characters still get two blanks, so their first line starts slightly further
        // right. The test also keeps the unsigned subtraction from wrapping around.
        if (head.size() <= HELP_COLUMN) {
            head += std::string(std::max<std::size_t>(HELP_COLUMN - head.size(), 2), ' ');
        } else {
            head += "\n" + std::string(HELP_COLUMN, ' ');
        }
        text += head;
        const std::string_view help = row.help;
        std::size_t start = 0;
        // Runs once for a description without '\n' and once more for each one it holds. Blanks
        // that follow a '\n' in the table are kept and indent the continuation lines.
        while (true) {
            const std::size_t end = help.find('\n', start);
            text += help.substr(start, end == std::string_view::npos ? help.npos : end - start);
            text += '\n';
            // Leaving before the padding is added keeps stray blanks from the start of the next
            // row.
            if (end == std::string_view::npos) break;
            text += std::string(HELP_COLUMN, ' ');
            start = end + 1;
        }
    }
    return text;
}

}  // namespace

// The options come from the table and the column names from csv_header, so neither can drift from
// what the program does. The synopsis lines are written out by hand: a new mode needs its own
// "or:" line here.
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
           "those of ns_measure for the same files and settings.\n" +
           option_help() +
           "\n"
           "A batch prints one CSV row per test in manifest order:\n"
           "  " +
           csv_header(BATCH_CSV_COLUMNS) +
           "Exit status: 0 when every test was measured, 1 otherwise.\n";
}

}  // namespace nsm::analyze
