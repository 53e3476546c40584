/*
 * Turns a suppressor's text into a checked Suppressor and runs it over a batch's tests, several at
 * a time. parse_suppressor accepts a built-in or a command line; suppress_batch gives each test
 * its own folder below the run's folder and lets worker threads call run_job. There the audio goes
 * to a partial file, written by run_builtin, a callable or a child process, and is renamed only
 * when no problem came up. Problems travel as strings and end in the test's error. stop_signal,
 * set by the signal handler, ends running commands and keeps workers from starting further jobs.
 */
#include "apps/ns_analyze/suppress/suppress.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iterator>
#include <map>
#include <thread>

#include "report/numbers.h"
#include "report/text_format.h"
#include "convert/convert.h"
#include "apps/ns_analyze/suppress/builtin.h"
#include "testset/testset.h"

// POSIX leaves this declaration to the program; run_command passes it on so that the child gets
// this process's environment.
extern char** environ;

namespace nsm::suppress {
namespace {

// The one piece of state outside the records: a signal handler can reach
// nothing else. Set when an interrupt or termination arrives while the
// suppressor runs, so that its process groups are ended with the run.
volatile std::sig_atomic_t stop_signal = 0;
// Only stores the number, as little else is allowed inside a handler; run_command and the workers
// poll it. A second signal overwrites the first.
extern "C" void note_stop_signal(int signal_number) { stop_signal = signal_number; }
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The handlers for the stop signals while the suppressor runs, and the
// ones before put back afterwards.
struct StopSignals {
    // One saved action for each entry of STOP_SIGNALS, at the same index.
    struct sigaction before[std::size(STOP_SIGNALS)]{};
    StopSignals() {
        // A signal noted during an earlier batch must not stop this one.
        stop_signal = 0;
        struct sigaction a {};
        // sa_flags stays zero, so without SA_RESTART a blocking call returns with EINTR when a
        // signal comes; the waitpid loops in run_command retry for that reason.
        a.sa_handler = note_stop_signal;
        sigemptyset(&a.sa_mask);
        for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) {
            sigaction(STOP_SIGNALS[i], &a, &before[i]);
            // A signal the program was told to ignore stays ignored.
            if (before[i].sa_handler == SIG_IGN) sigaction(STOP_SIGNALS[i], &before[i], nullptr);
        }
    }
    ~StopSignals() {
        for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) {
            sigaction(STOP_SIGNALS[i], &before[i], nullptr);
        }
        // Delivered again, now to whoever handled it before (by default:
        // the end of the program), once no child is left running.
        if (stop_signal != 0) ::raise(stop_signal);
    }
};

// Lies in the same folder as the final output, so the rename in run_job stays on one file system
// and replaces the name in one step.
constexpr const char* PARTIAL_OUTPUT_FILE = "output.partial.wav";
// The longest wait between two looks at the child, the stop signal and the timeout, so each is
// noticed about 20 ms late at worst while the child is quiet.
constexpr auto POLL_STEP = std::chrono::milliseconds(20);
constexpr std::size_t ERROR_LINE_BYTES = 300;

std::string reason(int error) { return analyze::plain_reason(error); }

// A built-in's setting: a whole number as the command line reads one.
bool strict_int(const std::string& text, int* value) {
    // Parsed into a local first, so that *value keeps its default when the text is refused.
    int32_t v = 0;
    if (!analyze::strict_int32(text, &v)) return false;
    *value = v;
    return true;
}

