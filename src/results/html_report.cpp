/*
 * Builds the whole report page as one string: the results become a JSON text, and `fill` puts it
 * and the title into the page template. summary_page and comparison_page lay out the columns, turn
 * rows and groups into cells in that same order, and join the parts through common_json and
 * extras_json. Columns are referred to by number, so the column list, the cells of a row and the
 * index lists must change together. The small helpers return finished JSON, which is joined
 * without more quoting.
 */
#include "results/html_report.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "results/condition_plot.h"
#include "report/text_format.h"
#include "report_template.h"  // REPORT_TEMPLATE, from html/report.html

namespace nsm::analyze {
namespace {

constexpr std::string_view DATA_MARK = "@NSM_REPORT_DATA@";
constexpr std::string_view TITLE_MARK = "@NSM_REPORT_TITLE@";

// The items must already be JSON; raw text goes through `strings`, which quotes it first.
std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += items[i];
    }
    return out + "]";
}

std::string strings(const std::vector<std::string>& texts) {
    std::vector<std::string> quoted;
    quoted.reserve(texts.size());
    for (const std::string& t : texts) quoted.push_back(json_string(t));
    return list(quoted);
}

std::string numbers(const std::vector<std::size_t>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(values[i]);
    }
    return out + "]";
}

struct Column {
    std::string name;
    const char* type;  // "text", "number" or "tag"
};

// The type is written unescaped, so it must stay a plain word; the name may hold what a tag key
// holds and is quoted.
std::string columns_json(const std::vector<Column>& columns) {
    std::vector<std::string> items;
    for (const Column& c : columns) {
        items.push_back("{\"name\":" + json_string(c.name) + ",\"type\":\"" + c.type + "\"}");
    }
    return list(items);
}

// The flags and the picture are left out when unset, so a missing key means false or none. Numbers
// travel as text too, since the cells go through `strings`; the type of the column tells them
// apart.
std::string row_json(const std::vector<std::string>& cells, bool failed, bool only,
                     const std::string& picture) {
    return "{\"c\":" + strings(cells) + (failed ? ",\"f\":1" : "") + (only ? ",\"o\":1" : "") +
           (picture.empty() ? "" : ",\"p\":" + json_string(picture)) + "}";
}

// The members are written as they stand in the group, counted from zero, unlike the test number in
// a row's first cell, which starts at 1.
std::string group_json(const Group& g, const std::string& counts,
                       const std::vector<std::vector<std::string>>& table) {
    std::vector<std::string> rows;
    for (const auto& r : table) rows.push_back(strings(r));
    return "{\"name\":" + json_string(group_name(g)) + ",\"tag\":" + json_string(g.key) +
           ",\"value\":" + json_string(g.value) + ",\"counts\":" + json_string(counts) +
           ",\"members\":" + numbers(g.members) + ",\"table\":" + list(rows) + "}";
}

// The template with its marks replaced; '<' in the data is escaped so that
// no file name can end the script element.
std::string fill(const std::string& title, const std::string& data) {
    std::string safe;
    safe.reserve(data.size());
    for (const char c : data) {
        if (c == '<') {
            safe += "\\u003c";
        } else {
            safe += c;
        }
    }
    // The data first: the template's title mark comes before it, so the
    // title's find cannot land on a mark that a file name put in the data.
    std::string page(REPORT_TEMPLATE);
    // Both marks must be in the template: replace throws std::out_of_range when find gives npos.
    page.replace(page.find(DATA_MARK), DATA_MARK.size(), safe);
    page.replace(page.find(TITLE_MARK), TITLE_MARK.size(), xml_text(title));
    return page;
}

