// Base of every box and the big-endian field writers. Every primitive write is skipped while its target stream
// is not open; a box's size always comes from writing it.
#pragma once

#include "BaseIO.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace box {

inline void Bytes(IBaseIO& s, const void* p, uint32_t n) {
    if (s.IsOpen() && n) s.Write(p, n);
}
inline void U8(IBaseIO& s, uint8_t v) { Bytes(s, &v, 1); }
inline void U16(IBaseIO& s, uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    Bytes(s, b, 2);
}
inline void U24(IBaseIO& s, uint32_t v) {
    uint8_t b[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    Bytes(s, b, 3);
}
inline void U32(IBaseIO& s, uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v)};
    Bytes(s, b, 4);
}
inline void U64(IBaseIO& s, uint64_t v) {
    U32(s, static_cast<uint32_t>(v >> 32));
    U32(s, static_cast<uint32_t>(v));
}
inline void FourCC(IBaseIO& s, const char* cc) { Bytes(s, cc, 4); }
inline void FullHeader(IBaseIO& s, uint8_t version, uint32_t flags) {
    U8(s, version);
    U24(s, flags);
}
// Header of a box whose size is known up front.
inline void Header(IBaseIO& s, uint32_t size, const char* cc) {
    U32(s, size);
    FourCC(s, cc);
}
inline void Matrix(IBaseIO& s) {
    static constexpr uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m) U32(s, v);
}
inline uint32_t Fourcc32(const char* cc) {
    return (uint32_t(uint8_t(cc[0])) << 24) | (uint32_t(uint8_t(cc[1])) << 16) | (uint32_t(uint8_t(cc[2])) << 8) |
           uint32_t(uint8_t(cc[3]));
}

// A box whose size is patched after its content: placeholder size and type at construction, End() writes the
// real size at the start and returns to the end.
class Patch {
public:
    Patch(IBaseIO& s, const char* cc) : m_s(s), m_open(s.IsOpen()) {
        if (!m_open) return;
        m_start = s.Tell();
        U32(s, 0);
        FourCC(s, cc);
    }
    void End() {
        if (!m_open || !m_s.IsOpen()) return;
        uint64_t end = m_s.Tell();
        m_s.Seek(static_cast<int64_t>(m_start), 0);
        U32(m_s, static_cast<uint32_t>(end - m_start));
        m_s.Seek(static_cast<int64_t>(end), 0);
    }
    uint64_t Start() const { return m_start; }

private:
    IBaseIO& m_s;
    bool m_open;
    uint64_t m_start = 0;
};

}  // namespace box

namespace box {
// Writes a box: the header with the size its body writes, then the body. The size is counted in advance by
// writing the body to a counting stream; inside such a counting pass the sizes do not matter and nothing is
// counted twice.
// True on the counting stream of a size pass: what is logged while writing is logged on the real pass only.
inline bool Counting(IBaseIO& s) { return dynamic_cast<CCountIO*>(&s) != nullptr; }

template <typename Body>
void WriteBox(IBaseIO& s, uint32_t type, Body&& body) {
    uint64_t size = 8;
    if (!Counting(s)) {
        CCountIO count;
        body(static_cast<IBaseIO&>(count));
        size += count.Size();
    }
    U32(s, static_cast<uint32_t>(size));
    U32(s, type);
    body(s);
}
template <typename Body>
void WriteBox(IBaseIO& s, const char* cc, Body&& body) {
    WriteBox(s, Fourcc32(cc), std::forward<Body>(body));
}
}  // namespace box

// Base of every box: Write emits the whole box at the stream's current position; GetSize gives the number of
// bytes Write would emit now, counted by writing the box to a counting stream.
class CMp4Atom {
public:
    virtual ~CMp4Atom() = default;
    virtual void Write(IBaseIO& s) = 0;
    virtual uint32_t GetSize() {
        CCountIO count;
        Write(count);
        return static_cast<uint32_t>(count.Size());
    }
};
