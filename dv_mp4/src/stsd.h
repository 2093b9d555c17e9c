// Sample descriptions: the stsd box with its single sample entry per track, and the codec boxes avcC, hvcC,
// esds and wave.
#pragma once

#include "CodecConfig.h"
#include "atom.h"

#include <memory>
#include <string>
#include <vector>

class CMp4AvccAtom : public CMp4Atom {
public:
    // Copies the parameter sets. Negative lengths are refused (false) and leave nothing stored.
    bool SetParamSets(const uint8_t* sps, int16_t sps_len, const uint8_t* pps, int16_t pps_len);
    void Write(IBaseIO& s) override;
    const std::vector<uint8_t>& Sps() const { return m_sps; }

private:
    std::vector<uint8_t> m_sps, m_pps;
};

class CMp4HvccAtom : public CMp4Atom {
public:
    // Copies each given set and hands it to a new parser; a rejected set is dropped (length 0). Returns false
    // when any given set was rejected.
    bool SetParamSets(const uint8_t* vps, int16_t vps_len, const uint8_t* sps, int16_t sps_len, const uint8_t* pps,
                      int16_t pps_len);
    void Write(IBaseIO& s) override;
    CHevcParamSetParser* Parser() { return m_parser.get(); }

private:
    std::vector<uint8_t> m_vps, m_sps, m_pps;
    std::unique_ptr<CHevcParamSetParser> m_parser;
};

class CMp4EsdsAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    uint16_t es_id = 0;
    std::vector<uint8_t> config;
};

class CMp4WaveAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    CMp4EsdsAtom esds;
};

class CMp4StsdAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;

protected:
    virtual void WriteEntry(IBaseIO& s) = 0;
};

class CMp4VideoStsdAtom : public CMp4StsdAtom {
public:
    void SetAvc() { m_4cc = box::Fourcc32("avc1"); m_codec = 0; }
    void SetHevc() { m_4cc = box::Fourcc32("hvc1"); m_codec = 1; }
    // ProRes kinds 0..5; any other kind is logged and changes nothing.
    bool SetProRes(int32_t kind);
    uint32_t FourCC() const { return m_4cc; }

    uint32_t width = 0;
    uint32_t height = 0;
    CMp4HvccAtom hvcc;
    CMp4AvccAtom avcc;

protected:
    void WriteEntry(IBaseIO& s) override;

private:
    bool IsProRes() const { return m_codec == 2 && m_4cc != 0; }
    uint32_t m_4cc = 0;
    int32_t m_codec = -1;
    std::string m_prores4cc;
    std::string m_compressor;
};

class CMp4AudioStsdAtom : public CMp4StsdAtom {
public:
    uint32_t fourcc = 0;
    int32_t sample_rate = 0;
    CMp4WaveAtom wave;
    CMp4EsdsAtom esds;
    bool quicktime = false;

    void SetConfig(uint16_t es_id, const uint8_t* cfg, size_t n);

protected:
    void WriteEntry(IBaseIO& s) override;
    virtual void WriteIsoEntry(IBaseIO& s);
    virtual void WriteQtEntry(IBaseIO& s);
};

class CMp4SubtitleStsdAtom : public CMp4StsdAtom {
public:
    // 1 gives c608, 2 gives c708; other values are logged and change nothing.
    bool SetCodec(uint32_t codec);
    uint32_t fourcc = 0;

protected:
    void WriteEntry(IBaseIO& s) override;
};

class CMp4TMCDStsdAutom : public CMp4StsdAtom {
public:
    uint32_t timescale = 30000;
    uint32_t frame_duration = 1001;
    uint32_t flags = 0;
    uint8_t number_of_frames = 0;

protected:
    void WriteEntry(IBaseIO& s) override;
};
