// The background work the course server's switch-on starts at every boot,
// after the server was switched on. The played list, leaderboards and course
// search own the bodies.
#pragma once

// Starts the course search's preload thread.
void tarvo_startup_search_preload();
// Under the leaderboards' mutex: when they are not busy, marks them busy and
// starts the detached start-up thread (waits for the server, asks for the
// player statistics, refreshes the leaderboards once); a thread that cannot
// be created clears the mark again.
void tarvo_startup_boards();