// Gives the members that both kinds of page share, without the outer braces: the caller opens the
// object before it and goes on with a comma. `kind` is not escaped and must be a plain word.
std::string common_json(const char* kind, const std::string& title, const std::string& subtitle,
                        const std::vector<std::string>& tag_keys,
                        const std::vector<std::size_t>& tag_columns) {
    std::vector<std::string> labels;
    for (const FigureNames& f : FIGURES) labels.push_back(f.label);
    return std::string("\"kind\":\"") + kind + "\",\"title\":" + json_string(title) +
           ",\"subtitle\":" + json_string(subtitle) +
           ",\"method\":" + json_string(interval_method_text()) +
           ",\"figures\":" + strings(labels) + ",\"tagKeys\":" + strings(tag_keys) +
           ",\"tagColumns\":" + numbers(tag_columns);
}

// A plot's axis over the finite `values`, as round ticks and their labels.
std::string axis_json(const std::vector<double>& values) {
    // The ends start crossed; when no finite value uncrosses them, as when no test was measured,
    // the axis runs from 0 to 1.
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    const Axis a = low <= high ? round_axis(low, high) : round_axis(0.0, 1.0);
    std::vector<std::string> ticks, labels;
    // Tick and label are pushed together, so the two lists match by index; the axis's own low and
    // high are not sent.
    for (double t : a.ticks) {
        ticks.push_back(json_number(t));
        labels.push_back(tick_text(t, a.step));
    }
    return "{\"ticks\":" + list(ticks) + ",\"labels\":" + strings(labels) + "}";
}

// One axis per figure over the rows' numbers of that figure.
std::string figure_axes(const std::vector<const Results*>& sides) {
    // Both sides of a comparison feed the same axis, so a figure has one scale for baseline and
    // candidate. NaN figures are left to axis_json to skip.
    std::vector<std::string> axes;
    for (int f = 0; f < FIGURE_COUNT; ++f) {
        std::vector<double> values;
        for (const Results* r : sides) {
            for (const ResultRow& row : r->rows) {
                if (row.ok) values.push_back(row.figures[f]);
            }
        }
        axes.push_back(axis_json(values));
    }
    return list(axes);
}

// Starts with a comma because it follows other members of the object. Without a judgement
// `requirements` is null, which keeps a page that was not judged apart from one that passed. When
// judged, the verdicts' requirement pointers are followed and must still be valid.
std::string extras_json(const PageExtras& e) {
    std::string out = ",\"conditionPlots\":" + strings(e.condition_plots) +
                      ",\"plotsNote\":" + json_string(e.plots_note);
    if (!e.judged) return out + ",\"requirements\":null";
    std::vector<std::string> lines;
    for (const Verdict& v : e.verdicts) {
        lines.push_back("{\"text\":" + json_string(verdict_line(v)) + ",\"where\":" +
                        json_string(where_text(*v.requirement)) +
                        ",\"pass\":" + (v.pass ? "true" : "false") + "}");
    }
    std::string grid = "null";
    if (e.grid != nullptr && !e.grid->columns.empty()) {
        std::vector<std::string> rows;
        for (std::size_t r = 0; r < e.grid->rows.size(); ++r) {
            std::vector<std::string> cells;
            // cells[r] belongs to rows[r], so the grid must hold one list of cells per row name.
            for (const GridCell& cell : e.grid->cells[r]) {
                std::vector<std::string> verdicts;
                for (const Verdict& v : cell.verdicts) verdicts.push_back(verdict_line(v));
                cells.push_back("{\"state\":" + json_string(cell_state_name(cell.state)) +
                                ",\"tests\":" + std::to_string(cell.tests) +
                                ",\"verdicts\":" + strings(verdicts) + "}");
            }
            rows.push_back("{\"name\":" +
                           json_string(e.grid->rows[r].empty() ? "all tests" : e.grid->rows[r]) +
                           ",\"cells\":" + list(cells) + "}");
        }
        grid = "{\"over\":" + json_string(e.grid->over) + ",\"by\":" + json_string(e.grid->by) +
               ",\"columns\":" + strings(e.grid->columns) + ",\"rows\":" + list(rows) + "}";
    }
    return out + ",\"requirements\":{\"title\":" + json_string(e.requirements_title) +
           ",\"pass\":" + (all_pass(e.verdicts) ? "true" : "false") +
           ",\"lines\":" + list(lines) + ",\"grid\":" + grid + "}";
}

}  // namespace

