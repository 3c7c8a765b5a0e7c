/*
 * Turns the window size, the resolution setting and two environment overrides into render scale
 * factors, a centered target rectangle and whether the wide aspect path is taken. Setting values 1
 * to 8 give a fixed factor, 9 a factor steered by dynamic_step from frame and GPU times, 10 to 12
 * fixed fractions of the reference scale, and any other value the reference scale itself. All
 * state lives in the file-wide RenderScaleState, which render_scale_update reads and updates on
 * every call; only dynamic_factor is atomic, so render_scale_dynamic_factor can read it.
 */
#include "nvn/render_scale.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "config/settings.h"
#include "diag/log.h"
#include "platform/env_settings.h"

namespace {
struct RenderScaleState {
    std::atomic<double> dynamic_factor{1.0};
    double env_scale = -1;  // QUINTREL_SCALE, -1 until read
    double env_wide = -1;   // QUINTREL_WIDE_TEST, -1 until read
    double last_frame = 0;
    double frame_sum_ms = 0;
    int32_t frames = 0;
    double gpu_sum_ms = 0;
    int32_t gpu_samples = 0;
    double hold_until = 0;
    int32_t good_windows = 0;
    double last_raise = -100.0;
    double raise_backoff = 5.0;
    double next_raise = 0;
};
RenderScaleState g_scale;

double env_value(const char* name) {
    const char* v = env_get(name);
    return v && *v ? strtod(v, nullptr) : 0.0;
}

// The dynamic mode: windows of 30 counted frames lower the factor quickly
// when frames are slow and raise it slowly when they are fast.
void dynamic_step(double now, double gpu) {
    RenderScaleState& s = g_scale;
    // Frame time in ms since the previous call, with 16.7 assumed on the first call; a gap over
    // 250 ms updates last_frame but is not counted.
    double ft = s.last_frame > 0 ? (now - s.last_frame) * 1000.0 : 16.7;
    s.last_frame = now;
    if (ft > 250.0) return;  // a pause or a load
    s.frame_sum_ms += ft;
    int32_t n = s.frames;
    s.frames = n + 1;
    if (gpu >= 0) {
        s.gpu_sum_ms += gpu;
        s.gpu_samples++;
    }
    // n counts the frames before this one, so a window closes on its 30th counted frame.
    if (n < 29) return;
    double gpu_avg = s.gpu_samples > 0 ? s.gpu_sum_ms / s.gpu_samples : -1.0;
    double sum = s.frame_sum_ms;
    s.frame_sum_ms = 0;
    s.frames = 0;
    s.gpu_sum_ms = 0;
    s.gpu_samples = 0;
    // Sums restart every window, but for 1.5 s after a change the closed window is discarded
    // without acting.
    if (now < s.hold_until) return;
    double avg = sum / (n + 1);
    double cur = s.dynamic_factor.load(std::memory_order_relaxed);
    double next = cur;
    // Example: factor 0.8 with a 23 ms average drops to 0.7, and with 18 ms to 0.75, never going
    // below 0.5; a drop within 3 s of a raise doubles raise_backoff, up to 60.
    if (avg > 17.4 || gpu_avg > 14.5) {
        next = std::max(cur - (avg > 22.0 ? 0.1 : 0.05), 0.5);
        s.good_windows = 0;
        if (now - s.last_raise < 3.0) s.raise_backoff = std::min(s.raise_backoff * 2.0, 60.0);
    } else if (cur < 1.0) {
        int32_t old = s.good_windows++;
        // With GPU samples, a raise needs a GPU average under 10.5 ms in four windows in a row;
        // without them it needs next_raise passed and 2 x raise_backoff good windows, which is 10
        // at the starting backoff of 5.
        bool raise = gpu_avg >= 0 ? gpu_avg < 10.5 && old >= 3
                                  : now >= s.next_raise && old + 1 >= 2 * (int32_t)s.raise_backoff;
        if (raise) {
            next = std::min(cur + 0.05, 1.0);
            s.good_windows = 0;
            s.last_raise = now;
            s.next_raise = now + s.raise_backoff;
        }
    }
    // Rounds to a multiple of 0.05, so floating drift does not register as a change.
    next = std::round(next * 20.0) / 20.0;
    if (next != cur) {
        s.hold_until = now + 1.5;
        s.dynamic_factor.store(next, std::memory_order_relaxed);
        rt_log("[dynres] %.2f -> %.2f (frame %.1f ms, gpu %.1f ms)\n", cur, next, avg, gpu_avg);
    }
}

// Floors to a multiple of 0.2, never below 0.2: 1.37 gives 1.2 and 0.1 gives 0.2; the epsilon
// keeps 1.4, whose product comes out just under 7, at 1.4.
double snap(double scale) { return std::max(std::floor(scale * 5.0 + 0.000001) / 5.0, 0.2); }
}  // namespace