// Splits the text after the prefix at its first colon: "builtin:speex:-30" gives the name "speex"
// and the level "-30". Without a second colon the whole rest is the name and the built-in's
// default level stays. ok is set only at the end, so each early return leaves a refusal with its
// error.
ParsedSuppressor parse_builtin(const std::string& text) {
    ParsedSuppressor p;
    p.suppressor.text = text;
    const std::string rest = text.substr(std::string(BUILTIN_PREFIX).size());
    const std::size_t colon = rest.find(':');
    const std::string name = rest.substr(0, colon);
    const bool has_level = colon != std::string::npos;
    const std::string level = has_level ? rest.substr(colon + 1) : "";
    if (name == "speex") {
        p.suppressor.builtin = Builtin::speex;
        p.suppressor.level = SPEEX_DEFAULT_SUPPRESS_DB;
        if (has_level && (!strict_int(level, &p.suppressor.level) || p.suppressor.level > 0 ||
                          p.suppressor.level < SPEEX_MIN_SUPPRESS_DB)) {
            p.error = "builtin:speex:DB takes a suppression from -100 to 0 dB, not '" + level + "'";
            return p;
        }
    } else if (name == "webrtc") {
        p.suppressor.builtin = Builtin::webrtc;
        p.suppressor.level = WEBRTC_DEFAULT_LEVEL;
        // Levels are plain digits here, so a sign is refused even where the number would fit, as
        // in "+2" or "-0". The sign is looked at last, when strict_int has already accepted the
        // text.
        if (has_level && (!strict_int(level, &p.suppressor.level) || p.suppressor.level < 0 ||
                          p.suppressor.level > WEBRTC_MAX_LEVEL || level[0] == '+' ||
                          level[0] == '-')) {
            p.error = "builtin:webrtc:LEVEL takes a level from 0 to 3, not '" + level + "'";
            return p;
        }
    } else {
        p.error = "no built-in suppressor '" + name + "' (builtin:speex or builtin:webrtc)";
        return p;
    }
    p.ok = true;
    return p;
}

// A path below RUN for the child, kept relative or absolute as given.
std::string in_folder(const std::string& folder, const char* name) {
    return folder + "/" + name;
}

// Makes `folder` and every missing folder above it (inside RUN).
bool make_folders(const std::string& folder, std::string* error) {
    std::size_t at = 0;
    while (at != std::string::npos) {
        // The search starts one past the last slash, so the leading slash of an absolute path is
        // never taken as a part. "a/b/c" makes "a", then "a/b", then, with no slash left, the
        // whole path.
        at = folder.find('/', at + 1);
        const std::string part = folder.substr(0, at);
        if (part.empty()) continue;
        // An existing folder is no error: parents are shared between tests, and another worker may
        // make one at the same moment.
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = "cannot make the folder " + part + ": " + reason(errno);
            return false;
        }
    }
    // mkdir also reports EEXIST for a plain file of that name, so the final path is checked to be
    // a folder; stat follows a link to one.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "cannot make the folder " + folder + ": it is not a folder";
        return false;
    }
    return true;
}

// The last line of a command's standard error, on one line and short.
std::string last_line(std::string tail) {
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    // The trailing line ends are gone by now, so the last newline found here separates the last
    // line with text from those before it.
    const std::size_t nl = tail.find_last_of('\n');
    std::string line = nl == std::string::npos ? tail : tail.substr(nl + 1);
    for (char& c : line) {
        // Control characters become spaces, which keeps tabs and escape sequences out of the error
        // text. Bytes from 0x80 up stay, so UTF-8 passes; the cast is needed because char may be
        // signed.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    // Keeps the end of a long line, not its beginning.
    if (line.size() > ERROR_LINE_BYTES) line = line.substr(line.size() - ERROR_LINE_BYTES);
    return line;
}

// Decodes the status word of waitpid, which holds the exit code and the signal number in different
// bits and so cannot be printed as it is.
std::string exit_words(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Closes whichever ends are still open; an end closed earlier must be set to -1, or the destructor
// would close a descriptor number that another thread may have been given since.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (const int f : fd) {
            if (f >= 0) ::close(f);
        }
    }
};

