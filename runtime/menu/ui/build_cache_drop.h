// Deleting the game code's build cache (".objcache" in the data folder's
// "extracted") when the player turns "Keep build cache" off: some 800 MB of
// files, removed on a worker thread so that the frame that asked goes on.
#pragma once

// Starts the deletion on a detached thread; false (logged) when one is
// already running (it deletes the same folder) or no thread could be made.
bool build_cache_drop_start();
// A deletion is running.
bool build_cache_drop_running();
