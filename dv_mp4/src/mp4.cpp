// The exported C interface: handle set, global lock, logging set-up, and the older jx_mp4_* wrappers.
#include "mp4.h"

#include "Mp4Log.h"
#include "Mp4Muxer.h"
#include "Mp4Repair.h"

#include <cxp_os/critical_section.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// Lock order: this global lock first, then a muxer's own lock (Mp4Muxer.h). Every handle call holds it for the
// whole call, so a concurrent close cannot free a muxer that another call is using.
cxp::os::CriticalSection g_lock;
// Every open muxer, and the only owner of it: entered by CreateMuxer, removed and deleted by
// mp4_close_file. Guarded by g_lock. A handle is the muxer's address and is valid only while it is
// in here.
std::set<CMp4Muxer*> g_handles;
bool g_logger_ready = false;

// Counted in wide characters after the conversion from UTF-8, with room for the terminating zero:
// a path of 1023 passes the plain tests against kMaxPath, 1024 does not. mp4_create_file_ex stops
// one earlier.
constexpr size_t kMaxPath = 1024;

// Call with g_lock held: the flag has no guard of its own, and two threads could both find it
// false.
void SetUpLogging() {
    if (g_logger_ready) return;
    spdlog::info("quorvale mp4 library {}", "1.0.1.23322");
    mp4log::EnsureLogger();
    g_logger_ready = true;
}

// Runs f on the muxer behind h under the global lock; invalid handles give MP4_ERR_HANDLE.
template <typename R, typename F>
R WithHandle(mp4_handle h, R invalid, F&& f) {
    if (!h) {
        MP4_ERROR("null handle");
        return invalid;
    }
    cxp::os::ScopedLock lock(g_lock);
    auto* m = static_cast<CMp4Muxer*>(h);
    // The address is only looked up, not followed, until the set confirms it, so a handle that was
    // closed is refused here without reading the deleted muxer.
    if (!g_handles.count(m)) {
        MP4_ERROR("invalid handle {}", h);
        return invalid;
    }
    try {
        return f(m);
    } catch (...) {
        // Every caller passes MP4_ERR_HANDLE as invalid, so a throw inside f comes back as
        // MP4_ERR_FAILED converted to R and does not cross into C code.
        return invalid == MP4_ERR_HANDLE ? R(MP4_ERR_FAILED) : invalid;
    }
}

int CreateMuxer(const wchar_t* path, int flags, int arg1, int arg2, int io_mode, const mp4_io_callbacks* cb,
                mp4_handle* out) {
    // Held through Create, so opening one file makes the other handle calls wait.
    cxp::os::ScopedLock lock(g_lock);
    // Without a place for the handle the muxer could never be closed.
    if (!path || !out) return MP4_ERR_ARGUMENT;
    auto* m = new (std::nothrow) CMp4Muxer;
    if (!m) return MP4_ERR_FAILED;
    int rc = MP4_ERR_FAILED;
    try {
        // Only the low eight bits of flags reach the muxer: 0x112 arrives as 0x12.
        rc = m->Create(path, arg1, arg2, flags & 0xFF, io_mode, cb);
    } catch (...) {
        rc = MP4_ERR_FAILED;
    }
    if (rc != MP4_OK) {
        // A muxer that failed to open was never registered, so it is deleted here and out is left
        // unwritten.
        delete m;
        return rc;
    }
    *out = m;
    g_handles.insert(m);
    return MP4_OK;
}

// Multibyte paths are UTF-8; false when the text is not.
bool ToWide(const char* path, std::wstring& out) { return path && Utf8ToWide(path, out); }

}  // namespace

// Codec values of the older jx_mp4_video and jx_mp4_audio records.
constexpr uint32_t kOlderVideoH264 = 1;
constexpr uint32_t kOlderVideoHevc = 2;
constexpr uint32_t kOlderAudioAac = 1;
constexpr uint32_t kOlderAudioAdts = 2;

