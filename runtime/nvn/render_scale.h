// The render scale: once per presented frame, the factor the renderer scales
// the game's 1920x1080 render targets by, and where the game image sits in
// the window (letterboxed, or wide). The resolution setting picks the mode;
// mode 9 adjusts the factor from the measured frame time.
#pragma once

struct RenderScale {
    double scale_x;
    double scale_y;
    double aspect;  // window aspect / (16/9) when the wide layout applies, else 1
    double offset_x;
    double offset_y;
    double target_width;
    double target_height;
};

// Fills out for a window of width x height; now is monotonic seconds, gpu_ms
// the GPU frame time (negative: not measured). True when the wide layout applies.
bool render_scale_update(double width, double height, bool wide_allowed, double now, double gpu_ms,
                         RenderScale* out);

// The dynamic mode's factor (0.5 to 1.0 in steps of 0.05).
double render_scale_dynamic_factor();
