// The HTML page of a batch, a summary or a comparison: one self-contained
// file (the template in html/report.html, its script and styles inline,
// nothing fetched) holding the summary tables, a distribution plot per
// figure, a panel per tag, and a sortable, filterable table of every test
// with the figures exactly as the CSV prints them.
#pragma once

#include <string>
#include <vector>

#include "results/compare.h"
#include "results/results.h"
#include "results/summary.h"

namespace nsm::analyze {

// `pictures` holds one link per row of `results` (empty: no picture), or
// nothing at all.
std::string summary_page(const Summary& summary, const Results& results,
                         const std::vector<std::string>& pictures, const std::string& title);
std::string comparison_page(const Comparison& comparison, const std::string& title);

}  // namespace nsm::analyze
