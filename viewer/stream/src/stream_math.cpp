/*
 * Does the arithmetic behind a stream window: zoom percentages, scroll and overlay positions,
 * render pacing, measured rates and the spacing of continuous shots. Apart from the clock read in
 * monotonic_ms, the free functions depend on their arguments alone; pacer and rate_counter keep
 * state between calls and are handed the time by their caller. Products for pacing and shots
 * saturate at the 64-bit limit, so huge counts end far in the future instead of wrapping into the
 * past.
 */
#include "vantio_stream/stream_math.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace vtvw_stream {

namespace {
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// a x b for non-negative a, b, saturating at kMaxI64.
int64_t mul_sat(int64_t a, int64_t b)
{
    if (a <= 0 || b <= 0) {
        return 0;
    }
    // The division tests for overflow before the product is formed; b is at least 1 here.
    return a > kMaxI64 / b ? kMaxI64 : a * b;
}
}  // namespace

int64_t monotonic_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int zoom_in(int scale)
{
    if (scale > kMaxZoomStepFrom) {
        return scale;
    }
    // One point per step up to 100 %, then a tenth of the excess on top: 100 gives 101, and 200
    // gives 201 + 10 = 211.
    int s = scale + 1;
    if (s > 100) {
        s += (s - 100) / 10;
    }
    return s;
}

int zoom_out(int scale)
{
    if (scale <= 1) {
        return scale;
    }
    // Not an exact inverse of zoom_in, because the tenth is taken from the already lowered value:
    // 211 gives 210 - 11 = 199, not 200.
    int s = scale - 1;
    if (s > 100) {
        s -= (s - 100) / 10;
    }
    return s;
}

int scale_preset(int index)
{
    static constexpr int presets[] = {-1, 25, 50, 75, 100, 200, 500, 1000};
    // Index 0 yields -1, which is no percentage, and an index outside the table yields 0, so a
    // caller has to tell both from a real scale.
    if (index < 0 || index >= static_cast<int>(std::size(presets))) {
        return 0;
    }
    return presets[index];
}

int auto_scale(int view_width, int view_height, int frame_width, int frame_height)
{
    if (frame_width <= 0 || frame_height <= 0) {
        return 100;
    }
    // Adding 99 before dividing keeps a nearly fitting picture from losing a percent; 360 rows of
    // view for 480 rows of frame give 36099 / 480 = 75. The smaller of both directions wins,
    // between 1 and 100, so a small picture is not enlarged.
    int64_t a = (int64_t{std::max(view_width, 0)} * 100 + 99) / frame_width;
    int64_t b = (int64_t{std::max(view_height, 0)} * 100 + 99) / frame_height;
    a = std::max<int64_t>(a, 1);
    b = std::max<int64_t>(b, 1);
    return static_cast<int>(std::min<int64_t>(std::min(a, b), 100));
}

int scaled_edge(int edge, int scale)
{
    const int64_t v = int64_t{edge} * scale / 100;
    return v < 1 ? 1 : static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max()));
}

bool fps_for_index(int index, fps_fraction& out)
{
    static constexpr fps_fraction table[kFpsIndexCount] = {{0, 0}, {1, 60}, {1, 30}, {1, 10}, {1, 5}, {-1, -1}};
    if (index < 0 || index >= kFpsIndexCount) {
        return false;
    }
    out = table[index];
    return true;
}

void pacer::set_fraction(const fps_fraction& f)
{
    // Setting the same fraction again leaves the running schedule alone; only a change restarts
    // it, and the next decide then draws at once unless the new fraction pauses.
    if (!(f == fraction)) {
        fraction = f;
        started = false;
        start_ms = 0;
        paced = 0;
    }
}

pace_result pacer::decide(int64_t now_ms)
{
    if (fraction.numerator < 0) {
        if (!started) {
            started = true;
            start_ms = now_ms;
        }
        return pace_result::paused;
    }
    if (fraction.numerator == 0 || fraction.denominator <= 0) {
        return pace_result::draw;
    }
    if (!started) {
        started = true;
        start_ms = now_ms;
        return pace_result::draw;
    }
    // The due time is counted from start_ms over all paced frames, so rounding does not add up: at
    // 1/60 with paced = 3 it is 3000 / 60 = 50 ms. This method only reads paced. The cap keeps the
    // cast from turning negative.
    const int64_t due = mul_sat(mul_sat(fraction.numerator, static_cast<int64_t>(std::min<uint64_t>(paced, kMaxI64))),
                                1000) / fraction.denominator;
    return now_ms - start_ms < due ? pace_result::wait : pace_result::draw;
}

