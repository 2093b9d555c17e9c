/* A plain C program against the public header, run by zcap_real_producer_tests against the driver host
 * serving the default simulated boards: it opens card 0 and its camera, compares the camera's identity with
 * the expected one, captures in callback mode and in polling mode with every byte of every frame checked
 * against the simulated camera's pattern, applies a parameter file, captures on two cards at once, closes
 * and ends; a closed handle must be refused afterwards.
 *
 * Usage: zcap_c_capture_client VENDOR MODEL SERIAL WIDTH HEIGHT PIXEL_FORMAT WORK_FOLDER
 * Exit status 0 when every step behaved; every failed check is printed. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <zcap/zcap_sdk.h>

#define CALLBACK_FRAMES 100
#define POLLING_FRAMES 20
#define TWO_CARD_FRAMES 30
#define FRAME_WAIT_MS 10000 /* one frame of a running camera; generous on a loaded machine */
#define CAPTURE_WAIT_S 120  /* all frames of one callback run */

static int failures = 0;

static void check(int condition, const char* what) {
    if (!condition) {
        printf("C CAPTURE CLIENT FAILED: %s\n", what);
        fflush(stdout);
        ++failures;
    }
}

/* The simulated camera's pattern: byte c of image row r of the frame whose 24-bit counter value is f is
 * (f x 31 + r x 7 + c) modulo 256.  The first byte names the frame (31 x 223 = 1 modulo 256). */
static unsigned pattern_frame(const uint8_t* base) { return (base[0] * 223u) & 0xFFu; }

/* 1 when every byte of a frame of `size` bytes in lines of `stride` bytes follows the pattern. */
static int pattern_holds(const uint8_t* base, uint64_t size, uint64_t stride) {
    const unsigned frame = pattern_frame(base);
    uint64_t offset = 0;
    if (stride == 0 || size % stride != 0) {
        return 0;
    }
    for (offset = 0; offset < size; offset += stride) {
        const uint8_t start = (uint8_t)(frame * 31u + (unsigned)(offset / stride) * 7u);
        uint64_t c = 0;
        for (c = 0; c < stride; ++c) {
            if (base[offset + c] != (uint8_t)(start + c)) {
                printf("pattern: byte %llu of row %llu is %u, expected %u\n", (unsigned long long)c,
                       (unsigned long long)(offset / stride), base[offset + c], (uint8_t)(start + c));
                return 0;
            }
        }
    }
    return 1;
}

/* ---- Callback mode: frames counted and checked on the capture thread; the main thread waits on them. ---- */
typedef struct capture_run {
    void* cap;
    uint64_t stride;
    uint64_t wanted;
    pthread_mutex_t mutex;
    pthread_cond_t done;
    uint64_t frames;      /* under mutex */
    uint64_t bad_pattern; /* under mutex */
    uint64_t bad_info;    /* under mutex */
    uint64_t last_id;     /* under mutex */
    uint64_t bad_order;   /* under mutex */
} capture_run;

static void run_init(capture_run* run, void* cap, uint64_t stride, uint64_t wanted) {
    memset(run, 0, sizeof(*run));
    run->cap = cap;
    run->stride = stride;
    run->wanted = wanted;
    pthread_mutex_init(&run->mutex, NULL);
    pthread_cond_init(&run->done, NULL);
}

static void run_destroy(capture_run* run) {
    pthread_cond_destroy(&run->done);
    pthread_mutex_destroy(&run->mutex);
}

