// A fuzz target that fails on purpose: an input beginning with "!" aborts.
// It shows that fuzz/run.sh reports a crash as a failure with any number of
// workers; nothing else builds or runs it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > 0 && data[0] == '!') std::abort();
    return 0;
}
