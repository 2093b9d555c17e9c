// Fuzzes sequences of C-interface calls on one recording whose output goes to memory.
#include "mp4.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Output image with a cursor. A seek may leave pos beyond bytes.size(); the next write then grows
// the vector, and the gap is filled with zeros.
struct Memory {
    std::vector<uint8_t> bytes;
    uint64_t pos = 0;
};
Memory g_memory;

// The lambdas capture nothing, so they convert to plain function pointers; the recording's state
// reaches them only through the user pointer that open sets to g_memory.
mp4_io_callbacks Table() {
    mp4_io_callbacks t{};
    t.open = [](void** user, const wchar_t*, int32_t, int32_t) {
        *user = &g_memory;
        return true;
    };
    t.close = [](void*) {};
    t.tell = [](void* u) { return static_cast<int64_t>(static_cast<Memory*>(u)->pos); };
    t.seek = [](void* u, int64_t off, int32_t origin) {
        auto* m = static_cast<Memory*>(u);
        // Origin 1 counts from the cursor, 2 from the end, anything else from the start. A target
        // outside 0 to 64 MiB leaves the cursor where it was and reports nothing.
        const int64_t base = origin == 1 ? int64_t(m->pos) : origin == 2 ? int64_t(m->bytes.size()) : 0;
        if (base + off >= 0 && base + off <= (int64_t{1} << 26)) m->pos = static_cast<uint64_t>(base + off);
    };
    t.flush = [](void*) {};
    t.read = [](void*, void*, uint32_t) { return int32_t{0}; };
    t.write = [](void* u, const void* b, uint32_t n) {
        auto* m = static_cast<Memory*>(u);
        // The 64 MiB limit bounds memory per input. With pos 10 bytes below the limit, a write of
        // 10 still fits and one of 11 returns 0, with bytes and cursor unchanged.
        if (m->pos + n > (uint64_t{1} << 26)) return int32_t{0};
        if (m->bytes.size() < m->pos + n) m->bytes.resize(m->pos + n);
        std::memcpy(m->bytes.data() + m->pos, b, n);
        m->pos += n;
        return int32_t{1};
    };
    return t;
}

// Hands out the fuzz input front to back. Past the end U8 yields 0 and Take yields length 0, so
// the decoding below needs no bounds checks of its own.
class Input {
public:
    Input(const uint8_t* d, size_t n) : m_d(d), m_n(n) {}
    bool Empty() const { return m_i >= m_n; }
    uint8_t U8() { return m_i < m_n ? m_d[m_i++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>((U8() << 8) | U8()); }
    // A slice of the input of the given length (shorter at the end).
    const uint8_t* Take(size_t& len) {
        // len goes in as the wish and comes out as what is left: with 10 bytes of input, m_i at 7
        // and len 5, it becomes 3 and m_i ends at 10.
        len = std::min(len, m_n - std::min(m_i, m_n));
        const uint8_t* p = m_d + std::min(m_i, m_n);
        m_i += len;
        return p;
    }

private:
    const uint8_t* m_d;
    size_t m_n;
    size_t m_i = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // Starting from an empty image keeps a run independent of the inputs before it, so a finding
    // can be reproduced from its input alone.
    g_memory = Memory{};
    const mp4_io_callbacks table = Table();
    const int flags = in.U8() & ~MP4_FLAG_INFO_FILE;
    mp4_handle h = nullptr;
    if (mp4_create_file_adv(L"fuzz.mp4", flags, 0, 0, MP4_IO_EXTERNAL, &table, &h) != 0) return 0;
    uint64_t ts = 0;
    // Each round takes at least the op byte, so the loop ends with the input; the payload is at
    // most 4095 bytes.
    while (!in.Empty()) {
        const uint8_t op = in.U8() % 12;
        size_t len = in.U16() % 4096;
        const uint8_t* p = in.Take(len);
        // Steps of 0 to 255 keep timestamps from going backwards while still allowing repeated
        // ones.
        ts += in.U8();
        switch (op) {
        case 0: {
            mp4_video_track v{};
            v.codec = len ? p[0] % 4 : 0;
            v.timescale = 90000;
            v.width = 320;
            v.height = 240;
            if (v.codec == 2) v.prores_kind = len > 1 ? p[1] % 8 : 0;
            else if (len > 2) {
                // The last set takes the remainder: len 10 gives 3, 3 and 4 bytes. The payload
                // limit keeps these lengths within int16_t.
                const size_t third = len / 3;
                v.vps = {p, static_cast<int16_t>(third)};
                v.sps = {p + third, static_cast<int16_t>(third)};
                v.pps = {p + 2 * third, static_cast<int16_t>(len - 2 * third)};
            }
            mp4_set_video_track(h, &v);
            break;
        }
        case 1: {
            mp4_audio_track a{};
            a.codec = len ? p[0] % 4 : 2;
            a.timescale = 48000;
            // The cast wraps for large bytes: 255 * 300 = 76500 becomes 10964.
            a.sample_rate = len > 1 ? static_cast<uint16_t>(p[1] * 300) : 0;
            a.channels = len > 2 ? p[2] % 20 : 0;
            a.aac_object_type = len > 3 ? p[3] : 2;
            mp4_set_audio_track(h, &a);
            break;
        }
        case 2: mp4_write_video_frame(h, p, static_cast<uint32_t>(len), ts); break;
        case 3: mp4_write_audio_frame(h, p, static_cast<uint32_t>(len), ts); break;
        case 4: mp4_write_subtitle_frame(h, p, static_cast<uint32_t>(len), ts); break;
        case 5: mp4_write_time_code(h, static_cast<int32_t>(ts)); break;
        case 6: {
            // Key and value are built from the same payload bytes. Both get a terminator, which
            // the length passed for the value leaves out.
            std::vector<char> key(p, p + std::min<size_t>(len, 16));
            key.push_back(0);
            std::vector<char> value(p, p + len);
            value.push_back(0);
            mp4_set_metadata_ex(h, key.data(), value.data(), static_cast<uint32_t>(len), len ? p[0] % 24 : 1,
                                len > 20 ? "abcd" : nullptr);
            break;
        }
        case 7: {
            mp4_safe_param s{len ? p[0] % 4u : 1u, 4096u * (len > 1 ? p[1] : 1), 8192u * (len > 2 ? p[2] : 2),
                             1u << 20};
            mp4_set_safe_param(h, &s);
            break;
        }
        case 8: {
            mp4_subtitle_track t{len ? p[0] % 4u : 1u, len > 1 ? p[1] : 0u};
            mp4_set_subtitle_track(h, &t);
            break;
        }
        case 9: {
            mp4_time_code_track t{len ? p[0] : 25u, 1, 25, 0};
            mp4_set_time_code_track(h, &t);
            break;
        }
        // The results are ignored; the point is to call the queries at any moment, also before a
        // track is set.
        case 10: {
            double r;
            mp4_get_duration_ms(h);
            mp4_get_moov_size(h);
            mp4_get_video_bitrate(h, &r);
            mp4_get_audio_bitrate(h, &r);
            break;
        }
        default: break;
        }
    }
    // The close runs after whatever sequence came before, including one without tracks or frames.
    mp4_close_file(h);
    return 0;
}
