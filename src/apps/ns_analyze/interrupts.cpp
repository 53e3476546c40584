#include "apps/ns_analyze/interrupts.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "convert/temporary_files.h"

namespace nsm::analyze {
namespace {

constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};

// The interrupts that would end the process: one that its parent set to be
// ignored (nohup, a background job's SIGINT) stays ignored.
sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : INTERRUPTS) {
        struct sigaction now {};
        if (sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        sigaddset(&set, s);
    }
    return set;
}

// Waits for an interrupt, cleans up, and ends the process with it.
void watch(const sigset_t set, const std::vector<std::string>& folders) {
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    const long self = static_cast<long>(::getpid());
    for (const std::string& folder : folders) remove_temporaries(folder, self);
    // The default action, unblocked here, ends the process as the signal does.
    ::signal(signal_number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);  // not reached
}

}  // namespace

void clean_up_on_interrupt(const std::vector<std::string>& folders) {
    if (folders.empty()) return;
    const sigset_t set = interrupt_set();
    // Blocked here, and so in every thread started after: only the watcher takes them.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    try {
        std::thread(watch, set, folders).detach();
    } catch (const std::exception&) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

void remove_stale_temporaries(const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) remove_temporaries(folder);
}

}  // namespace nsm::analyze
