// The HTML page of a batch, a summary or a comparison: one self-contained
// file (the template in html/report.html, its script and styles inline,
// nothing fetched) holding the summary tables, a distribution plot per
// figure, a panel per tag, and a sortable, filterable table of every test
// with the figures exactly as the CSV prints them.
#pragma once

#include <string>
#include <vector>

#include "results/compare.h"
#include "results/requirements.h"
#include "results/results.h"
#include "results/summary.h"

namespace nsm::analyze {

// What a page shows beside the tables when asked: the figures over a
// condition (SVG texts, or why there are none) and the requirements' verdicts
// with their grid of conditions.
struct PageExtras {
    std::vector<std::string> condition_plots;
    std::string plots_note;
    bool judged = false;
    std::string requirements_title;
    std::vector<Verdict> verdicts;
    const RequirementGrid* grid = nullptr;
};

// `pictures` holds one link per row of `results` (empty: no picture), or
// nothing at all.
std::string summary_page(const Summary& summary, const Results& results,
                         const std::vector<std::string>& pictures, const std::string& title,
                         const PageExtras& extras = {});
std::string comparison_page(const Comparison& comparison, const std::string& title,
                            const PageExtras& extras = {});

}  // namespace nsm::analyze