// Puts the tests of one run into a page. The cells of a row go in the order of the columns: test,
// speech, input, output, figures, status, error, tags. `pictures` goes by row and may be shorter
// than the rows; an empty list makes the page a summary, any other a batch. summary.groups must
// not be empty, as its first entry gives the subtitle.
std::string summary_page(const Summary& summary, const Results& results,
                         const std::vector<std::string>& pictures, const std::string& title,
                         const PageExtras& extras) {
    std::vector<Column> columns = {{"test", "number"}, {"speech", "text"}, {"input", "text"},
                                   {"output", "text"}};
    std::vector<std::string> figure_columns;
    for (const FigureNames& f : FIGURES) {
        // Taken before the push, the size is the index of the column about to be added: 4 for the
        // first figure, then 5. The braces make a list of that one number; a comparison has three
        // per figure.
        figure_columns.push_back(numbers({columns.size()}));
        columns.push_back({f.label, "number"});
    }
    columns.push_back({"status", "text"});
    columns.push_back({"error", "text"});
    std::vector<std::size_t> tag_columns;
    for (const std::string& k : results.tag_keys) {
        tag_columns.push_back(columns.size());
        columns.push_back({k, "tag"});
    }
    std::vector<std::string> rows;
    rows.reserve(results.rows.size());
    for (std::size_t i = 0; i < results.rows.size(); ++i) {
        const ResultRow& r = results.rows[i];
        std::vector<std::string> cells = {std::to_string(i + 1), r.speech, r.input, r.output};
        for (const std::string& t : r.figure_text) cells.push_back(t);
        cells.push_back(r.ok ? "ok" : "error");
        cells.push_back(r.error);
        for (std::size_t k = 0; k < results.tag_keys.size(); ++k) {
            cells.emplace_back(tag_value(r.tags, k));
        }
        rows.push_back(row_json(cells, !r.ok, false, i < pictures.size() ? pictures[i] : ""));
    }
    std::vector<std::string> groups;
    for (const GroupSummary& g : summary.groups) {
        std::vector<std::vector<std::string>> table;
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            const stats::Description& d = g.figures[f].values;
            // Eight cells in the order of the headings in `groupColumns` below; changing one of
            // the two alone would put numbers under the wrong heading.
            table.push_back({FIGURES[f].label, std::to_string(d.count),
                             std::to_string(g.figures[f].not_a_number), people_number(d.mean),
                             people_number(d.median), people_number(d.standard_deviation),
                             people_number(d.interval.low), people_number(d.interval.high)});
        }
        groups.push_back(group_json(
            g.group, counted(g.tests, "test") + ", " + std::to_string(g.failed) + " failed",
            table));
    }
    const GroupSummary& all = summary.groups[0];
    const std::string subtitle =
        summary.source + ": " + counted(all.tests, "test") + ", " + std::to_string(all.failed) +
        " failed";
    // A batch may have a picture for none of its tests, so a list that is not empty does not
    // settle it.
    bool has_pictures = false;
    for (const std::string& p : pictures) has_pictures = has_pictures || !p.empty();
    const std::string data =
        std::string("{") +
        common_json(pictures.empty() ? "summary" : "batch", title, subtitle, results.tag_keys,
                    tag_columns) +
        ",\"groupColumns\":" +
        strings({"figure", "measured", "nan", "mean", "median", "sd", "95 % low", "95 % high"}) +
        ",\"groups\":" + list(groups) + ",\"columns\":" + columns_json(columns) +
        ",\"figureColumns\":" + list(figure_columns) +
        ",\"hasPictures\":" + (has_pictures ? "true" : "false") + ",\"rows\":" + list(rows) +
        ",\"axes\":" + figure_axes({&results}) + extras_json(extras) + "}";
    return fill(title, data);
}

