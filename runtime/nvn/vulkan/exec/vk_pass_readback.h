// What a debug frame reads back after each pass: the texel of every colour
// target and of a 32-bit float depth target at QUINTREL_DEBUG_PROBE ("x,y";
// with QUINTREL_DEBUG_PROBE_LAZY collected without a wait and logged once per
// frame), the non-finite texels of packed 11-11-10 float targets
// (QUINTREL_DEBUG_NAN_SCAN), and the pass's colour targets as pictures
// ("build/pass_<n>.png"; QUINTREL_DEBUG_NO_PASSES leaves them out,
// QUINTREL_DEBUG_PASS_NCOLOR = n saves every target of passes with exactly n).
// Each read-back submits and waits for the work recorded so far.
#pragma once

// After the pass of g_vk_pass ended, on debug frames.
void vk_pass_readbacks();
// The lazily collected probe texels of the frame, logged and forgotten
// (once per presented frame).
void vk_probe_lazy_report();
