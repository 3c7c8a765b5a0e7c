// The binding sections of the Controls page: the controller and keyboard
// tables as rows (activate one, then press the new button or key), the
// message of the last capture, and the two resets. Every change is saved.
#pragma once

void controls_page_bindings();
