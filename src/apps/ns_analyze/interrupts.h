// What ns_analyze does when it is interrupted (SIGINT, SIGTERM, SIGHUP):
// the temporaries it was writing (pages, pictures, converted recordings)
// are removed from the folders it writes into, and then it ends as the
// signal would have ended it. Stale temporaries of earlier runs that were
// killed outright are removed when a run starts writing into their folder.
#pragma once

#include <string>
#include <vector>

namespace nsm::analyze {

// To be called at the start of main, before any other thread starts: the
// signals are then taken by one thread of their own, which cleans `folders`
// ("" is the working directory). Without a thread to spare, the signals
// keep their default action and the next run's clean-up has to do.
void clean_up_on_interrupt(const std::vector<std::string>& folders);

// Removes the temporaries in `folders` of processes that no longer run.
void remove_stale_temporaries(const std::vector<std::string>& folders);

}  // namespace nsm::analyze
