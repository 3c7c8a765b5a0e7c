#include "net/netcfg.h"

// No course server can be configured yet, so nothing is ever probed: with no
// host configured, online use counts as available, as it does before the first
// probe answers.
bool net_online_available() { return true; }

bool net_account_id(uint64_t* out) {
    *out = 0xCAFE;
    return true;
}