bool render_scale_update(double w, double h, bool wide_allowed, double now, double gpu_ms, RenderScale* out) {
    RenderScaleState& s = g_scale;
    // Each variable is read only once; an unset or empty one gives 0, which is never re-read and
    // leaves that override off.
    if (s.env_scale < 0) s.env_scale = env_value("QUINTREL_SCALE");
    if (s.env_wide < 0) s.env_wide = env_value("QUINTREL_WIDE_TEST");
    double sx = w / 1920.0, sy = h / 1080.0;
    double fit = std::isnan(sx) ? sy : std::min(sx, sy);
    double aspect = s.env_wide > 0 ? s.env_wide : (w / h) / (16.0 / 9.0);
    // Wide when the aspect differs from 16:9 by more than 0.5% and the caller allows it; the
    // reference scale then uses the height alone.
    bool wide = wide_allowed && std::fabs(aspect - 1.0) > 0.005;  // false when aspect is not a number
    if (!wide) aspect = 1.0;

    int32_t mode = g_settings.resolution;
    double f;
    if (s.env_scale > 0) {
        f = s.env_scale;
    } else if (mode >= 1 && mode <= 8) {
        f = mode;
    } else {
        double ref = wide ? sy : fit;
        switch (mode) {
        case 9:
            dynamic_step(now, gpu_ms);
            f = ref * s.dynamic_factor.load(std::memory_order_relaxed);
            break;
        case 10: f = ref * 0.75; break;
        case 11: f = ref * 0.25; break;
        case 12: f = ref * 0.5; break;
        default: f = ref; break;
        }
    }
    if (!(f > 0.1)) f = 0.1;

    // No render target grows beyond 16384 pixels.
    double k1 = 16384.0 / (1920.0 * aspect * f), k2 = 16384.0 / (1080.0 * f);
    // Example: aspect 2 with factor 8 gives k1 0.533 and k2 1.896, so scale_x becomes 8.533 (16384
    // pixels wide) and scale_y 4.267, which snap to 8.4 and 4.2.
    double k = std::isnan(k1) ? k2 : std::min(k1, k2);
    out->scale_x = k < 1 ? aspect * f * k : aspect * f;
    out->scale_y = f * std::min(k, 1.0);
    if (!(s.env_scale > 0)) {
        out->scale_x = snap(out->scale_x);
        out->scale_y = snap(out->scale_y);
    }
    out->aspect = aspect;
    if (s.env_wide > 0) {
        double wt = s.env_wide * 1920.0;
        double fw = w / wt;
        double fo = std::isnan(fw) ? sy : std::min(sy, fw);
        out->target_width = fo * wt;
        out->target_height = fo * 1080.0;
    } else if (wide) {
        out->target_width = w;
        out->target_height = h;
    } else {
        // A 16:9 letterbox: a 2560x1600 window without the wide path gets fit 1.333, a 2560x1440
        // target and offset_y 80.
        out->target_width = fit * 1920.0;
        out->target_height = fit * 1080.0;
    }
    out->offset_x = (w - out->target_width) / 2.0;
    out->offset_y = (h - out->target_height) / 2.0;
    return wide;
}

// Answers the controller's factor whatever the resolution mode is.
double render_scale_dynamic_factor() { return g_scale.dynamic_factor.load(std::memory_order_relaxed); }
