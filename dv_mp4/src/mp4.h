/* Public C interface of the jx_mp4 muxer library: MP4 and MOV recording with H.264, HEVC and ProRes video,
 * AAC audio, closed captions, time code and metadata, a crash-safe side file and the repair of interrupted
 * recordings. Every function returns a small non-negative result code (mp4_result). */
#ifndef JX_MP4_MP4_H
#define JX_MP4_MP4_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(__GNUC__)
#define MP4_API __attribute__((visibility("default")))
#else
#define MP4_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* mp4_handle;
typedef int32_t mp4_result;

/* Result codes. */
enum {
    MP4_OK = 0,
    MP4_ERR_FAILED = 1,
    MP4_ERR_HANDLE = 2,
    MP4_ERR_ARGUMENT = 4,
    MP4_ERR_VIDEO_CODEC = 5,
    MP4_ERR_SUBTITLE_CODEC = 6,
    MP4_ERR_ADTS = 7,
    MP4_ERR_NO_START_CODE = 8,
    MP4_ERR_NO_VIDEO_TRACK = 9,
    MP4_ERR_UNSUPPORTED = 10,
    MP4_ERR_EPERM = 11,
    MP4_ERR_ENOENT = 12,
    MP4_ERR_EACCES = 13,
    MP4_ERR_EBUSY = 14,
    MP4_ERR_EMFILE = 15,
    MP4_ERR_ENOSPC = 16,
    MP4_ERR_EROFS = 17,
    MP4_ERR_NO_OUTPUT = 19
};

/* Create flags (low 8 bits used). */
#define MP4_FLAG_64BIT_TIMES 0x01
#define MP4_FLAG_LARGE_FILE 0x02
#define MP4_FLAG_SAFE_MODE 0x08
#define MP4_FLAG_INFO_FILE 0x10
#define MP4_FLAG_FAST_HEADER 0x20

/* I/O modes of mp4_create_file_adv. */
#define MP4_IO_FILE 0
#define MP4_IO_DIRECT 1
#define MP4_IO_EXTERNAL 2

/* Video codecs of mp4_video_track. */
#define MP4_VIDEO_H264 0
#define MP4_VIDEO_HEVC 1
#define MP4_VIDEO_PRORES 2

/* Audio codecs of mp4_audio_track. */
#define MP4_AUDIO_AAC 1
#define MP4_AUDIO_ADTS 2

/* Caption codecs of mp4_subtitle_track. */
#define MP4_SUBTITLE_CEA608 1
#define MP4_SUBTITLE_CEA708 2

/* One H.264 or HEVC parameter set as a NAL unit without start code; size 0 = not given. */
typedef struct mp4_param_set {
    const uint8_t* data;
    int16_t size;
} mp4_param_set;

typedef struct mp4_video_track {
    uint32_t timescale;       /* 0 means 1000 */
    uint64_t sample_duration; /* ticks per frame; 0 = take the last timestamp difference */
    uint32_t codec;           /* MP4_VIDEO_* */
    uint16_t width;
    uint16_t height;
    union {
        mp4_param_set sps;
        int32_t prores_kind; /* codec MP4_VIDEO_PRORES: 0 apco, 1 apcs, 2 apcn, 3 apch, 4 ap4h, 5 ap4x */
    };
    mp4_param_set pps;
    mp4_param_set vps;
} mp4_video_track;

typedef struct mp4_audio_track {
    uint32_t timescale; /* 0 means 1000 */
    uint64_t sample_duration;
    uint32_t codec; /* MP4_AUDIO_* */
    uint16_t sample_rate;
    uint16_t channels;
    uint8_t aac_object_type; /* 2 = AAC LC */
} mp4_audio_track;

typedef struct mp4_subtitle_track {
    uint32_t codec;     /* MP4_SUBTITLE_* */
    uint32_t timescale; /* 0 means 1000 */
} mp4_subtitle_track;

typedef struct mp4_time_code_track {
    uint32_t timescale;
    uint64_t frame_duration;
    uint8_t number_of_frames;
    uint32_t flags;
} mp4_time_code_track;

typedef struct mp4_safe_param {
    uint32_t strategy;  /* 0 fixed step, 1 growing step, 2 stepped; default 1 */
    uint32_t min_step;  /* default 10 MiB, also the position of the first movie box */
    uint32_t max_step;  /* default 100 MiB */
    uint32_t threshold; /* default 1 GiB */
} mp4_safe_param;

