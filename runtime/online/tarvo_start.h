// The course server's switch-on at every boot, before the game's code runs.
#pragma once

#include <cstdint>

// Offset of the game's server-name slot (29 bytes) in its main module.
constexpr uint64_t kTarvoSlotOffset = 0x22CC307;

// Loads the configuration; when usable writes the domain into the game's
// server-name slot (zero padded, when main is large enough to hold it),
// hands the host to the network, registers the token for redaction and
// switches the server on. False leaves the game's own settings.
bool tarvo_start();
