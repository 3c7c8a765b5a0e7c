// The notice the player gets when the game tries to go online while online
// use is not available.
#pragma once

// Posts the course-server connection notice for 8 s, at most once per 20 s
// (earlier calls return at once): "cannot be reached" when the reachability
// probe found the server silent, else "you are offline, configure the course
// server".
void online_notice_unreachable();
