/*
 * Runs shell commands for the tests, hands back their output and status, and splits CSV text and
 * report lines into values. Each command's two output streams go to files in a scratch folder made
 * on the first run, which are read back and then deleted. Scratch folders are noted in one
 * process-wide list, whose destructor removes them at normal exit.
 */
#include "run_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nsm::analyze::testing {
namespace {

// Scratch folders go when the test program ends.
struct ScratchFolders {
    std::vector<std::filesystem::path> paths;
    ~ScratchFolders() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the program.
        std::error_code ignored;
        for (const auto& p : paths) std::filesystem::remove_all(p, ignored);
    }
};
ScratchFolders& scratch_folders() {
    static ScratchFolders folders;
    return folders;
}

}  // namespace

std::string scratch_dir(const std::string& name) {
    // A name of its own from mkdtemp: process numbers repeat across the
    // containers that may share one temporary folder.
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("nsm_analyze_" + name + "_XXXXXX")).string();
    // mkdtemp overwrites the X's in place, so `pattern` holds the real path only after this call;
    // on failure the caller gets an empty string.
    if (mkdtemp(pattern.data()) == nullptr) return "";
    const std::filesystem::path dir(pattern);
    scratch_folders().paths.push_back(dir);
    return dir.string();
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary);
    file << content;
}

std::string quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so close, add an escaped quote and
            // reopen: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

CommandResult run_command(const std::string& command) {
    static int counter = 0;
    static const std::string folder = scratch_dir("cmd");
    const std::string base = folder + "/" + std::to_string(counter++);
    // The subshell makes the redirections cover a whole list such as "cd x && y", not just its
    // last command.
    const std::string full =
        "( " + command + " ) </dev/null >" + quote(base + ".out") + " 2>" + quote(base + ".err");
    const int raw = std::system(full.c_str());
    CommandResult r;
    // -1 means that the shell did not exit normally or could not be started.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_file(base + ".out");
    r.err = read_file(base + ".err");
    std::filesystem::remove(base + ".out");
    std::filesystem::remove(base + ".err");
    return r;
}

bool have_program(const std::string& name) {
    return run_command("command -v " + quote(name)).status == 0;
}

std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Must be tested before the lone quote: "a""b" reads as a"b.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
        } else if (c == '\n') {
            row.push_back(field);
            field.clear();
            // Rows are stored only here, at an unquoted newline; an empty line gives one empty
            // field.
            rows.push_back(row);
            row.clear();
        } else {
            field += c;
        }
    }
    return rows;
}

std::vector<double> parse_report_line(const std::string& line) {
    std::vector<double> values;
    const char* p = line.c_str();
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        values.push_back(std::strtod(p, &end));
        // strtod leaves `end` at `p` when it finds no number, so a short or malformed line gives
        // an empty list, not a partial one.
        if (end == p) return {};
        p = end;
        if (*p == ',') ++p;
    }
    return values;
}

}  // namespace nsm::analyze::testing