static void on_frame(void* context, void* buffer, void* base, uint64_t size) {
    capture_run* run = (capture_run*)context;
    zcap_buffer_info info;
    const int pattern = base != NULL && pattern_holds((const uint8_t*)base, size, run->stride);
    int info_ok = 0;
    memset(&info, 0, sizeof(info));
    info_ok = zcap_get_buf_info(run->cap, buffer, &info, false) && info.base == base && info.size == size;
    pthread_mutex_lock(&run->mutex);
    run->bad_pattern += !pattern;
    run->bad_info += !info_ok;
    if (run->frames > 0 && info.frame_id <= run->last_id) {
        ++run->bad_order;
    }
    run->last_id = info.frame_id;
    ++run->frames;
    if (run->frames >= run->wanted) {
        pthread_cond_broadcast(&run->done);
    }
    pthread_mutex_unlock(&run->mutex);
}

/* Waits until the run has its frames (bounded); 1 when it has. */
static int run_wait(capture_run* run) {
    struct timespec until;
    int status = 0;
    int complete = 0;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += CAPTURE_WAIT_S;
    pthread_mutex_lock(&run->mutex);
    while (run->frames < run->wanted && status != ETIMEDOUT) {
        status = pthread_cond_timedwait(&run->done, &run->mutex, &until);
    }
    complete = run->frames >= run->wanted;
    pthread_mutex_unlock(&run->mutex);
    return complete;
}

static void run_report(capture_run* run, const char* what) {
    char text[160];
    pthread_mutex_lock(&run->mutex);
    printf("%s: %llu frames, %llu with a pattern fault, %llu with a wrong buffer info, %llu out of order\n", what,
           (unsigned long long)run->frames, (unsigned long long)run->bad_pattern,
           (unsigned long long)run->bad_info, (unsigned long long)run->bad_order);
    snprintf(text, sizeof(text), "%s: every frame follows the pattern", what);
    check(run->bad_pattern == 0, text);
    snprintf(text, sizeof(text), "%s: zcap_get_buf_info describes the delivered buffer", what);
    check(run->bad_info == 0, text);
    snprintf(text, sizeof(text), "%s: frame ids rise", what);
    check(run->bad_order == 0, text);
    pthread_mutex_unlock(&run->mutex);
}

/* The line length of the camera's frames: the stream's payload over the height. */
static uint64_t stride_of(void* cap) {
    int64_t height = 0;
    zcap_stream_info stream;
    memset(&stream, 0, sizeof(stream));
    if (!zcap_get_integer(cap, 2, "Height", &height) || height <= 0 ||
        !zcap_get_data_stream_info(cap, &stream, false)) {
        return 0;
    }
    return stream.payload_size / (uint64_t)height;
}

/* Polling mode: `frames` frames taken, checked against the pattern and their information, and given back. */
static void poll_frames(void* cap, uint32_t frames, int64_t width, int64_t height, const char* what) {
    uint64_t last_id = 0;
    uint32_t k = 0;
    uint32_t good = 0;
    char text[160];
    for (k = 0; k < frames; ++k) {
        void* buffer = NULL;
        void* base = NULL;
        uint64_t size = 0;
        zcap_buffer_info info;
        if (!zcap_get_buf(cap, FRAME_WAIT_MS, &buffer, &base, &size)) {
            snprintf(text, sizeof(text), "%s: zcap_get_buf of frame %u", what, k);
            check(0, text);
            return;
        }
        memset(&info, 0, sizeof(info));
        if (zcap_get_buf_info(cap, buffer, &info, false) && info.base == base && info.size == size &&
            info.width == (uint64_t)width && info.height == (uint64_t)height && info.size % info.height == 0 &&
            info.x_offset == 0 && info.y_offset == 0 && info.pixel_format == 0x01080001u /* Mono8 */ &&
            strcmp(info.tl_type, "CXP") == 0 && (k == 0 || info.frame_id > last_id) &&
            pattern_holds((const uint8_t*)base, size, size / info.height)) {
            ++good;
        } else {
            printf("%s frame %u: %llux%llu at %llu,%llu, format 0x%llx, size %llu, id %llu after %llu, type \"%s\"\n",
                   what, k, (unsigned long long)info.width, (unsigned long long)info.height,
                   (unsigned long long)info.x_offset, (unsigned long long)info.y_offset,
                   (unsigned long long)info.pixel_format, (unsigned long long)size,
                   (unsigned long long)info.frame_id, (unsigned long long)last_id, info.tl_type);
        }
        last_id = info.frame_id;
        check(zcap_back_buffer(cap, buffer), "zcap_back_buffer");
    }
    printf("%s: %u of %u frames as described and following the pattern\n", what, good, frames);
    snprintf(text, sizeof(text), "%s: every frame as described and following the pattern", what);
    check(good == frames, text);
}

