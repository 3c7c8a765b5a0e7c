// The release check, started once per process before the first boot.
#pragma once

// Logs one line saying whether the check starts; never fails start-up.
void update_check_start();
