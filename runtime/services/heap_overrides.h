// Host wrappers of the SDK's own heap functions (unit and frame heaps, the
// standard allocator): each calls the game's implementation and adds to it.
// Unit heaps get a larger host block than the game asked for
// ($QUINTREL_UNIT_HEAP_SCALE, 4 by default), registered as guest memory;
// failed allocations are logged once per calling site; creations are logged
// with $QUINTREL_LOG_HEAPS.
#pragma once

// Reset hook: frees every enlarged unit-heap block and drops its registration.
void heap_reset();