namespace {

// The table's columns: the test, then per figure its baseline, candidate and
// difference, then the status, the error and the tags.
struct ComparisonColumns {
    std::vector<Column> columns;
    std::vector<std::string> figure_columns;  // per figure, its three columns
    std::vector<std::size_t> tag_columns;
};

ComparisonColumns comparison_columns(const Comparison& c) {
    ComparisonColumns t;
    t.columns = {{"test", "number"},
                 {"speech", "text"},
                 {"input", "text"},
                 {"baseline output", "text"},
                 {"candidate output", "text"}};
    for (const FigureNames& f : FIGURES) {
        // Three columns per figure after the five leading ones: the first figure has 5, 6 and 7,
        // the next 8, 9 and 10. paired_row and one_sided_row must push three cells per figure to
        // match.
        const std::size_t first = t.columns.size();
        t.figure_columns.push_back(numbers({first, first + 1, first + 2}));
        t.columns.push_back({std::string(f.label) + " baseline", "number"});
        t.columns.push_back({std::string(f.label) + " candidate", "number"});
        t.columns.push_back({std::string(f.label) + " difference", "number"});
    }
    t.columns.push_back({"status", "text"});
    t.columns.push_back({"error", "text"});
    for (const std::string& k : c.tag_keys) {
        t.tag_columns.push_back(t.columns.size());
        t.columns.push_back({k, "tag"});
    }
    return t;
}

std::string paired_row(const Comparison& c, const TestPair& p, std::size_t number) {
    const ResultRow& rb = c.baseline->rows[p.baseline];
    const ResultRow& rc = c.candidate->rows[p.candidate];
    std::vector<std::string> cells = {std::to_string(number), rb.speech, rb.input, rb.output,
                                      rc.output};
    for (int f = 0; f < FIGURE_COUNT; ++f) {
        cells.push_back(rb.figure_text[f]);
        cells.push_back(rc.figure_text[f]);
        const double d = p.difference[f];
        // Left empty when a side failed. When both ran but one has no number for the figure, the
        // difference is NaN and is still written.
        cells.push_back(rb.ok && rc.ok ? shortest(d) : "");
    }
    // The conditions are tried in order, so the second branch already means that the candidate
    // failed, and the third that the baseline did.
    const char* status = rb.ok && rc.ok ? "ok"
                         : rb.ok        ? "failed in the candidate"
                         : rc.ok        ? "failed in the baseline"
                                        : "failed in both";
    cells.push_back(status);
    // When both sides failed, the candidate's error is the one shown.
    cells.push_back(!rc.ok ? rc.error : rb.error);
    for (std::size_t k = 0; k < c.tag_keys.size(); ++k) cells.emplace_back(tag_value(p.tags, k));
    return row_json(cells, !(rb.ok && rc.ok), false, "");
}

// A test of one side only, `row` of `r`; its tags in the comparison's order.
std::string one_sided_row(const Comparison& c, const ResultRow& row, bool baseline,
                          std::size_t number) {
    // The side that lacks the test gets empty cells instead of none, so the later columns keep
    // their places.
    std::vector<std::string> cells = {std::to_string(number), row.speech, row.input,
                                      baseline ? row.output : "", baseline ? "" : row.output};
    for (int f = 0; f < FIGURE_COUNT; ++f) {
        cells.push_back(baseline ? row.figure_text[f] : "");
        cells.push_back(baseline ? "" : row.figure_text[f]);
        cells.push_back("");
    }
    cells.push_back(baseline ? "only in the baseline" : "only in the candidate");
    cells.push_back(row.error);
    // The row's own tags are numbered by its side's keys; comparison_tags puts them in the order
    // of c.tag_keys, which the tag columns use.
    const RowTags tags = comparison_tags(c, baseline, row);
    for (std::size_t k = 0; k < c.tag_keys.size(); ++k) cells.emplace_back(tag_value(tags, k));
    return row_json(cells, !row.ok, true, "");
}

// The pairs first, then the tests only in the baseline, then those only in
// the candidate, numbered on through all three.
std::vector<std::string> comparison_rows(const Comparison& c) {
    std::vector<std::string> rows;
    std::size_t number = 0;
    // A pair's row has the same index as the pair in c.pairs, and its number is one more. The
    // members of a group are such indexes, so the pairs must stay first.
    for (const TestPair& p : c.pairs) rows.push_back(paired_row(c, p, ++number));
    for (const std::size_t i : c.only_in_baseline) {
        rows.push_back(one_sided_row(c, c.baseline->rows[i], true, ++number));
    }
    for (const std::size_t i : c.only_in_candidate) {
        rows.push_back(one_sided_row(c, c.candidate->rows[i], false, ++number));
    }
    return rows;
}

std::vector<std::string> comparison_groups(const Comparison& c) {
    std::vector<std::string> groups;
    for (const GroupComparison& g : c.groups) {
        std::vector<std::vector<std::string>> table;
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            const FigureComparison& fc = g.figures[f];
            const stats::Description& d = fc.differences;
            // Nine cells, in the order of the headings that comparison_page lists.
            table.push_back({FIGURES[f].label, std::to_string(d.count), std::to_string(fc.missing),
                             people_number(d.mean), people_number(d.interval.low),
                             people_number(d.interval.high), std::to_string(fc.improved),
                             std::to_string(fc.within), std::to_string(fc.worse)});
        }
        groups.push_back(
            group_json(g.group, counted(g.group.members.size(), "pair"), table));
    }
    return groups;
}

