// ns_analyze's modes over batch results (--summary, --compare with its
// gate) and the page of a batch (--batch with --html).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "apps/ns_analyze/batch.h"
#include "apps/ns_analyze/options.h"

namespace nsm::analyze {

struct Profile;

// The exit status. `print` takes what goes to standard output, `warn` each
// warning; errors go to standard error.
using Printer = std::function<void(const std::string&)>;
int run_summary_mode(const Options& options, const Printer& print, const Printer& warn);
int run_compare_mode(const Options& options, const Printer& print, const Printer& warn);

// With --html, a batch draws every test's picture into a folder beside the
// page.
struct BatchPage {
    bool active = false;
    std::string folder;  // the pictures' folder
};
// Sets the tests' picture paths; false with the problem in `error`.
bool prepare_batch_page(const Options& options, std::vector<BatchTest>* tests, BatchPage* page,
                        std::string* error);

// Writes the page and the plots from the batch's results (kept as values
// while it ran, see KeptResults); false with the problem in `error`.
bool finish_batch_page(const Options& options, const std::vector<BatchTest>& tests, const BatchPage& page,
                       const Results& results, const Profile& profile, std::string* error);

// --requirements with --batch: the profile, read and checked against the
// manifest's tags before anything is measured; false with the problem.
bool prepare_batch_requirements(const Options& options, const Manifest& manifest,
                                Profile* profile, std::string* error);
// Judges the batch's results and prints the verdicts on standard error;
// false when a requirement is not met or cannot be judged.
bool judge_batch(const Options& options, const Results& results, const Profile& profile);

// "report.html" -> "report_pictures"
std::string pictures_folder(const std::string& html_path);

}  // namespace nsm::analyze
