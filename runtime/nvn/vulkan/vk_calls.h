// The renderer's operations that the NVN layer calls.
//
// Until the renderer's own parts provide them, vk_least_answers.cpp gives the
// least answer of each and records what it was given; a renderer part that
// implements one of them takes it out of that file.
#pragma once

#include <cstdint>

struct HostTexture;

// Waits in 1 ms steps until the main thread finished the renderer's device
// and window, then logs "[vk] <gpu>, swapchain <w>x<h>"; called once per
// process by nvnDeviceInitialize (nvn/vulkan/device/vk_device.cpp).
void vk_wait_device_ready();

// The CPU wrote [address, address + size) of guest memory.
void vk_guest_write_hint(uint64_t address, uint64_t size);

// Drops the renderer's backend texture of a host texture record about to be
// freed and clears the record's backend slot.
void vk_texture_release(HostTexture* texture);

// Looks ahead through the command lists of a submit and starts the shader
// work their draws need (null handles are skipped); first step of a submit.
void vk_prefetch(const uint64_t* handles, int32_t count);
// Interprets one sealed command list and submits its work as one submission;
// a fence record (op 49) signals its sync with the submission's number.
void vk_execute(uint64_t handle);
// Compares the look-ahead's state with the executed one; last step of a submit.
void vk_prefetch_verify();
// Waits until the GPU finished every submission made so far.
void vk_queue_finish();
// The submission number that covers everything recorded so far.
uint64_t vk_fence_value();
// Waits until the GPU finished min(n, submissions made); 0 returns at once.
void vk_sync_wait(uint64_t n);
// Submits what is recorded and waits for it.
void vk_flush_and_wait();
// Shows the last presented texture again, counted as a frame that never gets
// an in-between frame (or sleeps 16 ms when there is none).
void vk_present_repeat_last();