// Pairs the init and destroy calls of the two spawn objects, so that every return of run_command
// releases them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// Runs `words`: standard input and output on /dev/null, standard error
// kept, in a process group of its own so that a timeout ends all of it.
// Empty when it exited with status 0; otherwise the reason.
std::string run_command(const std::vector<std::string>& words, const RunLimits& limits) {
    Pipe pipe;
    // Close-on-exec keeps both ends out of children spawned by other workers at the same time;
    // such a child would hold the write end open and delay the end of the pipe. The dup2 below
    // gives this child a copy without that flag.
    if (::pipe2(pipe.fd, O_CLOEXEC) != 0) return "cannot run the suppressor: " + reason(errno);
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, pipe.fd[1], 2);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across an exec, so these are reset to their defaults; together
    // with the empty mask the child starts with none of them blocked or ignored.
    for (const int s : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    // Group 0 means a new group whose id is the child's own pid, which is what makes kill(-pid)
    // below reach the child and the processes it started in that group.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    // posix_spawnp takes char* for historical reasons and does not change the words; the pointers
    // stay good because `words` outlives the call.
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    ::close(pipe.fd[1]);
    // The parent's write end has to be closed, or read would never report the end of the pipe.
    pipe.fd[1] = -1;
    // The spawn functions return the error number and need not set errno.
    if (spawned != 0) return "cannot run " + words[0] + ": " + reason(spawned);
    ::fcntl(pipe.fd[0], F_SETFL, O_NONBLOCK);
    std::string tail;
    // Drains what is in the pipe without blocking and keeps only its last STDERR_TAIL_BYTES bytes.
    // It returns true at the end of the pipe and false when nothing is there for now. Reading goes
    // on even past that limit, since a full pipe would block the child.
    const auto read_available = [&] {
        char buffer[4096];
        for (;;) {
            const ssize_t k = ::read(pipe.fd[0], buffer, sizeof buffer);
            if (k <= 0) return k == 0;  // true at the end of the pipe
            tail.append(buffer, static_cast<std::size_t>(k));
            if (tail.size() > STDERR_TAIL_BYTES) tail.erase(0, tail.size() - STDERR_TAIL_BYTES);
        }
    };
    // The steady clock is not moved by changes of the system time, so the timeout measures real
    // running time.
    const auto start = std::chrono::steady_clock::now();
    bool pipe_open = true;
    int status = 0;
    for (;;) {
        // Does not block: 0 means that the child still runs, and the loop goes on to look at the
        // stop signal and the timeout.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return "cannot wait for the suppressor: " + reason(errno);
        if (stop_signal != 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            // Waits for the killed child so that it does not remain as a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return "the run was interrupted";
        }
        // A timeout of zero or less means no limit.
        if (limits.timeout_seconds > 0.0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
                limits.timeout_seconds) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return "the suppressor ran longer than " + analyze::shortest(limits.timeout_seconds) +
                   " s and was stopped";
        }
        if (pipe_open) {
            // Doubles as the loop's pause: it returns early when the child writes to its standard
            // error, otherwise after POLL_STEP.
            pollfd p{pipe.fd[0], POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(POLL_STEP.count()));
            if (read_available()) pipe_open = false;
        } else {
            // A child may close its standard error and run on; poll would then return at once each
            // time, so the loop sleeps instead.
            std::this_thread::sleep_for(POLL_STEP);
        }
    }
    // Fetches what was written between the last read and the exit. It does not wait for the end of
    // the pipe, which a background process of the command could hold open.
    read_available();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    const std::string line = last_line(tail);
    return "the suppressor failed (" + exit_words(status) + ")" + (line.empty() ? "" : ": " + line);
}

// What the file reads as, for comparing an output with its input.
struct Heard {
    bool exists = false;
    bool audio = false;
    bool has_format = false;
    AudioFormat format;
    // Stays -1 unless the path leads to a regular file, which callers use as the test for one.
    int64_t size = -1;
};

Heard hear(const std::string& path) {
    Heard h;
    struct stat st {};
    // lstat sees a link itself, so a dangling link counts as existing and is reported as not a
    // regular file, not as missing.
    if (::lstat(path.c_str(), &st) != 0) return h;
    h.exists = true;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return h;
    h.size = st.st_size;
    const RecordingCheck check = check_recording(path);
    h.audio = check.route != RecordingRoute::unreadable;
    h.has_format = check.has_format;
    h.format = check.format;
    return h;
}

std::string describe(const Heard& h) {
    return h.has_format ? describe_audio_format(h.format) : "headerless 16-bit 8000 Hz samples";
}

