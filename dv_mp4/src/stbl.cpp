/*
 * Collects the facts of each sample of a track and writes them out as the stbl box tree. AddSample
 * feeds the sub-tables together so that their counts stay in step, and stores an offset only when
 * a chunk opens. Entries are packed into growing buffers that Write copies out unchanged, so the
 * same tables can be written during a recording and again at its end. The first sample has to open
 * a chunk, because stsc ignores samples counted before one exists.
 */
#include "stbl.h"

using namespace box;

namespace {
// Opens the buffer on the first append, so an atom needs no setup call before its first entry.
void Append32(CBufferIO& b, uint32_t v) {
    if (!b.IsOpen()) b.Attach(nullptr, 0);
    uint8_t x[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v)};
    b.Write(x, 4);
}
void WriteBuffer(IBaseIO& s, const CBufferIO& b) {
    if (b.Size()) Bytes(s, b.Data(), static_cast<uint32_t>(b.Size()));
}
}  // namespace

// ---- stts ----

void CMp4SttsAtom::AddTime(uint64_t decode_time) {
    // A duration is known only once the next sample arrives, so a call times the sample before it.
    // Times 0, 40, 80, 130 store the run (2, 40) and leave (1, 50) pending.
    const auto delta = static_cast<uint32_t>(decode_time - m_prev);
    m_prev = decode_time;
    if (m_run_count > 0) {
        if (delta == m_run_delta) {
            ++m_run_count;
            return;
        }
        Append32(m_runs, m_run_count);
        Append32(m_runs, m_run_delta);
    } else if (m_first) {
        // The first sample only sets m_prev, as there is no earlier sample to time.
        m_first = false;
        return;
    }
    m_run_count = 1;
    m_run_delta = delta;
}

void CMp4SttsAtom::Write(IBaseIO& s) {
    WriteBox(s, "stts", [&](IBaseIO& s) {
        FullHeader(s, 0, 0);
        U32(s, Entries());
        WriteBuffer(s, m_runs);
        if (!m_first) {
            // The pending run, closed by the last sample's duration; it stays open for later samples.
            U32(s, m_run_count + 1);
            // The newest sample has no successor yet and borrows the pending delta, so (1, 50)
            // goes out as (2, 50). A single sample has no delta at all and takes default_duration.
            U32(s, m_run_count == 0 ? default_duration : m_run_delta);
        }
    });
}

// ---- stsz ----

void CMp4StszAtom::AddSize(uint32_t size) {
    if (m_count == 0) m_first_size = size;
    else if (size != m_first_size) m_all_equal = false;
    // Sizes are stored even while all are equal, because one differing sample later makes the full
    // table necessary.
    Append32(m_sizes, size);
    ++m_count;
    m_total += size;
}

void CMp4StszAtom::Write(IBaseIO& s) {
    WriteBox(s, "stsz", [&](IBaseIO& s) {
        FullHeader(s, 0, 0);
        if (m_all_equal) {
            U32(s, m_count ? m_first_size : 0);
            U32(s, m_count);
        } else {
            U32(s, 0);
            U32(s, m_count);
            WriteBuffer(s, m_sizes);
        }
    });
}

// ---- stsc ----

uint32_t CMp4StscAtom::Entries() const {
    uint32_t n = 0;
    int32_t prev = 0;
    for (int32_t c : m_chunks) {
        // Chunks start at one sample, so the initial 0 never matches and the first chunk opens an
        // entry. Write must use the same test, or the count would not fit its entries.
        if (c != prev) ++n;
        prev = c;
    }
    return n;
}

void CMp4StscAtom::Write(IBaseIO& s) {
    WriteBox(s, "stsc", [&](IBaseIO& s) {
        FullHeader(s, 0, 0);
        U32(s, Entries());
        int32_t prev = 0;
        for (size_t i = 0; i < m_chunks.size(); ++i) {
            if (m_chunks[i] != prev) {
                // Chunk number counted from 1, samples per chunk, description index: chunks of 3,
                // 3 and 2 samples give (1, 3, 1) and (3, 2, 1).
                U32(s, static_cast<uint32_t>(i + 1));
                U32(s, static_cast<uint32_t>(m_chunks[i]));
                U32(s, 1);
            }
            prev = m_chunks[i];
        }
    });
}

// ---- chunk offsets, sync samples ----

void CMp4StcoAtom::Add(uint64_t offset) { Append32(m_offsets, static_cast<uint32_t>(offset)); }

void CMp4StcoAtom::Write(IBaseIO& s) {
    WriteBox(s, "stco", [&](IBaseIO& s) {
        FullHeader(s, 0, 0);
        U32(s, static_cast<uint32_t>(m_offsets.Size() / 4));
        WriteBuffer(s, m_offsets);
    });
}

void CMp4Co64Atom::Add(uint64_t offset) {
    Append32(m_offsets, static_cast<uint32_t>(offset >> 32));
    Append32(m_offsets, static_cast<uint32_t>(offset));
}

void CMp4Co64Atom::Write(IBaseIO& s) {
    WriteBox(s, "co64", [&](IBaseIO& s) {
        FullHeader(s, 0, 0);
        U32(s, static_cast<uint32_t>(m_offsets.Size() / 8));
        WriteBuffer(s, m_offsets);
    });
}

void CMp4StssAtom::Add(uint32_t n) { Append32(m_numbers, n); }

void CMp4StssAtom::Write(IBaseIO& s) {
    WriteBox(s, "stss", [&](IBaseIO& s) {
        FullHeader(s, 0, 0);
        U32(s, static_cast<uint32_t>(m_numbers.Size() / 4));
        WriteBuffer(s, m_numbers);
    });
}

// ---- stbl ----

void CMp4StblAtom::AddSample(uint64_t chunk_offset, uint32_t size, uint64_t, uint64_t dts, bool new_chunk) {
    // stco keeps only the low 32 bits, so offsets from 4 GiB on need co64_enabled set before
    // Write.
    if (new_chunk) {
        stco.Add(chunk_offset);
        co64.Add(chunk_offset);
        stsc.NewChunk();
    } else {
        stsc.CountSample();
    }
    stsz.AddSize(size);
    stts.AddTime(dts);
}


void CMp4StblAtom::Write(IBaseIO& s) {
    Patch p(s, "stbl");
    Stsd().Write(s);
    stts.Write(s);
    stsz.Write(s);
    stsc.Write(s);
    if (co64_enabled) co64.Write(s);
    else stco.Write(s);
    WriteFurther(s);
    p.End();
}

void CMp4TMCDStblAtom::AddSample(uint64_t chunk_offset, bool new_chunk) {
    if (new_chunk) {
        stco.Add(chunk_offset);
        co64.Add(chunk_offset);
        stsc.NewChunk();
    } else {
        stsc.CountSample();
    }
    stsz.AddSize(4);
    // The constant time makes later deltas 0, so three samples are written as the single run (3,
    // 0).
    stts.AddTime(1);
}


void CMp4TMCDStblAtom::Write(IBaseIO& s) {
    Patch p(s, "stbl");
    stsd.Write(s);
    stts.Write(s);
    stsc.Write(s);
    stsz.Write(s);
    if (co64_enabled) co64.Write(s);
    else stco.Write(s);
    p.End();
}
