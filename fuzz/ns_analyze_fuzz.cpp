// Fuzz target: ns_analyze's option parser, manifest parser and its text,
// JSON, CSV and SVG writers, on bytes chosen by the fuzzer. Every JSON text
// must parse (strict UTF-8 included), every CSV row must hold the header's
// fields, and every picture must be well-formed XML.
//
// Input layout:
//   byte 0         argument count after the program path (modulo 13)
//   then           that many arguments, each ended by a zero byte
//   then 2         little-endian size of the manifest, then its bytes
//   then 2 + 2     little-endian sizes of the speech and input recordings
//   the rest       speech bytes, input bytes, and the output as the rest
// The names are the command line's three when it has them, else those of
// the manifest's first test; they decide the WAV rule and show in the
// reports. Whatever is missing at the end is taken as empty.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <iterator>
#include <string>
#include <vector>

#include "report/analysis.h"
#include "apps/ns_analyze/batch.h"
#include "apps/ns_analyze/options.h"
#include "report/report.h"
#include "report/svg.h"
#include "fuzz_input.h"
#include "output_checks.h"

namespace {

constexpr int MAX_ARGUMENTS = 12;
// As in the other target: longer delays only add silence or cut the file.
constexpr int64_t MAX_FUZZ_DELAY = 1 << 20;
// The batch's own columns, from the key table.
constexpr std::size_t CSV_FIELDS = std::size(nsm::BATCH_CSV_COLUMNS);

using Reader = nsm::fuzz::FuzzInput;

void check_json(const std::string& text) {
    CHECK(!text.empty() && text.back() == '\n');
    CHECK(text.find('\n') == text.size() - 1);
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    CHECK(!j.is_discarded() && j.is_object());
    CHECK(j.contains("tnlr_db") && j.contains("status") && j.contains("error"));
}

// One CSV record (RFC 4180) filling the whole text: the header's columns
// and one per tag key.
void check_csv_row(const std::string& text, std::size_t tag_columns) {
    const auto counts = nsm::fuzz::csv_field_counts(text);
    const bool one_row =
        counts && counts->size() == 1 && counts->front() == CSV_FIELDS + tag_columns;
    if (!one_row) std::fprintf(stderr, "CSV row: %s", text.c_str());
    CHECK(one_row);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace nsm::analyze;
    Reader in{data, size};
    const int argument_count = in.byte() % (MAX_ARGUMENTS + 1);
    std::vector<std::string> arguments{"ns_analyze"};
    for (int i = 0; i < argument_count; ++i) arguments.push_back(in.text());
    std::vector<const char*> argv;
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const ParsedOptions parsed = parse_options(static_cast<int>(arguments.size()), argv.data());
    CHECK(parsed.ok == parsed.error.empty());
    const Options o = parsed.ok ? parsed.options : Options{};

    const std::string manifest_text = in.bytes(in.size16());
    const Manifest manifest = parse_manifest(manifest_text, "m.tsv", o.measurement, "");
    CHECK(manifest.ok == manifest.error.empty());
    if (manifest.ok) CHECK(!manifest.tests.empty());

    BatchTest test;
    test.speech = "speech.raw";
    test.input = "input.raw";
    test.output = "output.raw";
    test.options = o.measurement;
    if (o.names.size() == 3) {
        test.speech = o.names[0];
        test.input = o.names[1];
        test.output = o.names[2];
    } else if (manifest.ok) {
        test = manifest.tests.front();
    }
    const nsm::MeasurementOptions& m = test.options;
    if (std::llabs(m.input_delay) > MAX_FUZZ_DELAY || std::llabs(m.output_delay) > MAX_FUZZ_DELAY) {
        return 0;
    }

    const std::size_t sizes[2] = {in.size16(), in.size16()};
    nsm::MemoryRecordings memory;
    for (int i = 0; i < 3; ++i) {
        memory.data[i] = data + in.at;
        const std::size_t wanted = i < 2 ? sizes[i] : in.left();
        memory.size[i] = wanted < in.left() ? wanted : in.left();
        in.at += memory.size[i];
    }

    Analysis a = analyze_memory(test.speech, test.input, test.output, m, memory);
    if (!test.error.empty()) {
        // A manifest row that is never measured (a NUL in a field).
        a = Analysis{};
        a.outcome.failure.kind = nsm::FailureKind::read_failed;
        a.error = test.error;
    }
    CHECK(a.outcome.ok() == a.error.empty());

    const std::string text = text_report(a);
    CHECK(text.empty() == !a.outcome.has_statistics());
    check_json(json_report(a));
    check_json(row_of(test, a, true).text);
    check_csv_row(row_of(test, a, false).text, test.tag_columns);
    const std::string svg = svg_picture(a);
    if (!svg.empty()) CHECK(nsm::fuzz::xml_well_formed(svg));
    return 0;
}
