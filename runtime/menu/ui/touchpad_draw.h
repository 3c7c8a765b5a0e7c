// The on-screen touch controls drawn over the game, into the GUI's
// foreground layer of the current frame.
#pragma once

// Draws the controls for a display of w x h pixels with the current font:
// only while they are visible (touch mode, and forced or no gamepad) and the
// menu does not hold the input; while hidden only the show button.
void touchpad_draw(float w, float h);
