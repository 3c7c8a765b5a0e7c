// RomFS fixes: the generated overlay folders built once per boot over the
// game's read-only files.
#pragma once

// Reset hook: forgets that the overlays were built, so that the next boot
// builds them again.
void romfs_fixes_reset();
