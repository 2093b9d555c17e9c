/* A plain C program against the public header: opens card 0 and its camera through the producer named
 * by GENICAM_GENTL64_PATH_BRENLY, reads the camera's identity, runs polling mode for a short while and
 * closes; a closed handle must be refused.  Exit status 0 when every step behaved. */
#include <stdio.h>
#include <string.h>

#include <zcap/zcap_sdk.h>

static int failures = 0;

static void check(bool condition, const char* what) {
    if (!condition) {
        printf("C CLIENT FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    zcap_camera_info camera;
    zcap_stream_info stream;
    void* buffer = NULL;
    void* base = NULL;
    uint64_t size = 0;
    void* cap = NULL;

    check(zcap_init(), "zcap_init");
    check(zcap_get_card_num() >= 1, "zcap_get_card_num");
    cap = zcap_create_by_card(0);
    check(cap != NULL, "zcap_create_by_card(0)");
    memset(&camera, 0, sizeof(camera));
    check(zcap_get_camera_info(cap, &camera, false), "zcap_get_camera_info");
    check(camera.vendor[0] != '\0' && camera.width > 0, "camera identity");
    printf("camera: %s %s %s %lldx%lld %s\n", camera.vendor, camera.model, camera.serial, (long long)camera.width,
           (long long)camera.height, camera.pixel_format_name);
    check(zcap_start(cap, 4), "zcap_start");
    memset(&stream, 0, sizeof(stream));
    check(zcap_get_data_stream_info(cap, &stream, false), "zcap_get_data_stream_info");
    check(stream.announced == 4, "four buffers announced");
    /* The stub delivers no frames by itself: a short wait ends without a buffer. */
    check(!zcap_get_buf(cap, 20, &buffer, &base, &size), "zcap_get_buf times out");
    check(zcap_stop(cap), "zcap_stop");
    check(zcap_close_by_card(cap), "zcap_close_by_card");
    check(!zcap_start(cap, 4), "a closed handle is refused");
    check(!zcap_close_by_card(cap), "a second close is refused");
    zcap_done();
    printf("%s\n", failures == 0 ? "C CLIENT OK" : "C CLIENT FAILED");
    return failures == 0 ? 0 : 1;
}