int64_t samples_of(const Heard& h) {
    // Headerless samples take two bytes each: 16000 bytes are 8000 samples.
    return h.has_format ? h.format.frames : h.size / 2;
}

// Why the output does not match its input; empty when it does.
std::string output_problem(const Heard& input, const Heard& output) {
    if (!output.exists) return "the suppressor wrote no output file";
    if (output.size < 0) return "the suppressor's output is not a regular file";
    // The order of the checks matters: format and length are compared only once both files are
    // known to read as audio. An output without a header is refused here when the input has one.
    if (!output.audio || (input.has_format && !output.has_format)) {
        return "the suppressor's output does not read as audio of the input's format (" +
               describe(input) + ")";
    }
    const bool same_format =
        input.has_format == output.has_format &&
        (!input.has_format || (input.format.container == output.format.container &&
                               input.format.encoding == output.format.encoding &&
                               input.format.sample_rate == output.format.sample_rate &&
                               input.format.channels == output.format.channels));
    if (!same_format) {
        return "the suppressor's output is " + describe(output) + ", not " + describe(input) +
               " as its input";
    }
    if (samples_of(output) != samples_of(input)) {
        return "the suppressor's output holds " + std::to_string(samples_of(output)) +
               " samples, not the input's " + std::to_string(samples_of(input));
    }
    return "";
}

int rate_of(const Heard& h) { return h.has_format ? h.format.sample_rate : CONVERTED_RATE; }

}  // namespace

// Splits a command into words by the quoting rules of a shell, without running one: nothing is
// expanded, and pipes or redirections are plain characters. Quoted and bare pieces that touch form
// one word, so a "b c"d gives the words a and b cd. False with `error` set for an open quote or a
// final backslash; `words` may then hold the words found so far.
bool split_words(const std::string& text, std::vector<std::string>* words, std::string* error) {
    words->clear();
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words->push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        // Set before the quotes are looked at, so that a pair of empty quotes still yields an
        // empty word.
        in_word = true;
        if (c == '\'') {
            const std::size_t end = text.find('\'', i + 1);
            if (end == std::string::npos) {
                *error = "the command's single quote is not closed";
                return false;
            }
            word += text.substr(i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            std::size_t k = i + 1;
            for (; k < text.size() && text[k] != '"'; ++k) {
                // Inside double quotes a backslash escapes only these five characters and
                // otherwise stays: "\$" gives $, but "\d" keeps both characters. An escaped
                // newline vanishes.
                if (text[k] == '\\' && k + 1 < text.size() &&
                    std::string("$`\"\\\n").find(text[k + 1]) != std::string::npos) {
                    if (text[k + 1] != '\n') word += text[k + 1];
                    ++k;
                } else {
                    word += text[k];
                }
            }
            if (k >= text.size()) {
                *error = "the command's double quote is not closed";
                return false;
            }
            i = k;
        } else if (c == '\\') {
            if (i + 1 >= text.size()) {
                *error = "the command ends in a backslash";
                return false;
            }
            if (text[i + 1] != '\n') word += text[i + 1];
            ++i;
        } else {
            word += c;
        }
    }
    if (in_word) words->push_back(word);
    return true;
}