typedef struct mp4_io_callbacks {
    bool (*open)(void** user, const wchar_t* path, int32_t open_arg1, int32_t open_arg2);
    void (*close)(void* user);
    int64_t (*tell)(void* user);
    void (*seek)(void* user, int64_t offset, int32_t origin);
    void (*flush)(void* user);
    int32_t (*read)(void* user, void* buffer, uint32_t length);        /* 1 = success */
    int32_t (*write)(void* user, const void* buffer, uint32_t length); /* 1 = success */
} mp4_io_callbacks;

/* Older records. */
typedef struct jx_mp4_video {
    uint32_t codec; /* 1 H.264, 2 HEVC */
    uint32_t timescale;
    uint16_t width;
    uint16_t height;
    mp4_param_set sps;
    mp4_param_set pps;
    mp4_param_set vps;
} jx_mp4_video;

typedef struct jx_mp4_audio {
    uint32_t codec; /* 1 raw AAC, 2 ADTS */
    uint32_t timescale;
    uint16_t sample_rate;
    uint16_t channels;
    uint8_t profile; /* object type = profile + 1 */
} jx_mp4_audio;

MP4_API int mp4_create_file(const wchar_t* path, int flags, mp4_handle* out);
MP4_API int mp4_create_file_ex(const char* path, int flags, mp4_handle* out);
MP4_API int mp4_create_file_adv(const wchar_t* path, int flags, int open_arg1, int open_arg2, int io_mode,
                                const mp4_io_callbacks* callbacks, mp4_handle* out);
MP4_API int mp4_create_file_adv_ex(const char* path, int flags, int open_arg1, int open_arg2, int io_mode,
                                   const mp4_io_callbacks* callbacks, mp4_handle* out);
MP4_API int mp4_close_file(mp4_handle h);
MP4_API int mp4_set_video_track(mp4_handle h, const mp4_video_track* track);
MP4_API int mp4_set_audio_track(mp4_handle h, const mp4_audio_track* track);
MP4_API int mp4_set_subtitle_track(mp4_handle h, const mp4_subtitle_track* track);
MP4_API int mp4_set_time_code_track(mp4_handle h, const mp4_time_code_track* track);
MP4_API int mp4_set_metadata(mp4_handle h, const char* key, const char* value);
MP4_API int mp4_set_metadata_ex(mp4_handle h, const char* key, const void* value, uint32_t length, int data_type,
                                const char* name_space);
MP4_API int mp4_set_safe_param(mp4_handle h, const mp4_safe_param* param);
MP4_API int mp4_get_safe_param(mp4_handle h, mp4_safe_param* out);
MP4_API int mp4_write_video_frame(mp4_handle h, const uint8_t* data, uint32_t size, uint64_t timestamp);
MP4_API int mp4_write_audio_frame(mp4_handle h, const uint8_t* data, uint32_t size, uint64_t timestamp);
MP4_API int mp4_write_subtitle_frame(mp4_handle h, const uint8_t* data, uint32_t size, uint64_t timestamp);
MP4_API int mp4_write_time_code(mp4_handle h, int32_t value);
MP4_API int64_t mp4_get_duration_ms(mp4_handle h);
MP4_API uint32_t mp4_get_moov_size(mp4_handle h);
MP4_API int mp4_get_video_bitrate(mp4_handle h, double* out);
MP4_API int mp4_get_audio_bitrate(mp4_handle h, double* out);
MP4_API int mp4_repair_set_flush_interval(mp4_handle h, uint32_t n);
MP4_API int mp4_repair_file(const wchar_t* path, int delete_info);
MP4_API int mp4_repair_file_ex(const char* path, int delete_info);
MP4_API uint64_t mp4_get_file_duration(const wchar_t* path);
MP4_API uint64_t mp4_get_file_duration_ex(const char* path);

MP4_API mp4_handle jx_mp4_open(const char* path);
MP4_API mp4_handle jx_mp4_open_ex(const wchar_t* path);
MP4_API int jx_mp4_set_video(mp4_handle h, const jx_mp4_video* video);
MP4_API int jx_mp4_set_audio(mp4_handle h, const jx_mp4_audio* audio);
MP4_API int jx_mp4_set_subtitle(mp4_handle h, const uint32_t subtitle[2]);
MP4_API int jx_mp4_write_video(mp4_handle h, const uint8_t* data, uint32_t size, uint64_t timestamp);
MP4_API int jx_mp4_write_audio(mp4_handle h, const uint8_t* data, uint32_t size, uint64_t timestamp);
MP4_API int jx_mp4_write_subtitle(mp4_handle h, const uint8_t* data, uint32_t size, uint64_t timestamp);
MP4_API int jx_mp4_close(mp4_handle h);
MP4_API int jx_mp4_repair(const char* path, int delete_info);
MP4_API int jx_mp4_repair_ex(const wchar_t* path, int delete_info);

#ifdef __cplusplus
}
#endif

#endif
