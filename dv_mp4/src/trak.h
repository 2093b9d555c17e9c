// Movie header, tracks and everything inside a track except the sample table: tkhd, edts/elst, tref, mdia, mdhd,
// the handlers, minf with its media headers, and dinf/dref.
#pragma once

#include "atom.h"
#include "mp4.h"
#include "stbl.h"

#include <string>
#include <vector>

// Holds the values that differ between movies; the rest of the header is constant in Write. There
// is no timescale field, because Write puts out 1000.
class CMp4MvhdAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    // Selects 64-bit times. Needed once the duration passes 4294967295 ms, which is about 49.7
    // days.
    bool version1 = false;
    // Write stores this plus one as the next track id, so it must not be lower than the highest id
    // in use.
    uint32_t track_count = 1;
    uint64_t duration = 0;
};

class CMp4TkhdAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    bool version1 = false;
    // In movie timescale units. CMp4TrakAtom::Write overwrites both this and track_id, so values
    // set earlier do not last.
    uint64_t duration = 0;
    uint32_t track_id = 0;
    // Whole pixels; Write shifts them into fixed point. The value 0 also means "no picture" and
    // decides the volume field.
    uint32_t width = 0;
    uint32_t height = 0;
    // Tracks that share a nonzero group are alternatives, of which a player picks one. Audio
    // tracks use group 1, and 0 means no group.
    uint16_t alternate_group = 0;
    bool disabled = false;
};

class CMp4ElstAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    bool version1 = false;
    // Length of the single edit in movie timescale units, filled by CMp4TrakAtom::Write with the
    // same value as the tkhd duration.
    uint64_t segment_duration = 0;
};

class CMp4EdtsAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    CMp4ElstAtom elst;
};

class CMp4RefTrackTypeAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    int32_t type = 10;  // tmcd
    std::vector<uint32_t> ids;  // at most 8
};

class CMp4RefTrakAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    std::vector<CMp4RefTrackTypeAtom> entries;
};

class CMp4MdhdAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    bool version1 = false;
    // Must equal the MediaTimescale of the owning track, since duration is counted in it. The
    // track setters store the same value in both places.
    uint32_t timescale = 1000;
    uint64_t duration = 0;
};

// Fixes the layout of the handler box once; subclasses supply only the type codes and the name.
class CMp4HdlrAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;

protected:
    virtual void WriteHandlerType(IBaseIO& s) = 0;
    virtual void WriteHandlerName(IBaseIO& s);
    // At most 255 bytes, because the default WriteHandlerName stores the length in one byte.
    virtual std::string Name() = 0;
};

class CMp4VideoHdlrAtom : public CMp4HdlrAtom {
protected:
    void WriteHandlerType(IBaseIO& s) override;
    std::string Name() override { return "VideoHandler"; }
};
class CMp4AudioHdlrAtom : public CMp4HdlrAtom {
protected:
    void WriteHandlerType(IBaseIO& s) override;
    std::string Name() override { return "SoundHandler"; }
};
class CMp4SubtHdlrAtom : public CMp4HdlrAtom {  // time-code media
protected:
    void WriteHandlerType(IBaseIO& s) override;
    std::string Name() override { return "TimeCodeHandler"; }
};
class CMp4SubtitleHdlrAtom : public CMp4HdlrAtom {  // closed captions
protected:
    void WriteHandlerType(IBaseIO& s) override;
    std::string Name() override { return "quorvale stream"; }
};
class CMp4UrlHdlrAtom : public CMp4HdlrAtom {  // data handler of every minf
protected:
    void WriteHandlerType(IBaseIO& s) override;
    std::string Name() override { return "DataHandler"; }
};

class CMp4VmhdAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
};
class CMp4SmhdAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
};
class CMp4GminAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
};
class CMp4TextAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
};
class CMp4TcmiAtom : public CMp4Atom {  // tmcd media-information box holding tcmi
public:
    void Write(IBaseIO& s) override;
};
class CMp4GmhdAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    CMp4GminAtom gmin;
    CMp4TextAtom text;
    CMp4TcmiAtom tcmi;
};
class CMp4NmhdAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    CMp4GminAtom gmin;
    CMp4TextAtom text;
};
class CMp4DrefAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
};
class CMp4DinfAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    CMp4DrefAtom dref;
};

// Shared writer for the media kinds whose header type is fixed by their class. Subclasses own the
// concrete sample table and media header, and the base reaches them through the two pure virtual
// methods.
class CMp4MinfAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    virtual uint64_t MediaByteTotal() { return Stbl().MediaByteTotal(); }
    // The subclass returns its own member by reference, so samples added through the concrete type
    // are the ones written here.
    virtual CMp4StblAtom& Stbl() = 0;

protected:
    virtual void WriteMediaHeader(IBaseIO& s) = 0;
    CMp4UrlHdlrAtom m_url;
    CMp4DinfAtom m_dinf;
};

