// The notice the player gets when the game tries to go online while online
// use is not available.
#pragma once

#include <cstdint>

// Posts the course-server connection notice for 8 s, at most once per 20 s
// (earlier calls return at once): "cannot be reached" when the reachability
// probe found the server silent, else "you are offline, configure the course
// server".
void online_notice_unreachable();

// Replaces the clock the spacing is measured on (plat_now_ns until then).
void online_notice_set_clock(uint64_t (*now_ns)());
