/* The WebSocket upgrade request of the game's online client: the game code
 * asks the runtime for the request text, which carries the player's token for
 * the course server. The record is a byte-level contract with the game
 * library (compiled as C there, as C++ here); every field is 8 bytes wide. */
#ifndef CORVALE_MODS_TARVO_HEADER_H
#define CORVALE_MODS_TARVO_HEADER_H

/* TarvoHeaderRequest and qarn_tarvo_header, the runtime's export that fills
 * it, are part of what the game library sees: both live in cpu.h. */
#include "../cpu.h"

#endif