class CMp4VideoMinfAtom : public CMp4MinfAtom {
public:
    CMp4StblAtom& Stbl() override { return stbl; }
    CMp4VideoStblAtom stbl;

protected:
    void WriteMediaHeader(IBaseIO& s) override { m_vmhd.Write(s); }
    CMp4VmhdAtom m_vmhd;
};

class CMp4AudioMinfAtom : public CMp4MinfAtom {
public:
    CMp4StblAtom& Stbl() override { return stbl; }
    CMp4AudioStblAtom stbl;

protected:
    void WriteMediaHeader(IBaseIO& s) override { m_smhd.Write(s); }
    CMp4SmhdAtom m_smhd;
};

// Captions use the general gmhd header, including its tmcd child, where video has vmhd and audio
// has smhd.
class CMp4SubtitleMinfAtom : public CMp4MinfAtom {
public:
    CMp4StblAtom& Stbl() override { return stbl; }
    CMp4SubtitleStblAtom stbl;

protected:
    void WriteMediaHeader(IBaseIO& s) override { m_gmhd.Write(s); }
    CMp4GmhdAtom m_gmhd;
};

// minf of the time-code track: nmhd in MP4 mode, gmhd in QuickTime mode.
class CMp4BaseMinfAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    // Must be settled before the first Write and stay the same, because the two headers differ in
    // type and size.
    bool mp4_mode = true;
    CMp4TMCDStblAtom stbl;

private:
    // Both headers exist in every object, and mp4_mode picks the one that Write puts out.
    CMp4GmhdAtom m_gmhd;
    CMp4NmhdAtom m_nmhd;
    CMp4UrlHdlrAtom m_url;
    CMp4DinfAtom m_dinf;
};

class CMp4MdiaAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    // Caption and time code media keep this 0; video and audio forward to their sample table.
    virtual uint64_t MediaByteTotal() { return 0; }
    CMp4MdhdAtom mdhd;

protected:
    virtual CMp4HdlrAtom& Hdlr() = 0;
    // Returned as the general atom type because the time code minf does not derive from
    // CMp4MinfAtom. All that mdia needs from it is Write.
    virtual CMp4Atom& Minf() = 0;
};

class CMp4VideoMdiaAtom : public CMp4MdiaAtom {
public:
    uint64_t MediaByteTotal() override { return minf.MediaByteTotal(); }
    CMp4VideoMinfAtom minf;

protected:
    CMp4HdlrAtom& Hdlr() override { return m_hdlr; }
    CMp4Atom& Minf() override { return minf; }
    CMp4VideoHdlrAtom m_hdlr;
};

class CMp4AudioMdiaAtom : public CMp4MdiaAtom {
public:
    uint64_t MediaByteTotal() override { return minf.MediaByteTotal(); }
    CMp4AudioMinfAtom minf;

protected:
    CMp4HdlrAtom& Hdlr() override { return m_hdlr; }
    CMp4Atom& Minf() override { return minf; }
    CMp4AudioHdlrAtom m_hdlr;
};

class CMp4SubtitleMdiaAtom : public CMp4MdiaAtom {
public:
    CMp4SubtitleMinfAtom minf;

protected:
    CMp4HdlrAtom& Hdlr() override { return m_hdlr; }
    CMp4Atom& Minf() override { return minf; }
    CMp4SubtitleHdlrAtom m_hdlr;
};

class CMp4TCMdiaAtom : public CMp4MdiaAtom {
public:
    CMp4BaseMinfAtom minf;

protected:
    CMp4HdlrAtom& Hdlr() override { return m_hdlr; }
    CMp4Atom& Minf() override { return minf; }
    CMp4SubtHdlrAtom m_hdlr;
};

// Base of the four track kinds. The order of use is id, setter, samples and then Write; the base
// does the timing and the tkhd and edts boxes, and the derived class owns the media tree.
class CMp4TrakAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;

    virtual uint64_t SampleCount() = 0;
    // Call before anything is written or measured, because it changes box sizes. Each time field
    // grows by 4 bytes: 12 in tkhd, 8 in elst and, where mdhd is switched too, another 12.
    virtual void EnableVersion1();
    virtual uint32_t MediaTimescale() = 0;
    virtual uint64_t MediaByteTotal() = 0;
    virtual double BitRate();

    // Track duration in the media timescale: last time - first time + last-sample duration.
    uint64_t Duration();
    // Duration in milliseconds (integer division).
    uint64_t DurationMs();

    // The value 0 means the track is not in use: Write then produces nothing and HasData is false.
    uint32_t id = 0;
    CMp4TkhdAtom tkhd;
    CMp4EdtsAtom edts;
    // Units per second for the tkhd and elst durations. The movie header states 1000, so a
    // different value here would make these durations read wrongly.
    uint32_t movie_timescale = 1000;
    // First and last sample times, in media timescale units. Their difference is the
    // start-to-start span; Duration adds the length of the last sample.
    uint64_t first_time = 0;
    uint64_t last_time = 0;
    // The value 0 means not known; Duration then replaces it with last_delta.
    uint32_t last_sample_duration = 0;
    uint32_t last_delta = 0;

