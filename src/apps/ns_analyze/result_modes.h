// ns_analyze's modes over batch results (--summary, --compare with its
// gate) and the page of a batch (--batch with --html).
#pragma once

#include <string>
#include <vector>

#include "apps/ns_analyze/batch.h"
#include "apps/ns_analyze/options.h"

namespace nsm::analyze {

// The exit status.
int run_summary_mode(const Options& options);
int run_compare_mode(const Options& options);

// With --html, a batch draws every test's picture into a folder beside the
// page and keeps its rows for the page.
struct BatchPage {
    bool active = false;
    std::string folder;  // the pictures' folder
    std::string rows;    // the batch's output as printed
};
// Sets the tests' picture paths; false with the problem in `error`.
bool prepare_batch_page(const Options& options, std::vector<BatchTest>* tests, BatchPage* page,
                        std::string* error);
// Writes the page; false with the problem in `error`.
bool finish_batch_page(const Options& options, const Manifest& manifest,
                       const std::vector<BatchTest>& tests, const BatchPage& page,
                       std::string* error);

// "report.html" -> "report_pictures"
std::string pictures_folder(const std::string& html_path);

}  // namespace nsm::analyze
