// The renderer's windowless device for tests on the GPU: the graphics test
// environment applied (gpu_test_env_apply: lavapipe under validation, no
// display), then the device started. The device is made once per process, so
// a program runs one memory mode; a later call finds the device as it is.
//
// Each ends the test when the device is missing or runs another mode, so call
// it as ASSERT_NO_FATAL_FAILURE(gpu_device_up()) where the test must stop too.
#pragma once

// The device in whatever memory mode the environment chooses.
void gpu_device_up();

// The device with the guest heap imported into the GPU (QUINTREL_VK_FORCE_GMEM
// for the start only) when import is true, else with per-draw copies.
void gpu_device_up_in_mode(bool import);
