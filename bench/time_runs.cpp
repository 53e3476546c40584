// Times two commands as whole processes, in turn (A B A B ...), after one
// run of each not counted, and prints one line:
//   A_MEDIAN_NS B_MEDIAN_NS MEDIAN_RATIO_A_OVER_B A_PEAK_KIB B_PEAK_KIB
// The ratio is the median of the run-by-run ratios, which holds when the
// machine's speed drifts. Standard output of the commands is dropped.
//   nsm_time_runs RUNS COMMAND_A ARGS... -- COMMAND_B ARGS...
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

extern char** environ;

namespace {

struct Run {
    double ns = 0.0;
    long peak_kib = 0;
};

double now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

bool run_once(const std::vector<char*>& argv, Run* run) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const double start = now_ns();
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return false;
    run->ns = now_ns() - start;
    run->peak_kib = usage.ru_maxrss;
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s RUNS COMMAND_A ARGS... -- COMMAND_B ARGS...\n", argv[0]);
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    std::vector<char*> a;
    std::vector<char*> b;
    bool second = false;
    for (int i = 2; i < argc; ++i) {
        if (!second && std::strcmp(argv[i], "--") == 0) {
            second = true;
            continue;
        }
        (second ? b : a).push_back(argv[i]);
    }
    if (a.empty() || b.empty()) {
        std::fprintf(stderr, "%s: two commands are needed, split by --\n", argv[0]);
        return 2;
    }
    a.push_back(nullptr);
    b.push_back(nullptr);
    Run r;
    if (!run_once(a, &r) || !run_once(b, &r)) {
        std::fprintf(stderr, "%s: a command could not be run\n", argv[0]);
        return 1;
    }
    std::vector<double> a_ns, b_ns, ratios;
    long a_peak = 0, b_peak = 0;
    for (int i = 0; i < runs; ++i) {
        Run ra, rb;
        if (!run_once(a, &ra) || !run_once(b, &rb)) return 1;
        a_ns.push_back(ra.ns);
        b_ns.push_back(rb.ns);
        ratios.push_back(ra.ns / rb.ns);
        a_peak = std::max(a_peak, ra.peak_kib);
        b_peak = std::max(b_peak, rb.peak_kib);
    }
    std::printf("%.0f %.0f %.4f %ld %ld\n", median(a_ns), median(b_ns), median(ratios), a_peak,
                b_peak);
    return 0;
}