int centre_offset(int view, int scaled) { return scaled < view ? (view - scaled) / 2 : 0; }

int image_coordinate(int widget, int scale)
{
    if (scale <= 0) {
        return 0;
    }
    // Rounds down for positions from 0 up, so at 200 % widget columns 78 and 79 both map to image
    // column 39.
    return static_cast<int>(int64_t{widget} * 100 / scale);
}

int scroll_after_zoom(int cursor_image, int previous_scale, int old_scroll, int scale)
{
    // Keeps the image point under the cursor in place. With point 200, scroll 50 and a zoom from
    // 100 to 200 %, the point lies 150 into the view, so the new scroll is 400 - 150 = 250.
    const int64_t before = previous_scale == -1 ? 0 : int64_t{cursor_image} * previous_scale / 100;
    const int64_t offset_in_view = before - old_scroll;
    const int64_t value = int64_t{cursor_image} * scale / 100 - offset_in_view;
    return static_cast<int>(std::clamp<int64_t>(value, 0, std::numeric_limits<int>::max()));
}

int pan_value(int value_at_press, int press, int current, int maximum)
{
    const int64_t v = int64_t{value_at_press} + press - current;
    return static_cast<int>(std::clamp<int64_t>(v, 0, std::max(maximum, 0)));
}

osd_place focus_place(int64_t max_width, int64_t max_height, int64_t offset_x, int64_t offset_y, int64_t width,
                      int64_t height, int scaled_width, int scaled_height, int focus_size)
{
    osd_place p;
    // An unreadable region (0) places the cross at the centre of what is shown.
    p.x = width > 0 ? static_cast<float>((max_width / 2 - offset_x) * 2.0 / width - 1.0) : 0.0f;
    p.y = height > 0 ? static_cast<float>((max_height / 2 - offset_y) * 2.0 / height - 1.0) : 0.0f;
    p.sx = static_cast<float>(focus_size * 2.0 / std::max(scaled_width, 1));
    p.sy = static_cast<float>(focus_size * 2.0 / std::max(scaled_height, 1));
    return p;
}

bool inside_frame(int x, int y, int width, int height) { return x >= 0 && y >= 0 && x < width && y < height; }

bool rate_counter::update(int64_t now_ms, uint64_t drawn, uint64_t delivered, double& render_rate,
                          double& capture_rate)
{
    const int64_t elapsed = now_ms - last_ms;
    if (elapsed < 1000) {
        return false;
    }
    // The guard above leaves elapsed at 1000 or more. The differences are unsigned, so neither
    // count may go down between updates.
    render_rate = static_cast<double>(drawn - drawn_at_last) * 1000.0 / static_cast<double>(elapsed);
    capture_rate = static_cast<double>(delivered - delivered_at_last) * 1000.0 / static_cast<double>(elapsed);
    last_ms = now_ms;
    drawn_at_last = drawn;
    delivered_at_last = delivered;
    return true;
}

int64_t unit_ms(int unit)
{
    static constexpr int64_t table[] = {1, 1000, 60000, 3600000};
    return unit >= 0 && unit < 4 ? table[unit] : 0;
}

int64_t wanted_sequence(int64_t start_sequence, int64_t every, uint64_t taken)
{
    const int64_t step = mul_sat(every, static_cast<int64_t>(std::min<uint64_t>(taken, kMaxI64)));
    // step is never negative, so the subtraction cannot overflow; start 10, every 3, taken 4 gives
    // 22.
    return start_sequence > kMaxI64 - step ? kMaxI64 : start_sequence + step;
}

uint64_t next_timestamp(uint64_t start_timestamp, int64_t every, uint64_t taken, int unit)
{
    const int64_t span = mul_sat(mul_sat(mul_sat(every, static_cast<int64_t>(std::min<uint64_t>(taken, kMaxI64))),
                                         unit_ms(unit)),
                                 1000);
    // A saturated span means the time is out of reach, so the largest timestamp is returned.
    // Otherwise the factor 1000 turns milliseconds into timestamp units: every 500 in unit 0,
    // taken 2, adds 1000000.
    if (span == kMaxI64) {
        return kMaxU64;
    }
    const uint64_t step = static_cast<uint64_t>(span);
    return start_timestamp > kMaxU64 - step ? kMaxU64 : start_timestamp + step;
}

bool total_time_passed(int64_t elapsed_ms, int64_t total, int unit)
{
    // Strictly greater: a total of 2 in unit 1 has not passed at 2000 ms but has at 2001.
    return elapsed_ms > mul_sat(total, unit_ms(unit));
}

}  // namespace vtvw_stream
