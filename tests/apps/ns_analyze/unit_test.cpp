// The pieces of ns_analyze on their own: strict option values, number
// forms, the command line, the manifest, shards and the progress text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "report/analysis.h"
#include "apps/ns_analyze/batch.h"
#include "apps/ns_analyze/options.h"
#include "report/text_format.h"
#include "apps/ns_measure/command_line.h"
#include "support/test_support.h"
#include "synth.h"

namespace nsm::analyze {
namespace {

// The whole text has to be a decimal integer that fits: blanks, trailing letters, a fraction or a
// value out of range all refuse it. Leading zeros and a plus sign are accepted.
TEST(StrictNumbers, Int32Table) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    };
    // The lowest value is spelled as a subtraction because 2147483648 does not fit an int, so
    // negating that literal would not give an int constant.
    const Case cases[] = {
        {"0", true, 0},
        {"12", true, 12},
        {"-7", true, -7},
        {"+5", true, 5},
        {"007", true, 7},
        {"-0", true, 0},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"12abc", false, 0},
        {"abc", false, 0},
        {"", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1.0", false, 0},
        {"-", false, 0},
        {"0x10", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        int32_t v = 0;
        EXPECT_EQ(strict_int32(c.text, &v), c.ok) << c.text;
        // The value counts only on success; the zeros in the refused rows say nothing about what
        // is left in v.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// Where strict_double accepts a text, it must give the same number as the lenient
// parse_leading_double, so the two command lines agree on well-formed values.
TEST(StrictNumbers, DoubleTableAgreesWithLeadingParse) {
    const char* good[] = {"-48", "-60.5", "+3", ".5", "5.", "-1e2", "1E-3", "-0.0", "12.5e+1"};
    for (const char* text : good) {
        // No text in the list means 1.0, so a parser that returned true without storing a value
        // would be caught.
        double v = 1.0;
        ASSERT_TRUE(strict_double(text, &v)) << text;
        EXPECT_EQ(v, parse_leading_double(text)) << text;
    }
    // Each of these has something a lenient reader might let pass: a half-finished exponent, a
    // blank at either end, a word such as nan, a hexadecimal form or a decimal comma.
    const char* bad[] = {"",    "abc", "1x",    "-",    ".",    "1e",   "1e+",
                         "nan", "inf", "0x1p3", " -48", "-48 ", "--48", "1,5"};
    for (const char* text : bad) {
        double v = 0.0;
        EXPECT_FALSE(strict_double(text, &v)) << text;
    }
}

TEST(NumberForms, ShortestReadsBackToTheSameDouble) {
    // The values include ones that are hard to print: 5e-324 is the smallest positive double, and
    // -25.981541572500504 carries 17 significant digits.
    const double values[] = {29.573303, -2.389108,           0.1, 1e-5,       -1e300, 5e-324,
                             1.0 / 3.0, -25.981541572500504, 0.0, 123456789.0};
    for (const double v : values) {
        const std::string text = shortest(v);
        // Reading the text back has to give the same double, so no digit that matters may be
        // dropped.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
        EXPECT_EQ(json_number(v), text);
    }
    EXPECT_EQ(shortest(29.573303), "29.573303");
    EXPECT_EQ(shortest(std::nan("")), "nan");
    // JSON has no way to write NaN or infinity, so both become null.
    EXPECT_EQ(json_number(std::nan("")), "null");
    EXPECT_EQ(json_number(std::numeric_limits<double>::infinity()), "null");
}

TEST(NumberForms, CsvAndJsonEscapes) {
    // A CSV field is quoted only when it holds something special, and a quote inside it is
    // doubled.
    EXPECT_EQ(csv_field("a.raw"), "a.raw");
    EXPECT_EQ(csv_field("a,b.raw"), "\"a,b.raw\"");
    EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    EXPECT_EQ(xml_text("a<b & \"c\">"), "a&lt;b &amp; &quot;c&quot;&gt;");
    // The explicit length keeps the NUL inside the string, and the NUL comes out as U+FFFD. The
    // expected literal is split before the b because b is a hexadecimal digit and would otherwise
    // be read as part of the last escape.
    EXPECT_EQ(csv_field(std::string("a\0b", 3)), "a\xEF\xBF\xBD" "b");
}

TEST(NumberForms, BytesThatAreNotUtf8) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string text;
        bool valid;
        std::string json;  // without the quotes
        std::string xml;
    };
    // Invalid input gets one U+FFFD for each bad byte, not one for each broken sequence: the two
    // bytes E2 82, cut short, give two. F4 90 80 80 would lie above U+10FFFF, the last code point.
    // U+FFFE is valid UTF-8 and stays in JSON, but XML does not allow it.
    const Case cases[] = {
        {"caf\xC3\xA9", true, "caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf\xE9", false, "caf" + fffd, "caf" + fffd},
        {"\xC0\xAF", false, fffd + fffd, fffd + fffd},                  // overlong '/'
        {"\xED\xA0\x80", false, fffd + fffd + fffd, fffd + fffd + fffd},  // a surrogate
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd, fffd + fffd + fffd + fffd},
        {"\xE2\x82", false, fffd + fffd, fffd + fffd},                  // cut short
        {"\xEF\xBF\xBE", true, "\xEF\xBF\xBE", fffd},                   // not in XML
        {"\xF0\x9F\x8E\xA4", true, "\xF0\x9F\x8E\xA4", "\xF0\x9F\x8E\xA4"},
    };
    for (const Case& c : cases) {
        // The trace prints the case's text with a failure, since the checks below do not name it.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(valid_utf8(c.text), c.valid);
        EXPECT_EQ(json_string(c.text), "\"" + c.json + "\"");
        EXPECT_EQ(xml_text(c.text), c.xml);
        JsonObject object;
        // A name that is not valid UTF-8 gets a second member with its exact bytes in base64,
        // because the replacement characters alone would lose them. A valid name gets no such
        // member.
        add_name(&object, Key::name, c.text);
        EXPECT_EQ(object.text(), "{\"name\":\"" + c.json + "\"" +
                                     (c.valid ? "" : ",\"name_base64\":\"" + base64(c.text) + "\"") + "}");
    }
    // The lengths 0 to 3 cover each kind of padding. The last text has a byte that is not UTF-8
    // and must be encoded as it is, not as a replacement character.
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    EXPECT_EQ(base64("caf\xE9"), "Y2Fm6Q==");
}

