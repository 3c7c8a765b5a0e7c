// Opening a web page in the player's browser: an https address whose host is
// one the caller names, handed to xdg-open as one argument (never through a
// shell; an argument never starts with '-').
#pragma once

#include <cstddef>

// Whether url may be opened: "https://" (any letter case), then a host that
// equals one of hosts[0..count) (ASCII letter case ignored), with no user
// part and no port, then nothing or a path, query or fragment starting with
// '/', '?' or '#'; at most 2047 characters, all printable ASCII without
// blanks.
bool plat_link_allowed(const char* url, const char* const* hosts, size_t count);

// Starts xdg-open (found on PATH) with url when it is allowed; false when it
// is not, or xdg-open is missing or cannot start (logged). The program is
// waited for on a thread of its own.
bool plat_open_link(const char* url, const char* const* hosts, size_t count);
