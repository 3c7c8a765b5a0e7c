// The emulated network's configuration, as the services ask it.
#pragma once

#include <cstdint>

// True when online use is available as the emulated services report it.
bool net_online_available();
// Stores the network service account id and returns true.
bool net_account_id(uint64_t* out);
