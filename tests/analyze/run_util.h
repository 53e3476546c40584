// Running the built binaries from the tests: a shell command with its
// standard output, standard error and exit status, in a scratch folder.
#pragma once

#include <string>
#include <vector>

namespace nsm::analyze::testing {

struct CommandResult {
    std::string out;
    std::string err;
    int status = -1;
};

// A fresh, empty folder for one test.
std::string scratch_dir(const std::string& name);
// Runs `command` through the shell with standard input from /dev/null.
CommandResult run_command(const std::string& command);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
std::string quote(const std::string& text);  // for the shell
bool have_program(const std::string& name);

// Rows of a CSV text, each a list of fields (quotes undone).
std::vector<std::vector<std::string>> parse_csv(const std::string& text);
// The four doubles of an ns_measure report line.
std::vector<double> parse_report_line(const std::string& line);

}  // namespace nsm::analyze::testing