// Replaces the placeholders in one pass from left to right. Inserted values are not scanned again,
// so a path that happens to contain a placeholder's text stays as it is. run_job calls this after
// the split into words, so spaces in a path cannot break a word in two.
std::string substitute(const std::string& word, const Placeholders& v) {
    const std::pair<const char*, const std::string*> table[] = {
        {INPUT_PLACEHOLDER, &v.input},
        {OUTPUT_PLACEHOLDER, &v.output},
        {RATE_PLACEHOLDER, &v.rate},
        {TEST_PLACEHOLDER, &v.test}};
    std::string out;
    for (std::size_t i = 0; i < word.size();) {
        bool replaced = false;
        for (const auto& [name, value] : table) {
            const std::size_t n = std::char_traits<char>::length(name);
            if (word.compare(i, n, name) == 0) {
                out += *value;
                i += n;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += word[i++];
    }
    return out;
}

ParsedSuppressor parse_suppressor(const std::string& text) {
    if (text.rfind(BUILTIN_PREFIX, 0) == 0) return parse_builtin(text);
    ParsedSuppressor p;
    p.suppressor.text = text;
    // A NUL would cut a word short in the child's argv, which is made of C strings.
    if (text.find_first_of("\r\n") != std::string::npos || text.find('\0') != std::string::npos) {
        p.error = "the suppressor command is one line";
        return p;
    }
    if (!split_words(text, &p.suppressor.words, &p.error)) return p;
    if (p.suppressor.words.empty()) {
        p.error = "the suppressor command is empty";
        return p;
    }
    bool input = false;
    bool output = false;
    // The placeholders may stand inside a longer word, such as --in={input}, and in different
    // words.
    for (const std::string& w : p.suppressor.words) {
        input = input || w.find(INPUT_PLACEHOLDER) != std::string::npos;
        output = output || w.find(OUTPUT_PLACEHOLDER) != std::string::npos;
    }
    if (!input || !output) {
        p.error = "the suppressor command names neither or only one of {input} and {output}: "
                  "it must read {input} and write {output}";
        return p;
    }
    p.ok = true;
    return p;
}

// Takes the folder part of a manifest's output field as the test's name: "set/a/output.wav" gives
// "set/a". The file name is dropped, as each output is stored under OUTPUT_FILE. Absolute paths,
// empty parts, "." and ".." are refused, so the name, joined to the run's folder, holds no step
// upwards.
bool test_of_output_field(const std::string& field, std::string* test, std::string* error) {
    const std::size_t slash = field.find_last_of('/');
    if (field.empty() || field[0] == '/' || slash == std::string::npos || slash == 0) {
        *error = "the output field '" + field +
                 "' names no folder of its test (as TEST/output.wav does) inside the run's folder";
        return false;
    }
    const std::string folder = field.substr(0, slash);
    std::size_t start = 0;
    // The comparison includes the end so that an empty last part is seen: "a//output.wav" has the
    // folder "a/", whose parts are "a" and "", and is refused.
    while (start <= folder.size()) {
        const std::size_t end = std::min(folder.find('/', start), folder.size());
        const std::string part = folder.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            *error = "the output field '" + field + "' leads outside the run's folder";
            return false;
        }
        start = end + 1;
    }
    *test = folder;
    return true;
}

// Runs one test and leaves either a complete output under its final name or none there. Workers
// call it at the same time, which works because each job has a folder of its own.
JobResult run_job(const Suppressor& s, const Job& job, const RunLimits& limits) {
    JobResult r;
    if (!make_folders(job.folder, &r.error)) return r;
    const std::string output = in_folder(job.folder, OUTPUT_FILE);
    const std::string partial = in_folder(job.folder, PARTIAL_OUTPUT_FILE);
    // No output of an earlier run stays to be measured as this one's.
    ::unlink(output.c_str());
    ::unlink(partial.c_str());
    const Heard input = hear(job.input);
    if (input.size < 0) {
        struct stat st {};
        const bool there = ::stat(job.input.c_str(), &st) == 0;
        r.error = "cannot open the input file " + job.input + ": " +
                  (!there ? reason(errno)
                   : S_ISDIR(st.st_mode) ? "it is a directory"
                                         : "it is not a regular file");
        return r;
    }
    // A built-in writes its file itself with the input's rate and length, so only callables and
    // commands go through output_problem.
    if (s.builtin != Builtin::none) {
        r.error = run_builtin(s.builtin, s.level, job.input, rate_of(input), partial);
    } else if (s.callable) {
        r.error = s.callable(job.input, rate_of(input), partial);
        if (r.error.empty()) r.error = output_problem(input, hear(partial));
    } else {
        const Placeholders values{job.input, partial, std::to_string(rate_of(input)), job.test};
        std::vector<std::string> words;
        for (const std::string& w : s.words) words.push_back(substitute(w, values));
        r.error = run_command(words, limits);
        if (r.error.empty()) r.error = output_problem(input, hear(partial));
    }
    if (r.error.empty() && ::rename(partial.c_str(), output.c_str()) != 0) {
        r.error = "cannot move the output into place as " + output + ": " + reason(errno);
    }
    if (!r.error.empty()) {
        ::unlink(partial.c_str());
        return r;
    }
    r.ok = true;
    r.output = output;
    return r;
}

std::string make_run_folder(const std::string& run_folder) {
    std::string error;
    if (!make_folders(run_folder, &error)) return error;
    return "";
}

std::size_t suppress_batch(const Suppressor& suppressor, const std::string& run_folder,
                           std::vector<analyze::BatchTest>* tests, int jobs,
                           const RunLimits& limits) {
    // Trailing slashes go, so that joined paths do not double them; a lone "/" is kept.
    std::string base = run_folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::vector<Job> work(tests->size());
    std::vector<bool> runnable(tests->size(), false);
    std::map<std::string, int> lines;  // test folder -> the manifest line that took it
    for (std::size_t i = 0; i < tests->size(); ++i) {
        analyze::BatchTest& t = (*tests)[i];
        // Tests that already carry an error are not run, but they count as failed below.
        if (!t.error.empty()) continue;
        std::string name;
        std::string error;
        if (!test_of_output_field(t.output, &name, &error)) {
            t.error = error;
            continue;
        }
        const auto [at, fresh] = lines.emplace(name, t.line);
        if (!fresh) {
            t.error = "the output field '" + t.output + "' names the output of line " +
                      std::to_string(at->second) + " too";
            continue;
        }
        work[i] = Job{t.input_path, base + "/" + name, name};
        runnable[i] = true;
    }
    // One slot for each test, written only by the worker that drew its index, so no lock is
    // needed; the tests themselves are changed after the join.
    std::vector<JobResult> results(tests->size());
    std::atomic<std::size_t> next{0};
    // In place before the first child starts. Its destructor runs when this function returns,
    // after all threads are joined, and raises a noted signal again.
    const StopSignals stopping;
    const auto worker = [&] {
        // next++ is atomic, so each index goes to exactly one worker.
        for (std::size_t i = next++; i < work.size() && stop_signal == 0; i = next++) {
            if (runnable[i]) results[i] = run_job(suppressor, work[i], limits);
        }
    };
    std::vector<std::thread> threads;
    // The calling thread is one of the workers: 8 jobs for 3 tests give 3 workers, so 2 extra
    // threads. The lower bound keeps the count at 1 for zero jobs or an empty batch.
    const int count = std::max(1, std::min<int>(jobs, static_cast<int>(work.size())));
    for (int k = 1; k < count; ++k) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // the calling thread does the rest
        }
    }
    worker();
    for (std::thread& t : threads) t.join();
    std::size_t failed = 0;
    for (std::size_t i = 0; i < tests->size(); ++i) {
        analyze::BatchTest& t = (*tests)[i];
        if (runnable[i]) {
            // The row names the run's output, made or not.
            t.output = in_folder(work[i].folder, OUTPUT_FILE);
            t.output_path = t.output;
            if (!results[i].ok) t.error = results[i].error;
        }
        if (!t.error.empty()) ++failed;
    }
    return failed;
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    // gmtime_r fills a local value, unlike gmtime, whose result is shared between threads.
    std::tm t{};
    gmtime_r(&now, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
    return text;
}

// Builds the run's record as a JSON object. The strings go through json_string for quoting, the
// counts are bare numbers, and "shard" is left out when it is empty.
std::string run_record(const std::string& command, const std::string& version,
                       const std::string& start, const std::string& end, std::size_t tests,
                       std::size_t failed, const std::string& shard) {
    std::string text = "{\n  \"command\": " + analyze::json_string(command) +
                       ",\n  \"version\": " + analyze::json_string(version) +
                       ",\n  \"start\": " + analyze::json_string(start) +
                       ",\n  \"end\": " + analyze::json_string(end) +
                       ",\n  \"tests\": " + std::to_string(tests) +
                       ",\n  \"failed\": " + std::to_string(failed);
    if (!shard.empty()) text += ",\n  \"shard\": " + analyze::json_string(shard);
    return text + "\n}\n";
}

}  // namespace nsm::suppress
