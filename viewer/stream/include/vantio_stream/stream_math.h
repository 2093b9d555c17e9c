// The arithmetic of a stream window, as plain functions: zoom steps and presets, the fitting scale, the
// render-rate pacing, view placement after a zoom, the focus-cross position, the pixel readout bounds, panning
// limits, rate updates, and the continuous-shot schedule.
//
// Everything here is pure (apart from monotonic_ms, which reads the clock): any thread may call it. All products
// are formed in 64 bits, so large frames and long schedules do not overflow.
#pragma once

#include <cstdint>

namespace vtvw_stream {

// Milliseconds of a monotonic clock (never jumps with a change of the wall clock). Used for the display pacing,
// the rate updates and the continuous-shot schedule.
int64_t monotonic_ms();

// ---- zoom ----
inline constexpr int kMaxZoomStepFrom = 9999;   // zoom in does nothing above this
// One zoom step in or out (the steps grow by a tenth of the excess above 100 %). Returns the scale unchanged
// when no step is possible (in: above 9999 %; out: at 1 % or less).
int zoom_in(int scale);
int zoom_out(int scale);
// The scale preset of a zoom combo index: 0 -> -1 (fit to the view), 1..7 -> 25, 50, 75, 100, 200, 500,
// 1000; any other index -> 0 (no change).
int scale_preset(int index);
// The largest scale (at most 100 %) at which the frame fits the view, rounded up, at least 1.
int auto_scale(int view_width, int view_height, int frame_width, int frame_height);
// A frame edge at a scale: edge x scale / 100, at least 1.
int scaled_edge(int edge, int scale);

// ---- render-rate limit ----
struct fps_fraction {
    int numerator = 1;     // > 0: at most numerator frames per denominator seconds; 0: no limit; < 0: paused
    int denominator = 60;
    bool operator==(const fps_fraction&) const = default;
};
inline constexpr int kFpsIndexCount = 6;   // "auto", "60", "30", "10", "5", "0"
// The fraction of a rate combo index; false (and `out` unchanged) for an index outside 0..5.
bool fps_for_index(int index, fps_fraction& out);

// The display thread's pacing: counts the frames drawn since the limit was chosen, so a limit holds on average.
enum class pace_result { draw, wait, paused };
struct pacer {
    fps_fraction fraction{0, 0};
    bool started = false;
    int64_t start_ms = 0;
    uint64_t paced = 0;

    // Resets the count when the fraction changed.
    void set_fraction(const fps_fraction& f);
    // Whether a frame may be drawn at `now_ms`; the caller counts a drawn frame with `drawn`.
    pace_result decide(int64_t now_ms);
    void drawn() { ++paced; }
};

// ---- view placement ----
// Offset that centres a picture of `scaled` pixels in a view of `view` pixels (0 when it does not fit).
int centre_offset(int view, int scaled);
// The image coordinate under a widget coordinate at a scale (widget x 100 / scale).
int image_coordinate(int widget, int scale);
// The scroll value after a zoom that keeps the image point `cursor_image` at the same place in the view:
// `old_scroll` is the scroll value before, `previous_scale` the scale before (-1: none, the point was at 0).
int scroll_after_zoom(int cursor_image, int previous_scale, int old_scroll, int scale);
// Scroll value while dragging: value at press + (press - current), between 0 and `maximum`.
int pan_value(int value_at_press, int press, int current, int maximum);

// The focus-cross placement in the renderer's -1..1 coordinates: the centre of the full sensor expressed in the
// current region of interest, and the cross size for a picture of sw x sh pixels.
struct osd_place {
    float x = 0, y = 0, sx = 0, sy = 0;
};
osd_place focus_place(int64_t max_width, int64_t max_height, int64_t offset_x, int64_t offset_y, int64_t width,
                      int64_t height, int scaled_width, int scaled_height, int focus_size);

// True when (x, y) lies on a frame of width x height.
bool inside_frame(int x, int y, int width, int height);

// ---- rates ----
struct rate_counter {
    int64_t last_ms = 0;
    uint64_t drawn_at_last = 0;
    uint64_t delivered_at_last = 0;
    // At least a second after the last update: new rates (frames per second) and true.
    bool update(int64_t now_ms, uint64_t drawn, uint64_t delivered, double& render_rate, double& capture_rate);
};

// ---- continuous-shot schedule ----
// Milliseconds of a time unit (0 ms, 1 s, 2 min, 3 h); 0 for a unit outside 0..3.
int64_t unit_ms(int unit);
// The sequence number wanted for the next shot by frames: every x taken + start (saturating).
int64_t wanted_sequence(int64_t start_sequence, int64_t every, uint64_t taken);
// The lowest timestamp (microseconds) for the next shot by time: start + every x taken x unit x 1000
// (saturating at the largest value, which no frame reaches).
uint64_t next_timestamp(uint64_t start_timestamp, int64_t every, uint64_t taken, int unit);
// True when a run by time has passed its total: elapsed > total x unit.
bool total_time_passed(int64_t elapsed_ms, int64_t total, int unit);

}  // namespace vtvw_stream