protected:
    // The duration arrives in media timescale units, and the override must store it in mdhd before
    // writing mdia.
    virtual void WriteMdia(IBaseIO& s, uint64_t duration) = 0;
    // Writes nothing by default; only the video track overrides it, to point at time code tracks.
    virtual void WriteTrackReferences(IBaseIO&) {}
    virtual bool HasData() { return id != 0 && SampleCount() >= 1; }
    // Called when a sample of this track is added: sample count, last delta, last time.
    void NoteSample(uint64_t time);
    // Also the number of the newest sample, counted from 1, which the video track uses for its
    // sync sample table.
    uint64_t m_sample_count = 0;
};

class CMp4VideoTrakAtom : public CMp4TrakAtom {
public:
    // The record starts zeroed, so the timescale is set here to keep MediaTimescale nonzero before
    // a setter runs.
    CMp4VideoTrakAtom() { record.timescale = 1000; }
    // Takes the record; false when its parameter sets are refused (the sample entry then cannot be written).
    bool SetVideoTrack(const mp4_video_track& rec);
    void AddSample(uint64_t chunk_offset, uint32_t size, uint64_t pts, uint64_t dts, bool sync, bool new_chunk);
    void AddTimeCodeRef(uint32_t track_id);

    uint64_t SampleCount() override { return m_sample_count; }
    void EnableVersion1() override;
    uint32_t MediaTimescale() override { return record.timescale; }
    uint64_t MediaByteTotal() override { return mdia.MediaByteTotal(); }
    // Returns the concrete table type, which gives the track access to its own sample entry and,
    // for video, the sync sample table.
    CMp4VideoStblAtom& Stbl() { return mdia.minf.stbl; }

    // Copy of the caller's settings. The parameter set pointers in it are emptied by
    // SetVideoTrack, so they must not be read from here.
    mp4_video_track record{};
    CMp4VideoMdiaAtom mdia;
    CMp4RefTrakAtom tref;
    // Keeps an empty tref box out of the file; AddTimeCodeRef sets it.
    bool references_present = false;

protected:
    void WriteMdia(IBaseIO& s, uint64_t duration) override;
    void WriteTrackReferences(IBaseIO& s) override;
};

class CMp4AudioTrakAtom : public CMp4TrakAtom {
public:
    CMp4AudioTrakAtom() {
        record.timescale = 1000;
        // Puts every audio track in one group, so that a player treats several of them as
        // alternatives.
        tkhd.alternate_group = 1;
    }
    void SetAudioTrack(const mp4_audio_track& rec);
    void AddSample(uint64_t chunk_offset, uint32_t size, uint64_t time, bool new_chunk);

    uint64_t SampleCount() override { return m_sample_count; }
    void EnableVersion1() override;
    uint32_t MediaTimescale() override { return record.timescale; }
    uint64_t MediaByteTotal() override { return mdia.MediaByteTotal(); }
    CMp4AudioStblAtom& Stbl() { return mdia.minf.stbl; }

    mp4_audio_track record{};
    CMp4AudioMdiaAtom mdia;

protected:
    void WriteMdia(IBaseIO& s, uint64_t duration) override;
};

class CMp4TCTrakAtom : public CMp4TrakAtom {
public:
    // Time code is reference data rather than something to play, so the track header goes out
    // without its enabled flag.
    CMp4TCTrakAtom() { tkhd.disabled = true; }
    // A timescale of 0 is refused (false): every duration of the track divides by it.
    bool SetTimeCodeTrack(const mp4_time_code_track& rec);
    void AddSample(uint64_t chunk_offset, bool new_chunk);

    uint64_t SampleCount() override { return m_sample_count; }
    uint32_t MediaTimescale() override { return record.timescale; }
    uint64_t MediaByteTotal() override { return 0; }
    // Fixed at 0, so asking for the rate does not call Duration, which can store a fallback value.
    double BitRate() override { return 0; }
    CMp4TMCDStblAtom& Stbl() { return mdia.minf.stbl; }

    CMp4TCMdiaAtom mdia;
    mp4_time_code_track record{};

protected:
    void WriteMdia(IBaseIO& s, uint64_t duration) override;
};

class CMp4SubtitleTrakAtom : public CMp4TrakAtom {
public:
    void SetSubtitleTrack(uint32_t codec, uint32_t timescale);
    void AddSample(uint64_t chunk_offset, uint32_t size, uint64_t time, bool new_chunk);

    uint64_t SampleCount() override { return m_sample_count; }
    uint32_t MediaTimescale() override { return timescale; }
    uint64_t MediaByteTotal() override { return 0; }
    double BitRate() override { return 0; }
    CMp4SubtitleStblAtom& Stbl() { return mdia.minf.stbl; }

    uint32_t codec = 0;
    // Returned by MediaTimescale and copied to mdhd by the setter, which turns 0 into 1000 so that
    // later divisions hold.
    uint32_t timescale = 1000;
    CMp4SubtitleMdiaAtom mdia;

protected:
    void WriteMdia(IBaseIO& s, uint64_t duration) override;
};
