/* Compiles the guest CPU header as C, as the game library does: its static
 * assertions check every offset in that language too. */
#include "cpu/guest_context.h"

size_t guest_context_size_in_c(void) { return sizeof(GuestContext); }
size_t guest_context_v_offset_in_c(void) { return offsetof(GuestContext, v); }