// The expected name comes from the compiler building this test, so the check holds only when the
// description was built with the same one.
TEST(Version, NamesTheCompilerThatBuiltIt) {
#if defined(__clang__)
    const std::string compiler = ", clang++ ";
#else
    const std::string compiler = ", g++ ";
#endif
    EXPECT_NE(build_description().find(compiler), std::string::npos) << build_description();
    // A blank right before a comma would show that a piece of the description was left empty.
    EXPECT_EQ(build_description().find(" ,"), std::string::npos) << build_description();
}

// Puts a program name in front, as parse_options takes its arguments in the form main gets them.
// The pointers in args are to string literals in these tests, so they outlive the vector.
ParsedOptions parse(std::vector<const char*> args) {
    args.insert(args.begin(), "ns_analyze");
    return parse_options(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, SettingsInAnyOrderAndSpelling) {
    // File names stand between the options, and a value may start with a dash: -60 after
    // --comfort-noise is its value, not an unknown option.
    const ParsedOptions p = parse({"-di", "10", "s", "--output-delay=-20", "i", "--comfort-noise",
                                   "-60", "o", "-sp", "-20", "--json", "--svg", "x.svg"});
    ASSERT_TRUE(p.ok) << p.error;
    const Options& o = p.options;
    EXPECT_EQ(o.mode, Mode::single);
    EXPECT_EQ(o.names, (std::vector<std::string>{"s", "i", "o"}));
    EXPECT_EQ(o.measurement.input_delay, 10);
    EXPECT_EQ(o.measurement.output_delay, -20);
    EXPECT_EQ(o.measurement.comfort_noise_max_db, -60.0);
    EXPECT_EQ(o.measurement.pause_threshold_db, -25.0);  // above its limit
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.svg_path, "x.svg");
}

