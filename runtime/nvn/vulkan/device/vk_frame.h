// One window frame: begin (acquire a swapchain image, open a render pass into
// it), end (submit, then present at once or hand the frame to the present
// thread with a target time), the optional read-back into a PNG file, and the
// present thread. Runs on the thread that presents (the game's thread, or the
// main thread for the reboot's blank frame), except the present thread.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// The queue mutex: around every queue submission, present and device wait.
void vk_queue_lock();
void vk_queue_unlock();
// Whether the calling thread holds the queue mutex or the present mutex (an
// exit from such a thread must not wait for the GPU).
bool vk_locks_held_here();
// Waits until the present hand-off slot is free. A frame still there a
// minute later ends the process: as a lost device when the GPU has not
// finished its submission (vk_gpu_lost).
void vk_present_wait_idle();

// Opens a window frame cleared to the colour; false, with no frame open, when
// the window has no area, there is no surface or swapchain, or the acquire failed.
bool vk_frame_begin(const float clear[4]);
// Begins dynamic rendering of the acquired image on vk_cmd_main (load op
// CLEAR with the colour, or LOAD when clear is null), with viewport and scissor.
void vk_frame_pass_begin(const float* clear);
// The open frame's command buffer (vk_cmd_main).
VkCommandBuffer vk_frame_cmd();
// The format of the open frame's target (the swapchain's).
VkFormat vk_target_format();
// Ends the open frame's render pass so that another pass can run, and
// begins it again with load op LOAD; both do nothing without an open frame.
void vk_frame_pass_end();
void vk_frame_pass_resume();
// Ends the open frame: submits it and presents it now (target 0) or hands it
// to the present thread to present at target_ns, no earlier than 8.33 ms after
// the previous window frame's GPU work finished. Either presents only once
// the GPU finished the frame (on a software driver; the previous window frame
// on a hardware one), a minute at most (vk_wait_submission_or_lost). With
// png_path, the frame is read back and saved there (red stays red, alpha 255).
void vk_frame_end(const char* png_path, uint64_t target_ns);
// vk_frame_end presenting at once.
void vk_frame_end_now(const char* png_path);
// The later of target and now + 8,333,333 ns.
uint64_t vk_present_deadline(uint64_t target, uint64_t now);
// Writes RGBA8 pixels as a PNG, making the folders of its path first; logs
// "[vk] saved <full path> (<w>x<h>)" or the failure.
bool vk_save_png(const char* path, const uint8_t* rgba, uint32_t width, uint32_t height);

uint64_t vk_frame_stamp();
// One image barrier over the first level and layer of a colour image.
void vk_color_image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                            VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                            VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access);