int main(int argc, char** argv) {
    zcap_camera_info camera;
    capture_run run;
    capture_run second_run;
    void* cap = NULL;
    void* second = NULL;
    int64_t width = 0;
    int64_t height = 0;
    uint64_t stride = 0;
    char path[1024];
    FILE* file = NULL;
    int64_t value = 0;
    void* buffer = NULL;
    void* base = NULL;
    uint64_t size = 0;
    zcap_buffer_info info;

    if (argc != 8) {
        printf("usage: %s VENDOR MODEL SERIAL WIDTH HEIGHT PIXEL_FORMAT WORK_FOLDER\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);

    /* Card 0 and its camera, with the camera's identity. */
    check(zcap_init(), "zcap_init");
    check(zcap_get_card_num() >= 2, "zcap_get_card_num counts both boards");
    cap = zcap_create_by_card(0);
    check(cap != NULL, "zcap_create_by_card(0)");
    if (cap == NULL) {
        zcap_done();
        return 1;
    }
    memset(&camera, 0, sizeof(camera));
    check(zcap_get_camera_info(cap, &camera, false), "zcap_get_camera_info");
    printf("camera: \"%s\" \"%s\" \"%s\" %lldx%lld at %lld,%lld %s (0x%llx)\n", camera.vendor, camera.model,
           camera.serial, (long long)camera.width, (long long)camera.height, (long long)camera.offset_x,
           (long long)camera.offset_y, camera.pixel_format_name, (unsigned long long)camera.pixel_format);
    check(strcmp(camera.vendor, argv[1]) == 0, "camera vendor");
    check(strcmp(camera.model, argv[2]) == 0, "camera model");
    check(strcmp(camera.serial, argv[3]) == 0, "camera serial number");
    check(camera.width == atoll(argv[4]) && camera.height == atoll(argv[5]), "camera size");
    check(strcmp(camera.pixel_format_name, argv[6]) == 0 && camera.pixel_format == 0x01080001, "pixel format");
    check(camera.offset_x == 0 && camera.offset_y == 0, "camera offsets");
    width = camera.width;
    height = camera.height;

    /* Callback mode: 100 frames, the capture thread ends by itself after them. */
    stride = stride_of(cap);
    check(stride >= (uint64_t)width, "line length of the camera's frames");
    run_init(&run, cap, stride, CALLBACK_FRAMES);
    check(zcap_start_capture(cap, on_frame, &run, 8, CALLBACK_FRAMES, false), "zcap_start_capture");
    check(run_wait(&run), "callback mode delivers 100 frames");
    check(zcap_stop_capture(cap), "zcap_stop_capture");
    run_report(&run, "callback mode");
    check(run.frames == CALLBACK_FRAMES, "callback mode stops at its frame count");
    run_destroy(&run);

    /* Polling mode. */
    check(zcap_start(cap, 4), "zcap_start");
    poll_frames(cap, POLLING_FRAMES, width, height, "polling mode");
    check(zcap_stop(cap), "zcap_stop");
    check(!zcap_get_buf(cap, 10, &buffer, &base, &size), "no buffer after the stop");

    /* A parameter file of the camera's features, then frames of the new size. A file with a syntax error
     * changes nothing. */
    snprintf(path, sizeof(path), "%s/camera.json", argv[7]);
    file = fopen(path, "w");
    check(file != NULL, "parameter file written");
    if (file != NULL) {
        fputs("{\"saver\":\"vantio_1_0\",\"Width\":1024,\"Height\":768}", file);
        fclose(file);
    }
    check(zcap_set_param_by_file(cap, 2, path), "zcap_set_param_by_file");
    check(zcap_get_integer(cap, 2, "Width", &value) && value == 1024, "Width from the parameter file");
    check(zcap_get_integer(cap, 2, "Height", &value) && value == 768, "Height from the parameter file");
    snprintf(path, sizeof(path), "%s/broken.json", argv[7]);
    file = fopen(path, "w");
    if (file != NULL) {
        fputs("{\"saver\":\"vantio_1_0\",\"Width\":512,\"Height\":}", file);
        fclose(file);
    }
    check(!zcap_set_param_by_file(cap, 2, path), "a broken parameter file is refused");
    check(zcap_get_integer(cap, 2, "Width", &value) && value == 1024, "a broken parameter file changes nothing");
    check(zcap_start(cap, 4), "zcap_start after the parameter file");
    poll_frames(cap, 5, 1024, 768, "after the parameter file");
    check(zcap_stop(cap), "zcap_stop after the parameter file");

    /* Two cards capturing at once: card 0's camera and the four-link camera of card 1. */
    second = zcap_create_by_card(1);
    check(second != NULL, "zcap_create_by_card(1)");
    if (second != NULL) {
        const uint64_t first_stride = stride_of(cap);
        const uint64_t second_stride = stride_of(second);
        check(first_stride > 0 && second_stride > 0, "line lengths of both cameras");
        run_init(&run, cap, first_stride, TWO_CARD_FRAMES);
        run_init(&second_run, second, second_stride, TWO_CARD_FRAMES);
        check(zcap_start_capture(cap, on_frame, &run, 8, TWO_CARD_FRAMES, false), "zcap_start_capture card 0");
        check(zcap_start_capture(second, on_frame, &second_run, 8, TWO_CARD_FRAMES, false),
              "zcap_start_capture card 1");
        check(run_wait(&run), "card 0 delivers while card 1 captures");
        check(run_wait(&second_run), "card 1 delivers while card 0 captures");
        check(zcap_stop_capture(cap), "zcap_stop_capture card 0");
        check(zcap_stop_capture(second), "zcap_stop_capture card 1");
        run_report(&run, "two cards, card 0");
        run_report(&second_run, "two cards, card 1");
        run_destroy(&run);
        run_destroy(&second_run);
    }

    /* Close and done; the closed handles are refused, never followed. */
    check(zcap_close_by_card(cap), "zcap_close_by_card(card 0)");
    if (second != NULL) {
        check(zcap_close_by_card(second), "zcap_close_by_card(card 1)");
    }
    check(!zcap_start(cap, 4), "a closed handle cannot start");
    check(!zcap_start_capture(cap, on_frame, &run, 4, 1, false), "a closed handle cannot capture");
    check(!zcap_get_buf(cap, 10, &buffer, &base, &size), "a closed handle has no buffers");
    check(!zcap_get_buf_info(cap, buffer, &info, false), "a closed handle has no buffer information");
    check(!zcap_get_camera_info(cap, &camera, false), "a closed handle has no camera");
    check(!zcap_close_by_card(cap), "a second close is refused");
    zcap_done();
    check(!zcap_stop(cap), "a handle from before zcap_done is refused");
    printf("%s\n", failures == 0 ? "C CAPTURE CLIENT OK" : "C CAPTURE CLIENT FAILED");
    return failures == 0 ? 0 : 1;
}

/* Sanitizer builds: the producer keeps one object from GCInitLib and one from TLOpen past GCCloseLib (named by
 * the library's frames that called it). */
const char* __lsan_default_suppressions(void);
const char* __lsan_default_suppressions(void) { return "leak:init_sdk\nleak:connect_system\n"; }