TEST(CommandLine, ConversionOptions) {
    const ParsedOptions p =
        parse({"--channel=2", "s", "--write-converted", "out", "i", "o", "--convert"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.options.conversion.convert);
    EXPECT_EQ(p.options.conversion.settings.channel, 2);
    EXPECT_EQ(p.options.conversion.write_folder, "out");
    const ParsedOptions plain = parse({"s", "i", "o"});
    ASSERT_TRUE(plain.ok);
    EXPECT_FALSE(plain.options.conversion.convert);
    // Zero is what the field holds when no channel was given. ErrorsTable has a typed 0 refused,
    // so the two cases cannot be confused.
    EXPECT_EQ(plain.options.conversion.settings.channel, 0);
}

TEST(CommandLine, LimitsAsNsMeasure) {
    // The comfort noise level of -40 is above its limit and is stored as -48, while the pause
    // threshold of -25 is exactly at its limit and stays.
    const ParsedOptions p = parse({"s", "i", "o", "-cn", "-40", "-sp", "-25"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.options.measurement.comfort_noise_max_db, -48.0);
    EXPECT_EQ(p.options.measurement.pause_threshold_db, -25.0);
}

TEST(CommandLine, BatchAndShards) {
    const ParsedOptions p = parse({"--batch", "m.tsv", "-j", "3", "--shard", "2/5", "-cn", "-50"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.mode, Mode::batch);
    EXPECT_EQ(p.options.manifest, "m.tsv");
    EXPECT_EQ(p.options.jobs, 3);
    // The shard number is kept as typed, counting from 1.
    EXPECT_EQ(p.options.shard_index, 2);
    EXPECT_EQ(p.options.shard_count, 5);
}

TEST(CommandLine, DoubleDashEndsOptions) {
    // After the double dash even -x, which is otherwise an unknown option, is taken as a file
    // name.
    const ParsedOptions p = parse({"--", "-di", "--json", "-x"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.names, (std::vector<std::string>{"-di", "--json", "-x"}));
    EXPECT_FALSE(p.options.json);
}

TEST(CommandLine, ErrorsTable) {
    struct Case {
        std::vector<const char*> args;
        const char* error;
    };
    // A number that is well formed but too large has its own message: -1e999 is not finite,
    // whereas loud is not a decimal number. The ns_measure parser takes the same -1e999 and stores
    // minus infinity. Several rows are valid options in a combination that is refused, such as
    // --shard without --batch.
    const Case cases[] = {
        {{"s", "i", "o", "-di", "abc"}, "-di: 'abc' is not a whole number"},
        {{"s", "i", "o", "-di", "12abc"}, "-di: '12abc' is not a whole number"},
        {{"s", "i", "o", "--output-delay", "9999999999"}, "--output-delay: '9999999999' is not"},
        {{"s", "i", "o", "-cn", "loud"}, "-cn: 'loud' is not a decimal number"},
        {{"s", "i", "o", "--pause-threshold="}, "--pause-threshold: '' is not a decimal number"},
        {{"s", "i", "o", "-cn", "-1e999"}, "-cn: '-1e999' is not a finite number"},
        {{"s", "i", "o", "--pause-threshold=-1e400"}, "--pause-threshold: '-1e400' is not a finite number"},
        {{"s", "i", "o", "-sp"}, "-sp needs a value"},
        {{"s", "i", "o", "-x"}, "unknown option '-x'"},
        {{"s", "i", "o", "--jsn"}, "unknown option '--jsn'"},
        {{"s", "i", "o", "--json=yes"}, "--json takes no value"},
        {{"s", "i"}, "expected three files, SPEECH INPUT OUTPUT, but got 2"},
        {{"s", "i", "o", "p"}, "expected three files, SPEECH INPUT OUTPUT, but got 4"},
        {{"--batch", "m", "--jobs", "0"}, "--jobs: '0' is not a number of jobs"},
        {{"--batch", "m", "--shard", "3/2"}, "--shard: '3/2' is not K/N"},
        {{"--batch", "m", "--shard", "0/2"}, "--shard: '0/2' is not K/N"},
        {{"--batch", "m", "--shard", "1"}, "--shard: '1' is not K/N"},
        {{"s", "i", "o", "--shard", "1/2"}, "--shard needs --batch"},
        {{"--batch", "m", "s"}, "--batch takes its tests from the manifest"},
        {{"--batch", "m", "--svg", "x.svg"}, "--svg draws one test"},
        {{"s", "i", "o", "--convert", "--channel", "0"}, "--channel: '0' is not a channel number"},
        {{"s", "i", "o", "--convert", "--channel", "two"},
         "--channel: 'two' is not a channel number"},
        {{"s", "i", "o", "--channel", "2"}, "--channel picks the channel to convert and needs"},
        {{"s", "i", "o", "--write-converted", "d"}, "--write-converted needs --convert"},
        {{"s", "i", "o", "--convert", "--write-converted="},
         "--write-converted: the folder name is empty"},
        {{"--batch", "m", "--convert", "--write-converted", "d"},
         "--write-converted writes one test and cannot be used with --batch"},
        {{"s", "i", "o", "--convert=yes"}, "--convert takes no value"},
    };
    for (const Case& c : cases) {
        const ParsedOptions p = parse(c.args);
        EXPECT_FALSE(p.ok) << c.error;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The table may therefore leave out the end of a longer message.
        EXPECT_EQ(p.error.rfind(c.error, 0), 0u) << "got: " << p.error;
    }
}

TEST(CommandLine, HelpAndVersionWin) {
    EXPECT_EQ(parse({"-h"}).options.mode, Mode::help);
    // One file name alone would be an error, but a request for help is answered before the files
    // are counted.
    EXPECT_EQ(parse({"s", "--help"}).options.mode, Mode::help);
    EXPECT_EQ(parse({"--version"}).options.mode, Mode::version);
    EXPECT_TRUE(parse({"--version"}).ok);
}

TEST(Manifest, FieldsCommentsDelaysAndFolders) {
    MeasurementOptions defaults;
    defaults.input_delay = 3;
    defaults.comfort_noise_max_db = -55.0;
    const std::string text =
        "# a comment\n"
        "\n"
        "a.raw\tb.raw\tc.raw\n"
        "  # indented comment\n"
        "/abs/a.raw\tb.raw\tc.raw\t-5\t7\r\n";
    const Manifest m = parse_manifest(text, "sets/m.tsv", defaults);
    ASSERT_TRUE(m.ok) << m.error;
    ASSERT_EQ(m.tests.size(), 2u);
    EXPECT_EQ(m.tests[0].line, 3);
    EXPECT_EQ(m.tests[0].speech, "a.raw");
    // A relative name is looked up in the manifest's own folder, while speech keeps the name as
    // written. The absolute name further down is left as it is.
    EXPECT_EQ(m.tests[0].speech_path, "sets/a.raw");
    // This row gives no delays, so it takes those of the defaults.
    EXPECT_EQ(m.tests[0].options.input_delay, 3);
    EXPECT_EQ(m.tests[0].options.comfort_noise_max_db, -55.0);
    EXPECT_EQ(m.tests[1].line, 5);
    EXPECT_EQ(m.tests[1].speech_path, "/abs/a.raw");
    EXPECT_EQ(m.tests[1].input_path, "sets/b.raw");
    EXPECT_EQ(m.tests[1].options.input_delay, -5);
    EXPECT_EQ(m.tests[1].options.output_delay, 7);
}

TEST(Manifest, EmptyTrailingFieldsMeanTheDefaultsAndANulFailsItsRow) {
    MeasurementOptions defaults;
    defaults.input_delay = 3;
    defaults.output_delay = 4;
    // The text starts with a UTF-8 byte-order mark, which must not become part of the first name.
    // The last row is built with its length, 7, because a plain literal would end at the NUL.
    const std::string text = std::string("\xEF\xBB\xBF") +
                             "a\tb\tc\t\n"
                             "a\tb\tc\t\t\t\n"
                             "a\tb\tc\t7\n"
                             "a\tb\tc\t\t8\r\n" +
                             std::string("a\0\tb\tc\n", 7);
    // The fourth argument takes the place of the manifest's folder when relative names are looked
    // up.
    const Manifest m = parse_manifest(text, "m.tsv", defaults, "here");
    // The NUL spoils only its own row: the manifest as a whole is accepted, and the error is kept
    // with that test.
    ASSERT_TRUE(m.ok) << m.error;
    ASSERT_EQ(m.tests.size(), 5u);
    // An empty delay field falls back to its own default, independently of the other: the fourth
    // row leaves field 4 empty and gives 8 in field 5, which makes 3 and 8.
    const int32_t delays[][2] = {{3, 4}, {3, 4}, {7, 4}, {3, 8}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(m.tests[i].options.input_delay, delays[i][0]) << i;
        EXPECT_EQ(m.tests[i].options.output_delay, delays[i][1]) << i;
        EXPECT_EQ(m.tests[i].speech_path, "here/a");
        EXPECT_EQ(m.tests[i].error, "");
    }
    EXPECT_EQ(m.tests[4].speech, std::string("a\0", 2));
    EXPECT_EQ(m.tests[4].error, "line 5, field 1: holds a NUL byte, which no file name or number can");
    // The row still has all its columns, with the figures empty, the NUL shown as U+FFFD and the
    // message quoted because it contains a comma.
    const BatchRow row = measure_row(m.tests[4], false);
    EXPECT_FALSE(row.ok);
    EXPECT_EQ(row.text, "a\xEF\xBF\xBD,b,c,,,,,,,error,\"line 5, field 1: holds a NUL byte, which no file "
                        "name or number can\",0,0,given,given,\n");
}

TEST(BatchRow, AnEmptyFirstFieldIsStillAField) {
    BatchTest t;
    t.input = "i.raw";
    t.output = "o.raw";
    const BatchRow row = measure_row(t, false);
    EXPECT_EQ(row.text.substr(0, 13), ",i.raw,o.raw,") << row.text;
    // Fifteen commas separate sixteen fields. The count works only while this row's message has no
    // comma of its own.
    EXPECT_EQ(std::count(row.text.begin(), row.text.end(), ','), 15) << row.text;
}

TEST(Manifest, ErrorsNameTheLine) {
    const MeasurementOptions defaults;
    struct Case {
        std::string text;
        const char* error;
    };
    // An error in one line refuses the whole manifest. Line numbers include comment lines, blanks
    // do not separate fields, and a manifest without a single test is an error too. The last row
    // is one byte over the length limit.
    const Case cases[] = {
        {"a\tb\n", "m.tsv:1: expected 3 to 5 tab-separated fields"},
        {"# c\na\tb\tc\t1\t2\t3\n", "m.tsv:2: expected 3 to 5 tab-separated fields"},
        {"a\tb\tc\tx\t1\n", "m.tsv:1: the delay 'x' (field 4) must be a whole number"},
        {"a\tb\tc\t1\t1.5\n", "m.tsv:1: the delay '1.5' (field 5) must be a whole number"},
        {"a\t\tc\n", "m.tsv:1: field 2 is empty"},
        {"a b c\n", "m.tsv:1: expected 3 to 5 tab-separated fields"},
        {"", "the manifest m.tsv holds no tests"},
        {"# only a comment\n\n", "the manifest m.tsv holds no tests"},
        {"\xEF\xBB\xBF# a comment after a byte-order mark\n", "the manifest m.tsv holds no tests"},
        {"a\tb\tc\n" + std::string(MAX_MANIFEST_LINE + 1, 'x') + "\n",
         "m.tsv:2: the line is longer than 65536 bytes"},
    };
    for (const Case& c : cases) {
        const Manifest m = parse_manifest(c.text, "m.tsv", defaults);
        EXPECT_FALSE(m.ok);
        EXPECT_EQ(m.error.rfind(c.error, 0), 0u) << m.error;
    }
}

TEST(Shards, EveryNthFromTheKthAndTogetherAll) {
    // Shard K of N starts at index K - 1 and takes every Nth from there: shard 3 of 3 over ten
    // tests gives 2, 5 and 8. With more shards than tests, the last ones are empty.
    EXPECT_EQ(shard_indices(10, 1, 3), (std::vector<std::size_t>{0, 3, 6, 9}));
    EXPECT_EQ(shard_indices(10, 3, 3), (std::vector<std::size_t>{2, 5, 8}));
    EXPECT_EQ(shard_indices(2, 4, 4), (std::vector<std::size_t>{}));
    EXPECT_EQ(shard_indices(5, 1, 1), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    for (int n = 1; n <= 7; ++n) {
        // Counts how often each of 23 tests is picked over all shards. Exactly once means that no
        // test is lost or measured twice when the shards run separately.
        std::vector<int> seen(23, 0);
        for (int k = 1; k <= n; ++k) {
            for (const std::size_t i : shard_indices(23, k, n)) ++seen[i];
        }
        for (const int s : seen) EXPECT_EQ(s, 1);
    }
}

TEST(Progress, DoneTotalElapsedLeft) {
    EXPECT_EQ(progress_text({0, 200, 0.0}), "0/200 tests, 0:00 elapsed");
    // The time left is the elapsed time scaled by the tests remaining over those done: 10 s * 150
    // / 50 = 30 s, and below 3725 s * 2 / 1 = 7450 s, or 2:04:10. It is left out when no test is
    // done, as there is no rate yet, and when all are.
    EXPECT_EQ(progress_text({50, 200, 10.0}), "50/200 tests, 0:10 elapsed, about 0:30 left");
    EXPECT_EQ(progress_text({1, 3, 3725.0}), "1/3 tests, 1:02:05 elapsed, about 2:04:10 left");
    EXPECT_EQ(progress_text({3, 3, 61.0}), "3/3 tests, 1:01 elapsed");
}

// The band SNRs that the report shows must be the very values the SNRI is
// made of: weighting them by the counts gives SNRI to the last bit.
TEST(BandSnr, RecomposesSnriExactly) {
    const nsm_test::TempDir temp;
    const std::string dir = temp.path();
    int checked = 0;
    for (uint64_t seed = 0; seed < 60; ++seed) {
        const synth::Settings s = synth::settings_for_seed(seed, 4.0);
        const synth::Recordings rec = synth::make_recordings(seed, s);
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(synth::write_raw(dir + "/s.raw", rec.speech));
        ASSERT_TRUE(synth::write_raw(dir + "/i.raw", rec.input));
        ASSERT_TRUE(synth::write_raw(dir + "/o.raw", rec.output));
        MeasurementOptions o;
        // The delays used to make the recordings are handed to the measurement, so that it lines
        // the three files up again.
        o.input_delay = s.input_delay;
        o.output_delay = s.output_delay;
        const RunOutcome r = run_measurement(dir + "/s.raw", dir + "/i.raw", dir + "/o.raw", o);
        // Some seeds give recordings that cannot be measured; they are passed over here, and the
        // count after the loop limits how many may be.
        if (!r.ok()) continue;
        const Measurement& m = r.measurement;
        const double n = static_cast<double>(m.low.count + m.mid.count + m.high.count);
        // The order of the additions matters: floating-point sums depend on grouping, and another
        // order could change the last bit.
        const double snri = ((static_cast<double>(m.low.count) * m.snr.low.improvement_db +
                              static_cast<double>(m.mid.count) * m.snr.mid.improvement_db) +
                             static_cast<double>(m.high.count) * m.snr.high.improvement_db) /
                            n;
        // Compares the bytes, with no tolerance.
        EXPECT_EQ(std::memcmp(&snri, &m.figures.snri.value, sizeof snri), 0) << seed;
        ++checked;
    }
    // Without this the test would pass even if every measurement had failed. More than 40 of the
    // 60 seeds have to be compared.
    EXPECT_GT(checked, 40);
}

TEST(Figures, ReadBackFromTheReportLine) {
    // The inputs have more than six decimals, so rounding shows: 29.5733031 is printed as
    // 29.573303. The value member keeps the full number, while printed holds what a reader of the
    // report line would get.
    const ResultMeasures r{29.5733031, 16.29354149, 13.9044334, 13.9044334 - 16.29354149};
    const Figures f = figures_of(r);
    EXPECT_EQ(f.report_line, "29.573303, 16.293541, 13.904433, -2.389108\n");
    EXPECT_EQ(f.tnlr.printed, 29.573303);
    EXPECT_EQ(f.nplr.printed, 16.293541);
    EXPECT_EQ(f.snri.printed, 13.904433);
    EXPECT_EQ(f.dsn.printed, -2.389108);
    EXPECT_EQ(f.tnlr.value, r.tnlr_db);
    EXPECT_EQ(f.dsn.text, "-2.389108");
    const Figures none = figures_of(ResultMeasures{1.0, 2.0, std::nan(""), std::nan("")});
    EXPECT_EQ(none.report_line, "1.000000, 2.000000, nan, nan\n");
    // NaN is unequal even to itself, so it needs isnan.
    EXPECT_TRUE(std::isnan(none.snri.printed));
}

}  // namespace
}  // namespace nsm::analyze
