// Feeds arbitrary bytes to the log-packet walk as the game's log packets.
// libFuzzer hands over a buffer of exactly the given size, so
// AddressSanitizer catches any read past the packet.
#include <cstdint>
#include <cstdlib>

#include "services/perf_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int lines = lm_log_packet(data, size);
    if (lines < 0 || lines > 1) abort();
    if (size <= 25 && lines != 0) abort();
    return 0;
}
