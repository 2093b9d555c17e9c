// Sample tables: decode-time runs, sample sizes, sample-to-chunk, chunk offsets and sync samples. Entries are
// kept from the first sample on in their final big-endian form; writing never consumes them.
#pragma once

#include "atom.h"
#include "stsd.h"

#include <vector>

class CMp4SttsAtom : public CMp4Atom {
public:
    void AddTime(uint64_t decode_time);
    void Write(IBaseIO& s) override;
    uint32_t default_duration = 1;

private:
    uint32_t Entries() const { return static_cast<uint32_t>(m_runs.Size() / 8) + (m_first ? 0 : 1); }
    CBufferIO m_runs;
    uint32_t m_run_count = 0;
    uint32_t m_run_delta = 0;
    bool m_first = true;
    uint64_t m_prev = 0;
};

class CMp4StszAtom : public CMp4Atom {
public:
    void AddSize(uint32_t size);
    void Write(IBaseIO& s) override;
    int64_t ByteTotal() const { return m_total; }
    uint32_t Count() const { return m_count; }

private:
    CBufferIO m_sizes;
    int64_t m_total = 0;
    uint32_t m_count = 0;
    uint32_t m_first_size = 0;
    bool m_all_equal = true;
};

class CMp4StscAtom : public CMp4Atom {
public:
    void NewChunk() { m_chunks.push_back(1); }
    void CountSample() {
        if (!m_chunks.empty()) ++m_chunks.back();
    }
    void Write(IBaseIO& s) override;
    const std::vector<int32_t>& Chunks() const { return m_chunks; }

private:
    uint32_t Entries() const;
    std::vector<int32_t> m_chunks;
};

// Both chunk-offset tables are filled; the owner decides which one is written.
class CMp4StcoAtom : public CMp4Atom {
public:
    void Add(uint64_t offset);
    void Write(IBaseIO& s) override;

private:
    CBufferIO m_offsets;
};

class CMp4Co64Atom : public CMp4Atom {
public:
    void Add(uint64_t offset);
    void Write(IBaseIO& s) override;

private:
    CBufferIO m_offsets;
};

class CMp4StssAtom : public CMp4Atom {
public:
    void Add(uint32_t sample_number);
    void Write(IBaseIO& s) override;

private:
    CBufferIO m_numbers;
};

// Sample table of the video, audio and caption tracks.
class CMp4StblAtom : public CMp4Atom {
public:
    void AddSample(uint64_t chunk_offset, uint32_t size, uint64_t pts, uint64_t dts, bool new_chunk);
    void Write(IBaseIO& s) override;
    virtual uint64_t MediaByteTotal() { return static_cast<uint64_t>(stsz.ByteTotal()); }

    CMp4SttsAtom stts;
    CMp4StszAtom stsz;
    CMp4StscAtom stsc;
    bool co64_enabled = false;
    CMp4StcoAtom stco;
    CMp4Co64Atom co64;

protected:
    virtual CMp4StsdAtom& Stsd() = 0;
    virtual void WriteFurther(IBaseIO&) {}
};

class CMp4VideoStblAtom : public CMp4StblAtom {
public:
    CMp4VideoStsdAtom stsd;
    CMp4StssAtom stss;

protected:
    CMp4StsdAtom& Stsd() override { return stsd; }
    void WriteFurther(IBaseIO& s) override { stss.Write(s); }
};

class CMp4AudioStblAtom : public CMp4StblAtom {
public:
    CMp4AudioStsdAtom stsd;

protected:
    CMp4StsdAtom& Stsd() override { return stsd; }
};

class CMp4SubtitleStblAtom : public CMp4StblAtom {
public:
    CMp4SubtitleStsdAtom stsd;

protected:
    CMp4StsdAtom& Stsd() override { return stsd; }
};

// Sample table of the time-code track: every sample is 4 bytes with decode time 1.
class CMp4TMCDStblAtom : public CMp4Atom {
public:
    void AddSample(uint64_t chunk_offset, bool new_chunk);
    void Write(IBaseIO& s) override;

    CMp4TMCDStsdAutom stsd;
    CMp4StszAtom stsz;
    CMp4StscAtom stsc;
    CMp4SttsAtom stts;
    bool co64_enabled = false;
    CMp4StcoAtom stco;
    CMp4Co64Atom co64;
};