extern "C" {

int mp4_create_file(const wchar_t* path, int flags, mp4_handle* out) {
    {
        // The inner block releases the lock before CreateMuxer takes it, so this call does not
        // depend on a lock that one thread can take twice.
        cxp::os::ScopedLock lock(g_lock);
        SetUpLogging();
    }
    return CreateMuxer(path, flags, 4096, 32, MP4_IO_FILE, nullptr, out);
}

int mp4_create_file_ex(const char* path, int flags, mp4_handle* out) {
    std::wstring w;
    if (!ToWide(path, w)) {
        MP4_ERROR("wcstombs failed");
        return MP4_ERR_FAILED;
    }
    if (w.size() >= kMaxPath - 1) {
        MP4_ERROR("file path reach the max path size 1024");
        return MP4_ERR_FAILED;
    }
    return mp4_create_file(w.c_str(), flags, out);
}

int mp4_create_file_adv(const wchar_t* path, int flags, int open_arg1, int open_arg2, int io_mode,
                        const mp4_io_callbacks* callbacks, mp4_handle* out) {
    return CreateMuxer(path, flags, open_arg1, open_arg2, io_mode, callbacks, out);
}

int mp4_create_file_adv_ex(const char* path, int flags, int open_arg1, int open_arg2, int io_mode,
                           const mp4_io_callbacks* callbacks, mp4_handle* out) {
    std::wstring w;
    if (!ToWide(path, w) || w.size() >= kMaxPath) return MP4_ERR_FAILED;
    return mp4_create_file_adv(w.c_str(), flags, open_arg1, open_arg2, io_mode, callbacks, out);
}

int mp4_close_file(mp4_handle h) {
    return WithHandle(h, int{MP4_ERR_HANDLE}, [](CMp4Muxer* m) {
        int rc = MP4_ERR_FAILED;
        // Caught here and not left to WithHandle, so that the handle is removed and the muxer
        // deleted even when Close throws. The handle is gone whatever the result, so a failed
        // close cannot be repeated.
        try {
            rc = m->Close();
        } catch (...) {
            rc = MP4_ERR_FAILED;
        }
        g_handles.erase(m);
        delete m;
        return rc;
    });
}

int mp4_set_video_track(mp4_handle h, const mp4_video_track* t) {
    // int{} fixes R, the type WithHandle returns, to the exported one; the other handle calls use
    // the same form with their own result type.
    return WithHandle(h, int{MP4_ERR_HANDLE}, [&](CMp4Muxer* m) { return m->SetVideoTrack(t); });
}
int mp4_set_audio_track(mp4_handle h, const mp4_audio_track* t) {
    return WithHandle(h, int{MP4_ERR_HANDLE}, [&](CMp4Muxer* m) { return m->SetAudioTrack(t); });
}
int mp4_set_subtitle_track(mp4_handle h, const mp4_subtitle_track* t) {
    return WithHandle(h, int{MP4_ERR_HANDLE}, [&](CMp4Muxer* m) { return m->SetSubtitleTrack(t); });
}
int mp4_set_time_code_track(mp4_handle h, const mp4_time_code_track* t) {
    return WithHandle(h, int{MP4_ERR_HANDLE}, [&](CMp4Muxer* m) { return m->SetTimeCodeTrack(t); });
}
int mp4_set_metadata(mp4_handle h, const char* key, const char* value) {
    // Data type 1 is zero-terminated text; CMp4MetaAtom::AddItem does not look at the length for
    // it, hence the 0.
    return WithHandle(h, int{MP4_ERR_HANDLE}, [&](CMp4Muxer* m) { return m->SetMetadata(key, value, 0, 1, nullptr); });
}
int mp4_set_metadata_ex(mp4_handle h, const char* key, const void* value, uint32_t length, int data_type,
                        const char* name_space) {
    return WithHandle(h, int{MP4_ERR_HANDLE},
                      [&](CMp4Muxer* m) { return m->SetMetadata(key, value, length, data_type, name_space); });
}
int mp4_set_safe_param(mp4_handle h, const mp4_safe_param* p) {
    return WithHandle(h, int{MP4_ERR_HANDLE}, [&](CMp4Muxer* m) { return m->SetSafeParam(p); });
}
int mp4_get_safe_param(mp4_handle h, mp4_safe_param* out) {
    return WithHandle(h, int{MP4_ERR_HANDLE}, [&](CMp4Muxer* m) { return out ? m->GetSafeParam(out) : int{MP4_ERR_ARGUMENT}; });
}
int mp4_write_video_frame(mp4_handle h, const uint8_t* data, uint32_t size, uint64_t timestamp) {
    // One timestamp fills both time arguments, so this call cannot describe frames whose two times
    // differ.
    return WithHandle(h, int{MP4_ERR_HANDLE}, [&](CMp4Muxer* m) { return m->WriteVideoFrame(data, size, timestamp, timestamp); });
}
int mp4_write_audio_frame(mp4_handle h, const uint8_t* data, uint32_t size, uint64_t timestamp) {
    return WithHandle(h, int{MP4_ERR_HANDLE}, [&](CMp4Muxer* m) { return m->WriteAudioFrame(data, size, timestamp); });
}
int mp4_write_subtitle_frame(mp4_handle h, const uint8_t* data, uint32_t size, uint64_t timestamp) {
    return WithHandle(h, int{MP4_ERR_HANDLE}, [&](CMp4Muxer* m) { return m->WriteSubtitleFrame(data, size, timestamp); });
}
int mp4_write_time_code(mp4_handle h, int32_t value) {
    return WithHandle(h, int{MP4_ERR_HANDLE}, [&](CMp4Muxer* m) { return m->WriteTimeCode(value); });
}
int64_t mp4_get_duration_ms(mp4_handle h) {
    return WithHandle(h, int64_t{MP4_ERR_HANDLE}, [](CMp4Muxer* m) { return m->GetDurationMS(); });
}
uint32_t mp4_get_moov_size(mp4_handle h) {
    return WithHandle(h, uint32_t{MP4_ERR_HANDLE}, [](CMp4Muxer* m) { return m->GetMoovSize(); });
}
int mp4_get_video_bitrate(mp4_handle h, double* out) {
    return WithHandle(h, int{MP4_ERR_HANDLE}, [&](CMp4Muxer* m) {
        // out is written only on MP4_OK; a refused handle or an exception leaves it alone.
        if (!out) return MP4_ERR_ARGUMENT;
        *out = m->GetVideoBitrate();
        return MP4_OK;
    });
}
int mp4_get_audio_bitrate(mp4_handle h, double* out) {
    return WithHandle(h, int{MP4_ERR_HANDLE}, [&](CMp4Muxer* m) {
        if (!out) return MP4_ERR_ARGUMENT;
        *out = m->GetAudioBitrate();
        return MP4_OK;
    });
}
int mp4_repair_set_flush_interval(mp4_handle h, uint32_t n) {
    return WithHandle(h, int{MP4_ERR_HANDLE}, [&](CMp4Muxer* m) { return m->SetInfoFlushInterval(n); });
}

// Works on a path, not a handle: it takes no global lock here and has its own CMp4Repair per call.
// Exceptions end here as MP4_ERR_FAILED.
int mp4_repair_file(const wchar_t* path, int delete_info) {
    try {
        CMp4Repair repair;
        return repair.Repair(path, delete_info);
    } catch (...) {
        return MP4_ERR_FAILED;
    }
}

int mp4_repair_file_ex(const char* path, int delete_info) {
    std::wstring w;
    if (!ToWide(path, w) || w.size() >= kMaxPath) return MP4_ERR_FAILED;
    return mp4_repair_file(w.c_str(), delete_info);
}

// 0 is also the answer for a null path or an exception, so it does not prove that a file is empty.
uint64_t mp4_get_file_duration(const wchar_t* path) {
    if (!path) return 0;
    try {
        return GetFileDuration(path);
    } catch (...) {
        return 0;
    }
}

uint64_t mp4_get_file_duration_ex(const char* path) {
    std::wstring w;
    if (!ToWide(path, w) || w.size() >= kMaxPath) return 0;
    return mp4_get_file_duration(w.c_str());
}

// The older calls use the same handles as mp4_*, so both sets can be mixed on one file. Opening
// drops the error code: a failure of any kind gives null.
mp4_handle jx_mp4_open(const char* path) {
    mp4_handle h = nullptr;
    return mp4_create_file_ex(path, 0x12, &h) == 0 ? h : nullptr;
}

mp4_handle jx_mp4_open_ex(const wchar_t* path) {
    mp4_handle h = nullptr;
    return mp4_create_file(path, 0x12, &h) == 0 ? h : nullptr;
}

int jx_mp4_set_video(mp4_handle h, const jx_mp4_video* v) {
    if (!v) return MP4_ERR_ARGUMENT;
    // The zeroed record matters: fields that are not copied below, such as vps for H.264, stay
    // zero.
    mp4_video_track t{};
    if (v->codec == kOlderVideoH264) {
        t.codec = MP4_VIDEO_H264;
        t.sps = v->sps;
        t.pps = v->pps;
    } else if (v->codec == kOlderVideoHevc) {
        t.codec = MP4_VIDEO_HEVC;
        t.sps = v->sps;
        t.pps = v->pps;
        t.vps = v->vps;
    } else {
        return MP4_ERR_UNSUPPORTED;
    }
    t.timescale = v->timescale;
    t.width = v->width;
    t.height = v->height;
    return mp4_set_video_track(h, &t);
}

int jx_mp4_set_audio(mp4_handle h, const jx_mp4_audio* a) {
    if (!a) return MP4_ERR_ARGUMENT;
    mp4_audio_track t{};
    if (a->codec == kOlderAudioAac) {
        t.codec = MP4_AUDIO_AAC;
        t.sample_rate = a->sample_rate;
        t.channels = a->channels;
        // The older profile is one below the MPEG-4 audio object type, as in an ADTS header:
        // profile 1 (AAC LC) becomes 2.
        t.aac_object_type = static_cast<uint8_t>(a->profile + 1);
    } else if (a->codec == kOlderAudioAdts) {
        // ADTS frames carry rate and channels in their own headers; the record's values are not
        // passed on and stay 0.
        t.codec = MP4_AUDIO_ADTS;
    } else {
        return MP4_ERR_UNSUPPORTED;
    }
    t.timescale = a->timescale;
    return mp4_set_audio_track(h, &t);
}

int jx_mp4_set_subtitle(mp4_handle h, const uint32_t subtitle[2]) {
    if (!subtitle) return MP4_ERR_ARGUMENT;
    // Unlike the video and audio codecs, the caption codec already uses the mp4_* values and is
    // only checked, not translated. The second element is passed on unchecked, and the caller's
    // array must really hold two elements, since the parameter is just a pointer.
    if (subtitle[0] != MP4_SUBTITLE_CEA608 && subtitle[0] != MP4_SUBTITLE_CEA708) return MP4_ERR_UNSUPPORTED;
    mp4_subtitle_track t{subtitle[0], subtitle[1]};
    return mp4_set_subtitle_track(h, &t);
}

// The remaining older calls forward unchanged, so their results and error codes are those of the
// mp4_* calls.
int jx_mp4_write_video(mp4_handle h, const uint8_t* d, uint32_t n, uint64_t ts) {
    return mp4_write_video_frame(h, d, n, ts);
}
int jx_mp4_write_audio(mp4_handle h, const uint8_t* d, uint32_t n, uint64_t ts) {
    return mp4_write_audio_frame(h, d, n, ts);
}
int jx_mp4_write_subtitle(mp4_handle h, const uint8_t* d, uint32_t n, uint64_t ts) {
    return mp4_write_subtitle_frame(h, d, n, ts);
}
int jx_mp4_close(mp4_handle h) { return mp4_close_file(h); }
int jx_mp4_repair(const char* path, int delete_info) { return mp4_repair_file_ex(path, delete_info); }
int jx_mp4_repair_ex(const wchar_t* path, int delete_info) { return mp4_repair_file(path, delete_info); }

}  // extern "C"
