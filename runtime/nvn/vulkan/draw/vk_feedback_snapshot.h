// The feedback snapshots of a draw on the GPU: each texture the draw's vertex
// or fragment shader samples that is also one of its bound render targets is
// sampled through a snapshot copy (re-used while current); and the draw's
// write marks that make snapshots stale. Recording thread only.
#pragma once

struct ShaderTranslation;

// Before the draw's pass begins: empties the draw's snapshot list, then
// re-uses or takes snapshots for the stages' texture slots in slot order (a
// copy ends the open pass and requests a restart). QUINTREL_NO_FEEDBACK: the
// list stays empty; QUINTREL_NO_SNAPSHOT_REUSE: every draw copies again.
void vk_feedback_draw_step(const ShaderTranslation* vs, const ShaderTranslation* fs);
// The draw writes its targets: the depth target when depth test and write
// are on ("draw-depthwrite"), each colour target with a non-zero channel mask
// ("draw-colorwrite").
void vk_feedback_draw_marks();
