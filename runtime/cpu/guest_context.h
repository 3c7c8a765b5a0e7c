/* The guest CPU state shared with the generated game code: GuestContext, the
 * guest range's layout and the runtime's exports the game library calls. One
 * definition for both sides lives in cpu.h at the top of the runtime's
 * sources, the header the game library is compiled with. */
#ifndef CORVALE_CPU_GUEST_CONTEXT_H
#define CORVALE_CPU_GUEST_CONTEXT_H

#include "../cpu.h"

#endif