// One axis per figure over the paired differences; the NaN of a pair without two numbers is passed
// over by axis_json.
std::string difference_axes(const Comparison& c) {
    std::vector<std::string> axes;
    for (int f = 0; f < FIGURE_COUNT; ++f) {
        std::vector<double> values;
        for (const TestPair& p : c.pairs) values.push_back(p.difference[f]);
        axes.push_back(axis_json(values));
    }
    return list(axes);
}

std::string comparison_subtitle(const Comparison& c) {
    return c.candidate->name + " (candidate) against " + c.baseline->name + " (baseline): " +
           counted(c.pairs.size(), "pair") + ", " + std::to_string(c.only_in_baseline.size()) +
           " only in the baseline, " + std::to_string(c.only_in_candidate.size()) +
           " only in the candidate; difference = candidate - baseline, larger is better, within " +
           shortest(c.tolerance_db) + " dB counts as unchanged";
}

}  // namespace

// Follows the path of summary_page with pairs and one-sided tests as rows. Both Results behind the
// comparison's pointers must still exist, as names, rows and figures are read from them here. The
// row helpers pass no picture, which is why hasPictures is fixed at false.
std::string comparison_page(const Comparison& c, const std::string& title,
                            const PageExtras& extras) {
    const ComparisonColumns t = comparison_columns(c);
    const std::string data =
        std::string("{") +
        common_json("compare", title, comparison_subtitle(c), c.tag_keys, t.tag_columns) +
        ",\"groupColumns\":" +
        strings({"figure", "paired", "missing", "mean difference", "95 % low", "95 % high",
                 "improved", "within", "worse"}) +
        ",\"groups\":" + list(comparison_groups(c)) + ",\"columns\":" + columns_json(t.columns) +
        ",\"figureColumns\":" + list(t.figure_columns) + ",\"hasPictures\":false,\"rows\":" +
        list(comparison_rows(c)) + ",\"axes\":" + figure_axes({c.baseline, c.candidate}) +
        ",\"differenceAxes\":" + difference_axes(c) + extras_json(extras) + "}";
    return fill(title, data);
}

}  // namespace nsm::analyze
