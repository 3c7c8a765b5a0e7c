// The GLSL texts of the post-processing fragment shaders ("smaa_edge.frag",
// "smaa_weight.frag", "smaa_blend.frag", "easu.frag", "rcas.frag") and of
// frame generation's passes ("fg_*.frag"), for the built-in shader table.
#pragma once

// The text of the named fragment shader, or null for another name.
const char* post_glsl_source(const char* name);
